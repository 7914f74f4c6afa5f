#pragma once

// The XDG autostart entry that starts the program at login (with "--autostart").
// Never fails towards the caller; problems are logged under
// "tandemdesk_platform::autostart".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::platform {

// XDG_CONFIG_HOME (when set and not empty), else HOME/.config, joined with
// "autostart/tandemdesk.desktop"; none without either.
std::optional<std::filesystem::path> autostart_entry_path();

// The nine lines of the entry for an executable path (quoted when it holds a space).
std::string autostart_entry_content(std::string_view exe_path);

// True when a piece of the path between "/" is "build": a development build never
// registers itself.
bool is_build_tree_path(std::string_view path);

// Turning on is skipped when TANDEMDESK_NO_INSTALL is present, the executable cannot
// be found or lives in a build tree; turning off always removes the entry.
void set_autostart(bool enabled);

// As set_autostart, for a given executable path (tests).
void set_autostart_for(bool enabled, std::string_view exe_path);

}  // namespace tandemdesk::platform
