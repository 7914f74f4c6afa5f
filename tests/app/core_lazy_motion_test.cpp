// Captured motion through the core's capture sink: while the move deadline's timer is
// armed it waits in the channel without waking the core, and still goes out in the
// flush at that deadline; anything else wakes the core at once.

#include <gtest/gtest.h>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "app/controlling_side.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Controlling;
using testing::of;

// No acceleration: a packet carries the counts times the default gain.
constexpr double k_gain = 1.5;

struct LazyMotion : ::testing::Test {
    LazyMotion() {
        DeviceSettings linear;
        linear.pointer_accel = 1.0;
        c.h.state().config().devices[c.peer_id.to_string()] = linear;
        c.h.advance(100ms);
    }
    void through_sink(platform::InputEvent e) {
        sink(platform::capture::Input{std::move(e)});
        c.h.settle();
    }
    Controlling c;
    platform::CaptureSink sink = make_capture_sink(c.h.state());
};

TEST_F(LazyMotion, MotionQueuedWhileTheTimerIsArmedGoesOutInThatFlush) {
    auto& s = c.h.state();
    // Which of the ready timer and the ready channel a pass serves first is random: a
    // few rounds make an order that loses the queued motion show.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        c.h.advance(20ms);
        (void)c.peer.take_priority();
        through_sink(platform::input::Motion{1, 0});  // after a pause: at once
        auto first = of<core::MouseMove>(c.peer.take_priority());
        ASSERT_EQ(first.size(), 1u);
        EXPECT_DOUBLE_EQ(first[0].dx, 1 * k_gain);
        through_sink(platform::input::Motion{2, 0});  // held for the deadline, which arms the timer
        through_sink(platform::input::Motion{3, 0});  // queued without waking the core
        EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{2, 0})) << "the core woke for the lazy motion";
        c.h.advance(4ms);
        auto flushed = of<core::MouseMove>(c.peer.take_priority());
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_DOUBLE_EQ(flushed[0].dx, (2 + 3) * k_gain);
    }
}

TEST_F(LazyMotion, AKeyBehindLazyMotionWakesTheCoreAtOnce) {
    through_sink(platform::input::Motion{1, 0});
    through_sink(platform::input::Motion{2, 0});
    (void)c.peer.take_priority();
    through_sink(platform::input::Motion{3, 0});
    through_sink(platform::input::Key{4, 0, true});
    // The key flushes the motion held and queued ahead of it, then goes itself.
    const auto packets = c.peer.take_priority();
    ASSERT_EQ(packets.size(), 2u) << "the key waited for the motion deadline";
    const auto* move = std::get_if<core::MouseMove>(&packets[0]);
    ASSERT_NE(move, nullptr);
    EXPECT_DOUBLE_EQ(move->dx, (2 + 3) * k_gain);
    EXPECT_TRUE(std::holds_alternative<core::KeyDown>(packets[1]));
}

}  // namespace
}  // namespace tandemdesk::app
