#pragma once

// What the program entry settles before the runtime exists: the configuration as read
// at start, the device name when none was chosen, and the folder for received files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"

namespace tandemdesk::app {

// Reads an environment variable; none when unset. Replaceable in tests.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// config.toml at `path`: unreadable or missing gives the defaults silently; text that
// does not parse gives WARN "invalid config, using defaults: {}" (target
// "tandemdesk_app::config_store"), the file set aside and the defaults. Never writes it.
Config load_start_config(const std::filesystem::path& path);

// The device name that a node name gives: every trailing ".local" removed, then white
// space trimmed; none when that leaves nothing or the name is not valid UTF-8.
std::optional<std::string> device_name_from_node(std::string_view node_name);

// Replaces an empty or placeholder device name ("My Computer") by the node name's,
// in memory only. `node_name` none: left as it is.
void apply_node_name(Config& config, const std::optional<std::string>& node_name);

// The node name the kernel reports (uname); none when it cannot be asked.
std::optional<std::string> host_node_name();

// The folder for received files: TANDEMDESK_DROP_DIR, else the configured folder (a
// leading "~/" expanded from HOME), else the desktop's download folder joined with
// "Tandemdesk". Creates nothing.
std::filesystem::path resolve_drop_folder(const std::string& configured, const EnvLookup& env = process_env);

// The desktop's download folder: XDG_DOWNLOAD_DIR from the environment or from
// user-dirs.dirs in the XDG config folder, else HOME/Downloads.
std::filesystem::path download_folder(const EnvLookup& env = process_env);

}  // namespace tandemdesk::app
