#pragma once

// The XDND edge strips: a thread "tandemdesk-xdnd" with its own X connection keeps four
// one-pixel windows along the screen edges while the left button is held. They declare
// themselves drop targets; a drag passing over one is asked for its text/uri-list in the
// middle of the hover (never accepting a drop), and the paths go to the harvest slot
// (xdnd_harvest.hpp) for the capture backend to take at a crossing. The slot is emptied
// when the strips come down, so a drag that ended here serves no later crossing.
//
// The thread sleeps in poll(2) on its connection. It learns the left button from XInput 2
// raw button events on the root (no grab, seen even while a drag source holds the
// pointer); without XInput 2 it polls the pointer about every 100 ms instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

struct XdndStripsOptions {
    // The display to open; none: $DISPLAY.
    std::optional<std::string> display;
    // False: poll the pointer even when the server has XInput 2.
    bool use_xinput = true;
    // When this descriptor becomes readable the body returns (none); -1: never.
    int stop_fd = -1;
};

// Starts "tandemdesk-xdnd" on `display` (none: $DISPLAY) once per process; later calls do
// nothing. When the thread cannot start: WARN "cannot spawn XDND thread: {} — X11 drag
// source disabled".
void spawn_xdnd_strips(std::optional<std::string> display = std::nullopt);

// The thread body. Returns the failure that ended it (also logged as WARN "XDND strip
// thread stopped: {} — X11 drag source disabled"), or none when `stop_fd` asked it to.
std::optional<PlatformError> run_xdnd_strips(const XdndStripsOptions& options = {});

// The local files of a text/uri-list: one URI a line (CR LF or LF), '#' lines skipped,
// only file: URIs with an empty or "localhost" host, percent escapes decoded; a URI whose
// path is not absolute or holds a NUL is skipped.
std::vector<std::filesystem::path> uri_list_paths(std::string_view bytes);

}  // namespace tandemdesk::platform
