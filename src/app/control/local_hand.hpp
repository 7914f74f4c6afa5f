#pragma once

// The person at a controlled computer who grabs its own mouse: the local hand wins over
// the controller's motion. The controlled side tells every peer (PointerHeld) and names
// the takeover once per span; the controlling side records the peer's report and gives
// control back when that hand keeps the pointer. Core task only; log target
// "tandemdesk_app::core::local_hand" unless named.

#include <cstdint>
#include <optional>

#include "app/messages/ui_event.hpp"
#include "app/state/core_state.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"

namespace tandemdesk::app {

// Broadcasts PointerHeld (by = this computer while active) to every live session when
// the flag changes.
void set_local_hand_active(CoreState& state, bool active);
// Once per controlled span a log line; at most every 30 s a desktop notice telling how
// to take control back. `blocked_edge`: the user pushed an edge that leads nowhere.
void notify_local_hand_takeover(CoreState& state, const core::DeviceId& controller, bool blocked_edge);
// The controlling side's record of a peer whose own mouse took (or gave back) the pointer.
void set_peer_local_hand(CoreState& state, const core::DeviceId& peer, bool held);
// What set_peer_local_hand last told the UI, while a peer's hand is still recorded.
std::optional<ui::PeerLocalHand> peer_local_hand_report(const CoreState& state);
// A new baseline for the detection: expected pointer, reference time, nothing seen yet.
void reset_local_hand_detector(CoreState& state, std::optional<platform::PointerPos> baseline, std::uint64_t time_ms);

// Fast-tick steps, for backends that do not report edges themselves: detection on a
// controlled computer, the flag's lapse, and the release of a peer whose local hand
// kept the pointer for 30 s while nothing was captured here for 5 s.
void detect_local_hand(CoreState& state);
void lapse_local_hand(CoreState& state);
// The peer's own user kept the pointer there long enough: the user is told (at most
// once a minute), and control should go home.
bool peer_hand_kept_pointer(CoreState& state);
// True while controlled, the local hand was seen at most 500 ms ago, no drop is pending
// and the left button is not reported held.
bool local_hand_recent(const CoreState& state);

}  // namespace tandemdesk::app
