#pragma once

// Captured input on the controlling side: the capture channel's drain and the routing
// of each captured event into packets for the controlled peer, with the switch, lock
// and extend chords recognised on the captured keyboard. Core task only; nothing here
// waits on a session.

#include <optional>

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "platform/capture_event.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

// Turns one captured event into packets for the focus peer. Returns the chord that the
// key completes, if any; the key itself is then not forwarded. Input while this
// computer drives no peer is dropped.
std::optional<platform::capture::HotkeyChord> handle_captured_input(CoreState& state, platform::InputEvent event);

// One pass over the capture channel, `first` and what is queued behind it, without
// waiting: consecutive motion is summed into one event so it never overtakes a button
// or key; a chord stops the pass and is handled before anything else.
asio::awaitable<void> drain_captured_input(CoreState& state, rt::Receiver<platform::CaptureEvent>& rx,
                                           platform::CaptureEvent first);

}  // namespace tandemdesk::app
