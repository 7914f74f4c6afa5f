#pragma once

// The parts of the core, in order, and the hooks every part answers. The routers send
// each packet, command and event to the one part that owns it (state/route.hpp); the
// hooks below are the one place that lists the parts for "a session came up", "a peer
// went away", "is anyone busy with this peer", the ticks and the diagnostics report.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/peer_gone.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// What the core's own flows own: the commands and events that span several parts (a
// session's admission and end, the user's answer to a pairing, the settings, the UI's
// resync) and the inbound packets, which the inbound router hands on.
struct CoreFlows {
    using Packets = core::TypeList<>;
    using Commands = core::TypeList<cmd::ResyncUi, cmd::UpdateConfig, cmd::SetDeviceSettings, cmd::Disconnect,
                                    cmd::TrustDevice, cmd::ForgetDevice, cmd::Quit>;
    using Events = core::TypeList<SessionEstablished, SessionClosed, Inbound>;
};

using Parts = core::TypeList<CoreFlows, LinkState, PairingState, ArrangementState, ControlState, ClipboardState,
                             TransferState, ExtendState, BridgeState, ServiceState>;

// A session was admitted and registered.
asio::awaitable<void> on_session_admitted(CoreState& state, const core::DeviceId& peer,
                                          const std::vector<std::string>& features);
// A peer is going away (its session still in the table, so last words can go out);
// `after_peer_gone` runs once its session left the table.
asio::awaitable<void> on_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
void after_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
// Whether any part has work in flight with the peer: such a session is not rotated.
bool busy_with(const CoreState& state, const core::DeviceId& peer);
// Whether any part needs the 10-ms tick beside the sessions themselves.
bool wants_fast_tick(const CoreState& state);
asio::awaitable<void> fast_tick_parts(CoreState& state);
asio::awaitable<void> housekeeping_parts(CoreState& state);
// The diagnostics report of this computer.
std::string report(const CoreState& state);

}  // namespace tandemdesk::app
