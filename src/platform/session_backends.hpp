#pragma once

// The capture backend, screen geometry and injector, chosen once at start by the kind
// of desktop session: Wayland (WAYLAND_DISPLAY set), else X11 (DISPLAY set and the
// connection opens), else none. Log target "tandemdesk_platform::linux". The clipboard
// is chosen once at start as well, by the program entry.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_backend.hpp"
#include "platform/clipboard_backend.hpp"
#include "platform/drag_drop.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_geometry.hpp"
#include "platform/desktop/sysfs_screen.hpp"

namespace tandemdesk::platform {

struct PlatformSet {
    std::unique_ptr<CaptureBackend> capture;
    // Into `capture`, when that backend sees local drags; never outlives it.
    DragDrop* drag_drop = nullptr;
    std::unique_ptr<ScreenGeometry> geometry;
    std::unique_ptr<InputInjector> injector;
};

// The two variables as read from the environment; none when unset.
struct SessionEnv {
    std::optional<std::string> wayland_display;
    std::optional<std::string> display;
    static SessionEnv from_environment();
};

// Builds the injector for the shared pointer cell and the desktop rectangle.
using InjectorMaker = std::function<std::unique_ptr<InputInjector>(std::shared_ptr<PointerState>, ScreenRect)>;

// On X11 every connection (geometry, capture thread, queries) opens `env.display`, and the
// injector covers the bounding box of all monitors: X maps an absolute device onto the
// whole root window. `make_injector` is the uinput injector outside tests.
PlatformSet choose_session_backends(const SessionEnv& env, const InjectorMaker& make_injector = {});

// The desktop's clipboard: an X11Clipboard on $DISPLAY when an X or XWayland display can
// be reached, else WARN "clipboard unavailable ({}) — sync disabled" (target
// "tandemdesk_platform::clipboard") and a NullClipboard for the whole run. The clip
// folder is mounted at the first promised offer. Called once, by the program entry.
std::unique_ptr<ClipboardBackend> open_desktop_clipboard();

}  // namespace tandemdesk::platform
