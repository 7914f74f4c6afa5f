// Drives the stores from the outside for the Python tests:
//   store_tool save-default-config        save_config(default_config())
//   store_tool save-sample-config         save_config of a config using every form
//   store_tool roundtrip-config           load_config, then save_config
//   store_tool save-floats VALUE...       save_config with one device per value, its
//                                         `align` holding it (devices "f000", "f001", ...;
//                                         values as strtod reads them, hex floats too)
//   store_tool trust UUID NAME HEXKEY     add one trusted computer
//   store_tool load-identity              load_or_create_identity, prints the public key
//   store_tool atomic-loop PATH           rewrite PATH atomically until killed
//                                         (prints a line once the first save is done)
// Files go to the configuration folder (TANDEMDESK_CONFIG_DIR).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/config_store.hpp"
#include "app/trust_store.hpp"
#include "net/identity.hpp"

namespace {

using namespace tandemdesk;

int report(const std::expected<void, app::StoreError>& r) {
    if (r) return 0;
    fmt::print(stderr, "error: {}\n", r.error().text());
    return 1;
}

app::Config sample_config() {
    auto c = app::default_config();
    c.device_name = "Studio \"Mac\"\\ é\t";
    c.theme = app::Theme::Light;
    c.auto_connect = true;
    c.cloud = true;
    c.web_bridge = true;
    c.web_bridge_port = 8080;
    c.drop_folder = "/home/u/Received files";
    c.diag_port = 0;
    c.seen_notifications = {3, 9223372036854775807ULL};
    c.extend_receiver = true;
    c.extend_serial = 4294967295u;
    c.extend_stats_overlay = false;
    c.devices["0f0e0d0c-0b0a-5908-8706-050403020100"] =
        app::DeviceSettings{app::EdgeChoice::Right, 0.3333333333333333, 2.0, 0.1, 1e-7, true, false};
    c.devices["key with space"] = app::DeviceSettings{};
    c.layout.revision = 12;
    c.layout.edited_by = *core::Uuid::parse("0f0e0d0c-0b0a-5908-8706-050403020100");
    c.layout.places[*core::Uuid::parse("0f0e0d0c-0b0a-5908-8706-050403020100")] = core::Place{-1920, 0.5, 1920, 1080};
    c.layout.places[*core::Uuid::parse("ffffffff-ffff-5fff-bfff-ffffffffffff")] = core::Place{0, 0, 2560.25, 1e300};
    return c;
}

int save_floats(int count, char** values) {
    auto c = app::default_config();
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        double v = std::strtod(values[i], &end);
        if (end == values[i] || *end != '\0') {
            fmt::print(stderr, "error: not a number: {}\n", values[i]);
            return 2;
        }
        c.devices[fmt::format("f{:03}", i)].align = v;
    }
    return report(app::save_config(c));
}

int atomic_loop(const std::string& path) {
    for (std::uint64_t n = 0;; ++n) {
        // Sizes vary so a torn write would show as a length mismatch.
        std::size_t size = 1000 + (n * 7919) % 300'000;
        std::string doc = fmt::format("n = {}\nsize = {}\npad = \"{}\"\n", n, size, std::string(size, 'a' + n % 26));
        if (auto r = app::write_file_atomic(path, doc); !r) return report(r);
        if (n == 0) {
            // Tells the driver that the loop is running, so its kill lands inside it.
            std::fputs("saving\n", stdout);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "save-default-config") return report(app::save_config(app::default_config()));
    if (cmd == "save-sample-config") return report(app::save_config(sample_config()));
    if (cmd == "roundtrip-config") return report(app::save_config(app::load_config()));
    if (cmd == "save-floats") return save_floats(argc - 2, argv + 2);
    if (cmd == "load-identity") {
        fmt::print("{}\n", net::hex_encode(app::load_or_create_identity()->public_key()));
        return 0;
    }
    if (cmd == "trust" && argc == 5) {
        auto id = core::Uuid::parse(argv[2]);
        auto key = net::hex_decode(argv[4]);
        if (!id || !key) return 2;
        auto store = app::load_trust_store();
        store.trust(*id, argv[3], *key);
        return 0;
    }
    if (cmd == "atomic-loop" && argc == 3) return atomic_loop(argv[2]);
    fmt::print(stderr, "usage: store_tool save-default-config | save-sample-config | roundtrip-config | save-floats "
                       "VALUE... | trust UUID NAME HEX | load-identity | atomic-loop PATH\n");
    return 2;
}
