#pragma once

// What the controlling computer hears back from the peers: the pointer coming home
// across the shared edge (EdgeLeave), going on to a third computer (EdgeHandoff), a
// peer holding or giving up the focus (Focus) and the controlled peer's own mouse
// taking the pointer (PointerHeld). Steps of the inbound dispatcher, called once a
// packet passed the sequence filter and only while the core holds its platform layer.
// Core task only; log target "tandemdesk_app::core::control".

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"

namespace tandemdesk::app {

// EdgeLeave from the peer this computer drives. The position is already on this
// computer's side of the shared edge (the peer converts it); one that is not a number
// counts as the middle. Control comes home even when no entry point can be had.
void handle_peer_edge_leave(CoreState& state, const core::DeviceId& from, const core::EdgeLeave& leave);

// EdgeHandoff from the peer this computer drives: control moves on to `to` when it has
// a live session, else comes home.
asio::awaitable<void> handle_edge_handoff(CoreState& state, core::DeviceId from, core::EdgeHandoff handoff);

void handle_peer_focus(CoreState& state, const core::DeviceId& from, const core::Focus& focus);
void handle_pointer_held(CoreState& state, const core::DeviceId& from, const core::PointerHeld& held);

}  // namespace tandemdesk::app
