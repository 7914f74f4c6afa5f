#pragma once

// The local monitors and the pointer position. Called from the core task only.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// A display's native mode, for platforms that can tell; none here can.
struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double refresh_hz = 0;
    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

class ScreenGeometry {
public:
    virtual ~ScreenGeometry() = default;
    virtual std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() = 0;
    virtual std::expected<PointerPos, PlatformError> pointer_position() = 0;
    // For a look now and then, where an answer one look old will do: the answer to the
    // question the previous call asked, the next one asked on the way out, so the caller
    // never waits for the server (it waits only when no question is out). A platform that
    // asks no server answers now.
    virtual std::expected<PointerPos, PlatformError> pointer_position_lagged() { return pointer_position(); }
    // The monitors the same way, for a periodic look for a change.
    virtual std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects_lagged() { return monitor_rects(); }
    // Nothing means "not known"; asked only when answering a display query.
    virtual std::optional<DisplayMode> native_display_mode() const { return std::nullopt; }
};

}  // namespace tandemdesk::platform
