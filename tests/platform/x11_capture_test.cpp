// The X11 capture backend against a private Xvfb, driven by independent clients: the
// x11_peer program of this build (XTEST input, a focused window that prints what it
// gets, a foreign pointer grab) and xdotool.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/post.hpp>

#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_screen.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using rt::log::Level;
using testing::build_program;
using testing::wait_until;
using testing::Xvfb;

// A sink and the channel behind it: events in the order the backend sent them, and
// closed once the backend dropped the sink (it holds the channel's only sender).
struct Recorder {
    rt::Receiver<CaptureEvent> rx;
    std::optional<rt::Sender<CaptureEvent>> tx;

    Recorder() {
        auto ch = rt::make_unbounded_channel<CaptureEvent>();
        rx = std::move(ch.receiver);
        tx = std::move(ch.sender);
    }
    CaptureSink sink() {
        CaptureSink s(std::move(*tx));
        tx.reset();
        return s;
    }
    rt::RecvResult<CaptureEvent> next(std::chrono::milliseconds timeout = 10s) { return rx.blocking_recv_for(timeout); }
    // True when the sink was dropped without ever being called.
    bool dropped_unused() {
        auto r = next();
        return !r && r.error() == rt::RecvError::closed;
    }
};

std::size_t count_logged(const rt::log::ScopedCapture& logs, Level level, std::string_view exact) {
    std::size_t n = 0;
    for (const auto& r : logs->records()) n += r.level == level && r.message == exact;
    return n;
}

bool logged(const rt::log::ScopedCapture& logs, Level level, std::string_view exact) {
    return count_logged(logs, level, exact) > 0;
}

// Index of the first record with this message at or after `from`; the record count when none.
std::size_t index_of(const rt::log::ScopedCapture& logs, std::string_view exact, std::size_t from = 0) {
    const auto records = logs->records();
    for (std::size_t i = from; i < records.size(); ++i) {
        if (records[i].message == exact) return i;
    }
    return records.size();
}

CaptureEvent in(InputEvent e) { return capture::Input{std::move(e)}; }

// Sleeps the thread of this name has ended so far (voluntary switches); none when no such
// thread runs in this process.
std::optional<long> wakeups_of(std::string_view thread) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != thread) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

// The backend as its caller drives it: from the test's own thread, where the capture
// thread reads the grabs, or from a runtime shard as the core does, where the shard reads
// them. Made, called and dropped on that thread.
class DrivenCapture {
public:
    DrivenCapture(X11CaptureOptions options, rt::Runtime* runtime) : runtime_(runtime) {
        on([&] { capture_.emplace(std::move(options)); });
    }
    ~DrivenCapture() {
        on([&] { capture_.reset(); });
    }
    DrivenCapture(const DrivenCapture&) = delete;
    DrivenCapture& operator=(const DrivenCapture&) = delete;

    PlatformResult start(CaptureSink sink) {
        return on([&] { return capture_->start(std::move(sink)); });
    }
    PlatformResult release() {
        return on([&] { return capture_->release(); });
    }
    PlatformResult release_at(std::optional<PointerPos> warp) {
        return on([&] { return capture_->release_at(warp); });
    }
    PlatformResult set_keyboard_forward(std::optional<CaptureSink> sink) {
        return on([&] { return capture_->set_keyboard_forward(std::move(sink)); });
    }
    bool is_ready() const { return capture_->is_ready(); }

    template <typename F>
    auto on(F f) -> decltype(f()) {
        if (!runtime_) return f();
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        asio::post(runtime_->executor(), [&task] { task(); });
        return done.get();
    }

private:
    rt::Runtime* runtime_;
    std::optional<X11Capture> capture_;
};

class X11CaptureTest : public ::testing::Test {
protected:
    int xtest(std::vector<std::string> ops) const {
        ops.insert(ops.begin(), {build_program("x11_peer"), "xtest"});
        return xvfb.run(std::move(ops));
    }

    X11CaptureOptions options() const { return X11CaptureOptions{xvfb.display(), {}}; }

    // Starts full capture and waits until the server granted it.
    template <typename Capture>
    void grab(Capture& capture, Recorder& recorder) {
        const auto before = count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed");
        ASSERT_TRUE(capture.start(recorder.sink()));
        ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed") > before; }));
    }

    // A focused window of an independent client; its first line says it is mapped.
    std::optional<testing::ChildProcess> window() const {
        auto w = xvfb.spawn({build_program("x11_peer"), "window"});
        if (!w) return w;
        auto ready = w->read_line();
        if (!ready || !ready->starts_with(R"({"event":"ready")")) return std::nullopt;
        return w;
    }

    rt::log::ScopedCapture logs;
    Xvfb xvfb;
};

enum class ReadOn { CaptureThread, Shard };

std::string read_on_name(const ::testing::TestParamInfo<ReadOn>& info) {
    return info.param == ReadOn::Shard ? "ReadOnTheShard" : "ReadOnTheCaptureThread";
}

// The grabs, wherever their input is read.
class X11GrabTest : public X11CaptureTest, public ::testing::WithParamInterface<ReadOn> {
protected:
    DrivenCapture driven() { return DrivenCapture(options(), GetParam() == ReadOn::Shard ? &runtime : nullptr); }

    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
};

INSTANTIATE_TEST_SUITE_P(Both, X11GrabTest, ::testing::Values(ReadOn::CaptureThread, ReadOn::Shard), read_on_name);

TEST_P(X11GrabTest, GrabReportsInputRelativeToTheCentre) {
    auto capture = driven();
    Recorder recorder;
    grab(capture, recorder);
    EXPECT_TRUE(capture.is_ready());
    EXPECT_TRUE(logged(logs, Level::Info, "X11 capture ready"));

    const struct {
        const char* what;
        std::vector<std::string> ops;
        std::vector<CaptureEvent> events;
    } cases[] = {
        {"motion right and up", {"rmove", "5", "-3"}, {in(input::Motion{5, -3})}},
        // The warp back to the centre makes the next motion relative to it again.
        {"motion left and down", {"rmove", "-7", "11"}, {in(input::Motion{-7, 11})}},
        {"absolute motion to the corner", {"move", "0", "0"}, {in(input::Motion{-640, -512})}},
        {"right Alt", {"key", "108", "1", "key", "108", "0"},
         {in(input::Modifier{true, ModifierKind::Alt}), in(input::Key{230, 0, true}),
          in(input::Modifier{false, ModifierKind::Alt}), in(input::Key{230, 0, false})}},
        {"left Ctrl", {"key", "37", "1"}, {in(input::Modifier{true, ModifierKind::Ctrl}), in(input::Key{224, 0, true})}},
        {"right Ctrl", {"key", "105", "1"}, {in(input::Modifier{true, ModifierKind::Ctrl}), in(input::Key{228, 0, true})}},
        // The server passes on a release only for a key that is down.
        {"left Shift", {"key", "50", "1", "key", "50", "0"},
         {in(input::Modifier{true, ModifierKind::Shift}), in(input::Key{225, 0, true}),
          in(input::Modifier{false, ModifierKind::Shift}), in(input::Key{225, 0, false})}},
        {"right Shift", {"key", "62", "1"}, {in(input::Modifier{true, ModifierKind::Shift}), in(input::Key{229, 0, true})}},
        {"left Alt", {"key", "64", "1"}, {in(input::Modifier{true, ModifierKind::Alt}), in(input::Key{226, 0, true})}},
        {"left Meta", {"key", "133", "1"}, {in(input::Modifier{true, ModifierKind::Meta}), in(input::Key{227, 0, true})}},
        {"right Meta", {"key", "134", "1", "key", "134", "0"},
         {in(input::Modifier{true, ModifierKind::Meta}), in(input::Key{231, 0, true}),
          in(input::Modifier{false, ModifierKind::Meta}), in(input::Key{231, 0, false})}},
        {"letter a", {"key", "38", "1", "key", "38", "0"}, {in(input::Key{4, 0, true}), in(input::Key{4, 0, false})}},
        {"Escape", {"key", "9", "1"}, {in(input::Key{41, 0, true})}},
        // Power (Linux code 116) has no usage: a DEBUG line, no event; the next key comes through.
        {"unmapped key", {"key", "124", "1", "key", "124", "0", "key", "39", "1"}, {in(input::Key{22, 0, true})}},
        {"wheel up", {"button", "4", "1", "button", "4", "0"}, {in(input::Scroll{0, 15})}},
        {"wheel down", {"button", "5", "1", "button", "5", "0"}, {in(input::Scroll{0, -15})}},
        {"wheel left", {"button", "6", "1", "button", "6", "0"}, {in(input::Scroll{15, 0})}},
        {"wheel right", {"button", "7", "1", "button", "7", "0"}, {in(input::Scroll{-15, 0})}},
        {"left button", {"button", "1", "1", "button", "1", "0"},
         {in(input::Button{true, core::PointerButton::left()}), in(input::Button{false, core::PointerButton::left()})}},
        {"middle button", {"button", "2", "1"}, {in(input::Button{true, core::PointerButton::middle()})}},
        {"right button", {"button", "3", "1"}, {in(input::Button{true, core::PointerButton::right()})}},
        {"back button", {"button", "8", "1"}, {in(input::Button{true, core::PointerButton::back()})}},
        {"forward button", {"button", "9", "1", "button", "9", "0"},
         {in(input::Button{true, core::PointerButton::forward()}), in(input::Button{false, core::PointerButton::forward()})}},
        {"button 10", {"button", "10", "1", "button", "10", "0"},
         {in(input::Button{true, core::PointerButton::other(10)}), in(input::Button{false, core::PointerButton::other(10)})}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(xtest(c.ops), 0) << c.what;
        for (const auto& want : c.events) {
            auto got = recorder.next();
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, want) << c.what;
        }
    }
    bool unmapped = false;
    for (const auto& r : logs->records()) unmapped |= r.message == "unmapped X key" && r.get("x_keycode") == "124";
    EXPECT_TRUE(unmapped);
    // Nothing beyond what the table expects (the warps' own motions included).
    ASSERT_EQ(xtest({"key", "38", "1"}), 0);
    EXPECT_EQ(recorder.next().value_or(capture::Deactivated{}), in(input::Key{4, 0, true}));
}

// On a shard the shard itself hands each event to the sink, and the capture thread sleeps
// while the grab is held; otherwise the capture thread reads the grab.
TEST_P(X11GrabTest, TheGrabIsReadWhereItsCallerRuns) {
    auto capture = driven();
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<CaptureEvent, std::string>> events;
    };
    auto seen = std::make_shared<Seen>();
    const auto grabbed = count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed");
    ASSERT_TRUE(capture.start(CaptureSink::calling([seen](CaptureEvent e) {
        std::lock_guard lock(seen->mutex);
        seen->events.emplace_back(std::move(e), rt::current_thread_name());
    })));
    ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed") > grabbed; }));
    const auto before = wakeups_of("tandemdesk-x11");
    ASSERT_TRUE(before);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(xtest({"key", "38", "1", "key", "38", "0"}), 0);
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(seen->mutex);
        return seen->events.size() >= 10;
    }));
    const auto after = wakeups_of("tandemdesk-x11");
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->events.size(), 10u);
    const std::string reader = GetParam() == ReadOn::Shard ? "tandemdesk-rt-0" : "tandemdesk-x11";
    for (std::size_t i = 0; i < seen->events.size(); ++i) {
        EXPECT_EQ(seen->events[i].first, in(input::Key{4, 0, i % 2 == 0})) << i;
        EXPECT_EQ(seen->events[i].second, reader) << i;
    }
    if (GetParam() == ReadOn::Shard) {
        // Polling its grab every 2 ms for these 300 ms would be some 150 sleeps.
        EXPECT_LT(*after - *before, 10);
    }
}

// Starts and releases that follow each other faster than the thread grabs: every grab but
// the last is given back unread, and none is left held.
TEST_P(X11GrabTest, QuickStartsAndReleasesLeaveOnlyTheLastGrabAndNoneBehind) {
    auto capture = driven();
    const auto grabbed = count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed");
    std::vector<std::unique_ptr<Recorder>> early;
    for (int i = 0; i < 12; ++i) {
        auto& r = *early.emplace_back(std::make_unique<Recorder>());
        ASSERT_TRUE(capture.start(r.sink()));
        ASSERT_TRUE(capture.release_at(std::nullopt));
    }
    Recorder last;
    ASSERT_TRUE(capture.start(last.sink()));
    ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed") == grabbed + 13; }));
    ASSERT_EQ(xtest({"key", "38", "1"}), 0);
    EXPECT_EQ(last.next().value_or(capture::Deactivated{}), in(input::Key{4, 0, true}));
    for (auto& r : early) EXPECT_TRUE(r->dropped_unused());

    ASSERT_TRUE(capture.release());
    ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, "X11 grab released") == 13u; }));
    auto holder = xvfb.spawn({build_program("x11_peer"), "grab"});
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->read_line().value_or(""), R"({"grab":"Success"})");
}

TEST_P(X11GrabTest, LocalWindowsGetNothingDuringAGrab) {
    auto peer = window();
    ASSERT_TRUE(peer);
    auto capture = driven();
    Recorder recorder;
    grab(capture, recorder);
    ASSERT_EQ(xtest({"key", "38", "1", "key", "38", "0", "move", "10", "10", "button", "1", "1", "button", "1", "0"}), 0);
    // Once the backend has the last of them, the server has routed them all.
    std::vector<CaptureEvent> got;
    while (got.size() < 5) {
        auto e = recorder.next();
        ASSERT_TRUE(e);
        got.push_back(std::move(*e));
    }
    EXPECT_EQ(got.back(), in(input::Button{false, core::PointerButton::left()}));

    ASSERT_TRUE(capture.release());
    ASSERT_TRUE(wait_until([&] { return logged(logs, Level::Info, "X11 grab released"); }));
    ASSERT_EQ(xtest({"key", "39", "1"}), 0);
    // The window's first input is the key sent after the release: the grabbed ones never reached it.
    EXPECT_EQ(peer->read_line().value_or(""), R"({"event":"key_press","keycode":39})");
}

TEST_P(X11GrabTest, StartWhileAnotherClientHoldsThePointerGivesUpAfterFiveTries) {
    auto holder = xvfb.spawn({build_program("x11_peer"), "grab"});
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->read_line().value_or(""), R"({"grab":"Success"})");
    auto capture = driven();
    Recorder recorder;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture.start(recorder.sink()));
    auto event = recorder.next();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, CaptureEvent(capture::Deactivated{}));
    // Four pauses of 30 ms lie between the five attempts.
    EXPECT_GE(elapsed, 120ms);
    EXPECT_TRUE(logged(logs, Level::Warn,
                       "X11 grab failed: platform api error: X11 grab_pointer: AlreadyGrabbed — releasing remote control"));
    EXPECT_TRUE(recorder.dropped_unused());  // the failed grab let go of its sink
    EXPECT_FALSE(logged(logs, Level::Info, "X11 pointer + keyboard grabbed"));

    // Once the other client lets go, the next start grabs.
    holder->close_stdin();
    holder->stop();
    Recorder again;
    grab(capture, again);
}

TEST_P(X11GrabTest, ForwardGrabIsSkippedDuringCaptureAndReleasedBeforeAFullGrab) {
    auto capture = driven();
    Recorder forward;
    ASSERT_TRUE(capture.set_keyboard_forward(forward.sink()));
    ASSERT_TRUE(wait_until([&] { return logged(logs, Level::Info, "X11 keyboard grabbed (follow-focus forward)"); }));
    ASSERT_EQ(xtest({"key", "38", "1", "key", "108", "1"}), 0);
    for (const CaptureEvent& want : {CaptureEvent(capture::ForwardedKey{input::Key{4, 0, true}}),
                                    CaptureEvent(capture::ForwardedKey{input::Modifier{true, ModifierKind::Alt}}),
                                    CaptureEvent(capture::ForwardedKey{input::Key{230, 0, true}})}) {
        EXPECT_EQ(forward.next().value_or(capture::Deactivated{}), want);
    }

    // A full grab first releases the forward grab (its sink is dropped), then grabs both.
    const auto forward_grabbed = index_of(logs, "X11 keyboard grabbed (follow-focus forward)");
    Recorder full;
    grab(capture, full);
    const auto released = index_of(logs, "X11 grab released", forward_grabbed);
    EXPECT_LT(released, index_of(logs, "X11 pointer + keyboard grabbed", forward_grabbed));
    auto after = forward.next();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), rt::RecvError::closed);

    // During full capture a forward request is skipped and its sink never called.
    Recorder skipped;
    ASSERT_TRUE(capture.set_keyboard_forward(skipped.sink()));
    EXPECT_TRUE(skipped.dropped_unused());
    EXPECT_TRUE(logged(logs, Level::Debug, "skipping forward grab — full capture is active"));
    ASSERT_EQ(xtest({"key", "39", "1"}), 0);
    EXPECT_EQ(full.next().value_or(capture::Deactivated{}), in(input::Key{22, 0, true}));

    // Ending the forward (none held) leaves full capture alone; release ends it.
    ASSERT_TRUE(capture.set_keyboard_forward(std::nullopt));
    ASSERT_TRUE(capture.release_at(PointerPos{3, 4}));
    auto end = full.next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), rt::RecvError::closed);
    EXPECT_EQ(count_logged(logs, Level::Info, "X11 grab released"), 2u);
}

// The pointer goes where the core asked once the grab is released: the backend warps it
// after the ungrab, so the grab's own warps back to the centre come before it.
TEST_P(X11GrabTest, ReleaseAtPutsThePointerThereAfterTheUngrab) {
    auto capture = driven();
    Recorder recorder;
    grab(capture, recorder);
    const auto released = count_logged(logs, Level::Info, "X11 grab released");
    ASSERT_TRUE(capture.release_at(PointerPos{1278, 810}));
    ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, "X11 grab released") > released; }));
    auto display = open_x11_display(xvfb.display());
    ASSERT_TRUE(display);
    X11Screen screen(std::move(*display));
    std::optional<PointerPos> at;
    ASSERT_TRUE(wait_until([&] {
        auto p = screen.pointer_position();
        if (p) at = *p;
        return at && *at == PointerPos{1278, 810};
    })) << (at ? fmt::format("pointer at {}, {}", at->x, at->y) : std::string("no pointer"));
}

TEST_F(X11CaptureTest, CancelLocalDragSendsEscapeToTheFocusedWindow) {
    auto peer = window();
    ASSERT_TRUE(peer);
    X11Capture capture(options());
    capture.cancel_local_drag();
    EXPECT_EQ(peer->read_line().value_or(""), R"({"event":"key_press","keycode":9})");
    EXPECT_EQ(peer->read_line().value_or(""), R"({"event":"key_release","keycode":9})");
    EXPECT_TRUE(logged(logs, Level::Info, "sent XTEST Escape to cancel the local drag"));
}

TEST_F(X11CaptureTest, LeftButtonHeldAsksTheServer) {
    X11Capture capture(options());
    EXPECT_EQ(capture.left_button_held(), false);
    ASSERT_EQ(xvfb.run({"xdotool", "mousedown", "1"}), 0);
    EXPECT_EQ(capture.left_button_held(), true);
    ASSERT_EQ(xvfb.run({"xdotool", "mouseup", "1"}), 0);
    EXPECT_EQ(capture.left_button_held(), false);
    ASSERT_EQ(xvfb.run({"xdotool", "mousedown", "3"}), 0);  // only button 1 counts
    EXPECT_EQ(capture.left_button_held(), false);

    // A lost server: no answer, and a fresh connection once it is back.
    xvfb.kill();
    EXPECT_EQ(capture.left_button_held(), std::nullopt);
    EXPECT_EQ(capture.left_button_held(), std::nullopt);
    ASSERT_TRUE(xvfb.restart());
    ASSERT_EQ(xvfb.run({"xdotool", "mousedown", "1"}), 0);
    EXPECT_EQ(capture.left_button_held(), true);
}

TEST_P(X11GrabTest, LosingTheServerDuringAGrabDeactivatesAndTheNextCommandReconnects) {
    auto capture = driven();
    Recorder first;
    grab(capture, first);
    ASSERT_TRUE(capture.is_ready());

    xvfb.kill();
    auto event = first.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, CaptureEvent(capture::Deactivated{}));
    ASSERT_TRUE(wait_until([&] { return !capture.is_ready(); }));
    bool lost = false;
    for (const auto& r : logs->records()) {
        lost |= r.level == Level::Warn &&
                r.message.starts_with("X11 capture connection lost: platform api error: X11 poll_for_event reply: ") &&
                r.message.ends_with(" — will reconnect");
    }
    EXPECT_TRUE(lost);

    ASSERT_TRUE(xvfb.restart());
    Recorder second;
    grab(capture, second);
    EXPECT_EQ(count_logged(logs, Level::Info, "X11 capture ready"), 2u);
    EXPECT_TRUE(capture.is_ready());
    ASSERT_EQ(xtest({"key", "38", "1"}), 0);
    EXPECT_EQ(second.next().value_or(capture::Deactivated{}), in(input::Key{4, 0, true}));
}

TEST(X11CaptureWithoutServer, EveryRequestIsAnsweredAsUnavailable) {
    rt::log::ScopedCapture logs;
    X11Capture capture(X11CaptureOptions{":4711", {}});
    Recorder grab;
    ASSERT_TRUE(capture.start(grab.sink()));
    auto event = grab.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, CaptureEvent(capture::Deactivated{}));
    EXPECT_TRUE(logged(logs, Level::Warn, "X11 capture unavailable — releasing remote control"));

    Recorder forward;
    ASSERT_TRUE(capture.set_keyboard_forward(forward.sink()));
    EXPECT_TRUE(forward.dropped_unused());
    EXPECT_TRUE(logged(logs, Level::Warn, "X11 capture unavailable — keyboard-forward request dropped"));
    EXPECT_FALSE(capture.is_ready());
    EXPECT_EQ(capture.left_button_held(), std::nullopt);
    capture.cancel_local_drag();  // nothing to send it on
    EXPECT_FALSE(logged(logs, Level::Info, "sent XTEST Escape to cancel the local drag"));
    bool connect_failed = false;
    for (const auto& r : logs->records()) {
        connect_failed |= r.message.starts_with("X11 capture connection lost: platform api error: X11 connect: ");
    }
    EXPECT_TRUE(connect_failed);
}

TEST(X11CaptureWithoutThread, CommandsFailWithTheThreadGoneText) {
    const struct {
        const char* what;
        std::function<std::jthread(std::string, std::function<void()>)> spawn;
        bool error_logged;
    } cases[] = {
        {"thread cannot start",
         [](std::string, std::function<void()>) -> std::jthread {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         true},
        {"thread ended", [](std::string, std::function<void()>) { return std::jthread([] {}); }, false},
    };
    for (const auto& c : cases) {
        rt::log::ScopedCapture logs;
        X11Capture capture(X11CaptureOptions{":4711", c.spawn});
        bool spawn_error = false;
        for (const auto& r : logs->records()) {
            spawn_error |= r.level == Level::Error && r.message.starts_with("cannot spawn X11 capture thread: ");
        }
        EXPECT_EQ(spawn_error, c.error_logged) << c.what;
        const std::string gone = "platform api error: X11 capture thread is gone";
        Recorder grab;
        EXPECT_EQ(capture.start(grab.sink()).error().text(), gone) << c.what;
        EXPECT_TRUE(grab.dropped_unused()) << c.what;
        EXPECT_EQ(capture.release().error().text(), gone) << c.what;
        EXPECT_EQ(capture.release_at(PointerPos{1, 2}).error().text(), gone) << c.what;
        Recorder forward;
        EXPECT_EQ(capture.set_keyboard_forward(forward.sink()).error().text(), gone) << c.what;
        EXPECT_EQ(capture.set_keyboard_forward(std::nullopt).error().text(), gone) << c.what;
        EXPECT_FALSE(capture.is_ready()) << c.what;
    }
}

TEST(X11CaptureWithoutThread, AnswersTheFixedQuestions) {
    X11Capture capture(X11CaptureOptions{":4711", [](std::string, std::function<void()>) { return std::jthread(); }});
    EXPECT_FALSE(capture.edge_triggered());
    EXPECT_TRUE(capture.can_forward_keyboard());
    EXPECT_FALSE(capture.modifier_snapshot_events());
    EXPECT_EQ(capture.unavailable_notice(),
              "controlling other computers needs an X11 connection ($DISPLAY). If this notice stays, the X server refused "
              "the connection");
    // Arming succeeds and lets go of the sink at once.
    Recorder edges;
    EXPECT_TRUE(capture.arm_edges({core::Edge::Left, core::Edge::Top}, edges.sink()));
    EXPECT_TRUE(edges.dropped_unused());
    Recorder chords;
    EXPECT_TRUE(capture.arm_switch_chords(chords.sink()));
    EXPECT_TRUE(chords.dropped_unused());
    EXPECT_TRUE(capture.arm_switch_chords(std::nullopt));
}

}  // namespace
}  // namespace tandemdesk::platform
