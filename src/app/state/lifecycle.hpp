#pragma once

// Starting and stopping discovery from the core. Log target
// "tandemdesk_app::core::lifecycle".

#include <asio/awaitable.hpp>

#include "app/state/network_state.hpp"
#include "net/announcement.hpp"
#include "net/discovery.hpp"

namespace tandemdesk::app {

// What this computer announces: its UUID, the configured name as it is now, "linux",
// the application version and the session listener's port.
net::Announcement own_announcement(const NetworkState& state);

// Starts the beacon and multicast DNS (or the beacon alone) unless discovery already
// runs. With TANDEMDESK_MOCK_DEVICES present, adds the demonstration devices and
// publishes the device list.
asio::awaitable<void> discovery_start(NetworkState& state);

// Stopping is net::stop_discovery on the handle taken out of the state; the device
// table is left as it is (its entries age out).

}  // namespace tandemdesk::app
