#pragma once

// The core's two timers: the fast tick (10 ms while anything is active, else 500 ms; a
// session counts while its packets are parked or the pointer needs polling) and
// the 3-second housekeeping tick. Each runs the parts' ticks in the order parts.cpp gives.

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"

namespace tandemdesk::app {

inline constexpr auto k_fast_period = std::chrono::milliseconds(10);
inline constexpr auto k_idle_period = std::chrono::milliseconds(500);
inline constexpr auto k_housekeeping_period = std::chrono::seconds(3);

Duration fast_timer_period(const CoreState& state);
// When the next fast tick is due: the last one plus the period, except that an idle tick
// due after the housekeeping comes forward to it, so that one wake-up serves both.
TimePoint next_fast_tick(const CoreState& state);
asio::awaitable<void> fast_tick(CoreState& state);
asio::awaitable<void> housekeeping_tick(CoreState& state);

}  // namespace tandemdesk::app
