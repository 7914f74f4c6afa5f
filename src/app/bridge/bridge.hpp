#pragma once

// The core's control of the web bridge: started, restarted and stopped from start-up,
// the housekeeping tick and the settings; its address and PIN go to the UI. The bridge
// itself is not built yet, so nothing runs and the UI is told so. Core task only; log
// target "tandemdesk_app::core::bridge".

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "app/messages/core_command.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"

namespace tandemdesk::app {

using BridgeOwner = Owner<BridgeState>;

asio::awaitable<void> on_command(BridgeOwner, CoreState& state, cmd::SetWebBridge c);

// Brings the bridge in line with the settings and the LAN address `lan`.
asio::awaitable<void> restart_web_bridge(CoreState& state, std::optional<asio::ip::address> lan);
asio::awaitable<void> publish_bridge_state(CoreState& state);
// The core stops: the bridge with it.
void stop_web_bridge(CoreState& state);

}  // namespace tandemdesk::app
