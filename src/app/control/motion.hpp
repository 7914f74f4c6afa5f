#pragma once

// Pointer motion on the controlling side: captured motion is summed and sent as one
// MouseMove at most once per move interval, scaled by the peer's gain and a
// speed-dependent acceleration. Core task only.

#include "app/state/core_state.hpp"

namespace tandemdesk::app {

// The pointer factor for `dist` counts moved over `elapsed_s` seconds: the speed is
// measured over 2 to 50 ms; no acceleration below 1,000 counts/s, full acceleration
// from 10,000, linear between.
double pointer_factor(double dist, double elapsed_s, double gain, double accel);

// Sends the accumulated motion to the focus peer as one MouseMove, without waiting.
// Nothing to send (or not controlling) leaves the flush times alone; otherwise they
// are stamped even when the packet could not go.
// TANDEMDESK_MOVE_INTERVAL_MS: digits with an optional leading "+", else 4 ms.
rt::Clock::duration parse_move_interval(const std::optional<std::string>& value);

void flush_pointer_motion(CoreState& state);

// The flush once the move interval is up while motion waits (the timer rang, or an event
// came first). The next deadline is one interval after the one that passed, not after now:
// wake-ups come late, and counting from them would push every later packet later by each
// delay, until the newest motion in a packet waited most of an event period for its
// timer. A deadline more than an interval past counts from now, so a stall never brings a
// burst.
void flush_motion_when_due(CoreState& state);

}  // namespace tandemdesk::app
