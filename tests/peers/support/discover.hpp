#pragma once

#include <string>
#include <vector>

namespace tandemdesk::peers {

// Runs `--config-dir DIR discover [--name NAME] [--port N] [--listen] [--dial]
// [--no-mdns] [--no-beacon]` (the arguments after the program name); returns the exit code.
int discover_command(const std::vector<std::string>& args);

}  // namespace tandemdesk::peers
