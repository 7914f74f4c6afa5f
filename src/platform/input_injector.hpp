#pragma once

// Injects a controller's pointer, button, wheel and key events on this computer.
// Called from the core task only, one call at a time.
//
// Keys are USB HID usages as they come off the wire (32 bits): an injector maps what
// it knows and drops the rest with success, it never narrows a usage into another key.

#include <cstdint>
#include <string_view>

#include "core/packet.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual PlatformResult move_relative(double dx, double dy) = 0;
    virtual PlatformResult move_absolute(double x, double y) = 0;
    virtual PlatformResult button(core::PointerButton button, bool pressed) = 0;
    // 15 units per wheel notch; positive dy is up, positive dx is left.
    virtual PlatformResult wheel(double dx, double dy) = 0;
    // `modifiers`: bit k = usage 224 + k, for injectors that cannot send modifier keys alone.
    virtual PlatformResult key(std::uint32_t usage, std::uint8_t modifiers, bool pressed) = 0;
    virtual PlatformResult type_text(std::string_view) {
        return std::unexpected(PlatformError::unsupported("Unicode text injection on this platform"));
    }
    // True: injected keys held too long must be released by the core's hold guard.
    virtual bool guards_key_repeat() const { return true; }
    virtual PlatformResult release_held() = 0;
    virtual PlatformResult reset() { return release_held(); }
    // Called after the core warps the pointer at an incoming crossing.
    virtual void entry_warp_hook() {}
};

}  // namespace tandemdesk::platform
