// The uinput injector: relative mouse, absolute pointer and keyboard, made on first write.
#include "platform/uinput/uinput_injector.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/injection_stamps.hpp"
#include "platform/key_table.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::uinput";

// One wheel notch is 15 units on the wire and 120 high-resolution units in the kernel.
constexpr double k_hi_res_per_unit = 8;
constexpr std::int64_t k_hi_res_per_notch = 120;

// The main keys of the two chords that is_paste_chord recognises, Ctrl+V and Shift+Insert.
constexpr std::uint16_t k_key_v = KEY_V;
constexpr std::uint16_t k_key_insert = KEY_INSERT;

// Where the injector publishes its keyboard for the paste replay. The weak pointer keeps the slot
// from prolonging the device's life: once the owners are gone, looking it up gives null.
struct KeyboardSlot {
    std::mutex mutex;
    std::weak_ptr<VirtualKeyboard> keyboard;  // guarded by mutex
};

KeyboardSlot& keyboard_slot() {
    // One slot for the whole process, built on first use. An injector that creates its devices
    // later replaces the entry of an earlier one.
    static KeyboardSlot slot;
    return slot;
}

// Truncates towards zero and saturates; not-a-number gives 0.
std::int32_t to_i32(double v) {
    // NaN fails both range tests below and would reach the cast, where the conversion is
    // undefined. The range tests come before the cast for the same reason: 3e9 gives 2147483647,
    // and -2.7 gives -2.
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Lets callers compute in 64 bits and narrow at the end. Negating the smallest 32-bit value gives
// 2147483648, which becomes 2147483647 here.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// Falls back to 1.0 when the variable is unset, is not entirely a number or is out of range: "1.5"
// gives 1.5, while "1.5x" and "20" give 1.0.
double pointer_gain_from_environment() {
    const char* text = std::getenv("TANDEMDESK_POINTER_GAIN");
    if (!text) return 1.0;
    const std::string_view s(text);
    double gain = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), gain);
    if (ec != std::errc{} || end != s.data() + s.size()) return 1.0;
    // Written as a negated range so that NaN, which from_chars can parse from text, is refused
    // too.
    if (!(gain >= 0.1 && gain <= 10.0)) return 1.0;
    return gain;
}

std::uint16_t button_code(core::PointerButton b) {
    using Kind = core::PointerButton::Kind;
    switch (b.kind) {
        case Kind::Left:
            return BTN_LEFT;
        case Kind::Right:
            return BTN_RIGHT;
        case Kind::Middle:
            return BTN_MIDDLE;
        case Kind::Back:
            return BTN_SIDE;
        case Kind::Forward:
            return BTN_EXTRA;
        case Kind::Other:
            break;
    }
    // Other buttons are not dropped: number 4 shares its code with Forward, and the remaining
    // numbers share theirs with Back.
    return b.number == 4 ? BTN_EXTRA : BTN_SIDE;
}

// Keeps only the text of the system error; the numeric code does not travel further.
PlatformResult api_failure(std::string_view what, const std::error_code& ec) {
    return std::unexpected(PlatformError::api(fmt::format("{}: {}", what, ec.message())));
}

// Turns each operation into event runs. Fractions too small to send are carried to the next call,
// and the held sets record what is down so that release_held can undo it.
class UinputInjector final : public InputInjector {
public:
    UinputInjector(std::shared_ptr<PointerState> pointer, ScreenRect desktop, std::unique_ptr<UinputFactory> factory)
        : pointer_(std::move(pointer)),
          desktop_(desktop),
          gain_(pointer_gain_from_environment()),
          factory_(std::move(factory)) {
        if (gain_ != 1.0) {
            rt::log::info(k_target, "receiver-side pointer gain override active", {rt::log::field("gain", gain_)});
        }
    }

    // Scales the motion, adds the carried fraction and sends whole pixels. With gain 1, two moves
    // of 0.6 send nothing and then 1, leaving 0.2 in the carry. The absolute device places the
    // pointer; the mouse gets only what the border cuts off.
    PlatformResult move_relative(double dx, double dy) override {
        const double ax = dx * gain_ + carry_x_;
        const double ay = dy * gain_ + carry_y_;
        // One infinity or NaN would stay in the carry and the cell for good.
        if (!std::isfinite(ax) || !std::isfinite(ay)) {
            rt::log::debug(k_target, "non-finite pointer motion ignored");
            return {};
        }
        const std::int32_t ix = to_i32(ax);
        const std::int32_t iy = to_i32(ay);
        // The fraction only: a saturated move must not leave billions in the carry.
        carry_x_ = ax - std::trunc(ax);
        carry_y_ = ay - std::trunc(ay);
        // A move below one pixel ends here, so it neither creates devices nor touches the pointer
        // cell.
        if (ix == 0 && iy == 0) return {};

        double tx = 0;
        double ty = 0;
        double nx = 0;
        double ny = 0;
        {
            // Reading, clamping and storing happen under one lock, so no other user of the cell
            // can slip in between. The lock is dropped before device creation and writes, which
            // may be slow.
            std::lock_guard lock(pointer_->mutex);
            const auto& d = desktop_;
            // An empty cell starts at the centre: 960, 540 on a 1920 by 1080 desktop at the
            // origin.
            const PointerPos current = pointer_->position.value_or(PointerPos{d.x + 0.5 * d.w, d.y + 0.5 * d.h});
            // The unclamped target is kept beside the clamped one because their difference is the
            // push past the border. From x 1900 on a desktop 1920 wide at 0, a move of 50 gives tx
            // 1950, nx 1919 and a push of 31.
            tx = current.x + ix;
            ty = current.y + iy;
            // A desktop narrower than a pixel still has its origin to stand on.
            nx = std::clamp(tx, d.x, std::max(d.x, d.x + d.w - 1));
            ny = std::clamp(ty, d.y, std::max(d.y, d.y + d.h - 1));
            pointer_->position = PointerPos{nx, ny};
        }
        if (auto r = ensure_devices(); !r) return r;

        const std::array abs{RawInputEvent{EV_ABS, ABS_X, to_i32(nx)}, RawInputEvent{EV_ABS, ABS_Y, to_i32(ny)}};
        if (auto w = pointer_device_->write(abs); !w) return api_failure("uinput move failed", w.error());

        // Motion past the border still reaches the display server, as relative motion
        // against it (it may be the way to a screen this desktop does not know about).
        const std::int32_t px = to_i32(tx - nx);
        const std::int32_t py = to_i32(ty - ny);
        if (px == 0 && py == 0) return {};
        std::vector<RawInputEvent> push;
        if (px != 0) push.push_back({EV_REL, REL_X, px});
        if (py != 0) push.push_back({EV_REL, REL_Y, py});
        if (auto w = mouse_->write(push); !w) return api_failure("uinput edge push failed", w.error());
        return {};
    }

    PlatformResult move_absolute(double x, double y) override {
        if (!std::isfinite(x) || !std::isfinite(y)) {
            rt::log::debug(k_target, "non-finite warp position ignored");
            return {};
        }
        // Fractions left from motion before the jump must not leak into motion after it. The
        // gathered wheel notches in wheel_notch_v_ and wheel_notch_h_ are left alone.
        carry_x_ = carry_y_ = 0;
        wheel_carry_v_ = wheel_carry_h_ = 0;
        if (auto r = ensure_devices(); !r) return r;
        const std::array abs{RawInputEvent{EV_ABS, ABS_X, to_i32(x)}, RawInputEvent{EV_ABS, ABS_Y, to_i32(y)}};
        if (auto w = pointer_device_->write(abs); !w) return api_failure("uinput warp failed", w.error());
        // Reached only when the write succeeded, so a failed warp leaves the old position in the
        // cell. The position is stored as given, with its fraction and without clamping.
        std::lock_guard lock(pointer_->mutex);
        pointer_->position = PointerPos{x, y};
        return {};
    }

    PlatformResult button(core::PointerButton button, bool pressed) override {
        // A press gets both stamps, a release only this one.
        stamp_injected_input();
        const std::uint16_t code = button_code(button);
        if (pressed) {
            stamp_injected_press();
            // Held by kernel code, not by wire button. Two buttons that share a code share one
            // entry, and releasing either clears it.
            held_buttons_.insert(code);
        } else {
            held_buttons_.erase(code);
        }
        if (auto r = ensure_devices(); !r) return r;
        const std::array run{RawInputEvent{EV_KEY, code, pressed ? 1 : 0}};
        if (auto w = mouse_->write(run); !w) return api_failure("uinput button failed", w.error());
        return {};
    }

    // Works in high-resolution units with a carried fraction. A dy of 15 gives 120 units and one
    // notch; a dy of 0.1 gives 0.8, which is only carried, and a second one makes 1.6, sending 1
    // and keeping 0.6.
    PlatformResult wheel(double dx, double dy) override {
        const double v = dy * k_hi_res_per_unit + wheel_carry_v_;
        const double h = dx * k_hi_res_per_unit + wheel_carry_h_;
        if (!std::isfinite(v) || !std::isfinite(h)) {
            rt::log::debug(k_target, "non-finite wheel amount ignored");
            return {};
        }
        const std::int32_t iv = to_i32(v);
        const std::int32_t ih = to_i32(h);
        wheel_carry_v_ = v - std::trunc(v);
        wheel_carry_h_ = h - std::trunc(h);
        if (iv == 0 && ih == 0) return {};

        std::vector<RawInputEvent> run;
        if (iv != 0) add_wheel(run, iv, wheel_notch_v_, REL_WHEEL_HI_RES, REL_WHEEL);
        // Positive dx is a scroll to the left on the wire (as the capture backends read
        // it); the kernel's horizontal axes count to the right.
        if (ih != 0) add_wheel(run, saturate(-std::int64_t{ih}), wheel_notch_h_, REL_HWHEEL_HI_RES, REL_HWHEEL);
        if (auto r = ensure_devices(); !r) return r;
        if (auto w = mouse_->write(run); !w) return api_failure("uinput scroll failed", w.error());
        return {};
    }

    // The modifiers argument is ignored. Chords are recognised from held_keys_, so a modifier
    // counts only if it was pressed through this method. An unmapped usage reports success, with
    // the input stamp already set.
    PlatformResult key(std::uint32_t usage, std::uint8_t /*modifiers*/, bool pressed) override {
        stamp_injected_input();
        const auto code = key_code_for_usage(usage);
        if (!code) {
            rt::log::debug(k_target, "unmapped HID usage — key dropped", {rt::log::field("keycode", usage)});
            return {};
        }
        if (pressed) {
            // A paste chord is stamped as such instead of as an ordinary press. Only the press of
            // V or Insert is tested, so the modifier has to be down first.
            if (is_paste_chord(*code)) {
                stamp_paste_chord();
            } else {
                stamp_injected_press();
            }
            // Pressing a held key again leaves the set unchanged, so one release is enough after
            // repeats.
            held_keys_.insert(*code);
        } else {
            held_keys_.erase(*code);
        }
        if (auto r = ensure_devices(); !r) return r;
        // Never 2 (auto-repeat): the core repeats by pressing again.
        const std::array run{RawInputEvent{EV_KEY, *code, pressed ? 1 : 0}};
        if (auto w = keyboard_->write(run); !w) return api_failure("uinput key failed", w.error());
        return {};
    }

    // Sends a release for each code still recorded as down. The sets are emptied first, so a
    // second call finds nothing to do.
    PlatformResult release_held() override {
        const auto keys = std::exchange(held_keys_, {});
        const auto buttons = std::exchange(held_buttons_, {});
        // With nothing held this returns before ensure_devices, so ending control does not create
        // devices.
        if (keys.empty() && buttons.empty()) return {};
        rt::log::info(k_target, "releasing held input (control ended)",
                      {rt::log::field("keys", keys.size()), rt::log::field("buttons", buttons.size())});
        if (auto r = ensure_devices(); !r) return r;

        // Both runs are written whatever the first one did: the sets are already empty,
        // so a button left down now would stay down until the next press.
        PlatformResult first;
        if (!keys.empty()) {
            std::vector<RawInputEvent> run;
            // The releases share one run and therefore one report, so the reader sees the keys
            // come up together.
            for (auto code : keys) run.push_back({EV_KEY, code, 0});
            if (auto w = keyboard_->write(run); !w) first = api_failure("uinput key release failed", w.error());
        }
        if (!buttons.empty()) {
            std::vector<RawInputEvent> run;
            for (auto code : buttons) run.push_back({EV_KEY, code, 0});
            // When both runs fail, the error from the keys is the one returned.
            if (auto w = mouse_->write(run); !w && first) first = api_failure("uinput button release failed", w.error());
        }
        return first;
    }

private:
    // Either side's modifier counts, and extra modifiers do not matter: Ctrl+Shift+V is still a
    // paste chord.
    bool is_paste_chord(std::uint16_t code) const {
        if (code == k_key_v) return held_keys_.contains(KEY_LEFTCTRL) || held_keys_.contains(KEY_RIGHTCTRL);
        if (code == k_key_insert) return held_keys_.contains(KEY_LEFTSHIFT) || held_keys_.contains(KEY_RIGHTSHIFT);
        return false;
    }

    // The high-resolution amount, then a notch event once a whole notch has gathered.
    static void add_wheel(std::vector<RawInputEvent>& run, std::int32_t hi_res, std::int32_t& notch,
                          std::uint16_t hi_res_code, std::uint16_t notch_code) {
        run.push_back({EV_REL, hi_res_code, hi_res});
        // 64 bits: a saturated amount plus the remainder does not fit 32.
        const std::int64_t gathered = std::int64_t{notch} + hi_res;
        // A remainder of 100 plus 50 gives 150: one notch is sent and 30 stays. Division truncates
        // towards zero, so -150 likewise gives -1 and leaves -30.
        if (gathered >= k_hi_res_per_notch || gathered <= -k_hi_res_per_notch) {
            run.push_back({EV_REL, notch_code, saturate(gathered / k_hi_res_per_notch)});
        }
        // The remainder keeps its sign and lies between -119 and 119, so scrolling back first uses
        // up what was gathered the other way.
        notch = static_cast<std::int32_t>(gathered % k_hi_res_per_notch);
    }

    // Has to succeed before any device pointer is used. mouse_ stands for all three devices, since
    // they are assigned together only after the last one was created.
    PlatformResult ensure_devices() {
        if (mouse_) return {};
        if (devices_failed_) {
            return std::unexpected(PlatformError::permission_denied("/dev/uinput (see the setup guide)"));
        }
        // The indices below rely on the array's order of mouse, pointer, keyboard.
        const auto specs = uinput_device_specs(desktop_);
        // Created in order; an early return drops what this attempt already made.
        auto mouse = factory_->create(specs[0]);
        if (!mouse) return creation_failed(mouse.error());
        auto pointer = factory_->create(specs[1]);
        if (!pointer) return creation_failed(pointer.error());
        auto keyboard = factory_->create(specs[2]);
        if (!keyboard) return creation_failed(keyboard.error());

        mouse_ = std::move(*mouse);
        pointer_device_ = std::move(*pointer);
        keyboard_ = std::make_shared<VirtualKeyboard>(std::move(*keyboard));
        {
            auto& slot = keyboard_slot();
            // Publishes the keyboard only once the full set exists, so the paste replay cannot
            // pick up one from a failed attempt.
            std::lock_guard lock(slot.mutex);
            slot.keyboard = keyboard_;
        }
        rt::log::info(k_target, "uinput virtual devices created");
        return {};
    }

    // Sets the flag that makes ensure_devices refuse without trying again for the rest of this
    // injector's life, so this error is logged at most once per injector.
    PlatformResult creation_failed(const std::error_code& ec) {
        devices_failed_ = true;
        rt::log::error(k_target, fmt::format("cannot create uinput devices: {} — is /dev/uinput writable? (udev rule + "
                                             "`input` group, see the setup guide)",
                                             ec.message()));
        return std::unexpected(PlatformError::api(fmt::format("uinput unavailable: {}", ec.message())));
    }

    std::unique_ptr<UinputDevice> mouse_;
    std::unique_ptr<UinputDevice> pointer_device_;
    std::shared_ptr<VirtualKeyboard> keyboard_;
    std::shared_ptr<PointerState> pointer_;
    // Kernel key codes, not HID usages, pressed here and not yet released.
    std::set<std::uint16_t> held_keys_;
    std::set<std::uint16_t> held_buttons_;
    // Fixed at construction. Both the clamping and the pointer device's axis ranges come from it,
    // so a later change of resolution has no effect on this injector.
    ScreenRect desktop_;
    double gain_;
    // Pixel fractions still owed, with the sign of the motion and a size below one.
    double carry_x_ = 0;
    double carry_y_ = 0;
    double wheel_carry_v_ = 0;
    double wheel_carry_h_ = 0;
    // High-resolution units gathered towards the next notch; the horizontal one is counted after
    // the sign flip.
    std::int32_t wheel_notch_v_ = 0;
    std::int32_t wheel_notch_h_ = 0;
    bool devices_failed_ = false;
    // Kept because the devices are made on the first write, not in the constructor.
    std::unique_ptr<UinputFactory> factory_;
};

}  // namespace

std::array<UinputDeviceSpec, 3> uinput_device_specs(ScreenRect desktop) {
    // The maximum is the last pixel, so a width of 1920 gives 0 to 1919. Zero, negative and NaN
    // sizes give 0. The subtraction is done in 64 bits because the smallest 32-bit value has no
    // room below it.
    const auto axis_max = [](double size) { return saturate(std::max<std::int64_t>(0, std::int64_t{to_i32(size)} - 1)); };
    // The kernel ignores events whose code was not declared, so any new code the injector sends
    // has to be added to the matching list here.
    UinputDeviceSpec mouse{
        .name = std::string(k_mouse_device_name),
        .rel_codes = {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES},
        .abs_axes = {},
        .key_codes = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA},
    };
    // BTN_LEFT is only declared here; the injector sends its button events through the mouse.
    UinputDeviceSpec pointer{
        .name = std::string(k_pointer_device_name),
        .rel_codes = {},
        .abs_axes = {AbsAxis{ABS_X, 0, axis_max(desktop.w)}, AbsAxis{ABS_Y, 0, axis_max(desktop.h)}},
        .key_codes = {BTN_LEFT},
    };
    // Taken from the key table, so the keyboard declares the codes that table lists.
    const auto keys = mapped_key_codes();
    UinputDeviceSpec keyboard{
        .name = std::string(k_keyboard_device_name),
        .rel_codes = {},
        .abs_axes = {},
        .key_codes = std::vector<std::uint16_t>(keys.begin(), keys.end()),
    };
    return {std::move(mouse), std::move(pointer), std::move(keyboard)};
}

std::unique_ptr<InputInjector> new_uinput_injector(std::shared_ptr<PointerState> pointer, ScreenRect desktop) {
    return new_uinput_injector(std::move(pointer), desktop, new_linux_uinput_factory());
}

std::unique_ptr<InputInjector> new_uinput_injector(std::shared_ptr<PointerState> pointer, ScreenRect desktop,
                                                   std::unique_ptr<UinputFactory> factory) {
    return std::make_unique<UinputInjector>(std::move(pointer), desktop, std::move(factory));
}

// Reads the slot without locking because the guard already holds its mutex; locking again on the
// same thread would be undefined.
std::shared_ptr<VirtualKeyboard> VirtualDevicesGuard::keyboard() const { return keyboard_slot().keyboard.lock(); }

// The lock moves into the returned guard and lasts as long as it does. Meanwhile an injector that
// is creating its devices waits at the point where it publishes the keyboard.
VirtualDevicesGuard lock_virtual_devices() { return VirtualDevicesGuard(std::unique_lock(keyboard_slot().mutex)); }

}  // namespace tandemdesk::platform
