#pragma once

// The desktop front end as a module of its own: tandemdesk-ui.so beside the executable, which
// holds the Qt shell and is linked to Qt, while the executable is not. A run without windows so
// never maps a Qt library; a desktop run opens the module when its front end starts. The module
// takes the application layer from the executable (which exports it) rather than bringing a copy,
// so both share one logger, one runtime and one set of channels.
//
// The module's one entry, `extern "C" bool tandemdesk_desktop_ui(std::uint64_t stamp, UiRun* out)`,
// fills `out` and answers true when `stamp` is its own ui_layout_stamp().

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/program_files.hpp"
#include "app/shell/ui_run.hpp"

namespace tandemdesk::app {

inline constexpr const char* k_ui_module_entry = "tandemdesk_desktop_ui";

using UiModuleEntry = bool (*)(std::uint64_t stamp, UiRun* out);

// The module's place for the executable `exe`: the same folder.
std::filesystem::path ui_module_path(const std::filesystem::path& exe);

// Opens the module at `path` and asks its entry for the front end; the error names the path and
// what failed (no such file, a missing symbol, another build's module). The module stays loaded
// until the process ends: Qt cannot be unloaded.
std::expected<UiRun, std::string> load_ui_module(const std::filesystem::path& path);

// The front end of the module beside the running executable, opened by the first `run`; a
// module that cannot be opened makes that `run` fail with the reason and what to do instead.
// `request_stop` before the module is open is kept and passed on once it is.
UiRun desktop_ui_module();

}  // namespace tandemdesk::app
