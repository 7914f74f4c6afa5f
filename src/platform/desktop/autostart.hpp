#pragma once

// The XDG autostart entry that starts the program at login (with "--autostart").
// Never fails towards the caller; problems are logged under
// "tandemdesk_platform::autostart".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/self_install.hpp"

namespace tandemdesk::platform {

// XDG_CONFIG_HOME (when set, valid UTF-8 and not empty), else HOME/.config, joined
// with "autostart/tandemdesk.desktop"; none without either.
std::optional<std::filesystem::path> autostart_entry_path();

// The nine lines of the entry for an executable path (quoted when it holds a space).
std::string autostart_entry_content(std::string_view exe_path);

// Turning on is skipped when installation is disabled (self_install_disabled), the
// executable cannot be found or lives in a build tree; turning off always removes the
// entry. Unchanged content is neither written nor logged.
void set_autostart(bool enabled);

// As set_autostart, for a given executable path (tests).
void set_autostart_for(bool enabled, std::string_view exe_path);

}  // namespace tandemdesk::platform
