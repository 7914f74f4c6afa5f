// The XDG autostart entry: where it lives, its lines, and turning it on or off.
#include "platform/desktop/autostart.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/packet_text.hpp"
#include "platform/file_mode.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::autostart";
constexpr std::string_view k_what = "autostart entry";

// A view of the same bytes, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// For log lines only, since a path may hold bytes that are not UTF-8. File operations use the path
// itself, as the lossy text might name another file.
std::string shown(const std::filesystem::path& path) { return core::text::lossy_utf8(bytes_of(path.native())); }

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
    std::filesystem::path base;
    // A value that is empty or not UTF-8 is passed over as if unset, and HOME decides. HOME itself
    // is not tested for UTF-8.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && core::text::is_utf8(bytes_of(xdg))) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / "tandemdesk.desktop";
}

std::string autostart_entry_content(std::string_view exe_path) {
    // The flag stays outside desktop_exec_value, so it remains an argument of its own whatever
    // that does to the path.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tandemdesk\n"
        "Comment=Control multiple computers with one mouse and keyboard\n"
        "Exec={} --autostart\n"
        "Icon=tandemdesk\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n"
        "StartupNotify=false\n",
        desktop_exec_value(exe_path));
}

void set_autostart_for(bool enabled, std::string_view exe_path) {
    if (!enabled) {
        // Removing needs no installed program: turning the setting off must work
        // even where installing is disabled.
        const auto path = autostart_entry_path();
        if (!path) return;
        // Unlinks without looking first; ENOENT means the entry was already gone, which is the
        // wanted result and stays silent.
        if (::unlink(path->c_str()) == 0) {
            rt::log::info(k_target, fmt::format("{} removed", k_what), {rt::log::field("path", shown(*path))});
        } else if (errno != ENOENT) {
            // Takes errno before the formatting below, whose calls could change it.
            const std::error_code error(errno, std::generic_category());
            rt::log::warn(k_target,
                          fmt::format("cannot remove {} ({}): {}", k_what, shown(*path), io_error_text(error)));
        }
        return;
    }
    // Tested here too, because this function can be called without going through set_autostart.
    // Both checks come before any file is read or directory made, so a skipped call leaves the
    // disk untouched.
    if (self_install_disabled()) return;
    if (is_build_tree_path(exe_path)) return;
    const auto path = autostart_entry_path();
    if (!path) return;
    const auto content = autostart_entry_content(exe_path);
    // An entry that cannot be read counts as different and goes on to the write.
    if (auto existing = read_whole_file(*path); existing && *existing == content) return;
    std::error_code ec;
    // ec is not read: the result of the write decides, and its error is the one logged.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (auto written = write_whole_file(*path, content); !written) {
        rt::log::warn(k_target,
                      fmt::format("cannot write {} ({}): {}", k_what, shown(*path), io_error_text(written.error())));
        return;
    }
    rt::log::info(k_target, fmt::format("{} registered", k_what), {rt::log::field("path", shown(*path))});
}

void set_autostart(bool enabled) {
    if (!enabled) {
        // The empty path is never looked at, because the off branch returns before exe_path is
        // used.
        set_autostart_for(false, "");
        return;
    }
    // Checked before the executable is looked up, as the order of the steps says.
    if (self_install_disabled()) return;
    auto exe = current_exe_text();
    // Without a path there is no Exec line to write, so an existing entry is left as it is and
    // nothing is logged here.
    if (!exe) return;
    set_autostart_for(true, *exe);
}

}  // namespace tandemdesk::platform
