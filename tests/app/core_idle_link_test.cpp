// An idle link sleeps: with a capture backend that reports pointer motion (or edge hits)
// the fast tick runs every 10 ms only around motion, held input, parked packets and
// control; a crossing is still found within one tick of the motion that reached the edge.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/timers.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::of;
namespace capture = platform::capture;

// A polled backend that keeps the sink the core hands to watch_motion, so the test
// reports motion the way the X11 backend does.
class MotionBackend final : public platform::CaptureBackend {
public:
    explicit MotionBackend(std::shared_ptr<std::optional<platform::CaptureSink>> sink) : sink_(std::move(sink)) {}
    platform::PlatformResult start(platform::CaptureSink) override { return {}; }
    platform::PlatformResult release_at(std::optional<platform::PointerPos>) override { return {}; }
    bool edge_triggered() const override { return false; }
    platform::PlatformResult arm_edges(std::vector<core::Edge>, platform::CaptureSink) override { return {}; }
    platform::PlatformResult arm_switch_chords(std::optional<platform::CaptureSink>) override { return {}; }
    bool is_ready() const override { return true; }
    std::string unavailable_notice() const override { return {}; }
    void watch_motion(platform::CaptureSink sink) override { *sink_ = std::move(sink); }

private:
    std::shared_ptr<std::optional<platform::CaptureSink>> sink_;
};

CoreHarness::Options with_motion_backend(const std::shared_ptr<std::optional<platform::CaptureSink>>& sink) {
    CoreHarness::Options o;
    o.make_capture = [sink] { return std::make_unique<MotionBackend>(sink); };
    return o;
}

// This screen with a connected neighbour to its right, armed for crossing.
struct IdleLink {
    std::shared_ptr<std::optional<platform::CaptureSink>> sink = std::make_shared<std::optional<platform::CaptureSink>>();
    CoreHarness h{with_motion_backend(sink)};
    core::DeviceId right = testing::id_above(h.self(), 1);
    core::DeviceId left = testing::id_above(h.self(), 2);  // trusted, not placed, no session
    testing::FakePeer peer;

    explicit IdleLink(bool watching = true) {
        h.trust(right);
        h.trust(left);
        h.start();
        peer = h.establish(right);
        auto& s = h.state();
        s.config().layout.places = {{h.self(), {0, 0, 1920, 1080}}, {right, {1920, 0, 1920, 1080}}};
        s.control.edge_armed = true;
        s.control.focus_held = true;  // no focus claim in the way
        if (watching) report(capture::MotionWatch{true});
        peer.take_priority();
    }
    void report(platform::CaptureEvent e) {
        ASSERT_TRUE(*sink) << "the core never asked the backend to watch motion";
        (**sink)(std::move(e));
        h.settle();
    }
    int ticks_over(rt::Clock::duration span) { return h.fast_ticks_over(span); }
    bool crossed() { return !of<core::EdgeEnter>(peer.take_priority()).empty(); }
};

TEST(CoreIdleLink, TheFastTickStopsAfterQuietAndMotionBringsItBackForOneTickToTheEdge) {
    IdleLink t;
    t.h.advance(200ms);  // the quiet after the watch began
    EXPECT_EQ(fast_timer_period(t.h.state()), 500ms);
    EXPECT_EQ(t.ticks_over(1500ms), 3);

    // The pointer reaches the edge; the report wakes the core and the very next tick,
    // at most 10 ms on, finds the edge.
    t.h.geometry->pointer = {1919, 540};
    t.report(capture::PointerMoved{});
    EXPECT_EQ(fast_timer_period(t.h.state()), 10ms);
    t.h.advance(10ms);
    EXPECT_TRUE(t.crossed());
    EXPECT_EQ(t.h.state().control.focus, t.right);
}

TEST(CoreIdleLink, AWarpIsSeenByTheNextSlowTickAndARestingPointerWhenTheEdgesChange) {
    // Put on the edge without a report (a warp makes no motion): the next slow tick looks.
    IdleLink warped;
    warped.h.advance(200ms);
    EXPECT_EQ(fast_timer_period(warped.h.state()), 500ms);
    warped.h.geometry->pointer = {1919, 540};
    warped.h.advance(500ms);
    EXPECT_TRUE(warped.crossed());

    // A warp away from the edge first, then onto it: the look that finds the pointer moved
    // polls on every tick for a while, as motion would.
    IdleLink stepped;
    stepped.h.advance(200ms);
    stepped.h.geometry->pointer = {1500, 540};
    for (int i = 0; i < 60 && fast_timer_period(stepped.h.state()) != 10ms; ++i) stepped.h.advance(10ms);
    EXPECT_EQ(fast_timer_period(stepped.h.state()), 10ms);  // within one slow tick
    EXPECT_FALSE(stepped.crossed());
    stepped.h.geometry->pointer = {1919, 540};
    stepped.h.advance(10ms);
    EXPECT_TRUE(stepped.crossed());

    // A second session while the pointer rests on the edge that now leads to it.
    IdleLink resting;
    const auto left = resting.left;
    resting.h.state().config().layout.places[left] = {-1920, 0, 1920, 1080};
    resting.h.advance(200ms);
    resting.h.geometry->pointer = {0, 540};
    resting.h.advance(1s);
    auto second = resting.h.establish(left);
    resting.h.advance(10ms);
    EXPECT_FALSE(of<core::EdgeEnter>(second.take_priority()).empty());
    EXPECT_EQ(resting.h.state().control.focus, left);
}

TEST(CoreIdleLink, ReportsEvery10msKeepTheCadenceUntil100msOfQuiet) {
    IdleLink t;
    t.h.advance(200ms);
    for (int i = 0; i < 30; ++i) {
        t.report(capture::PointerMoved{});
        t.h.advance(10ms);
    }
    EXPECT_EQ(fast_timer_period(t.h.state()), 10ms);
    // Unreported motion between reports is found on the ticks that follow them.
    t.h.geometry->pointer = {1919, 300};
    t.h.advance(10ms);
    EXPECT_TRUE(t.crossed());

    IdleLink quiet;
    quiet.h.advance(200ms);
    quiet.report(capture::PointerMoved{});
    EXPECT_EQ(quiet.ticks_over(100ms), 10);
    EXPECT_EQ(fast_timer_period(quiet.h.state()), 500ms);
    EXPECT_LE(quiet.ticks_over(500ms), 1);
}

TEST(CoreIdleLink, WithoutMotionReportsThePointerIsPolledEvery10ms) {
    // The backend never started its watch (no XInput 2), or stopped it (connection lost).
    IdleLink never(false);
    never.h.advance(200ms);
    EXPECT_EQ(fast_timer_period(never.h.state()), 10ms);
    never.h.geometry->pointer = {1919, 540};
    never.h.advance(10ms);
    EXPECT_TRUE(never.crossed());

    IdleLink stopped;
    stopped.h.advance(200ms);
    stopped.report(capture::MotionWatch{false});
    stopped.h.advance(200ms);
    EXPECT_EQ(fast_timer_period(stopped.h.state()), 10ms);
    EXPECT_EQ(stopped.ticks_over(100ms), 10);
}

TEST(CoreIdleLink, AMotionReportBetweenCapturedMotionDoesNotSplitIt) {
    // The moves a controlling core sends for these captured events, queued at once.
    const auto moves_for = [](const std::vector<platform::CaptureEvent>& events) {
        IdleLink t;
        t.h.geometry->pointer = {1919, 540};
        t.report(capture::PointerMoved{});
        t.h.advance(10ms);
        EXPECT_TRUE(t.crossed());
        t.h.advance(50ms);  // the move deadline long past
        for (const auto& e : events) (void)t.h.capture_events.try_send(e);
        t.h.settle();
        return of<core::MouseMove>(t.peer.take_priority());
    };
    const auto motion = [](double dx) { return platform::CaptureEvent(capture::Input{platform::input::Motion{dx, 0}}); };
    const auto plain = moves_for({motion(7)});
    const auto marked = moves_for({motion(3), capture::PointerMoved{}, motion(4)});
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].dx, plain[0].dx);
}

TEST(CoreIdleLink, ParkedPacketsKeepTheFastTickOnAnIdleLink) {
    IdleLink parked;
    parked.h.advance(200ms);
    auto& session = parked.h.state().sessions.at(parked.right);
    while (session.priority.try_send(core::Goodbye{})) {
    }
    session.deferred = {core::KeyUp{1, 4, 0}};
    // Packets are parked during a pass of the loop; any event makes one here.
    (void)parked.h.capture_events.try_send(capture::Deactivated{});
    parked.h.settle();
    EXPECT_EQ(parked.ticks_over(100ms), 10);
    EXPECT_EQ(session.deferred.size(), 1u);
    (void)parked.peer.priority.try_recv();  // room for one
    parked.h.advance(10ms);
    EXPECT_TRUE(session.deferred.empty());
    EXPECT_EQ(of<core::KeyUp>(parked.peer.take_priority()).size(), 1u);
    EXPECT_EQ(fast_timer_period(parked.h.state()), 500ms);
}

// Control polls nothing while nothing moves: the controller's input comes as events, a key
// held toward the peer brings the tick back for its InputHeld, and control coming home
// polls for 100 ms, as after motion.
TEST(CoreIdleLink, AnIdleControllerSleepsAndPollsOnceControlComesHome) {
    IdleLink driving;
    driving.h.geometry->pointer = {1919, 540};
    driving.report(capture::PointerMoved{});
    driving.h.advance(10ms);
    ASSERT_TRUE(driving.crossed());
    driving.h.advance(1s);
    EXPECT_EQ(fast_timer_period(driving.h.state()), 500ms);
    EXPECT_LE(driving.ticks_over(1s), 2);

    (void)driving.h.capture_events.try_send(capture::Input{platform::input::Key{4, 0, true}});
    driving.h.settle();
    EXPECT_EQ(fast_timer_period(driving.h.state()), 10ms);
    driving.h.advance(400ms);
    EXPECT_GE(of<core::InputHeld>(driving.peer.take_priority()).size(), 2u);
    (void)driving.h.capture_events.try_send(capture::Input{platform::input::Key{4, 0, false}});
    driving.h.settle();
    driving.h.advance(200ms);
    EXPECT_EQ(fast_timer_period(driving.h.state()), 500ms);

    // Control comes home (the grab lost here), the pointer back in the middle.
    driving.h.geometry->pointer = {960, 540};
    (void)driving.h.capture_events.try_send(capture::Deactivated{});
    driving.h.settle();
    ASSERT_FALSE(driving.h.state().control.focus);
    EXPECT_EQ(driving.ticks_over(300ms), 10);
    EXPECT_EQ(fast_timer_period(driving.h.state()), 500ms);
}

// An idle tick due after the housekeeping runs with it (one wake-up for both); a busy
// tick, or a housekeeping already due when the last tick ran, leaves the tick's time alone.
TEST(CoreIdleLink, AnIdleTickDueAfterTheHousekeepingComesForwardToIt) {
    CoreHarness h;
    h.start();
    h.advance(1s);
    auto& s = h.state();
    ASSERT_EQ(fast_timer_period(s), 500ms);
    const auto last = s.last_fast_tick;
    const struct {
        const char* what;
        Duration housekeeping_after_last;
        Duration want_after_last;
    } cases[] = {
        {"housekeeping after the tick", 800ms, 500ms},
        {"housekeeping between", 200ms, 200ms},
        {"housekeeping at the tick's time", 500ms, 500ms},
        {"housekeeping due before the last tick ran", -5ms, 500ms},
        {"housekeeping due as the last tick ran", 0ms, 500ms},
    };
    const auto saved = s.next_housekeeping;
    for (const auto& c : cases) {
        s.next_housekeeping = last + c.housekeeping_after_last;
        EXPECT_EQ(next_fast_tick(s) - last, c.want_after_last) << c.what;
    }
    // Held keys make the period 10 ms: the housekeeping does not move that tick.
    s.control.outbound_held_keys.push_back(4);
    ASSERT_EQ(fast_timer_period(s), 10ms);
    s.next_housekeeping = last + 5ms;
    EXPECT_EQ(next_fast_tick(s) - last, 10ms);
    s.control.outbound_held_keys.clear();
    s.next_housekeeping = saved;
}

TEST(CoreIdleLink, ABackendThatReportsEdgeHitsSleepsOnAnIdleLink) {
    CoreHarness::Options o;
    o.edge_triggered = true;
    CoreHarness h(o);
    const auto right = testing::id_above(h.self(), 1);
    const auto away = testing::id_above(h.self(), 2);
    h.trust(right);
    h.trust(away);
    h.start();
    auto peer = h.establish(right);
    h.state().config().layout.places = {
        {h.self(), {0, 0, 1920, 1080}}, {right, {1920, 0, 1920, 1080}}, {away, {-1920, 0, 1920, 1080}}};
    h.advance(1s);
    EXPECT_EQ(fast_timer_period(h.state()), 500ms);
    // A hit on a neighbour without a session is taken by the next tick, 10 ms on.
    (void)h.capture_events.try_send(capture::EdgeActivated{core::Edge::Left, 0.5});
    h.settle();
    EXPECT_EQ(fast_timer_period(h.state()), 10ms);
    h.advance(10ms);
    EXPECT_FALSE(h.state().control.unreachable_neighbour);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "travel blocked on a trusted peer — redialing"));
}

// Controlled and left alone: a backend that polls the pointer looks for the local hand on
// every tick; one that reports edge hits has nothing to look at.
TEST(CoreIdleLink, AControlledComputerPollsOnlyWhereItLooksForTheLocalHand) {
    const struct {
        const char* name;
        bool edge_triggered;
        Duration want;
    } cases[] = {
        {"polled backend", false, 10ms},
        {"edge-triggered backend", true, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options o;
        o.edge_triggered = c.edge_triggered;
        CoreHarness h(o);
        const auto left = testing::id_above(h.self(), 1);
        h.trust(left);
        h.start();
        auto peer = h.establish(left);
        h.state().config().layout.places = {{h.self(), {0, 0, 1920, 1080}}, {left, {-1920, 0, 1920, 1080}}};
        h.event(Inbound{left, core::EdgeEnter{1, core::Edge::Right, 0.5}});
        h.settle();
        ASSERT_TRUE(h.state().control.controlled_by);
        if (!c.edge_triggered) (void)h.capture_events.try_send(capture::MotionWatch{true});
        h.settle();
        h.advance(1s);
        EXPECT_EQ(fast_timer_period(h.state()), c.want);
    }
}

}  // namespace
}  // namespace tandemdesk::app
