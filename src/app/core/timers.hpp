#pragma once

// The core's two timers: the fast tick (10 ms while anything is active, else 500 ms)
// with its pointer polling, and the 3-second housekeeping tick.

#include <asio/awaitable.hpp>

#include "app/core/core_state.hpp"

namespace tandemdesk::app {

inline constexpr auto k_fast_period = std::chrono::milliseconds(10);
inline constexpr auto k_idle_period = std::chrono::milliseconds(500);
inline constexpr auto k_housekeeping_period = std::chrono::seconds(3);

Duration fast_timer_period(const CoreState& state);
asio::awaitable<void> fast_tick(CoreState& state);
// The pointer-polling part of the fast tick (detection and edges only for backends that
// do not report edges themselves).
asio::awaitable<void> poll_pointer(CoreState& state);
asio::awaitable<void> housekeeping_tick(CoreState& state);

}  // namespace tandemdesk::app
