// The capture sink over the core's unbounded capture channel: delivery order across
// sinks and threads, silence once the core is gone, and the sender's life ending with
// the sink's. Plus the backend of a session without a display.

#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture_event.hpp"
#include "platform/no_capture.hpp"
#include "runtime/channel.hpp"

namespace {

using namespace tandemdesk;
using namespace tandemdesk::platform;

// Only dx varies, so a test can tell one event from another by a single number.
CaptureEvent motion(double dx) { return capture::Input{input::Motion{dx, 0}}; }

// Never blocks: the loop ends as soon as try_recv gives an error, whether the queue is merely
// empty or already closed. Callers must therefore have finished sending first, or they see a
// partial list.
std::vector<CaptureEvent> drain(rt::Receiver<CaptureEvent>& rx) {
    std::vector<CaptureEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

static_assert(!std::is_copy_constructible_v<CaptureSink>, "a copy would outlive the sink the backend dropped");
static_assert(std::is_nothrow_move_constructible_v<CaptureSink>);

TEST(CaptureSink, TwoSinksDeliverInCallOrder) {
    auto [tx, rx] = rt::make_unbounded_channel<CaptureEvent>();
    // Both sinks are built from the same sender, so they feed one queue and the receiver sees the
    // order of the calls, not a grouping by sink.
    CaptureSink first(tx);
    CaptureSink second(tx);
    first(motion(1));
    second(motion(2));
    first(capture::Deactivated{});
    second(capture::EdgeActivated{core::Edge::Top, 0.25});
    second(capture::ForwardedKey{input::Key{4, 0, true}});
    EXPECT_EQ(drain(rx), (std::vector<CaptureEvent>{motion(1), motion(2), capture::Deactivated{},
                                                    capture::EdgeActivated{core::Edge::Top, 0.25},
                                                    capture::ForwardedKey{input::Key{4, 0, true}}}));
}

TEST(CaptureSink, EachThreadsEventsKeepTheirOrder) {
    auto [tx, rx] = rt::make_unbounded_channel<CaptureEvent>();
    constexpr int k_each = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The sink cannot be copied, so each thread's lambda builds and owns its own from tx. The
        // lambda is not mutable, which also requires the sink's call operator to be const.
        threads.emplace_back([sink = CaptureSink(tx), t] {
            for (int i = 0; i < k_each; ++i) sink(capture::Input{input::Motion{double(t), double(i)}});
        });
    }
    // All sends must be over before drain runs, because drain stops at the first empty queue.
    for (auto& th : threads) th.join();
    // next[t] is the dy expected next from thread t, which is carried in dx. The threads may
    // interleave freely: (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
    std::vector<double> next(2, 0);
    for (const auto& e : drain(rx)) {
        const auto& m = std::get<input::Motion>(std::get<capture::Input>(e).input);
        auto& want = next[static_cast<std::size_t>(m.dx)];
        EXPECT_EQ(m.dy, want);
        // Continues from the value received, so a gap is reported once: getting 5 where 3 was
        // wanted fails, then 6 is expected.
        want = m.dy + 1;
    }
    // Catches events lost at the end, which the loop above cannot notice.
    EXPECT_EQ(next, (std::vector<double>{k_each, k_each}));
}

TEST(CaptureSink, OutlivingTheCoreDropsSilently) {
    auto channel = rt::make_unbounded_channel<CaptureEvent>();
    // The channel's own sender stays in place, so the last check can ask it directly whether the
    // channel is closed.
    CaptureSink sink(channel.sender);
    {
        auto rx = std::move(channel.receiver);  // the core ends
    }
    for (int i = 0; i < 3; ++i) sink(motion(i));
    sink(capture::Deactivated{});
    EXPECT_FALSE(channel.sender.try_send(motion(9))) << "the channel is closed; the sink said nothing";
}

TEST(CaptureSink, DroppingTheLastSinkReleasesItsSender) {
    auto [tx, rx] = rt::make_unbounded_channel<CaptureEvent>();
    auto sink = std::make_unique<CaptureSink>(tx);
    // If tx kept its sender, the channel would stay open and the final check would see empty
    // instead of closed.
    tx = rt::Sender<CaptureEvent>();  // the core keeps no sender of its own here
    (*sink)(motion(1));
    // Moving and then destroying the emptied sink shows that only the current holder's end closes
    // the channel.
    CaptureSink moved = std::move(*sink);
    sink.reset();
    moved(motion(2));
    EXPECT_EQ(rx.try_recv().value(), motion(1));
    EXPECT_EQ(rx.try_recv().value(), motion(2));
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::empty) << "still open: the moved-to sink holds the sender";
    { [[maybe_unused]] auto gone = std::move(moved); }
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::closed);
}

TEST(CaptureSink, DefaultAndCallableSinks) {
    CaptureSink none;
    none(motion(1));  // goes nowhere, and does not fail
    std::vector<CaptureEvent> seen;
    auto sink = CaptureSink::calling([&seen](CaptureEvent e) { seen.push_back(std::move(e)); });
    sink(motion(3));
    sink(capture::HotkeyChord{ChordKind::Switch, 2});
    EXPECT_EQ(seen, (std::vector<CaptureEvent>{motion(3), capture::HotkeyChord{ChordKind::Switch, 2}}));
}

TEST(NoCapture, CannotCaptureAndSaysSo) {
    NoCapture backend;
    std::vector<CaptureEvent> seen;
    // A sink is move-only and each call below consumes one, so this makes a fresh one every time;
    // all of them record into the same vector.
    const auto recording = [&seen] { return CaptureSink::calling([&seen](CaptureEvent e) { seen.push_back(std::move(e)); }); };

    EXPECT_EQ(backend.start(recording()).error(), PlatformError::unsupported("input capture in this session type"));
    // text() puts the kind of error in front of the detail that the error was built with.
    EXPECT_EQ(backend.start(recording()).error().text(), "unsupported platform: input capture in this session type");
    EXPECT_FALSE(backend.is_ready());
    EXPECT_EQ(backend.unavailable_notice(),
              "no supported graphical session detected — this machine can be controlled, but cannot control others");
    // Releasing and arming report success although nothing can be captured; only start fails.
    EXPECT_TRUE(backend.release());
    EXPECT_TRUE(backend.release_at(PointerPos{10, 10}));
    EXPECT_FALSE(backend.edge_triggered());
    EXPECT_TRUE(backend.arm_edges({core::Edge::Left, core::Edge::Right}, recording()));
    EXPECT_TRUE(backend.arm_switch_chords(recording()));
    EXPECT_TRUE(backend.arm_switch_chords(std::nullopt));
    EXPECT_FALSE(backend.can_forward_keyboard());
    EXPECT_FALSE(backend.modifier_snapshot_events());
    EXPECT_TRUE(backend.set_keyboard_forward(recording()));
    EXPECT_EQ(backend.local_keys_idle(), std::nullopt);
    EXPECT_EQ(backend.local_pointer_idle(), std::nullopt);
    EXPECT_EQ(backend.keyboard_hook_stats(), std::nullopt);
    backend.set_active_edges({core::Edge::Top});
    backend.set_hide_remote_cursor(true);
    // Checked last, so that it covers the sinks handed to every call above.
    EXPECT_TRUE(seen.empty()) << "every sink it was given was dropped unused";
}

}  // namespace
