#pragma once

// The capture backend, screen geometry and injector, chosen once at start by the kind
// of desktop session: Wayland (WAYLAND_DISPLAY set), else X11 (DISPLAY set and the
// connection opens), else none. Log target "tandemdesk_platform::linux".

#include <memory>
#include <optional>
#include <string>

#include "platform/capture_backend.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_geometry.hpp"

namespace tandemdesk::platform {

struct PlatformSet {
    std::unique_ptr<CaptureBackend> capture;
    std::unique_ptr<ScreenGeometry> geometry;
    std::unique_ptr<InputInjector> injector;
};

// The two variables as read from the environment; none when unset.
struct SessionEnv {
    std::optional<std::string> wayland_display;
    std::optional<std::string> display;
    static SessionEnv from_environment();
};

PlatformSet choose_session_backends(const SessionEnv& env);

// "X11 connect: {}" wrapped as an Api error, for a display that does not open.
PlatformError x11_failure(std::string_view step, std::string_view reason);

}  // namespace tandemdesk::platform
