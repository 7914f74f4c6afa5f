#pragma once

// Injects a controller's pointer, button, wheel and key events on this computer.
// Called from the core task only.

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
    virtual PlatformResult wheel(double dx, double dy) = 0;
    virtual PlatformResult key(std::uint16_t usage, std::uint8_t modifiers, bool pressed) = 0;
    virtual PlatformResult type_text(std::string_view) {
        return std::unexpected(PlatformError::unsupported("Unicode text injection on this platform"));
    }
    // True: injected keys held too long must be released by the core's hold guard.
    virtual bool guards_key_repeat() const { return true; }
    virtual PlatformResult release_held() = 0;
    virtual PlatformResult reset() { return release_held(); }
};

}  // namespace tandemdesk::platform
