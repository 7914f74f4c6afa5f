#pragma once

// Remote control's timed work: the edge poll (the pointer reaching an edge that leads to
// another computer, and the local hand claiming the active-machine fact), the blocked
// crossing hint, the held-keys report and the hold guard; and remote control's part in
// a session coming up, a peer going away and the housekeeping tick. Core task only.

#include <asio/awaitable.hpp>

#include "app/messages/core_command.hpp"
#include "app/state/core_state.hpp"
#include "app/state/peer_gone.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"

namespace tandemdesk::app {

using ControlOwner = Owner<ControlState>;

// The packets of remote control. Without the platform layer they are dropped without a word.
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::MouseMove&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::MouseWarp&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::MouseButton&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::Scroll&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::KeyDown&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::KeyUp&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::KeyText&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::InputHeld&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::EdgeEnter&& p);
asio::awaitable<void> on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::EdgeLeave&& p);
asio::awaitable<void> on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::EdgeHandoff&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::Focus&& p);
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::PointerHeld&& p);
asio::awaitable<void> on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::InputLockToggle&& p);

asio::awaitable<void> on_command(ControlOwner, CoreState& state, cmd::SetInputLock c);

// Start-up: the move interval and input statistics from the environment, the clocks.
void control_start(CoreState& state);

// The pointer poll of the fast tick: edges, the local hand and the controller's release.
asio::awaitable<void> poll_pointer(CoreState& state);
// With a session: whether the pointer needs the 10-ms poll now. Always, unless the
// capture backend reports edge hits or pointer motion itself; then only while the pointer
// moves, control is taken or a crossing is pending.
bool control_polls_pointer(const CoreState& state);
bool control_wants_fast_tick(const CoreState& state);
asio::awaitable<void> control_fast_tick(CoreState& state);
// Capture permission granted since the last tick, and chords not armed yet.
asio::awaitable<void> control_housekeeping(CoreState& state);

// A session came up: the capture edges and the controller's Focus, then keyboard forwarding.
asio::awaitable<void> control_session_admitted(CoreState& state, const core::DeviceId& peer);
// Control with the peer ends: driven, it goes home (told only on the user's Disconnect);
// driving us, the span ends.
void control_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
// After the session is gone: the keyboard target and owner are cleared, forwarding is
// recomputed, held input is let go where the focus is held here, the edges re-armed.
void control_after_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
bool control_busy_with(const CoreState& state, const core::DeviceId& peer);

}  // namespace tandemdesk::app
