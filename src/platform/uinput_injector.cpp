/*
 * Provides an injector that never delivers input: moving, clicking, scrolling and typing each
 * return the same API error. Construction opens nothing, so a caller learns that injection is
 * impossible only from its first operation, not from the factory function. Releasing held input
 * still succeeds, which lets the end of a control session pass without an error.
 */
#include "platform/uinput_injector.hpp"

namespace tandemdesk::platform {

namespace {

class UinputInjector final : public InputInjector {
public:
    UinputInjector(std::shared_ptr<PointerState> pointer, ScreenRect desktop)
        : pointer_(std::move(pointer)), desktop_(desktop) {}

    PlatformResult move_relative(double, double) override { return unavailable(); }
    PlatformResult move_absolute(double, double) override { return unavailable(); }
    PlatformResult button(core::PointerButton, bool) override { return unavailable(); }
    PlatformResult wheel(double, double) override { return unavailable(); }
    PlatformResult key(std::uint16_t, std::uint8_t, bool) override { return unavailable(); }
    // Nothing can be held by a device that was never opened.
    PlatformResult release_held() override { return {}; }

private:
    // Keeps no state, so repeated calls fail in the same way.
    static PlatformResult unavailable() { return std::unexpected(PlatformError::api("uinput device unavailable")); }

    std::shared_ptr<PointerState> pointer_;
    ScreenRect desktop_;
};

}  // namespace

std::unique_ptr<InputInjector> new_uinput_injector(std::shared_ptr<PointerState> pointer, ScreenRect desktop) {
    return std::make_unique<UinputInjector>(std::move(pointer), desktop);
}

}  // namespace tandemdesk::platform
