/*
 * Turns starting at login on or off by writing or deleting one desktop file. Turning on runs from
 * the lookup of the running executable, through the checks that may skip it, to a comparison with
 * the file on disk and a write only if they differ. Nothing is remembered between calls: the file
 * itself is the only state, so repeating a call is harmless.
 */
#include "platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::autostart";
constexpr std::string_view k_what = "autostart entry";

// None means the file could not be opened, which the caller treats like outdated content. An empty
// file gives an empty string instead.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path.string();
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
    std::filesystem::path base;
    // An empty variable counts as unset; otherwise base would be empty and the entry would land
    // relative to the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / "tandemdesk.desktop";
}

std::string autostart_entry_content(std::string_view exe_path) {
    const std::string exec =
        exe_path.find(' ') != std::string_view::npos ? fmt::format("\"{}\"", exe_path) : std::string(exe_path);
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Tandemdesk\nComment=Control multiple computers with one mouse and "
        "keyboard\nExec={} --autostart\nIcon=tandemdesk\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"
        "StartupNotify=false\n",
        exec);
}

bool is_build_tree_path(std::string_view path) {
    std::size_t start = 0;
    // Compares whole pieces: "/opt/build/app" matches at its third piece (the first is empty),
    // "/opt/builder/app" does not. With a trailing slash start equals size, where substr is still
    // valid and gives an empty last piece.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "build") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

void set_autostart_for(bool enabled, std::string_view exe_path) {
    const auto path = autostart_entry_path();
    if (!path) return;
    if (!enabled) {
        std::error_code ec;
        // A missing file gives false with ec clear, so turning off twice logs nothing.
        if (std::filesystem::remove(*path, ec)) {
            rt::log::info(k_target, fmt::format("{} removed", k_what), {rt::log::field("path", path->string())});
        } else if (ec) {
            rt::log::warn(k_target, fmt::format("cannot remove {} ({}): {}", k_what, path->string(), ec.message()));
        }
        return;
    }
    if (std::getenv("TANDEMDESK_NO_INSTALL") != nullptr) return;
    if (is_build_tree_path(exe_path)) return;
    const auto content = autostart_entry_content(exe_path);
    // A program that has moved yields a different Exec line, so its old entry is rewritten here.
    if (auto existing = read_file(*path); existing && *existing == content) return;
    std::error_code ec;
    // ec is not read: without the directory the open below fails, and that is reported.
    std::filesystem::create_directories(path->parent_path(), ec);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write error that appears only then is still seen by the
    // test below.
    out.close();
    if (!out) {
        rt::log::warn(k_target, fmt::format("cannot write {} ({}): {}", k_what, path->string(), std::strerror(errno)));
        return;
    }
    rt::log::info(k_target, fmt::format("{} registered", k_what), {rt::log::field("path", path->string())});
}

void set_autostart(bool enabled) {
    if (!enabled) {
        set_autostart_for(false, "");
        return;
    }
    auto exe = current_exe();
    if (!exe) return;
    set_autostart_for(true, *exe);
}

}  // namespace tandemdesk::platform
