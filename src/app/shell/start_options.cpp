#include "app/shell/start_options.hpp"

#include <algorithm>

namespace tandemdesk::app {

StartOptions read_start_options(std::span<const std::string> args) {
    const auto given = [&](std::string_view option) { return std::ranges::find(args, option) != args.end(); };
    StartOptions options;
    options.print_identity = given("--print-identity");
    for (auto mode : k_foreign_modes) {
        if (given(mode)) {
            options.refused_mode = std::string(mode.substr(2));
            break;
        }
    }
    options.no_install = given("--no-install");
    options.autostart = given("--autostart");
    options.headless = given("--headless");
    return options;
}

StartOptions read_start_options(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr) args.emplace_back(argv[i]);
    }
    return read_start_options(std::span<const std::string>(args));
}

}  // namespace tandemdesk::app
