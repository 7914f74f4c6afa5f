// The extend host's bitrate steps, driven tick by tick: backlog windows, round-trip
// congestion, the cooldown, the climb back and the restore after a stall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/extend/bitrate_control.hpp"

namespace {

using namespace std::chrono_literals;
using tandemdesk::app::BitrateControl;
using tandemdesk::app::BitrateDecision;
using tandemdesk::app::BitrateLog;

constexpr const char* k_stepped = "extend bitrate stepped (video sacrifices itself first)";
constexpr const char* k_restored = "extend bitrate restored (the wire stalled — the rate was not the cause)";

constexpr std::uint64_t k_backlog = 3;  // frames queued: more than two is a backlog tick
constexpr std::uint64_t k_low_rtt = 20;
constexpr std::uint64_t k_high_rtt = 200;    // high against 20 ms, not severe
constexpr std::uint64_t k_severe_rtt = 600;  // high and severe against 20 ms

struct Driver {
    explicit Driver(std::uint32_t base) : control(base) {}

    BitrateControl control;
    tandemdesk::rt::Clock::time_point now = tandemdesk::rt::Clock::time_point{} + 1h;
    std::vector<std::uint32_t> applied;  // every rate handed on, in order
    std::vector<BitrateLog> logs;
    int ticks = 0;

    std::optional<std::uint32_t> tick(std::uint64_t frames_queued, std::optional<std::uint64_t> rtt = std::nullopt) {
        now += 50ms;
        ++ticks;
        BitrateDecision d = control.tick({frames_queued, rtt, now});
        logs.insert(logs.end(), d.logs.begin(), d.logs.end());
        if (d.set_bps) applied.push_back(*d.set_bps);
        return d.set_bps;
    }
    // One whole window (20 ticks); the samples go into its first ticks.
    std::optional<std::uint32_t> window(std::uint64_t frames_queued, std::vector<std::uint64_t> samples = {}) {
        std::optional<std::uint32_t> set;
        for (int i = 0; i < BitrateControl::k_window_ticks; ++i) {
            std::optional<std::uint64_t> rtt;
            if (static_cast<std::size_t>(i) < samples.size()) rtt = samples[static_cast<std::size_t>(i)];
            if (auto s = tick(frames_queued, rtt)) set = s;
        }
        return set;
    }
    // A baseline of 20 ms round trips, then a congested streak.
    void baseline() { (void)window(0, {k_low_rtt, k_low_rtt, k_low_rtt}); }
};

TEST(BitrateControl, SustainedBacklogStepsDownByAQuarterToTheFloor) {
    struct Case {
        std::uint32_t base;
        std::vector<std::uint32_t> steps;
    };
    const Case cases[] = {
        {18'000'000,
         {13'500'000, 10'125'000, 7'593'750, 5'695'313, 4'271'485, 3'203'614, 2'402'711, 2'250'000}},  // base / 8
        {8'000'000, {6'000'000, 4'500'000, 3'375'000, 2'531'250, 1'898'438, 1'500'000}},  // 1.5 Mbit/s
        {1'200'000, {}},  // below 1.5 Mbit/s the base is the floor: nothing to step
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        Driver d(c.base);
        for (int w = 0; w < 60; ++w) (void)d.window(k_backlog);
        EXPECT_EQ(d.applied, c.steps);
        EXPECT_EQ(d.control.current_bps(), c.steps.empty() ? c.base : c.steps.back());
        ASSERT_EQ(d.logs.size(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(d.logs[i], (BitrateLog{k_stepped, c.steps[i], c.base}));
        }
        if (!c.steps.empty()) {
            EXPECT_EQ(d.control.saved_bps(), c.base) << "the rate before the first step";
        }
    }
}

TEST(BitrateControl, BacklogStepsOnlyAfterThreeBacklogWindowsInARow) {
    Driver d(18'000'000);
    // Four backlog ticks are not a backlog window; five are.
    auto window_with = [&](int backlog_ticks) {
        std::optional<std::uint32_t> set;
        for (int i = 0; i < BitrateControl::k_window_ticks; ++i) {
            if (auto s = d.tick(i < backlog_ticks ? k_backlog : 0)) set = s;
        }
        return set;
    };
    EXPECT_FALSE(window_with(5));
    EXPECT_FALSE(window_with(5));
    EXPECT_FALSE(window_with(4)) << "the run of backlog windows starts again";
    EXPECT_FALSE(window_with(5));
    EXPECT_FALSE(window_with(20));
    EXPECT_EQ(window_with(5), 13'500'000u) << "the third backlog window in a row";
    EXPECT_EQ(d.ticks % BitrateControl::k_window_ticks, 0) << "decided as the window closes";
}

TEST(BitrateControl, NoTwoStepDownsInConsecutiveWindows) {
    Driver d(18'000'000);
    d.baseline();
    // Three high samples make congestion; every window brings a new high sample.
    std::vector<int> stepped_in;
    for (int w = 0; w < 8; ++w) {
        const std::vector<std::uint64_t> samples =
            w == 0 ? std::vector<std::uint64_t>{k_high_rtt, k_high_rtt, k_high_rtt} : std::vector<std::uint64_t>{k_high_rtt};
        if (d.window(0, samples)) stepped_in.push_back(w);
    }
    EXPECT_EQ(stepped_in, (std::vector<int>{0, 2, 4, 6})) << "fresh congestion steps at once, then every other window";
    EXPECT_EQ(d.applied, (std::vector<std::uint32_t>{13'500'000, 10'125'000, 7'593'750, 5'695'313}));
}

TEST(BitrateControl, CongestionWithoutNewHighSamplesHoldsTheRate) {
    Driver d(18'000'000);
    d.baseline();
    EXPECT_EQ(d.window(0, {k_high_rtt, k_high_rtt, k_high_rtt}), 13'500'000u);
    // Still congested (no sample cleared it) but not fresh: no step, and no climb either.
    for (int w = 0; w < 6; ++w) EXPECT_FALSE(d.window(0));
    // Two high samples are not yet congestion when they are not severe.
    Driver two(18'000'000);
    two.baseline();
    for (int w = 0; w < 4; ++w) EXPECT_FALSE(two.window(0, {k_high_rtt, k_high_rtt, k_low_rtt}));
    // Two severe ones are.
    Driver severe(18'000'000);
    severe.baseline();
    EXPECT_EQ(severe.window(0, {k_severe_rtt, k_severe_rtt}), 13'500'000u);
}

TEST(BitrateControl, FourCleanWindowsClimbBackByAQuarter) {
    Driver d(18'000'000);
    for (int w = 0; w < 3; ++w) (void)d.window(k_backlog);
    ASSERT_EQ(d.applied, (std::vector<std::uint32_t>{13'500'000}));
    for (int w = 0; w < 3; ++w) EXPECT_FALSE(d.window(0)) << "clean window " << w + 1;
    // One backlog tick in a window is not clean: the count starts again.
    d.tick(k_backlog);
    for (int i = 1; i < BitrateControl::k_window_ticks; ++i) EXPECT_FALSE(d.tick(0));
    for (int w = 0; w < 3; ++w) EXPECT_FALSE(d.window(0));
    EXPECT_EQ(d.window(0), 16'875'000u) << "13.5 M plus a quarter";
    EXPECT_EQ(d.control.saved_bps(), 18'000'000u) << "kept while below it";
    for (int w = 0; w < 3; ++w) EXPECT_FALSE(d.window(0));
    EXPECT_EQ(d.window(0), 18'000'000u) << "capped at the base";
    EXPECT_FALSE(d.control.saved_bps()) << "reached again: nothing left to restore";
    for (int w = 0; w < 8; ++w) EXPECT_FALSE(d.window(0)) << "never above the base";
    EXPECT_EQ(d.logs.back(), (BitrateLog{k_stepped, 18'000'000, 18'000'000}));
}

TEST(BitrateControl, AStallThatEasesRestoresTheSavedRateOncePerFifteenSeconds) {
    Driver d(18'000'000);
    d.baseline();
    EXPECT_EQ(d.window(0, {k_severe_rtt, k_severe_rtt}), 13'500'000u);
    EXPECT_FALSE(d.window(0)) << "still congested, nothing fresh: held";
    // The round trip comes back: the wire stalled, the rate was not the cause.
    EXPECT_EQ(d.tick(0, k_low_rtt), 18'000'000u);
    EXPECT_EQ(d.logs.back(), (BitrateLog{k_restored, 18'000'000, 18'000'000}));
    EXPECT_FALSE(d.control.saved_bps());
    const auto restored_at = d.now;
    // Congested again at once: the restore's cooldown holds this window's close...
    (void)d.tick(0, k_severe_rtt);
    (void)d.tick(0, k_severe_rtt);
    for (int i = 3; i < BitrateControl::k_window_ticks; ++i) EXPECT_FALSE(d.tick(0));
    // ...and the next one steps.
    EXPECT_EQ(d.window(0), 13'500'000u);
    EXPECT_EQ(d.control.saved_bps(), 18'000'000u);

    // Easing within 15 s of the restore restores nothing and keeps what was saved.
    ASSERT_LT(d.now - restored_at, 15s);
    EXPECT_FALSE(d.tick(0, k_low_rtt));
    EXPECT_EQ(d.control.current_bps(), 13'500'000u);
    EXPECT_EQ(d.control.saved_bps(), 18'000'000u);

    // A later stall that eases after the guard restores it. Meanwhile a little backlog in
    // every window keeps the rate from climbing back by itself.
    while (d.now - restored_at < 15s) EXPECT_FALSE(d.tick(d.ticks % BitrateControl::k_window_ticks < 4 ? k_backlog : 0));
    EXPECT_EQ(d.control.current_bps(), 13'500'000u);
    (void)d.tick(0, k_severe_rtt);
    (void)d.tick(0, k_severe_rtt);
    EXPECT_EQ(d.tick(0, k_low_rtt), 18'000'000u);
    EXPECT_EQ(d.logs.back().message, k_restored);
}

TEST(BitrateControl, OnlyASevereStreakThatEasesRestores) {
    Driver d(18'000'000);
    d.baseline();
    EXPECT_EQ(d.window(0, {k_high_rtt, k_high_rtt, k_high_rtt}), 13'500'000u);
    EXPECT_FALSE(d.tick(0, k_low_rtt)) << "high but never severe: the rate was the cause";
    EXPECT_EQ(d.control.current_bps(), 13'500'000u);
    // A streak that starts high but not severe stays not severe, however high it climbs.
    Driver mixed(18'000'000);
    mixed.baseline();
    EXPECT_EQ(mixed.window(0, {k_high_rtt, k_severe_rtt, k_severe_rtt}), 13'500'000u);
    EXPECT_FALSE(mixed.tick(0, k_low_rtt));
}

TEST(BitrateControl, TheBaselineIsTheLowerOfTwoSampleWindows) {
    Driver d(18'000'000);
    // 60 samples at 20 ms fill the first sample window.
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(d.tick(0, k_low_rtt));
    // 100 ms is high against the kept 20 ms minimum through the whole second window.
    int steps_in_second = 0;
    for (int i = 0; i < 60; ++i) steps_in_second += d.tick(0, 100) ? 1 : 0;
    EXPECT_GT(steps_in_second, 0);
    // From the third window on the baseline is 100 ms: not high any more, no step down.
    const auto before = d.control.current_bps();
    for (int i = 0; i < 200; ++i) {
        if (auto set = d.tick(0, 100)) {
            EXPECT_GT(*set, before) << "only climbs back from here";
        }
    }
}

}  // namespace
