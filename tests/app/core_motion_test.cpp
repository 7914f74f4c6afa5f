// Pointer motion on the controlling side: summed, sent at most once per move interval,
// scaled by the peer's gain and a speed-dependent acceleration, never parked.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/motion.hpp"
#include "app/state/outbound.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "app/controlling_side.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::Controlling;
using testing::of;
using testing::records_of;

// Sets the accumulator and the time of the last flush by hand, then calls the flush directly, so
// the speed in each case is exact. Counts {33, 44} have length 55; over 10 ms that is 5,500
// counts/s, half-way from 1,000 to 10,000. Half of the acceleration's extra 2 gives 1 + 1 = 2,
// times gain 1.5 is 3, so {99, 132} goes out.
TEST(CoreMotion, FlushScalesByGainAndSpeed) {
    const struct {
        const char* what;
        std::pair<double, double> accum;
        rt::Clock::duration since_last;
        double gain;
        double accel;
        std::pair<double, double> sent;
    } cases[] = {
        {"10,000 counts/s: full acceleration", {30, 40}, 5ms, 1.5, 3.0, {135, 180}},
        {"1,000 counts/s over the 50 ms ceiling: gain only", {30, 40}, 60ms, 1.5, 3.0, {45, 60}},
        {"slow motion keeps its signs", {-3, 4}, 1s, 1.5, 3.0, {-4.5, 6}},
        {"5,500 counts/s: half the ramp", {33, 44}, 10ms, 1.5, 3.0, {99, 132}},
        {"no time since the last flush: measured over 2 ms", {3, 4}, 0ms, 1.5, 3.0, {6, 8}},
        {"acceleration under 1 slows fast motion", {30, 40}, 5ms, 1.5, 0.5, {22.5, 30}},
        {"another gain", {30, 40}, 60ms, 2.0, 3.0, {60, 80}},
    };
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        DeviceSettings settings;
        settings.pointer_gain = t.gain;
        settings.pointer_accel = t.accel;
        s.config().devices[c.peer_id.to_string()] = settings;
        // After two seconds even the longest since_last, 1 s, still lies later than the harness's
        // start.
        c.h.clock.advance(2s);
        const auto now = c.h.clock.now();
        s.control.last_motion_flush = now - t.since_last;
        s.control.motion_accum = t.accum;
        // outbound_seq holds the last number used, so the packet should carry the next one.
        const auto seq = s.outbound_seq;
        flush_pointer_motion(s);
        const auto moves = of<core::MouseMove>(c.peer.take_priority());
        ASSERT_EQ(moves.size(), 1u) << t.what;
        EXPECT_DOUBLE_EQ(moves[0].dx, t.sent.first) << t.what;
        EXPECT_DOUBLE_EQ(moves[0].dy, t.sent.second) << t.what;
        EXPECT_EQ(moves[0].seq, seq + 1) << t.what;
        EXPECT_EQ(s.outbound_seq, seq + 1) << t.what;
        EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{0, 0})) << t.what;
        EXPECT_EQ(s.control.last_motion_flush, now) << t.what;
        // The next flush is due one default move interval after this one.
        EXPECT_EQ(s.control.motion_deadline, now + 4ms) << t.what;
        EXPECT_EQ(s.last_outbound_input, now) << t.what;
    }
}

// Separates motion with nowhere to go from motion that was tried and lost. In all six cases the
// accumulator ends empty, no sequence number is used up and nothing joins the parked packets.
TEST(CoreMotion, WhenNothingGoesOut) {
    enum class Setup { Zero, NotControlling, Parked, Full, Closed, NoSession };
    const struct {
        const char* what;
        Setup setup;
        // False where the flush stops early, with nothing to send or no peer in focus. Otherwise
        // the attempt counts even though no packet left, so the next one still waits a full
        // interval.
        bool times_stamped;
        const char* debug;  // the DEBUG line, when one is due
    } cases[] = {
        {"nothing accumulated", Setup::Zero, false, nullptr},
        {"not controlling: discarded", Setup::NotControlling, false, nullptr},
        {"packets parked: motion is not parked behind them", Setup::Parked, true, nullptr},
        {"first queue full", Setup::Full, true, "coalescible input packet dropped: no available capacity"},
        {"first queue closed", Setup::Closed, true, "coalescible input packet dropped: channel closed"},
        {"the peer has no session", Setup::NoSession, true, nullptr},
    };
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        // Moves the clock away from the last flush; otherwise a stamped time and an untouched one
        // would be equal and the checks below could not tell them apart.
        c.h.clock.advance(1s);
        const auto flushed_before = s.control.last_motion_flush;
        const auto deadline_before = s.control.motion_deadline;
        s.control.motion_accum = {30, 40};
        switch (t.setup) {
            case Setup::Zero: s.control.motion_accum = {0, 0}; break;
            case Setup::NotControlling: s.control.focus.reset(); break;
            case Setup::Parked:
                // The queue must be full when the key is sent, or the key would leave at once
                // instead of being parked.
                c.fill_first_queue();
                send_control_packet(s, c.peer_id, core::KeyDown{0, 4, 0});
                c.peer.take_priority();  // room again, but a key is still parked
                break;
            case Setup::Full: c.fill_first_queue(); break;
            case Setup::Closed: c.peer.priority.close(); break;
            // Control points at an id that has no session, while the real peer's session stays
            // open and must receive nothing.
            case Setup::NoSession: s.control.focus = testing::id_above(c.h.self(), 7); break;
        }
        c.h.logs.sink().clear();
        const auto seq = s.outbound_seq;
        // One in the parked case and zero in the others. The flush must leave it as it is, since
        // old motion delivered late would move the pointer after the fact.
        const std::size_t parked = s.sessions.at(c.peer_id).deferred.size();
        flush_pointer_motion(s);
        EXPECT_TRUE(of<core::MouseMove>(c.peer.take_priority()).empty()) << t.what;
        EXPECT_EQ(s.sessions.at(c.peer_id).deferred.size(), parked) << t.what;
        EXPECT_EQ(s.outbound_seq, seq) << t.what;
        // Lost motion is not saved for later, or the pointer would jump once the queue had room
        // again.
        EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{0, 0})) << t.what;
        if (t.times_stamped) {
            EXPECT_EQ(s.control.last_motion_flush, c.h.clock.now()) << t.what;
            EXPECT_EQ(s.control.motion_deadline, c.h.clock.now() + 4ms) << t.what;
        } else {
            EXPECT_EQ(s.control.last_motion_flush, flushed_before) << t.what;
            EXPECT_EQ(s.control.motion_deadline, deadline_before) << t.what;
        }
        // Where no line is due, the search uses the part common to both messages, so a drop logged
        // for either reason would be caught.
        const auto lines = records_of(c.h, t.debug ? t.debug : "coalescible input packet dropped");
        ASSERT_EQ(lines.size(), t.debug ? 1u : 0u) << t.what;
        if (t.debug) {
            EXPECT_EQ(lines[0].level, rt::log::Level::Debug) << t.what;
            EXPECT_EQ(lines[0].get("target"), c.peer_id.to_string()) << t.what;
        }
    }
}

// Runs captured motion through the whole core instead of calling the flush, so it covers both the
// immediate send and the one made when the deadline comes.
TEST(CoreMotion, TheMoveIntervalFromTheEnvironmentSpacesThePackets) {
    // One captured motion per millisecond for 40 ms.
    const struct {
        std::optional<std::string> env;
        rt::Clock::duration interval;
        // At 4 ms the sends fall at 0, 4 and so on up to 36, which is ten, and the last three
        // motions follow at 40: eleven. At 16 ms they fall at 0, 16, 32 and 48. At 0 each motion
        // goes by itself. Text that is not a number gives the default.
        std::size_t packets;
    } cases[] = {
        {std::nullopt, 4ms, 11}, {"abc", 4ms, 11}, {"0", 0ms, 40}, {"16", 16ms, 4},
    };
    for (const auto& t : cases) {
        const auto what = t.env.value_or("(unset)");
        CoreHarness::Options o;
        o.move_interval_env = t.env;
        Controlling c(o);
        auto& s = c.h.state();
        EXPECT_EQ(s.control.move_interval, t.interval) << what;
        // No acceleration, so the packets add up to the counts whatever their grouping.
        DeviceSettings linear;
        linear.pointer_accel = 1.0;
        s.config().devices[c.peer_id.to_string()] = linear;
        // Lets any earlier interval run out, so the first motion of the series leaves without
        // waiting.
        c.h.advance(100ms);
        std::vector<rt::Clock::time_point> sent_at;
        double sent_dx = 0;
        auto take = [&] {
            // Called after each millisecond step, so the recorded time is right to within one step
            // and the spacing can be checked.
            for (const auto& m : of<core::MouseMove>(c.peer.take_priority())) {
                sent_at.push_back(c.h.clock.now());
                sent_dx += m.dx;
            }
        };
        for (int i = 0; i < 40; ++i) {
            (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{1, 0}});
            c.h.advance(1ms);
            take();
        }
        // The last motions are still held when the loop ends at 40 ms; for the 16 ms interval
        // their packet is due at 48.
        c.h.advance(50ms);
        take();
        EXPECT_EQ(sent_at.size(), t.packets) << what;
        for (std::size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], t.interval) << what;
        // Every count went out.
        EXPECT_DOUBLE_EQ(sent_dx, 40 * 1.5) << what;
    }
}

// Motion held back for the deadline belongs to the peer being left. Sent after control has come
// home, it would move a pointer that is no longer controlled from here.
TEST(CoreMotion, MotionLeftWhenControlReturnsIsNeverSent) {
    Controlling c;
    auto& s = c.h.state();
    c.h.advance(100ms);
    c.capture(platform::input::Motion{5, 5});  // the first goes at once
    c.capture(platform::input::Motion{7, 1});  // held for the deadline
    ASSERT_EQ(of<core::MouseMove>(c.peer.take_priority()).size(), 1u);
    // The first motion used up the interval, so the second waits here unscaled, as raw counts.
    EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{7, 1}));
    return_control_home(s, true, std::nullopt);
    // Far beyond the 4 ms deadline, so a flush still pending would have happened by now.
    c.h.advance(50ms);
    const auto packets = c.peer.take_priority();
    EXPECT_TRUE(of<core::MouseMove>(packets).empty());
    // Shows that the queue was working and the leave packet got through, so the missing motion is
    // not just a sign of a dead connection.
    EXPECT_EQ(of<core::EdgeLeave>(packets).size(), 1u);
    EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{0, 0}));
}

// The factor is the gain times 1 + ramp * (acceleration - 1), where the ramp climbs from 0 at
// 1,000 counts/s to 1 at 10,000. Elapsed seconds are held between 0.002 and 0.05 first. So 100
// counts over 10 s are treated as 2,000 counts/s, a ramp of 1/9 and a factor of about 1.83.
TEST(CoreMotion, PointerFactorRamp) {
    const struct {
        double dist;
        double elapsed;
        double factor;
    } cases[] = {
        {1, 0.05, 1.5},      // 20 counts/s
        {50, 0.05, 1.5},     // exactly 1,000: the ramp starts here
        {500, 0.05, 4.5},    // exactly 10,000: full
        {5000, 0.05, 4.5},   // beyond: capped
        {50, 1e-9, 4.5},     // measured over 2 ms at least: 25,000
        {50, -1, 4.5},       // no negative time either
        {100, 10, 1.5 * (1 + (2000.0 - 1000) / 9000 * 2)},  // measured over 50 ms at most
    };
    for (const auto& t : cases) {
        EXPECT_DOUBLE_EQ(pointer_factor(t.dist, t.elapsed, 1.5, 3.0), t.factor) << t.dist << " over " << t.elapsed;
    }
}

}  // namespace
}  // namespace tandemdesk::app
