#pragma once

// The command line as the program entry reads it. An option counts when any argument,
// the program's own path included, equals it exactly. Any other argument after the
// program's path is an unknown option: the entry refuses the start with the usage.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::app {

struct StartOptions {
    bool print_identity = false;
    // The first service mode of another platform that was given, in the fixed order
    // below (not the command line's), without its dashes: the start is refused.
    std::optional<std::string> refused_mode;
    bool no_install = false;
    bool autostart = false;
    // No windows and no tray: the run ends on SIGINT or SIGTERM.
    bool headless = false;
    bool help = false;
    // The first argument (after the program's path) that is none of the options.
    std::optional<std::string> unknown;
};

// Tested in this order, whatever the order on the command line.
inline constexpr std::string_view k_foreign_modes[] = {"--uia-helper", "--uia-launch", "--uia-service",
                                                       "--install-uia-service", "--remove-uia-service"};

// What "--help" prints, ending in a line feed.
std::string start_usage();

StartOptions read_start_options(std::span<const std::string> args);
StartOptions read_start_options(int argc, char** argv);

}  // namespace tandemdesk::app
