#pragma once

// The core's clock types: every deadline and age in the core state is on the core's
// (injectable) steady clock.

#include "runtime/clock.hpp"

namespace tandemdesk::app {

using TimePoint = rt::Clock::time_point;
using Duration = rt::Clock::duration;

}  // namespace tandemdesk::app
