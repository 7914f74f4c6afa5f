#pragma once

// The files the program is made of, side by side in one folder: what self-installation and
// the self-update put in place, and what a desktop run opens beside its executable.

#include <string_view>

namespace tandemdesk::app {

inline constexpr std::string_view k_program_file = "tandemdesk";
// The Qt front end, opened by a desktop run only.
inline constexpr std::string_view k_ui_module_file = "tandemdesk-ui.so";

}  // namespace tandemdesk::app
