// The core's timers: when the fast tick runs, and the two ticks over the parts.
#include "app/core/timers.hpp"

#include <algorithm>

#include "app/control/control_part.hpp"
#include "app/core/parts.hpp"

namespace tandemdesk::app {

namespace {

// A session needs the 10-ms tick for its parked packets and for the pointer poll; an
// idle link with a backend that reports motion or edges sleeps on the slow tick.
bool sessions_want_fast_tick(const CoreState& state) {
    if (state.sessions.empty()) return false;
    if (control_polls_pointer(state)) return true;
    return std::ranges::any_of(state.sessions, [](const auto& s) { return !s.second.deferred.empty(); });
}

}  // namespace

Duration fast_timer_period(const CoreState& state) {
    const bool active = sessions_want_fast_tick(state) || wants_fast_tick(state);
    return active ? Duration(k_fast_period) : Duration(k_idle_period);
}

TimePoint next_fast_tick(const CoreState& state) {
    const auto period = fast_timer_period(state);
    const auto due = state.last_fast_tick + period;
    // Only a housekeeping still ahead of the last tick pulls it: once the tick has run at that
    // time, the housekeeping takes its own turn and the tick keeps its period.
    if (period == Duration(k_idle_period) && state.next_housekeeping > state.last_fast_tick &&
        state.next_housekeeping < due) {
        return state.next_housekeeping;
    }
    return due;
}

// Plain functions handing on the parts' awaitables: no coroutine frame of their own per tick.
asio::awaitable<void> fast_tick(CoreState& state) {
    state.last_fast_tick = state.now();
    return fast_tick_parts(state);
}

asio::awaitable<void> housekeeping_tick(CoreState& state) { return housekeeping_parts(state); }

}  // namespace tandemdesk::app
