// The extend host's bitrate steps.
#include "app/extend/bitrate_control.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;

constexpr int k_backlog_frames = 2;          // more queued than this is a backlog tick
// Five of a window's 20 ticks, 250 ms in all at the 50 ms tick; they need not be consecutive.
constexpr int k_backlog_ticks_per_window = 5;
constexpr std::uint32_t k_backlog_windows = 2;  // more in a row than this steps down
constexpr std::uint32_t k_clean_windows = 4;
// The least time between two restores, so a wire that stalls again and again cannot bounce the
// rate back up each time.
constexpr auto k_restore_guard = 15s;

constexpr const char* k_stepped = "extend bitrate stepped (video sacrifices itself first)";
constexpr const char* k_restored = "extend bitrate restored (the wire stalled — the rate was not the cause)";

}  // namespace

// The base is at least 8, so a quarter and an eighth of it are never zero.
BitrateControl::BitrateControl(std::uint32_t base_bps)
    : base_(std::max<std::uint32_t>(base_bps, 8)), current_(base_), last_applied_(base_) {}

// An eighth of the base, but at least 1'500'000, and never above the base: 16M gives 2M, 8M gives
// 1.5M, and 1M gives 1M, which then cannot step down.
std::uint32_t BitrateControl::floor_bps() const { return std::min(base_, std::max(base_ / 8, k_min_stream_bps)); }

// The sample comes first, so a round trip arriving on a window's last tick still counts in that
// window. The restore comes last, so its rate replaces a step decided in the same tick.
BitrateDecision BitrateControl::tick(const BitrateTick& input) {
    BitrateDecision out;
    if (input.rtt_ms) take_sample(*input.rtt_ms);

    ++window_ticks_;
    if (input.frames_queued > k_backlog_frames) ++backlog_ticks_;
    if (fresh_ && congested_) {
        window_congested_ = true;
        window_fresh_ = true;
    } else if (congested_) {
        window_congested_ = true;
    }
    if (window_ticks_ >= k_window_ticks) close_window(out);
    restore(input.now, out);
    return out;
}

void BitrateControl::take_sample(std::uint64_t rtt) {
    if (window_samples_ >= k_samples_per_window) {
        previous_min_rtt_ = window_min_rtt_;
        window_min_rtt_ = rtt;
        window_samples_ = 1;
    } else {
        window_min_rtt_ = window_samples_ == 0 ? rtt : std::min(window_min_rtt_, rtt);
        ++window_samples_;
    }
    // The least of this window and the one before, so a new window that opens amid congestion does
    // not take the slow trips as normal. With a baseline of 10 ms, 50 is high and 500 severe; with
    // 20 ms, high starts at 81.
    const std::uint64_t baseline =
        std::max<std::uint64_t>(1, std::min(window_min_rtt_, previous_min_rtt_.value_or(window_min_rtt_)));
    const bool high = rtt > 4 * baseline && rtt >= baseline + 40;
    if (!high) {
        // Only the end of a severe, confirmed streak counts as a passed stall; restore() uses the
        // flag up in the same tick.
        if (congested_ && severe_) eased_ = true;
        high_count_ = 0;
        severe_ = false;
        congested_ = false;
        fresh_ = false;
        return;
    }
    // A severe streak stays severe only while every sample of it is.
    severe_ = rtt >= std::max<std::uint64_t>(8 * baseline, 500) && (high_count_ == 0 || severe_);
    ++high_count_;
    // Two severe samples in a row are enough, milder ones need three. The verdict then holds until
    // the next sample, however long that takes.
    congested_ = severe_ ? high_count_ >= 2 : high_count_ >= 3;
    fresh_ = congested_;
}

void BitrateControl::close_window(BitrateDecision& out) {
    backlog_windows_ = backlog_ticks_ >= k_backlog_ticks_per_window ? backlog_windows_ + 1 : 0;
    // Taken before the countdown, so a step's cooldown of 1 still blocks the next window and steps
    // down are at least two windows apart.
    const std::uint32_t cooldown_in_force = cooldown_;
    if (cooldown_ > 0) --cooldown_;
    const bool had_backlog = backlog_ticks_ != 0;
    const bool congested = window_congested_;
    const bool fresh = window_fresh_;
    window_ticks_ = 0;
    backlog_ticks_ = 0;
    window_congested_ = false;
    window_fresh_ = false;

    if (congested) {
        // Congestion known only from old samples does not step by itself; it needs a new high
        // sample or a third backlog window in a row.
        if (backlog_windows_ > k_backlog_windows || fresh) {
            step_down(cooldown_in_force, out);
        } else {
            clean_windows_ = 0;
        }
    } else if (backlog_windows_ > k_backlog_windows) {
        step_down(cooldown_in_force, out);
    } else if (!had_backlog) {
        step_up(out);
    } else {
        // A few backlog ticks are too few to step down, yet enough to restart the count towards a
        // step up.
        clean_windows_ = 0;
    }
}

void BitrateControl::step_down(std::uint32_t cooldown_in_force, BitrateDecision& out) {
    clean_windows_ = 0;
    const std::uint32_t next = std::max(current_ - current_ / 4, floor_bps());
    if (cooldown_in_force != 0 || next == current_) return;
    backlog_windows_ = 0;
    // Kept from the first step only, so a restore after 8M, 6M, 4.5M goes back to 8M.
    if (!saved_) saved_ = current_;
    current_ = next;
    cooldown_ = 1;
    apply(next, out);
}

void BitrateControl::step_up(BitrateDecision& out) {
    if (current_ >= base_) return;
    if (++clean_windows_ < k_clean_windows) return;
    clean_windows_ = 0;
    // In 64 bits: a quarter more of a rate near the top of u32 must not wrap.
    const auto raised = std::uint64_t{current_} + std::max<std::uint32_t>(current_ / 4, 1);
    // From 6M the climb goes to 7.5M and then to a base of 8M, not past it.
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(base_, raised));
    if (next == current_) return;
    current_ = next;
    if (saved_ && next >= *saved_) saved_.reset();
    apply(next, out);
}

void BitrateControl::apply(std::uint32_t bps, BitrateDecision& out) {
    // A step down answers the congestion seen so far; only new high samples count again.
    if (bps < last_applied_) fresh_ = false;
    last_applied_ = bps;
    out.logs.push_back({k_stepped, bps, base_});
    out.set_bps = bps;
}

void BitrateControl::restore(rt::Clock::time_point now, BitrateDecision& out) {
    if (!eased_) return;
    // Cleared before the guard, so a stall that ends within 15 s of the last restore is forgotten,
    // not postponed; the saved rate stays for a later one.
    eased_ = false;
    if (last_restore_ && now - *last_restore_ < k_restore_guard) return;
    const auto saved = std::exchange(saved_, std::nullopt);
    if (!saved || *saved <= current_) return;
    current_ = std::min(*saved, base_);
    cooldown_ = 1;
    clean_windows_ = 0;
    last_restore_ = now;
    last_applied_ = current_;
    out.logs.push_back({k_restored, current_, base_});
    out.set_bps = current_;
}

}  // namespace tandemdesk::app
