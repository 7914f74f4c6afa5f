// Pointer motion out: summed moves at the move interval, with gain and acceleration.
#include "app/control/motion.hpp"
#include "app/state/outbound.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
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
    const double t = std::min(k_speed_window_max_s, std::max(k_speed_window_min_s, elapsed_s));
    const double speed = dist / t;
    const double ramp = std::clamp((speed - k_accel_from) / k_accel_span, 0.0, 1.0);
    return gain * (1.0 + ramp * (accel - 1.0));
}

void flush_pointer_motion(CoreState& state) {
    const auto [dx, dy] = std::exchange(state.control.motion_accum, {0.0, 0.0});
    if (!state.control.focus) return;
    if (dx == 0 && dy == 0) return;
    const auto peer = *state.control.focus;
    const auto now = state.now();
    const auto settings = device_settings_for(state.config(), peer);
    const double elapsed =
        now > state.control.last_motion_flush ? std::chrono::duration<double>(now - state.control.last_motion_flush).count() : 0.0;
    state.last_outbound_input = now;
    if (state.sessions.contains(peer)) {
        const double factor = pointer_factor(std::hypot(dx, dy), elapsed, settings.pointer_gain, settings.pointer_accel);
        const core::MouseMove move{0, dx * factor, dy * factor};
        if (!std::isfinite(move.dx) || !std::isfinite(move.dy)) {
            // A sum that overflowed, or settings that make no sense: the peer would drop it.
            rt::log::debug(log_target::control, "non-finite pointer motion dropped",
                           {rt::log::field("target", peer.to_string())});
        } else {
            // Never parked: behind parked key packets it is dropped, newer motion follows soon.
            send_control_packet(state, peer, move);
        }
    }
    state.control.last_motion_flush = now;
    // An interval "never" (a huge TANDEMDESK_MOVE_INTERVAL_MS) must not wrap the clock.
    state.control.motion_deadline =
        state.control.move_interval > TimePoint::max() - now ? TimePoint::max() : now + state.control.move_interval;
}

void flush_motion_when_due(CoreState& state) {
    const TimePoint due = state.control.motion_deadline;
    flush_pointer_motion(state);
    if (state.control.motion_deadline == due || due > TimePoint::max() - state.control.move_interval) return;
    const TimePoint next = due + state.control.move_interval;
    if (next > state.now()) state.control.motion_deadline = next;
}

rt::Clock::duration parse_move_interval(const std::optional<std::string>& value) {
    constexpr auto fallback = std::chrono::milliseconds(4);
    if (!value) return fallback;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    std::uint64_t ms = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (error != std::errc{} || end != digits.data() + digits.size()) return fallback;
    // Beyond what a steady duration holds, the interval is simply "never".
    if (ms > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::duration::max()).count())) {
        return rt::Clock::duration::max();
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace tandemdesk::app
