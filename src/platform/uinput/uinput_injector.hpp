#pragma once

// The injector over three uinput devices: a relative mouse (motion against the border,
// buttons, wheels), an absolute pointer (where the pointer is) and a keyboard.
//
// Nothing touches /dev/uinput until the first operation that writes; a failed creation
// is reported once as an Api error and every later write fails at once with
// PermissionDenied (operations that write nothing still succeed). Bookkeeping (carries,
// the pointer cell, held keys and buttons, the injection stamps) happens before the
// device work and stays done when that fails. Used from the core task only, except the
// keyboard, which the paste replay reaches through lock_virtual_devices().

#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "platform/input_injector.hpp"
#include "platform/desktop/sysfs_screen.hpp"
#include "platform/uinput/uinput_device.hpp"

namespace tandemdesk::platform {

inline constexpr std::string_view k_mouse_device_name = "Tandemdesk Virtual Mouse";
inline constexpr std::string_view k_pointer_device_name = "Tandemdesk Virtual Pointer";
inline constexpr std::string_view k_keyboard_device_name = "Tandemdesk Virtual Keyboard";

// The three devices in creation order (mouse, pointer, keyboard) for a desktop; the
// pointer's axes span the desktop's size (at least one unit each).
std::array<UinputDeviceSpec, 3> uinput_device_specs(ScreenRect desktop);

// Reads TANDEMDESK_POINTER_GAIN now. The devices come from /dev/uinput.
std::unique_ptr<InputInjector> new_uinput_injector(std::shared_ptr<PointerState> pointer, ScreenRect desktop);
std::unique_ptr<InputInjector> new_uinput_injector(std::shared_ptr<PointerState> pointer, ScreenRect desktop,
                                                   std::unique_ptr<UinputFactory> factory);

// The virtual keyboard, shared by the injector and the paste replay. Each write holds
// its lock, so a replayed chord never lands inside another key's run.
class VirtualKeyboard {
public:
    explicit VirtualKeyboard(std::unique_ptr<UinputDevice> device) : device_(std::move(device)) {}
    std::expected<void, std::error_code> write(std::span<const RawInputEvent> run) {
        std::lock_guard lock(mutex_);
        return device_->write(run);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<UinputDevice> device_;  // guarded by mutex_
};

// Holds the process-wide keyboard slot locked. Take the keyboard, drop the guard, then
// write: the slot lock is never held across a write.
class VirtualDevicesGuard {
public:
    // Nothing before the devices were created or once the injector is gone.
    std::shared_ptr<VirtualKeyboard> keyboard() const;

private:
    friend VirtualDevicesGuard lock_virtual_devices();
    explicit VirtualDevicesGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

VirtualDevicesGuard lock_virtual_devices();

}  // namespace tandemdesk::platform
