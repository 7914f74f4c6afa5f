/*
 * Turns the motion summed in `motion_accum` into one scaled MouseMove for the focus peer and sets
 * when the next flush is due. The timed entry calls the plain flush and then pulls the deadline
 * back onto a steady beat. Both rely on `last_motion_flush` for the speed and on `motion_deadline`
 * for the schedule.
 */
#include "app/core/motion.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

constexpr double k_speed_window_min_s = 0.002;
constexpr double k_speed_window_max_s = 0.05;
constexpr double k_accel_from = 1000.0;   // counts per second
constexpr double k_accel_span = 9000.0;  // full acceleration at 10,000

}  // namespace

double pointer_factor(double dist, double elapsed_s, double gain, double accel) {
    // The bounds keep a tiny gap from faking a high speed and a long pause from hiding one: 100
    // counts after 2 s of rest count as 2,000 per second, not 50.
    const double t = std::min(k_speed_window_max_s, std::max(k_speed_window_min_s, elapsed_s));
    const double speed = dist / t;
    const double ramp = std::clamp((speed - k_accel_from) / k_accel_span, 0.0, 1.0);
    // 55 counts in 10 ms are 5,500 per second, so the ramp is 0.5; with gain 1 and acceleration 3
    // the factor is 2.
    return gain * (1.0 + ramp * (accel - 1.0));
}

void flush_pointer_motion(CoreState& state) {
    // Emptied before any check, so motion that cannot be sent is lost and does not jump out later.
    const auto [dx, dy] = std::exchange(state.motion_accum, {0.0, 0.0});
    if (!state.focus) return;
    if (dx == 0 && dy == 0) return;
    const auto peer = *state.focus;
    const auto now = state.now();
    const auto settings = device_settings_for(state.config(), peer);
    const double elapsed =
        now > state.last_motion_flush ? std::chrono::duration<double>(now - state.last_motion_flush).count() : 0.0;
    state.last_outbound_input = now;
    if (auto it = state.sessions.find(peer); it != state.sessions.end()) {
        auto& session = it->second;
        const double factor = pointer_factor(std::hypot(dx, dy), elapsed, settings.pointer_gain, settings.pointer_accel);
        const core::MouseMove move{state.outbound_seq + 1, dx * factor, dy * factor};
        if (!std::isfinite(move.dx) || !std::isfinite(move.dy)) {
            // A sum that overflowed, or settings that make no sense: the peer would drop it.
            rt::log::debug(log_target::control, "non-finite pointer motion dropped",
                           {rt::log::field("target", peer.to_string())});
        } else if (session.deferred.empty()) {
            // Parked key packets go first; motion is never parked behind them.
            if (auto sent = session.priority.try_send(move); sent) {
                // The number is used up only when the queue took the packet.
                ++state.outbound_seq;
            } else {
                rt::log::debug(log_target::keyboard,
                               fmt::format("coalescible input packet dropped: {}",
                                           sent.error().is_full() ? "no available capacity" : "channel closed"),
                               {rt::log::field("target", peer.to_string())});
            }
        }
    }
    state.last_motion_flush = now;
    // An interval "never" (a huge TANDEMDESK_MOVE_INTERVAL_MS) must not wrap the clock.
    state.motion_deadline =
        state.move_interval > TimePoint::max() - now ? TimePoint::max() : now + state.move_interval;
}

void flush_motion_when_due(CoreState& state) {
    const TimePoint due = state.motion_deadline;
    flush_pointer_motion(state);
    // An unchanged deadline means that nothing was flushed; the second test keeps the sum below
    // from overflowing.
    if (state.motion_deadline == due || due > TimePoint::max() - state.move_interval) return;
    // Counts from the due time, not from now, so late calls do not stretch the interval. Due at
    // 100 ms with an interval of 8 and flushed at 103, the next is 108, not 111. Flushed at 120,
    // 108 has passed and 128 stays.
    const TimePoint next = due + state.move_interval;
    if (next > state.now()) state.motion_deadline = next;
}

}  // namespace tandemdesk::app
