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

    std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() override;
    std::expected<PointerPos, PlatformError> pointer_position() override;

private:
    std::optional<std::vector<ScreenRect>> randr_monitors();

    X11Display display_;
    bool randr_version_asked_ = false;
    bool randr_usable_ = false;
};

// The RandR answer when it has a monitor, else the root window alone.
std::vector<ScreenRect> monitors_or_root(std::optional<std::vector<ScreenRect>> randr, ScreenRect root);

// The smallest rectangle holding every monitor; 0, 0, 1920, 1080 when there is none.
ScreenRect bounding_box(std::span<const ScreenRect> monitors);

}  // namespace tandemdesk::platform
