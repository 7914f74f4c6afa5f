// The choice of capture, geometry and injector by session kind, and of the desktop clipboard.
#include "platform/session_backends.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/fuse/clip_folder_fuse.hpp"
#include "platform/no_capture.hpp"
#include "platform/null_clipboard.hpp"
#include "platform/portal/portal_capture.hpp"
#include "platform/desktop/sysfs_screen.hpp"
#include "platform/uinput/uinput_injector.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_screen.hpp"
#include "platform/x11/x11_selection_reader.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux";

// Used when neither display variable is set and when the X11 connection fails. `drag_drop` stays
// null, since nothing is captured locally.
PlatformSet without_display(std::shared_ptr<PointerState> pointer, const InjectorMaker& make_injector) {
    // One scan for the injector and the geometry: its warning, if any, is logged once.
    auto screen = std::make_unique<SysfsScreen>(pointer);
    // Read before `screen` is moved into the set below, after which the local pointer is null.
    const auto desktop = screen->desktop_rect();
    PlatformSet set;
    set.capture = std::make_unique<NoCapture>();
    set.geometry = std::move(screen);
    set.injector = make_injector(pointer, desktop);
    return set;
}

}  // namespace

SessionEnv SessionEnv::from_environment() {
    SessionEnv env;
    // A variable that is set but empty still counts as present; only an unset one leaves the
    // optional empty.
    if (const char* w = std::getenv("WAYLAND_DISPLAY")) env.wayland_display = w;
    if (const char* d = std::getenv("DISPLAY")) env.display = d;
    return env;
}

// Wayland is tested first, so a session with both variables set, as is usual under XWayland, never
// opens the X display here.
PlatformSet choose_session_backends(const SessionEnv& env, const InjectorMaker& injector_maker) {
    // An empty `std::function` tests false, which is how the default argument selects the uinput
    // injector.
    const InjectorMaker make_injector =
        injector_maker ? injector_maker : [](std::shared_ptr<PointerState> p, ScreenRect desktop) {
            return new_uinput_injector(std::move(p), desktop);
        };
    // One cell for the whole set: the injector receives it in every branch, and `SysfsScreen`
    // shares it where there is no X geometry to ask.
    auto pointer = new_pointer_state();
    if (env.wayland_display) {
        rt::log::info(k_target, "Wayland session — using the InputCapture portal backend");
        auto screen = std::make_unique<SysfsScreen>(pointer);
        const auto desktop = screen->desktop_rect();
        PlatformSet set;
        set.capture = std::make_unique<PortalCapture>();
        set.geometry = std::move(screen);
        set.injector = make_injector(pointer, desktop);
        return set;
    }
    if (env.display) {
        auto display = open_x11_display(env.display);
        if (!display) {
            // A failed connection isn't fatal: the set is still complete, with `NoCapture` in
            // place of a capture backend.
            rt::log::warn(k_target, fmt::format("X11 connect failed ({}) — controlled-side only", display.error().text()));
            return without_display(pointer, make_injector);
        }
        rt::log::info(k_target, "X11 session — using the grab-based capture backend");
        auto screen = std::make_unique<X11Screen>(std::move(*display));
        std::vector<ScreenRect> monitors;
        // A failed query leaves the list empty and startup goes on; the injector then gets the
        // bounding box of no monitors.
        if (auto rects = screen->monitor_rects()) monitors = std::move(*rects);
        // The capture gets the display name rather than the connection, which `X11Screen` already
        // owns.
        auto capture = std::make_unique<X11Capture>(X11CaptureOptions{env.display, {}});
        PlatformSet set;
        // Taken while `capture` still owns the backend. Moving the `unique_ptr` leaves the object
        // where it is, so the pointer stays good for as long as the set keeps that backend.
        set.drag_drop = capture.get();
        set.capture = std::move(capture);
        set.geometry = std::move(screen);
        set.injector = make_injector(pointer, bounding_box(monitors));
        return set;
    }
    return without_display(pointer, make_injector);
}

std::unique_ptr<ClipboardBackend> open_desktop_clipboard() {
    if (x11_file_clipboard_available()) {
        return std::make_unique<X11Clipboard>(X11ClipboardOptions{std::nullopt, process_clip_folder});
    }
    std::string why = "no display";
    // This attempt only finds out the reason for the log line. A connection that does open is
    // closed again at the end of the statement, and the reason stays "no display".
    if (auto opened = open_x11_display(std::nullopt); !opened) why = opened.error().detail;
    rt::log::warn("tandemdesk_platform::clipboard", fmt::format("clipboard unavailable ({}) — sync disabled", why));
    return std::make_unique<NullClipboard>();
}

}  // namespace tandemdesk::platform
