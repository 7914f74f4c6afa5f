// The X11 backend's motion watch against a private Xvfb: XInput 2 raw motion made with
// XTEST by an independent client reaches the sink, a burst as few reports, and nothing
// is grabbed for it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/x11/x11_capture.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using testing::build_program;
using testing::Xvfb;

// Runs X11Capture against a real X server and reads what it sends. A Recorder owns both ends of a
// channel: sink() gives the capture the sending side, and next() takes events out in order, with
// nullopt for silence. Each test waits for MotionWatch{true} before making motion, because motion
// made earlier could be missed. The motion itself comes from separate client processes, and the
// captured log tells when a grab has begun or ended.
struct Recorder {
    rt::Receiver<CaptureEvent> rx;
    rt::Sender<CaptureEvent> tx;

    Recorder() {
        auto ch = rt::make_unbounded_channel<CaptureEvent>();
        rx = std::move(ch.receiver);
        tx = std::move(ch.sender);
    }
    CaptureSink sink() const { return CaptureSink(tx); }
    std::optional<CaptureEvent> next(std::chrono::milliseconds timeout = 10s) {
        auto r = rx.blocking_recv_for(timeout);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    // Reports of motion that arrive until `quiet` passes without one.
    int moves_until_quiet(std::chrono::milliseconds quiet) {
        // The wait starts over after each event. Events other than PointerMoved are dropped
        // uncounted, but they too prolong it.
        int n = 0;
        while (auto e = next(quiet)) n += std::holds_alternative<capture::PointerMoved>(*e);
        return n;
    }
};

class X11MotionTest : public ::testing::Test {
protected:
    int xtest(std::vector<std::string> ops) const {
        // {"move", "100", "100"} becomes "x11_peer xtest move 100 100"; the callers take an exit
        // code of 0 as motion made.
        ops.insert(ops.begin(), {build_program("x11_peer"), "xtest"});
        return xvfb.run(std::move(ops));
    }
    X11CaptureOptions options() const { return X11CaptureOptions{xvfb.display(), {}}; }

    // Declared before the server, so it captures from before the server starts until after it is
    // gone.
    rt::log::ScopedCapture logs;
    Xvfb xvfb;
};

const CaptureEvent k_watching = capture::MotionWatch{true};
const CaptureEvent k_moved = capture::PointerMoved{};

TEST_F(X11MotionTest, RawMotionReachesTheSinkWhileOtherClientsKeepThePointer) {
    auto window = xvfb.spawn({build_program("x11_peer"), "window"});
    ASSERT_TRUE(window);
    // The window has to be ready before the pointer moves, or it could miss the motion looked for
    // below.
    ASSERT_TRUE(window->read_line().value_or("").starts_with(R"({"event":"ready")"));
    X11Capture capture(options());
    Recorder recorder;
    capture.watch_motion(recorder.sink());
    ASSERT_EQ(recorder.next(), k_watching);
    // Standing still: no report.
    EXPECT_EQ(recorder.next(200ms), std::nullopt);

    ASSERT_EQ(xtest({"move", "100", "100"}), 0);
    EXPECT_EQ(recorder.next(), k_moved);
    // The window under the pointer still gets the motion: the watch grabs nothing.
    bool window_saw_motion = false;
    // Lines about other events are skipped; the loop gives up once 2 s pass without a line.
    while (auto line = window->read_line(2s)) {
        if (line->find("motion") != std::string::npos) {
            window_saw_motion = true;
            break;
        }
    }
    EXPECT_TRUE(window_saw_motion);
    // And another client may grab the pointer meanwhile.
    auto holder = xvfb.spawn({build_program("x11_peer"), "grab"});
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->read_line().value_or(""), R"({"grab":"Success"})");
}

TEST_F(X11MotionTest, ABurstOfMotionIsReportedAtMostEvery10ms) {
    X11Capture capture(options());
    Recorder recorder;
    capture.watch_motion(recorder.sink());
    ASSERT_EQ(recorder.next(), k_watching);
    // 100 motions 2 ms apart, each read on its own.
    std::vector<std::string> burst{"xdotool"};
    for (int i = 0; i < 100; ++i) {
        // x goes back and forth while y grows by 1 each time, so no step is empty. The "--" keeps
        // xdotool from taking "-1" as an option.
        burst.insert(burst.end(), {"mousemove_relative", "--", i % 2 ? "-1" : "1", "1", "sleep", "0.002"});
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(xvfb.run(burst), 0);
    const int reports = recorder.moves_until_quiet(300ms);
    // The closing 300 ms of silence belong to the wait, not to the burst. Reports made while
    // xdotool ran are queued in the channel, so counting them afterwards loses none.
    const auto spent = std::chrono::steady_clock::now() - t0 - 300ms;
    EXPECT_GE(reports, 1);
    // One report may come at once and then one per 10 ms: a burst that took 250 ms allows 250 / 10
    // + 1 = 26 reports, far fewer than the 100 motions.
    EXPECT_LE(reports, spent / 10ms + 1) << "100 motions in " << std::chrono::duration<double, std::milli>(spent).count()
                                         << " ms";
    // A single motion after the quiet is reported again.
    ASSERT_EQ(xtest({"rmove", "3", "0"}), 0);
    EXPECT_EQ(recorder.next(), k_moved);
}

TEST_F(X11MotionTest, DuringFullCaptureMotionGoesOnlyToTheGrab) {
    X11Capture capture(options());
    Recorder watch;
    capture.watch_motion(watch.sink());
    ASSERT_EQ(watch.next(), k_watching);
    Recorder grab;
    ASSERT_TRUE(capture.start(grab.sink()));
    // A successful start() does not show that the grab is in place, so the log record is awaited;
    // motion made sooner could still go to the watch.
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& r : logs->records()) {
            if (r.message == "X11 pointer + keyboard grabbed") return true;
        }
        return false;
    }));
    ASSERT_EQ(xtest({"rmove", "5", "0"}), 0);
    // The grab gets the relative step itself, while the watch only ever learns that something
    // moved.
    EXPECT_EQ(grab.next(), CaptureEvent(capture::Input{input::Motion{5, 0}}));
    EXPECT_EQ(watch.moves_until_quiet(200ms), 0);

    ASSERT_TRUE(capture.release());
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& r : logs->records()) {
            if (r.message == "X11 grab released") return true;
        }
        return false;
    }));
    ASSERT_EQ(xtest({"rmove", "5", "0"}), 0);
    // The watch resumes by itself after the release: watch_motion() is not called again.
    EXPECT_EQ(watch.next(), k_moved);
}

TEST_F(X11MotionTest, LosingTheServerStopsTheWatchAndANewWatchResumesIt) {
    X11Capture capture(options());
    Recorder first;
    capture.watch_motion(first.sink());
    ASSERT_EQ(first.next(), k_watching);
    xvfb.kill();
    EXPECT_EQ(first.next(), CaptureEvent(capture::MotionWatch{false}));

    // The capture keeps the display name it was built with, so the new server has to answer under
    // the same one.
    ASSERT_TRUE(xvfb.restart());
    // A recorder of its own, so nothing left over from the first watch can pass for an event of
    // the second.
    Recorder second;
    capture.watch_motion(second.sink());
    ASSERT_EQ(second.next(), k_watching);
    ASSERT_EQ(xtest({"move", "5", "5"}), 0);
    EXPECT_EQ(second.next(), k_moved);
}

}  // namespace
}  // namespace tandemdesk::platform
