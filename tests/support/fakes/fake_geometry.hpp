/*
 * Answers each geometry query from public fields read at the moment of the call, so a change to
 * them shows in the next answer.
 */
#pragma once

// Screen geometry whose monitors and pointer the test sets.

#include <vector>

#include "platform/screen_geometry.hpp"

namespace tandemdesk::testing {

class FakeGeometry final : public platform::ScreenGeometry {
public:
    std::vector<platform::ScreenRect> monitors{{0, 0, 1920, 1080}};
    // The middle of the default monitor (1920 / 2, 1080 / 2); changing `monitors` does not move
    // it.
    platform::PointerPos pointer{960, 540};
    // While set, both queries return an error; the stored values stay, so clearing it brings them
    // back.
    bool fails = false;

    std::expected<std::vector<platform::ScreenRect>, platform::PlatformError> monitor_rects() override {
        if (fails) return std::unexpected(platform::PlatformError::api("no display"));
        return monitors;
    }
    std::expected<platform::PointerPos, platform::PlatformError> pointer_position() override {
        if (fails) return std::unexpected(platform::PlatformError::api("no display"));
        return pointer;
    }
};

}  // namespace tandemdesk::testing
