#pragma once

// The executable's start and stop, in a fixed order: options, installation, logging,
// the instance lock, the configuration, the identity, the runtime and its channels,
// the clipboard watcher, the core task; then the desktop front end `ui` until the user
// quits (or, with "--headless" or no front end, a run until SIGINT or SIGTERM) and the
// ordered stop. Returns the exit status: 0 on success; 1 after "Error: " and the error's
// text on standard error.

#include "app/shell/ui_run.hpp"

namespace tandemdesk::app {

int program_entry(int argc, char** argv, const UiRun& ui = {});

}  // namespace tandemdesk::app
