#pragma once

// The executable's start and stop, in a fixed order: options, installation, logging,
// the instance lock, the configuration, the identity, the runtime and its channels,
// the clipboard watcher, the core task; then, with no windows in this build, a headless
// run until SIGINT or SIGTERM and the ordered stop. Returns the exit status: 0 on
// success; 1 after "Error: " and the error's text on standard error.

namespace tandemdesk::app {

int program_entry(int argc, char** argv);

}  // namespace tandemdesk::app
