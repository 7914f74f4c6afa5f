// Reading the command-line options, each by exact match of an argument.
#include "app/shell/start_options.hpp"

#include <algorithm>
#include <iterator>

namespace tandemdesk::app {

namespace {

// Keep this list in step with read_start_options: an option read there but absent here is also
// reported as unknown, and the entry then refuses the start.
constexpr std::string_view k_options[] = {"--print-identity", "--no-install", "--autostart", "--headless", "--help"};

// The foreign modes count as known because the entry tests unknown before refused_mode; otherwise
// they would get the usage text instead of their own refusal.
bool known(std::string_view arg) {
    return std::ranges::find(k_options, arg) != std::end(k_options) ||
           std::ranges::find(k_foreign_modes, arg) != std::end(k_foreign_modes);
}

}  // namespace

std::string start_usage() {
    return "usage: tandemdesk [--headless] [--autostart] [--no-install] [--print-identity] [--help]\n"
           "  --headless        run without windows or tray icon; stop it with Ctrl+C or SIGTERM\n"
           "  --autostart       the start at login (the autostart entry passes it)\n"
           "  --no-install      run from where it is, without installing into ~/.local/bin\n"
           "  --print-identity  print this computer's id and key fingerprint, then exit\n"
           "  --help            print this help, then exit\n";
}

StartOptions read_start_options(std::span<const std::string> args) {
    const auto given = [&](std::string_view option) { return std::ranges::find(args, option) != args.end(); };
    StartOptions options;
    options.print_identity = given("--print-identity");
    // The table's order decides: "--uia-service --uia-helper" stores "uia-helper", the two dashes
    // cut by substr(2).
    for (auto mode : k_foreign_modes) {
        if (given(mode)) {
            options.refused_mode = std::string(mode.substr(2));
            break;
        }
    }
    options.no_install = given("--no-install");
    options.autostart = given("--autostart");
    options.headless = given("--headless");
    options.help = given("--help");
    // subspan(1) needs at least one element, so an empty argument list skips the search and leaves
    // unknown unset.
    if (!args.empty()) {
        const auto rest = args.subspan(1);
        if (auto it = std::ranges::find_if(rest, [](const std::string& a) { return !known(a); }); it != rest.end()) {
            // Stored as a copy, since the argv overload's strings are gone once it returns.
            options.unknown = *it;
        }
    }
    return options;
}

StartOptions read_start_options(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        // Null entries are skipped, because a std::string cannot be built from a null pointer.
        if (argv[i] != nullptr) args.emplace_back(argv[i]);
    }
    return read_start_options(std::span<const std::string>(args));
}

}  // namespace tandemdesk::app
