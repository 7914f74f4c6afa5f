#pragma once

// The extend host's encoder rate: steps down by a quarter per second of sustained wire
// backlog or round-trip congestion, climbs back after four clean seconds, and restores
// the rate it had when a stall of the wire (not the rate) caused the congestion.
//
// Driven by the host task's 50 ms tick; pure (no clock, no I/O): each tick says what
// to hand the encoder and what to log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace tandemdesk::app {

inline constexpr std::uint32_t k_min_stream_bps = 1'500'000;

struct BitrateLog {
    std::string message;
    std::uint32_t bps = 0;
    std::uint32_t base_bps = 0;
    friend bool operator==(const BitrateLog&, const BitrateLog&) = default;
};

struct BitrateTick {
    // Frames queued for the socket right now.
    std::uint64_t frames_queued = 0;
    // A round trip of the control session that arrived since the last tick.
    std::optional<std::uint64_t> rtt_ms;
    rt::Clock::time_point now{};
};

struct BitrateDecision {
    // The rate to hand the encoder; the last one when several were decided this tick.
    std::optional<std::uint32_t> set_bps;
    std::vector<BitrateLog> logs;
};

class BitrateControl {
public:
    static constexpr int k_window_ticks = 20;
    static constexpr std::uint32_t k_samples_per_window = 60;

    explicit BitrateControl(std::uint32_t base_bps);

    BitrateDecision tick(const BitrateTick& input);

    std::uint32_t base_bps() const { return base_; }
    std::uint32_t current_bps() const { return current_; }
    // The rate before the first step down, until it is restored or reached again.
    std::optional<std::uint32_t> saved_bps() const { return saved_; }
    // The lowest rate a step down reaches.
    std::uint32_t floor_bps() const;

private:
    void take_sample(std::uint64_t rtt);
    void close_window(BitrateDecision& out);
    void step_down(std::uint32_t cooldown_in_force, BitrateDecision& out);
    void step_up(BitrateDecision& out);
    void apply(std::uint32_t bps, BitrateDecision& out);
    void restore(rt::Clock::time_point now, BitrateDecision& out);

    std::uint32_t base_;
    std::uint32_t current_;
    std::uint32_t last_applied_;
    std::optional<std::uint32_t> saved_;
    int window_ticks_ = 0;
    int backlog_ticks_ = 0;
    std::uint32_t backlog_windows_ = 0;
    std::uint32_t cooldown_ = 0;
    std::uint32_t clean_windows_ = 0;
    bool window_congested_ = false;
    bool window_fresh_ = false;
    std::optional<rt::Clock::time_point> last_restore_;

    // Round trips: windows of samples for the baseline, the streak of high ones.
    std::uint64_t window_min_rtt_ = 0;
    std::uint32_t window_samples_ = 0;
    std::optional<std::uint64_t> previous_min_rtt_;
    std::uint32_t high_count_ = 0;
    bool severe_ = false;
    bool congested_ = false;
    bool eased_ = false;
    bool fresh_ = false;
};

}  // namespace tandemdesk::app
