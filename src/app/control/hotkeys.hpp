#pragma once

// Steering control from the keyboard: the Ctrl double tap, the Ctrl+Alt chords (1 home,
// 2..9 the other computers in reading order, L the input lock, M screen extension),
// their arming in a platform tap, the input lock, and the hand-off of control from one
// peer to another. Every chord is gated by `switch_hotkeys`. Core task only.
//
//   if (double_tap_check(state.control.double_tap, state.wall_ms())) return_control_home(...);
//   co_await handle_hotkey_chord(state, platform::ChordKind::Switch, 2);

#include <cstdint>

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"

namespace tandemdesk::app {


// A recognised chord, from the captured keyboard or a platform tap. Nothing happens
// with `switch_hotkeys` off; a chord with nothing to do logs one INFO line.
asio::awaitable<void> handle_hotkey_chord(CoreState& state, platform::ChordKind kind, std::uint8_t number);

// Moves control from the peer this computer drives to `to` while capture stays on:
// EdgeEnter at `position` on `to`'s `edge`, focus, UI status. Keys sent, the modifier
// byte and the held keys are kept.
asio::awaitable<void> complete_edge_handoff(CoreState& state, core::DeviceId to, double position, core::Edge edge);

// Locks the pointer to this screen (no edge is crossable) or unlocks it. Setting what
// is already set does nothing at all; a change re-arms the edges, shows a desktop
// notice and tells the UI. Not saved.
asio::awaitable<void> set_input_lock(CoreState& state, bool locked);

// Arms the chords in the platform tap (or disarms them with `switch_hotkeys` off). A
// failure is warned about once and retried by the housekeeping tick.
void arm_switch_hotkeys(CoreState& state);

}  // namespace tandemdesk::app
