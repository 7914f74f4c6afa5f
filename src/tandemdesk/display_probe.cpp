// Probing for an X server or Wayland socket before Qt starts, since its plugins abort.
#include "display_probe.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <xcb/xcb.h>

namespace tandemdesk::ui {

namespace {

// Makes a real connection and drops it at once. xcb_connect reports failure through an error
// object rather than null, and that object has to be disconnected too, so the disconnect does not
// depend on `ok`.
bool x_server_answers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) xcb_disconnect(connection);
    return ok;
}

// An absolute name is used as it is; a relative one needs the runtime directory: `wayland-0` with
// `/run/user/1000` gives `/run/user/1000/wayland-0`. Only the file's type is checked; no
// connection is made.
bool wayland_socket_exists(const std::string& name, const std::optional<std::string>& runtime_dir) {
    std::filesystem::path socket(name);
    if (socket.is_relative()) {
        if (!runtime_dir || runtime_dir->empty()) return false;
        socket = std::filesystem::path(*runtime_dir) / socket;
    }
    struct stat info {};
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

std::optional<std::string> process_env_read(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // Unset stays distinct from set but empty here; probe_display then treats both as empty.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::expected<void, std::string> probe_display(const EnvRead& env) {
    const auto platform = env("QT_QPA_PLATFORM").value_or("");
    // Options after a colon are cut off, and without a colon find() gives npos, which keeps the
    // whole text. `name` points into `platform`, so that string must outlive it.
    const auto name = std::string_view(platform).substr(0, std::string_view(platform).find(':'));
    const bool wants_x = name == "xcb";
    const bool wants_wayland = name.starts_with("wayland");
    // Platforms such as offscreen or vnc draw without a display server.
    if (!name.empty() && !wants_x && !wants_wayland) return {};

    const auto display = env("DISPLAY").value_or("");
    const auto wayland = env("WAYLAND_DISPLAY").value_or("");
    // With no platform named both servers are tried, X first; `xcb` skips the Wayland test and
    // `wayland` or `wayland-egl` skips the X one.
    if (!wants_wayland && !display.empty() && x_server_answers(display)) return {};
    if (!wants_x && !wayland.empty() && wayland_socket_exists(wayland, env("XDG_RUNTIME_DIR"))) return {};

    if (display.empty() && wayland.empty()) {
        return std::unexpected(std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
    }
    std::string tried;
    if (!display.empty()) tried = fmt::format("DISPLAY={}", display);
    if (!wayland.empty()) tried += fmt::format("{}WAYLAND_DISPLAY={}", tried.empty() ? "" : ", ", wayland);
    return std::unexpected(fmt::format("no display: cannot reach a display server ({})", tried));
}

}  // namespace tandemdesk::ui
