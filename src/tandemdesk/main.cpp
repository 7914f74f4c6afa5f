// Program entry. Only the option step exists so far; a normal start stops with an error.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/config_store.hpp"

namespace {

bool has_argument(int argc, char** argv, std::string_view option) {
    // The program's own path counts too: a link named after an option still selects it.
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && option == argv[i]) return true;
    }
    return false;
}

int fail(std::string_view text) {
    fmt::print(stderr, "Error: {}\n", text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tandemdesk;

    if (has_argument(argc, argv, "--print-identity")) {
        auto identity = app::load_or_create_identity();
        fmt::print("uuid:        {}\nfingerprint: {}\n", identity->device_id().to_string(), identity->fingerprint());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    // Tested in this fixed order, whatever the order on the command line.
    static constexpr std::string_view k_foreign_modes[] = {"--uia-helper", "--uia-launch", "--uia-service",
                                                           "--install-uia-service", "--remove-uia-service"};
    for (auto mode : k_foreign_modes) {
        if (has_argument(argc, argv, mode)) return fail(fmt::format("unsupported platform: {}", mode.substr(2)));
    }

    return fail("Tandemdesk cannot start yet: this build only supports --print-identity");
}
