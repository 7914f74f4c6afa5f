#pragma once

// The core's control of the web bridge: started, restarted and stopped from start-up,
// the housekeeping tick, the settings and the stop; its address and PIN go to the UI,
// its uploads become transfer rows and its texts land on the clipboard. Core task only;
// log target "tandemdesk_app::core::bridge".
//
// The bridge's accept loop runs on the core's executor, its connections on another shard
// (net/bridge/server.hpp). Each start gets a number; the events of a bridge that has
// been stopped since are dropped, and the rows it left open fail "the web bridge stopped".

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "app/messages/core_command.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

using BridgeOwner = Owner<BridgeState>;

// The pseudo-computer of the bridge's transfer rows: the name-based (SHA-1) UUID of
// "tandemdesk-web-bridge" in the OID namespace.
inline constexpr core::DeviceId k_web_bridge_device{{0x56, 0x7a, 0xf2, 0x9c, 0x0b, 0x1c, 0x59, 0xc3, 0x8d, 0xa1, 0x05,
                                                     0x59, 0x5d, 0xc4, 0x8b, 0xe4}};

inline constexpr std::string_view k_bridge_waiting_text = "Waiting for a network connection";

asio::awaitable<void> on_command(BridgeOwner, CoreState& state, cmd::SetWebBridge c);

// Brings the bridge in line with the settings and the network; `lan` is the core's LAN
// address as just read. The bridge serves where CoreServices::bridge_lan says.
asio::awaitable<void> restart_web_bridge(CoreState& state, std::optional<asio::ip::address> lan);
// Sends the UI the card's state (see ui::WebBridge).
asio::awaitable<void> publish_bridge_state(CoreState& state);
// Where every bridge the core starts sends its events (tagged with its start).
void attach_web_bridge_events(CoreState& state, rt::Sender<BridgeEvent> events);
// Stops a running bridge (its staging folder goes with it) and fails its open rows. When
// the core quits, those rows are offered to the UI without waiting for room.
asio::awaitable<void> stop_web_bridge(CoreState& state, bool quitting = false);
// One event from the bridge (the main loop's web-bridge branch).
asio::awaitable<void> handle_bridge_event(CoreState& state, BridgeEvent event);
// The user cancelled the bridge's row `transfer_id`: that upload is aborted, and its row
// fails "cancelled" when the bridge reports it.
void cancel_bridge_upload(CoreState& state, std::uint64_t transfer_id);

}  // namespace tandemdesk::app
