#pragma once

// Screen extension as the core routes it: the packets of the control session, the user's
// commands, the video and display events, and the clean-up when a peer goes away. Core
// task only; log target "tandemdesk_app::core::extend_session".

#include <asio/awaitable.hpp>

#include "app/extend/extend_packets.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/peer_gone.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"

namespace tandemdesk::app {

using ExtendOwner = Owner<ExtendState>;

template <typename P>
    requires core::list_holds<ExtendState::Packets, P>
asio::awaitable<void> on_packet(ExtendOwner, CoreState& state, const core::DeviceId& from, P&& packet) {
    core::Packet whole(std::forward<P>(packet));
    co_await handle_extend_packet(state, from, std::move(whole));
}
// Video packets belong to the video session; one arriving on the control session is dropped.
void on_packet(ExtendOwner, CoreState&, const core::DeviceId& from, core::VideoFrame&&);
void on_packet(ExtendOwner, CoreState&, const core::DeviceId& from, core::VideoConfig&&);
void on_packet(ExtendOwner, CoreState&, const core::DeviceId& from, core::VideoNack&&);

asio::awaitable<void> on_command(ExtendOwner, CoreState& state, cmd::ExtendStart c);
asio::awaitable<void> on_command(ExtendOwner, CoreState& state, cmd::ExtendStop c);
void on_command(ExtendOwner, CoreState& state, cmd::SetExtendCapable c);

// The video dial's and the extend tasks' events; each is dropped unless the session is
// with its peer.
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VideoSessionUp&& e);
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VideoDialFailed&& e);
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VideoSessionEnded&& e);
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, DisplayStatus&& e);
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, StreamStats&& e);
void on_event(ExtendOwner, CoreState& state, FrameReady&& e);
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, ExtendFailed&& e);
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VirtualDisplayVerified&& e);
void on_event(ExtendOwner, CoreState& state, CursorMoved&& e);
void on_event(ExtendOwner, CoreState& state, CursorShape&& e);

// The user's Disconnect ends the session with "disconnected", telling the peer, and
// cancels a resume; a lost session ends it with "the connection dropped", a resume
// allowed. Either way the peer's catalog is forgotten.
asio::awaitable<void> extend_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
bool extend_busy_with(const CoreState& state, const core::DeviceId& peer);
// The receiver's view of the peer's clock follows its ping ages, a fast tick behind.
void extend_fast_tick(CoreState& state);
// Ends a session whose video connection has not come within 10 s; fires a due resume.
asio::awaitable<void> extend_housekeeping(CoreState& state);

}  // namespace tandemdesk::app
