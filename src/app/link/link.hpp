#pragma once

// The links to other computers beside the session table: discovery and dialling, the
// packets a session's own life carries (Features, Bye; the intro, Ping, Pong and Goodbye
// are the runner's and dropped if they get here), round trips and Ping ages, and whom
// to dial again. Core task only; log target "tandemdesk_app::core::lifecycle".

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/config.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/peer_gone.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"
#include "net/discovery.hpp"

namespace tandemdesk::app {

using LinkOwner = Owner<LinkState>;

// The session runner answers these itself.
template <typename P>
    requires(core::list_holds<LinkState::Packets, P> && !std::is_same_v<P, core::Features> &&
             !std::is_same_v<P, core::Bye>)
void on_packet(LinkOwner, CoreState&, const core::DeviceId&, P&&) {}
asio::awaitable<void> on_packet(LinkOwner, CoreState& state, const core::DeviceId& from, core::Features&& features);
void on_packet(LinkOwner, CoreState& state, const core::DeviceId& from, core::Bye&& bye);

asio::awaitable<void> on_event(LinkOwner, CoreState& state, DialFailed&& e);
asio::awaitable<void> on_event(LinkOwner, CoreState& state, RoundTrip&& e);
void on_event(LinkOwner, CoreState& state, PingAge&& e);

asio::awaitable<void> on_command(LinkOwner, CoreState& state, cmd::Connect c);
asio::awaitable<void> on_command(LinkOwner, CoreState& state, cmd::StartDiscovery c);
void on_command(LinkOwner, CoreState& state, cmd::StopDiscovery c);

// A sighting from discovery: the device table learns of it, and a trusted computer that
// should be linked is dialled.
asio::awaitable<void> on_discovery(CoreState& state, net::DiscoveryEvent event);

// A new LAN address while discovery runs restarts it there.
asio::awaitable<void> restart_discovery_on_network_change(CoreState& state, std::optional<asio::ip::address> lan);

// Stops discovery if it runs.
void stop_discovery(CoreState& state);

// The address a session of `peer` came from.
void note_peer_addr(CoreState& state, const core::DeviceId& peer, const asio::ip::address& addr);
// Auto-connect went off: only computers with a session stay marked for recovery.
void forget_recovery_without_session(CoreState& state);

// "pref:hide-stats-overlay" while the overlay is off.
std::vector<std::string> advertised_features(const Config& config);
// Publishes the feature list for new sessions and sends it to every session.
void readvertise_features(CoreState& state);

void link_session_admitted(CoreState& state, const core::DeviceId& peer, const std::vector<std::string>& features);
// The user's Disconnect marks the peer as not to be dialled; a closed session marks it
// for recovery unless the peer said Goodbye.
void link_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);

}  // namespace tandemdesk::app
