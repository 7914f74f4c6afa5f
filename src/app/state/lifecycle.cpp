// Starting discovery from the core, with this computer's own announcement.
#include "app/state/lifecycle.hpp"

#include <cstdlib>

#include "core/os.hpp"
#include "net/intro.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// Builds this computer's announcement and starts discovery with it, handing over the channel on
// which sightings come back. The handle stored in the state doubles as the running flag, so a
// second start returns early and adds no further demo devices.
constexpr std::string_view k_target = "tandemdesk_app::core::lifecycle";

// Falls back to the system clock when no clock function is set, as calling an empty std::function
// throws.
std::uint64_t wall_ms(const NetworkState& state) { return state.now_ms ? state.now_ms() : rt::now_unix_ms(); }

}  // namespace

net::Announcement own_announcement(const NetworkState& state) {
    net::Announcement a;
    a.uuid = state.device_id;
    a.device_name = state.config.device_name;
    a.os = std::string(core::os_name(core::current_os()));
    a.app_version = std::string(net::k_app_version);
    a.session_port = state.listener_port;
    return a;
}

asio::awaitable<void> discovery_start(NetworkState& state) {
    if (state.discovery) co_return;
    const auto self = own_announcement(state);
    state.discovery = net::start_discovery(state.executor, self, state.discovery_tx, state.discovery_options);
    rt::log::info(k_target, "discovery started");

    // Present with any value, the empty one included.
    if (std::getenv("TANDEMDESK_MOCK_DEVICES") == nullptr) co_return;
    // The results can be ignored because the list is published afterwards in any case.
    for (auto& demo : demonstration_devices(wall_ms(state))) upsert_discovered_device(state.devices, std::move(demo));
    co_await publish_device_list(state);
}

}  // namespace tandemdesk::app
