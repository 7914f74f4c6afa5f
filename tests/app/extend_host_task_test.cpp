// The sending side of an extend session, driven through its queues: the task runs on a
// hand-turned executor with a manual clock, the pipeline is a fake owned by the real
// extend-host thread on a real blocking pool. The test thread plays the capture thread
// by calling the sink the fake was started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/extend/host.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tandemdesk;
namespace he = platform::host_event;

// The peer every rig starts its task with. Events for the core are checked against it, so an event
// that carried another id would fail the comparison.
const core::DeviceId k_peer = *core::Uuid::parse("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");

// What the test scripts and sees of the pipelines the task builds.
struct HostScript {
    // Guards the fields below, which the test thread and extend-host both touch. What is scripted
    // before the start is set without it, because no other thread has the script yet.
    std::mutex mutex;
    std::condition_variable changed;
    // Scripted before the start.
    std::optional<platform::PlatformError> refuse;
    bool no_host = false;      // the factory gives none
    bool throw_in_make = false;
    bool hold_start = false;   // start waits until abandoned
    // Unlike the fields above it, this one may change while the pipeline runs, so it is set and
    // cleared under the mutex.
    bool gate_keyframes = false;  // request_keyframe waits while set
    // Seen.
    int made = 0;
    // Counted on entry to start, before a refusal or a held start is decided. A count of 1
    // therefore does not mean that the pipeline runs; for that a sink must be stored too.
    int starts = 0;
    int keyframes = 0;
    int shutdowns = 0;
    int destroyed = 0;
    // Worked out inside shutdown from destroyed still being 0, so it records the order of the two
    // calls, which the counters alone cannot show afterwards.
    bool shut_down_before_destroyed = false;
    bool saw_abandoned = false;
    std::vector<std::uint32_t> bitrates;
    std::string start_thread;
    platform::ExtendHostConfig config;
    // The counter the task shares with its pipeline. The fake only keeps it, and the tests load it
    // to see what the task has stored there.
    std::shared_ptr<std::atomic<std::uint64_t>> cell;
    // Filled only by a start that succeeds, and emptied again by shutdown and by the destructor. A
    // non-empty sink thus means a running pipeline.
    platform::HostSink sink;

    template <typename Pred>
    bool wait(Pred done) {
        // The predicate runs with the mutex held, so it has to read the fields directly; calling
        // read() inside it would lock the same mutex twice. This wait does not turn the task's
        // executor, so it suits only what extend-host can do without the task running.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done(); });
    }
    template <typename T>
    T read(T HostScript::*member) {
        // Returns a copy made under the lock, so the caller can look at it while extend-host goes
        // on changing the original. It is the accessor for predicates given to pump_until, which
        // hold no lock.
        std::lock_guard lock(mutex);
        return this->*member;
    }
    void open_keyframe_gate() {
        std::lock_guard lock(mutex);
        // The flag is cleared before the notification and under the same lock, so a
        // request_keyframe waiting on it sees the new value when it wakes.
        gate_keyframes = false;
        changed.notify_all();
    }
    // As the capture thread: the sink is called outside any lock of ours.
    void emit(platform::HostEvent event) {
        platform::HostSink copy;
        {
            // The copy remains callable even if shutdown empties the stored sink right after the
            // lock is released, and extend-host can enter the fake while the call is running.
            std::lock_guard lock(mutex);
            copy = sink;
        }
        // A failed assertion here returns from emit only. The test that called it carries on with
        // the failure recorded.
        ASSERT_TRUE(copy) << "the pipeline was not started";
        copy(std::move(event));
    }
};

// Keeps nothing of its own but the options: every call is recorded in the shared HostScript. The
// script outlives the fake, so a test can still read the counters after the task has destroyed its
// pipeline.
class FakeHost final : public platform::ExtendHost {
public:
    FakeHost(std::shared_ptr<HostScript> s, platform::ExtendHostOptions o) : s_(std::move(s)), options_(std::move(o)) {}
    ~FakeHost() override {
        std::lock_guard lock(s_->mutex);
        ++s_->destroyed;
        // Done here as well as in shutdown, because a pipeline can be destroyed without one. The
        // script lives on, and a sink left in it would let a test emit into a pipeline that no
        // longer exists.
        s_->sink = {};
        s_->changed.notify_all();
    }
    platform::PlatformResult start(platform::ExtendHostConfig config, platform::HostSink sink) override {
        std::unique_lock lock(s_->mutex);
        ++s_->starts;
        s_->start_thread = rt::current_thread_name();
        s_->config = config;
        s_->changed.notify_all();
        // The held start polls abandoned() every 2 ms, because nothing notifies the condition
        // variable when it turns true. Each wait gives up the mutex, which lets the test read the
        // script while start is still inside.
        if (s_->hold_start) {
            // As the portal dialog: waits until nobody wants the pipeline.
            while (!options_.abandoned()) s_->changed.wait_for(lock, 2ms);
            s_->saw_abandoned = true;
            s_->changed.notify_all();
            return std::unexpected(platform::PlatformError::api("abandoned"));
        }
        // A refused start stores no sink, so shutdown is not expected for it, although the object
        // itself must still be destroyed.
        if (s_->refuse) return std::unexpected(*s_->refuse);
        // The mutex has been held since the count went up, unless the start was held, so a waiting
        // test sees the count and the sink appear together.
        s_->sink = std::move(sink);
        return {};
    }
    void request_keyframe() override {
        std::unique_lock lock(s_->mutex);
        // Counted before the gate, so a test that sees the number rise knows the calling thread is
        // inside this function. The wait has no time limit: a test that closes the gate has to
        // open it again, or the caller stays here.
        ++s_->keyframes;
        s_->changed.notify_all();
        s_->changed.wait(lock, [&] { return !s_->gate_keyframes; });
    }
    void shutdown() override {
        std::lock_guard lock(s_->mutex);
        ++s_->shutdowns;
        s_->shut_down_before_destroyed = s_->destroyed == 0;
        s_->sink = {};
        s_->changed.notify_all();
    }
    void replace_shared_cell(std::shared_ptr<std::atomic<std::uint64_t>> cell) override {
        std::lock_guard lock(s_->mutex);
        s_->cell = std::move(cell);
    }
    void set_target_bitrate(std::uint32_t bps) override {
        std::lock_guard lock(s_->mutex);
        // Appended rather than overwritten, so a test can tell a single step of the rate from
        // several.
        s_->bitrates.push_back(bps);
        s_->changed.notify_all();
    }

private:
    std::shared_ptr<HostScript> s_;
    platform::ExtendHostOptions options_;
};

// The defaults give 1920 x 1080 with codec 1, for which start_bitrate answers 18'000'000. The rate
// tests below step down from that number.
struct RigOptions {
    bool synthetic = false;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint8_t codec = 1;
    std::size_t queue = 256;  // the video session's send queue
};

// Owns both ends of the task's queues and the executor it runs on. The test thread is the only one
// that turns the executor, so the task advances only inside pump and pump_until, and between those
// calls its state stands still.
class HostRig {
public:
    explicit HostRig(RigOptions o = {}) : options_(o), out_(rt::make_channel<core::Packet>(o.queue)) {}
    ~HostRig() {
        // The task was given plain pointers to the clock and the runtime, both members of this
        // rig. It has to be finished, and the blocking pool empty, before the members are
        // destroyed.
        task_.abort();
        // Whatever the test did, no extend-host is left behind.
        EXPECT_TRUE(pump_until([&] { return task_.is_finished() && runtime_.blocking_in_flight() == 0; }));
    }

    // Can be used once for each rig: it moves the inbound receiver into the task and gives up the
    // rig's own senders for packets and events.
    void start() {
        app::HostTaskStart s;
        s.start.peer = k_peer;
        s.start.session.priority = out_.sender;
        s.start.session.inbound = std::move(inbound_.receiver);
        s.start.events = events_.sender;
        // Shared with the task, so a test can play new round-trip samples by writing to the rig's
        // copy of the pointer.
        s.start.link = link;
        s.start.mode = app::StreamMode{options_.width, options_.height, 60'000, 1000, options_.codec};
        s.start.serial = 4;
        s.start.side = core::Edge::Right;
        s.clock = &clock;
        s.runtime = &runtime_;
        s.synthetic = options_.synthetic;
        // The lambda holds its own reference to the script. The count goes up before the throw and
        // before the null result, so made is 1 even when no pipeline came of the call.
        s.make_host = [script = script](platform::ExtendHostOptions o) -> std::unique_ptr<platform::ExtendHost> {
            {
                std::lock_guard lock(script->mutex);
                ++script->made;
                script->changed.notify_all();
                if (script->throw_in_make) throw std::runtime_error("the pipeline library is broken");
                if (script->no_host) return nullptr;
            }
            return std::make_unique<FakeHost>(script, std::move(o));
        };
        out_.sender = {};     // the task holds the only one: a finished task reads as closed
        events_.sender = {};
        task_ = rt::spawn(io_.get_executor(), app::extend_host_task(std::move(s)), "extend host");
        // Spawning alone leaves the work to the executor, which nobody turns by itself. This lets
        // the task get as far as it can before a test moves the clock or looks at the queues.
        pump();
    }

    // Runs what is ready on the task's executor.
    void pump() {
        // Goes on until a round runs nothing, so that work made ready by an earlier handler is
        // done as well before the test looks at the results.
        while (io_.poll() != 0) {
        }
    }
    // Runs the executor until `done`, waiting for what other threads hand back.
    template <typename Pred>
    bool pump_until(Pred done) {
        // Measured on the real clock, since the manual one moves only when a test moves it. After
        // ten seconds the caller gets false instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            // Evaluated on the test thread with no lock held, after the executor has been run dry.
            // Predicates on the script therefore go through read(), the opposite of the rule for
            // HostScript::wait.
            if (done()) return true;
            // Waits up to 1 ms for a handler. The short limit matters because other threads can
            // change the script without posting anything here, and the condition must still be
            // looked at again.
            io_.run_one_for(1ms);
        }
        return false;
    }
    // Asks for the sink besides the count, because a refused or held start is counted too. Only
    // after this has returned true may a test call emit.
    bool started() {
        return pump_until([&] { return script->read(&HostScript::starts) == 1 && script->read(&HostScript::sink); });
    }
    void send(core::Packet p) {
        ASSERT_TRUE(inbound_.sender.try_send(std::move(p)));
        pump();
    }
    void close_session() {
        // Drops the rig's sender, which closes the session's inbound queue without a Goodbye in
        // it.
        inbound_.sender = {};
        pump();
    }
    void advance(rt::Clock::duration d) {
        // The clock jumps in one step and the task runs only afterwards. Tests that need a series
        // of ticks therefore call tick() in a loop instead of making one long jump.
        clock.advance(d);
        pump();
    }
    void tick() { advance(50ms); }
    void abort() { task_.abort(); }

    // Emptying the queue also plays the socket taking the packets: it makes room for further
    // pieces and lowers the backlog the task finds.
    std::vector<core::Packet> packets() {
        std::vector<core::Packet> got;
        while (auto p = out_.receiver.try_recv()) got.push_back(std::move(*p));
        return got;
    }
    std::vector<core::VideoFrame> pieces() {
        std::vector<core::VideoFrame> got;
        // Takes everything off the queue and keeps only the video pieces, so a VideoConfig waiting
        // there is lost to later calls.
        for (auto& p : packets()) {
            if (auto* f = std::get_if<core::VideoFrame>(&p)) got.push_back(std::move(*f));
        }
        return got;
    }
    std::size_t queued() const { return out_.receiver.size(); }
    std::vector<app::CoreEvent> events() {
        std::vector<app::CoreEvent> got;
        while (auto e = events_.receiver.try_recv()) got.push_back(std::move(*e));
        return got;
    }
    template <typename T>
    std::vector<T> events_of() {
        std::vector<T> got;
        // Events of other types are taken off the queue and discarded. A test that needs two types
        // from the same moment has to call events() once and sort them out itself.
        for (auto& e : events()) {
            if (auto* t = std::get_if<T>(&e)) got.push_back(std::move(*t));
        }
        return got;
    }
    // The one event the task ended with.
    std::optional<app::CoreEvent> ending() {
        // Stays empty if the task does not finish in time or finishes with neither of the two
        // events. Other events, such as statistics, are passed over.
        std::optional<app::CoreEvent> last;
        if (!pump_until([&] { return task_.is_finished(); })) return last;
        for (auto& e : events()) {
            if (std::holds_alternative<app::ExtendFailed>(e) || std::holds_alternative<app::VideoSessionEnded>(e)) {
                last = std::move(e);
            }
        }
        return last;
    }
    bool ended() const { return task_.is_finished(); }

    std::shared_ptr<HostScript> script = std::make_shared<HostScript>();
    std::shared_ptr<app::LinkHealth> link = app::new_link_health();
    rt::ManualClock clock;

private:
    RigOptions options_;
    // Declared before the executor, the queues and the task handle, so it is destroyed after them.
    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    asio::io_context io_;
    // Without outstanding work an io_context stops, and further polls then return at once without
    // running anything. The guard keeps it usable between two pumps, when the task may have
    // nothing ready.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    rt::Channel<core::Packet> inbound_ = rt::make_channel<core::Packet>(2048);
    rt::Channel<core::Packet> out_;
    rt::Channel<app::CoreEvent> events_ = rt::make_channel<app::CoreEvent>(64);
    rt::TaskHandle task_;
};

std::vector<std::uint8_t> frame_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    // Gives seed, seed + 7, seed + 14 and so on modulo 256, so seed 1 starts 1, 8, 15. The pattern
    // repeats every 256 bytes and 49,152 is a multiple of that, so the full pieces of a frame are
    // alike: their order is checked by the chunk numbers, not by the bytes.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
    return data;
}

std::size_t count_records(const rt::log::ScopedCapture& log, std::string_view message) {
    const auto records = log->records();
    // Compares the whole message, so the constants in the tests must match the logged text to the
    // last character, dashes included.
    return static_cast<std::size_t>(std::ranges::count_if(records, [&](const auto& r) { return r.message == message; }));
}

TEST(ExtendHostStart, BitrateByCodecAndSize) {
    struct Case {
        std::uint8_t codec;
        std::uint32_t width, height;
        std::uint32_t bps;
    };
    // The bands end at 2,100,000 and 3,686,400 pixels, both inclusive. 1402 x 1500 is 2,103,000
    // pixels and 2564 x 1442 is 3,697,288, each just past a limit. Codec 2 gets what codec 1 gets
    // one band lower, and 12'000'000 in the lowest.
    const Case cases[] = {
        {1, 1920, 1080, 18'000'000},
        {1, 1400, 1500, 18'000'000},  // 2,100,000 pixels: the first band's last
        {1, 1402, 1500, 28'000'000},
        {1, 2560, 1440, 28'000'000},  // 3,686,400 pixels: the middle band's last
        {1, 2564, 1442, 40'000'000},  // a 5K display scaled to the area cap
        {2, 1920, 1080, 12'000'000},
        {2, 2560, 1440, 18'000'000},
        {2, 2564, 1442, 28'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::start_bitrate(c.codec, c.width, c.height), c.bps)
            << "codec " << int(c.codec) << " " << c.width << " x " << c.height;
    }
}

TEST(ExtendHostSplit, CutsFramesInto49152BytePieces) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    // 120,000 bytes leave 21,696 after two full pieces of 49,152. The sizes of exactly one piece
    // and one byte more pin the rounding: the first must not produce an empty second piece.
    const Case cases[] = {
        {120'000, {49'152, 49'152, 21'696}},
        {49'152, {49'152}},
        {49'153, {49'152, 1}},
        {0, {0}},  // an empty frame still goes out, as one empty piece
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto [tx, rx] = rt::make_channel<core::Packet>(16);
        const auto data = frame_bytes(c.size, 3);
        ASSERT_EQ(app::split_video_frame(tx, 9, 1, 1234, data), app::Split::queued);
        std::vector<std::uint8_t> joined;
        std::vector<std::size_t> sizes;
        std::uint16_t index = 0;
        while (auto p = rx.try_recv()) {
            const auto& piece = std::get<core::VideoFrame>(*p);
            EXPECT_EQ(piece.frame_seq, 9u);
            EXPECT_EQ(piece.flags, 1);
            EXPECT_EQ(piece.stamp_ms, 1234u);
            EXPECT_EQ(piece.chunk, index++);
            EXPECT_EQ(piece.chunks, c.pieces.size());
            sizes.push_back(piece.data.size());
            joined.insert(joined.end(), piece.data.begin(), piece.data.end());
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(joined, data);
    }
}

TEST(ExtendHostSplit, AFullQueueKeepsWhatWasQueuedAndAClosedOneSaysSo) {
    auto [tx, rx] = rt::make_channel<core::Packet>(2);
    // Three pieces meet a queue of two, so the third finds no room. Nothing is taken back, and the
    // receiver is left to notice that the frame is incomplete.
    EXPECT_EQ(app::split_video_frame(tx, 1, 0, 0, frame_bytes(120'000, 1)), app::Split::full);
    std::vector<std::uint16_t> chunks;
    while (auto p = rx.try_recv()) chunks.push_back(std::get<core::VideoFrame>(*p).chunk);
    EXPECT_EQ(chunks, (std::vector<std::uint16_t>{0, 1})) << "the first two pieces stay queued";

    // The queue was emptied above, and this packet shows that it still accepts. With one of two
    // places free, the next result can come only from the close and not from a lack of room.
    ASSERT_TRUE(tx.try_send(core::Packet{core::Ping{}}));
    rx.close();
    EXPECT_EQ(app::split_video_frame(tx, 2, 0, 0, frame_bytes(10, 1)), app::Split::closed);
}

TEST(ExtendHostTask, StartsThePipelineOnExtendHostAndStreamsItsFrames) {
    // A size in the middle band, so the bitrate expected below, 28'000'000, differs from the one
    // the default rig would get.
    HostRig rig({.width = 2560, .height = 1440});
    rig.start();
    ASSERT_TRUE(rig.started());
    {
        std::lock_guard lock(rig.script->mutex);
        EXPECT_EQ(rig.script->start_thread, "extend-host");
        const auto& c = rig.script->config;
        EXPECT_EQ(c, (platform::ExtendHostConfig{2560, 1440, 60'000, 1000, 28'000'000, 4, core::Edge::Right, false}));
        EXPECT_TRUE(rig.script->cell) << "the wire-backlog cell is handed over before the start";
    }
    auto first = rig.packets();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<core::VideoConfig>(first[0])) << "the receiver learns the stream first";
    EXPECT_EQ(std::get<core::VideoConfig>(first[0]), (core::VideoConfig{1, 2560, 1440}));

    // The serial 7 differs from the 4 the session was started with. The event checked below must
    // therefore carry the number the pipeline reported, not the one from the start.
    rig.script->emit(he::Negotiated{7, 2560, 1440});
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 0 && !rig.ended(); }));
    auto verified = rig.events_of<app::VirtualDisplayVerified>();
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].uuid, k_peer);
    EXPECT_EQ(verified[0].serial, 7u);

    const auto key = frame_bytes(120'000, 5);
    const auto delta = frame_bytes(100, 9);
    // Read from the wall clock, because frames are stamped with Unix time and not with the rig's
    // manual clock.
    const auto before_ms = rt::now_unix_ms();
    rig.script->emit(he::EncodedFrame{key, true});
    rig.script->emit(he::EncodedFrame{delta, false});
    // Three pieces of the 120,000-byte keyframe and one of the 100-byte delta frame.
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 4; }));
    const auto pieces = rig.pieces();
    ASSERT_EQ(pieces.size(), 4u);
    std::vector<std::uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].frame_seq, 1u);
        EXPECT_EQ(pieces[i].flags, 1);
        EXPECT_EQ(pieces[i].chunk, i);
        EXPECT_EQ(pieces[i].chunks, 3);
        EXPECT_GE(pieces[i].stamp_ms, before_ms) << "stamped as the sink took it";
        joined.insert(joined.end(), pieces[i].data.begin(), pieces[i].data.end());
    }
    EXPECT_EQ(joined, key);
    EXPECT_EQ(pieces[3].frame_seq, 2u);
    EXPECT_EQ(pieces[3].flags, 0);
    EXPECT_EQ(pieces[3].data, delta);

    // A second later the statistics of the window go to the core.
    rig.advance(1s);
    auto stats = rig.events_of<app::StreamStats>();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].uuid, k_peer);
    EXPECT_DOUBLE_EQ(stats[0].fps, 2.0);
    EXPECT_DOUBLE_EQ(stats[0].mbps, 120'100 * 8 / 1e6);
    EXPECT_EQ(stats[0].dropped, 0u);
}

TEST(ExtendHostTask, ThreeFramesWaitingForTheSocketHoldTheEncoder) {
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.started());
    (void)rig.packets();
    auto cell = rig.script->read(&HostScript::cell);
    for (std::uint8_t i = 0; i < 3; ++i) rig.script->emit(he::EncodedFrame{frame_bytes(120'000, i), i == 0});
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 9; }));
    // The cell counts whole frames: 9 queued pieces divided by 3 pieces a frame. It is up to date
    // as soon as the frames are queued, before any tick. The VideoConfig was taken off first, as
    // it would have made ten packets.
    EXPECT_EQ(cell->load(), 3u) << "nine pieces of three-piece frames";
    (void)rig.packets();
    rig.tick();
    EXPECT_EQ(cell->load(), 0u) << "the tick sees the drained queue";
}

TEST(ExtendHostTask, AFullSessionQueueDropsTheFrameAndAsksForAKeyframe) {
    // Room for the VideoConfig and the three pieces of one 120,000-byte frame, and for nothing
    // more.
    HostRig rig({.queue = 4});
    rig.start();
    ASSERT_TRUE(rig.started());
    rig.script->emit(he::EncodedFrame{frame_bytes(120'000, 1), true});  // fills the queue after VideoConfig
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 4; }));
    rig.script->emit(he::EncodedFrame{frame_bytes(100, 2), false});
    EXPECT_TRUE(rig.pump_until([&] { return rig.script->read(&HostScript::keyframes) == 1; }));
    (void)rig.packets();
    rig.script->emit(he::EncodedFrame{frame_bytes(100, 3), false});
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 1; }));
    EXPECT_EQ(rig.pieces()[0].frame_seq, 3u) << "the dropped frame kept its number: the receiver sees the gap";
    rig.advance(1s);
    auto stats = rig.events_of<app::StreamStats>();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].dropped, 1u);
    // Frames 1 and 3 were queued and count towards the rate; frame 2 appears only in the dropped
    // count.
    EXPECT_DOUBLE_EQ(stats[0].fps, 2.0);
}

TEST(ExtendHostTask, ANackFloodAsksTheEncoderForOneKeyframe) {
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.started());
    {
        std::lock_guard lock(rig.script->mutex);
        // Closed only now that the pipeline runs. The first request then holds extend-host inside
        // the fake for as long as the test needs.
        rig.script->gate_keyframes = true;
    }
    rig.send(core::Packet{core::VideoNack{1}});
    // extend-host is now inside request_keyframe while the receiver keeps asking.
    ASSERT_TRUE(rig.script->wait([&] { return rig.script->keyframes == 1; }));
    // 999 more requests arrive while the first is still being served. They must leave one pending
    // request and not a queue of them, hence the count of 2 below.
    for (std::uint64_t seq = 2; seq <= 1000; ++seq) rig.send(core::Packet{core::VideoNack{seq}});
    rig.script->open_keyframe_gate();
    ASSERT_TRUE(rig.script->wait([&] { return rig.script->keyframes >= 2; }));
    // That no third request comes cannot be waited for as a condition, so the test gives
    // extend-host real time in which it could have made one.
    std::this_thread::sleep_for(200ms);  // several of extend-host's 50 ms waits
    EXPECT_EQ(rig.script->read(&HostScript::keyframes), 2) << "the flood collapsed into one more keyframe";
    EXPECT_FALSE(rig.ended());

    // A resumed pipeline asks for one too.
    rig.script->emit(he::Resumed{});
    rig.pump();
    EXPECT_TRUE(rig.script->wait([&] { return rig.script->keyframes == 3; }));
}

TEST(ExtendHostTask, SinkDropsWhileTheTaskIsBehindAndLogsEveryThirtieth) {
    rt::log::ScopedCapture log;
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.started());
    constexpr const char* k_dropped = "host frame dropped — sender behind (forces IDR)";
    // The task does not run meanwhile: three frames fill its channel, the rest are dropped.
    for (int i = 0; i < 3 + 29; ++i) rig.script->emit(he::EncodedFrame{frame_bytes(10, 1), false});
    EXPECT_EQ(count_records(log, k_dropped), 1u) << "the first drop, then not again until the 30th";
    rig.script->emit(he::EncodedFrame{frame_bytes(10, 1), false});
    ASSERT_EQ(count_records(log, k_dropped), 2u);
    std::vector<std::string> totals;
    for (const auto& r : log->records()) {
        if (r.message == k_dropped) totals.emplace_back(r.get("total"));
    }
    EXPECT_EQ(totals, (std::vector<std::string>{"1", "30"}));
    // Waits without turning the executor, so the request must get from the sink to extend-host
    // without the task's help.
    EXPECT_TRUE(rig.script->wait([&] { return rig.script->keyframes >= 1; })) << "a dropped frame forces a keyframe";
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 4; })) << "VideoConfig and the three frames handed over";
}

TEST(ExtendHostTask, CursorEventsGoToTheCore) {
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.started());
    rig.script->emit(he::CursorPos{12.5, -1});
    rig.script->emit(he::CursorSprite{std::vector<std::uint8_t>(16, 9), 1.75f, 3.0f, 2, 2});
    // No pump stands between the emits and this read: the sink puts cursor events on the core's
    // queue itself, on the thread that calls it.
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 2u);
    const auto& moved = std::get<app::CursorMoved>(events[0]);
    EXPECT_EQ(moved.uuid, k_peer);
    EXPECT_FLOAT_EQ(moved.x, 12.5f);
    EXPECT_FLOAT_EQ(moved.y, -1.0f);
    const auto& shape = std::get<app::CursorShape>(events[1]);
    EXPECT_EQ(shape.width, 2);
    EXPECT_EQ(shape.height, 2);
    // The hot spot is cut down to whole pixels, so 1.75 becomes 1 and is not rounded to 2.
    EXPECT_EQ(shape.hot_x, 1);
    EXPECT_EQ(shape.hot_y, 3);
    EXPECT_EQ(shape.rgba, std::vector<std::uint8_t>(16, 9));
}

TEST(ExtendHostTask, BacklogAndRoundTripsStepTheEncodersRate) {
    enum class Load { standing_backlog, backlog_between_ticks, round_trips };
    struct Case {
        const char* what;
        Load load;
    };
    for (const Case c : {Case{"frames waiting for the socket", Load::standing_backlog},
                         // The held encoder lets the queue drain before each tick: what waited
                         // in between is a backlog all the same.
                         Case{"frames waiting between ticks, drained at each", Load::backlog_between_ticks},
                         Case{"round trips ten times the baseline", Load::round_trips}}) {
        SCOPED_TRACE(c.what);
        rt::log::ScopedCapture log;
        HostRig rig;
        rig.start();
        ASSERT_TRUE(rig.started());
        if (c.load == Load::standing_backlog) {
            for (std::uint8_t i = 0; i < 3; ++i) rig.script->emit(he::EncodedFrame{frame_bytes(120'000, i), false});
            // Nine pieces and the VideoConfig. This case never drains them, so the backlog is
            // there at every tick.
            ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 10; }));
        }
        int rtt_ticks = 0;
        // At most 60 ticks, which is three seconds of manual time. The loop ends at the first
        // change of rate, so that a second step cannot blur the comparison below.
        for (int t = 0; t < 60 && rig.script->read(&HostScript::bitrates).empty(); ++t) {
            if (c.load == Load::round_trips) {
                // One sample a tick: five at 20 ms, then 250 ms.
                rig.link->rtt_ms.store(rtt_ticks++ < 5 ? 20 : 250);
                rig.link->samples.fetch_add(1);
            }
            if (c.load == Load::backlog_between_ticks) {
                (void)rig.packets();
                for (std::uint8_t i = 0; i < 3; ++i) rig.script->emit(he::EncodedFrame{frame_bytes(120'000, i), false});
                // Nine and not ten, because the drain above has removed the VideoConfig as well.
                // The pieces are taken off again before the tick, which thus finds an empty queue.
                ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 9; }));
                (void)rig.packets();
            }
            rig.tick();
            if (!rig.script->read(&HostScript::bitrates).empty()) break;
            // Gives extend-host real time to hand the rate to the fake before the clock moves on.
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(rig.script->wait([&] { return !rig.script->bitrates.empty(); }));
        // One step takes a quarter off: 18'000'000 becomes 13'500'000. All three kinds of load
        // must lead to the same single step.
        EXPECT_EQ(rig.script->read(&HostScript::bitrates), std::vector<std::uint32_t>{13'500'000});
        const auto records = log->records();
        const auto stepped = std::ranges::find_if(records, [](const auto& r) {
            return r.message == "extend bitrate stepped (video sacrifices itself first)";
        });
        ASSERT_NE(stepped, records.end());
        EXPECT_EQ(stepped->get("bps"), "13500000");
        EXPECT_EQ(stepped->get("base_bps"), "18000000");
    }
}

TEST(ExtendHostTask, TheWireBacklogIsLoggedEveryFiveSecondsWhileFramesFlow) {
    rt::log::ScopedCapture log;
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.started());
    constexpr const char* k_backlog = "extend wire backlog (frames queued for the socket)";
    for (int i = 0; i < 100; ++i) rig.tick();  // five seconds without frames
    EXPECT_EQ(count_records(log, k_backlog), 0u);
    for (std::uint8_t i = 0; i < 2; ++i) rig.script->emit(he::EncodedFrame{frame_bytes(100'000, i), false});
    // Each 100,000-byte frame needs three pieces, the last of 1,696 bytes. With the undrained
    // VideoConfig that makes seven packets.
    ASSERT_TRUE(rig.pump_until([&] { return rig.queued() == 7; }));
    for (int i = 0; i < 100; ++i) rig.tick();
    ASSERT_EQ(count_records(log, k_backlog), 1u);
    const auto records = log->records();
    const auto line = std::ranges::find_if(records, [&](const auto& r) { return r.message == k_backlog; });
    EXPECT_EQ(line->get("chunks"), "7") << "the most packets queued in the period";
    EXPECT_EQ(line->get("chunks_per_frame"), "3");
    // Seven packets at three a frame are rounded up to 3 frames.
    EXPECT_EQ(line->get("frames"), "3");
}

TEST(ExtendHostTask, EndsWithTheRightEventOnceThePipelineIsDown) {
    struct Case {
        const char* what;
        std::function<void(HostScript&)> script;
        std::function<void(HostRig&)> act;  // after the start
        std::optional<std::string> failure;  // none: the video session ended
        // False where start never succeeds. Then there is no sink to emit into, act is not called,
        // and no shutdown is expected.
        bool started = true;
        bool built = true;  // the factory gave a pipeline
    };
    const Case cases[] = {
        {"the receiver said goodbye", {}, [](HostRig& r) { r.send(core::Packet{core::Goodbye{}}); }, std::nullopt},
        {"the video session closed", {}, [](HostRig& r) { r.close_session(); }, std::nullopt},
        {"the pipeline failed", {}, [](HostRig& r) { r.script->emit(he::Failed{"the capture stream broke"}); },
         "the capture stream broke"},
        {"the start was refused", [](HostScript& s) { s.refuse = platform::PlatformError::api("portal said no"); }, {},
         "platform api error: portal said no", false},
        {"no pipeline in this build", [](HostScript& s) { s.no_host = true; }, {},
         "this build cannot host an extend session", false, false},
        {"extend-host died", [](HostScript& s) { s.throw_in_make = true; }, {}, "the host video pipeline stopped", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rt::log::ScopedCapture log;  // the crash record of the dying thread stays here
        HostRig rig;
        // Has to come before the start, since the factory and the fake read these settings as soon
        // as the task runs.
        if (c.script) c.script(*rig.script);
        rig.start();
        if (c.started) {
            ASSERT_TRUE(rig.started());
            (void)rig.packets();
            c.act(rig);
        }
        const auto ending = rig.ending();
        ASSERT_TRUE(ending);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<app::ExtendFailed>(*ending));
            EXPECT_EQ(std::get<app::ExtendFailed>(*ending).uuid, k_peer);
            EXPECT_EQ(std::get<app::ExtendFailed>(*ending).error, *c.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<app::VideoSessionEnded>(*ending));
            EXPECT_EQ(std::get<app::VideoSessionEnded>(*ending).uuid, k_peer);
        }
        // The event came after extend-host had let go of the pipeline.
        std::lock_guard lock(rig.script->mutex);
        EXPECT_EQ(rig.script->made, 1);
        // A pipeline whose start was refused was still built and must be destroyed, while shutdown
        // is owed only after a start that succeeded. The lock taken above is released before the
        // rig's destructor runs, as locals go in reverse order.
        EXPECT_EQ(rig.script->destroyed, c.built ? 1 : 0);
        EXPECT_EQ(rig.script->shutdowns, c.started ? 1 : 0);
    }
}

TEST(ExtendHostTask, AnAbortedTaskLeavesNoPipelineBehind) {
    {
        HostRig rig;
        rig.start();
        ASSERT_TRUE(rig.started());
        rig.abort();
        EXPECT_TRUE(rig.pump_until([&] { return rig.script->read(&HostScript::destroyed) == 1; }));
        EXPECT_TRUE(rig.ended());
        std::lock_guard lock(rig.script->mutex);
        EXPECT_EQ(rig.script->shutdowns, 1);
        EXPECT_TRUE(rig.script->shut_down_before_destroyed);
    }
    {
        // Aborted while the desktop's dialog is still open: the start gives up.
        HostRig rig;
        rig.script->hold_start = true;
        rig.start();
        // Waits for the count alone. started() would never come true here, because a held start
        // has stored no sink.
        ASSERT_TRUE(rig.pump_until([&] { return rig.script->read(&HostScript::starts) == 1; }));
        rig.abort();
        EXPECT_TRUE(rig.pump_until([&] { return rig.script->read(&HostScript::destroyed) == 1; }));
        EXPECT_TRUE(rig.script->read(&HostScript::saw_abandoned));
        EXPECT_EQ(rig.script->read(&HostScript::shutdowns), 0) << "a start that failed leaves nothing to shut down";
    }
}

TEST(ExtendHostSynthetic, StreamsColouredFramesAndIgnoresNacks) {
    HostRig rig({.synthetic = true});
    rig.start();
    EXPECT_TRUE(rig.packets().empty()) << "no VideoConfig: the receiver cannot decode this";
    // 16.667 ms is one frame interval at 60 frames a second, so each of these steps yields one
    // frame.
    rig.advance(std::chrono::nanoseconds(16'667'000));
    rig.advance(std::chrono::nanoseconds(16'667'000));
    auto frames = rig.pieces();
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<std::vector<std::uint8_t>> colours = {{131, 235, 14}, {136, 233, 12}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].frame_seq, i + 1);
        EXPECT_EQ(frames[i].flags, 1);
        EXPECT_EQ(frames[i].chunks, 1);
        // Less than the 49,152 bytes of a full piece, which is why every synthetic frame travels
        // as a single one. Only its first three bytes carry the colour.
        ASSERT_EQ(frames[i].data.size(), 40'960u);
        EXPECT_EQ(std::vector<std::uint8_t>(frames[i].data.begin(), frames[i].data.begin() + 3), colours[i]);
        EXPECT_TRUE(std::all_of(frames[i].data.begin() + 3, frames[i].data.end(), [](auto b) { return b == 0; }));
    }

    rig.send(core::Packet{core::VideoNack{1}});
    EXPECT_TRUE(rig.packets().empty());
    EXPECT_TRUE(rig.events().empty());
    rig.advance(std::chrono::nanoseconds(16'667'000));
    frames = rig.pieces();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_seq, 3u) << "the stream goes on as it was";
    EXPECT_EQ(rig.script->read(&HostScript::made), 0) << "no pipeline is built";

    rig.send(core::Packet{core::Goodbye{}});
    const auto ending = rig.ending();
    ASSERT_TRUE(ending);
    EXPECT_TRUE(std::holds_alternative<app::VideoSessionEnded>(*ending));
}

}  // namespace
