#pragma once

// Screen extension as the core routes it: the packets of the control session, the user's
// commands, the video and display events, and the clean-up when a peer goes away. Core
// task only; log target "tandemdesk_app::core::extend_session".

#include <cstddef>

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

// No extend session asks for video yet: dropping the handle closes it.
void on_event(ExtendOwner, CoreState& state, VideoSessionUp&& e);
void note_extend_event(std::size_t index);
template <typename E>
    requires(core::list_holds<ExtendState::Events, E> && !std::is_same_v<E, VideoSessionUp>)
void on_event(ExtendOwner, CoreState&, E&&) {
    note_extend_event(AlternativeIndex<CoreEvent, E>::value);
}

// The user's Disconnect ends the session with "disconnected", telling the peer, and
// cancels a resume; a lost session ends it with "the connection dropped", a resume
// allowed. Either way the peer's catalog is forgotten.
asio::awaitable<void> extend_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
bool extend_busy_with(const CoreState& state, const core::DeviceId& peer);
// Ends a session whose video connection has not come within 10 s.
asio::awaitable<void> extend_housekeeping(CoreState& state);

}  // namespace tandemdesk::app
