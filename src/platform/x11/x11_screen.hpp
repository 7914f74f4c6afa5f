#pragma once

// Screen geometry of an X11 session: the active RandR monitors of the root window in the
// server's order (the root window's geometry when RandR is missing, fails or lists none),
// and the pointer from QueryPointer on the root. Owns its connection, which is never
// re-opened: a failed request is reported to the caller. Called from the core task only.

#include <optional>
#include <span>
#include <vector>

#include "platform/screen_geometry.hpp"
#include "platform/x11/x11_connection.hpp"

namespace tandemdesk::platform {

class X11Screen final : public ScreenGeometry {
public:
    explicit X11Screen(X11Display display) : display_(std::move(display)) {}
    ~X11Screen() override;
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() override;
    std::expected<PointerPos, PlatformError> pointer_position() override;
    std::expected<PointerPos, PlatformError> pointer_position_lagged() override;
    std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects_lagged() override;

private:
    // Whether GetMonitors can be asked (RandR 1.5); asks the server once.
    bool randr_usable();
    std::optional<std::vector<ScreenRect>> randr_monitors();

    X11Display display_;
    bool randr_version_asked_ = false;
    bool randr_usable_ = false;
    std::optional<unsigned int> pointer_asked_;   // the sequence of a QueryPointer out
    std::optional<unsigned int> monitors_asked_;  // the sequence of a GetMonitors out
};

// The RandR answer when it has a monitor, else the root window alone.
std::vector<ScreenRect> monitors_or_root(std::optional<std::vector<ScreenRect>> randr, ScreenRect root);

// The smallest rectangle holding every monitor; 0, 0, 1920, 1080 when there is none.
ScreenRect bounding_box(std::span<const ScreenRect> monitors);

}  // namespace tandemdesk::platform
