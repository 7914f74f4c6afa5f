#pragma once

// Pointer motion on the controlling side: captured motion is summed and sent as one
// MouseMove at most once per move interval, scaled by the peer's gain and a
// speed-dependent acceleration. Core task only.

#include "app/core/core_state.hpp"

namespace tandemdesk::app {

// The pointer factor for `dist` counts moved over `elapsed_s` seconds: the speed is
// measured over 2 to 50 ms; no acceleration below 1,000 counts/s, full acceleration
// from 10,000, linear between.
double pointer_factor(double dist, double elapsed_s, double gain, double accel);

// Sends the accumulated motion to the focus peer as one MouseMove, without waiting.
// Nothing to send (or not controlling) leaves the flush times alone; otherwise they
// are stamped even when the packet could not go.
void flush_pointer_motion(CoreState& state);

}  // namespace tandemdesk::app
