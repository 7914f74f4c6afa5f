#pragma once

// Self-installation for the current user. A program started from anywhere but
// ~/.local/bin/tandemdesk copies itself there, gives the desktop a menu entry and
// icons, starts the installed copy with this process's arguments and lets this
// process end, so that the menu, the autostart entry and every later start name one
// stable path. Runs before logging exists: its one message goes to standard error.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace tandemdesk::platform {

// Keeps the process's arguments (argv[0] included) for self_install_disabled. Without
// it they are read from /proc/self/cmdline.
void remember_arguments(int argc, char** argv);

// TANDEMDESK_NO_INSTALL present (any value, empty too) or an argument "--no-install".
bool self_install_disabled();

// True when a piece of the path between "/" is "target" or "build": a development
// build's output folder (ours is build/<preset>/bin) never installs or registers itself.
bool is_build_tree_path(std::string_view path);

// HOME without trailing "/" followed by "/.local/bin/tandemdesk"; none when HOME is
// unset or not valid UTF-8.
std::optional<std::string> installed_program_path();

// The running executable (links resolved) as text, invalid UTF-8 replaced; else
// "current_exe: {}" with the system error.
std::expected<std::string, std::string> current_exe_text();

// The path for an Exec line: in double quotes when it holds a space, else unchanged.
std::string desktop_exec_value(std::string_view exe_path);

// The eleven lines of tandemdesk.desktop for the menu.
std::string menu_entry_content(std::string_view exe_path);

// What the installation touches of the process; tests replace parts of it.
struct InstallHost {
    std::function<std::optional<std::string>(const char* name)> env;
    std::vector<std::string> arguments;
    pid_t pid = 0;
    std::function<std::expected<std::filesystem::path, std::error_code>()> current_exe;
    // Starts a program without waiting for it, alone in a process group of its own.
    std::function<std::expected<pid_t, std::error_code>(const std::vector<std::string>& argv)> start_detached;
    // Runs a program to its end; what it prints and how it ends do not matter.
    std::function<void(const std::vector<std::string>& argv)> run_to_end;
    // One line to standard error (given without its line feed).
    std::function<void(std::string_view line)> notice;
    // Files that belong beside the program (by name): each one found beside it is installed
    // beside the copy too, before the copy starts.
    std::vector<std::string> companions;

    static InstallHost from_process();
};

// Writes the three icons and the menu entry under the data folder (XDG_DATA_HOME, else
// HOME/.local/share) where they differ from what is there; every failure is ignored.
void install_menu_entry(std::string_view exe_path);
void install_menu_entry(std::string_view exe_path, const InstallHost& host);

// End: the installed copy has been started and this process should exit with status 0.
// Continue: start up here (installed already, disabled, or a step failed).
enum class InstallOutcome { End, Continue };
InstallOutcome self_install();
InstallOutcome self_install(const InstallHost& host);

}  // namespace tandemdesk::platform
