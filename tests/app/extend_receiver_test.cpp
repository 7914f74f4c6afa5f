// The receiving side of an extend session, driven through its queues: the task runs on a
// hand-turned executor with a manual clock, the decoder is a fake on a real decode thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "app/extend/frame_slot.hpp"
#include "app/extend/receiver.hpp"
#include "core/packet_helpers.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tandemdesk;
using platform::DecodeFailure;
namespace ui = app::ui;

const core::DeviceId k_peer = *core::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
// The value of a piece's flags on a keyframe; zero marks a delta frame, which needs the pictures
// before it.
constexpr std::uint8_t k_key = 1;
constexpr std::uint8_t k_delta = 0;

// What the test scripts and sees of the decoders the task builds.
struct DecoderScript {
    std::mutex mutex;
    std::condition_variable changed;
    // A refused construction is not counted in built, so the comparison of built with dropped
    // holds for it too.
    std::optional<std::string> refuse;  // construction fails with this text
    // Used up from the front, one for each unit decoded. When it runs empty, `otherwise` answers
    // all further units.
    std::deque<platform::DecodeResult> results;
    std::optional<platform::DecodeResult> otherwise;  // after the script; none: success
    // Must be cleared before the test ends. A decoder waiting here cannot be released, and the
    // receiver's destructor waits for that.
    bool hold = false;                                // decode waits while set
    // Cut to 16 bytes so that units of 33 MB need not be copied. The helper that makes the frames
    // gives these leading bytes a pattern that depends on the frame number, which is enough to
    // tell the units apart.
    std::vector<core::Bytes> units;                   // the first 16 bytes of every unit decode was given
    std::vector<std::size_t> sizes;                   // and their sizes
    int built = 0;
    int dropped = 0;
    // Lets a test check that construction happened on another thread than the one that runs the
    // task.
    std::thread::id built_on;
    // Taken from the options of the decoder built last. Tests call it themselves to play a decoder
    // delivering a picture, since the fake never does.
    platform::FramePublisher publish;
    platform::RgbaBufferSource buffers;

    template <typename Pred>
    bool wait(Pred done) {
        std::unique_lock lock(mutex);
        // The predicate runs under the mutex, so it reads the fields themselves; built_count() and
        // dropped_count() would lock it a second time.
        return changed.wait_for(lock, 10s, [&] { return done(); });
    }
    int built_count() {
        std::lock_guard lock(mutex);
        return built;
    }
    int dropped_count() {
        std::lock_guard lock(mutex);
        return dropped;
    }
    void set_hold(bool on) {
        std::lock_guard lock(mutex);
        hold = on;
        changed.notify_all();
    }
};

// Records into the shared script and decodes nothing. The script outlives it, so the count of
// dropped decoders can still be read once the decoder is gone.
class FakeDecoder final : public platform::VideoDecoder {
public:
    explicit FakeDecoder(std::shared_ptr<DecoderScript> s) : s_(std::move(s)) {}
    ~FakeDecoder() override {
        std::lock_guard lock(s_->mutex);
        ++s_->dropped;
        s_->changed.notify_all();
    }
    platform::DecodeResult decode(std::span<const std::uint8_t> unit) override {
        std::unique_lock lock(s_->mutex);
        // Noted before the hold below, so a test can see that a unit has left the queue and is
        // being decoded while the decoder is kept waiting. The minimum covers units shorter than
        // 16 bytes.
        s_->units.emplace_back(unit.begin(), unit.begin() + std::min<std::ptrdiff_t>(std::ssize(unit), 16));
        s_->sizes.push_back(unit.size());
        s_->changed.notify_all();
        // Releases the mutex while it waits, so the test can go on reading the script and can
        // clear the hold.
        s_->changed.wait(lock, [&] { return !s_->hold; });
        if (s_->results.empty()) return s_->otherwise.value_or(platform::DecodeResult{});
        auto r = std::move(s_->results.front());
        s_->results.pop_front();
        return r;
    }

private:
    std::shared_ptr<DecoderScript> s_;
};

// Builds a frame filled with its number and cuts it as the sender would. The first 16 bytes count
// up from that number: frame 4 with ten bytes holds 4 to 13. Frames of different size but equal
// number start alike, so a short one can stand in for a long one in a comparison.
std::vector<core::VideoFrame> pieces(std::uint64_t seq, std::uint8_t flags, std::size_t bytes,
                                     std::uint64_t stamp_ms = 0) {
    core::Bytes data(bytes, static_cast<std::uint8_t>(seq));
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes, 16); ++i) data[i] = static_cast<std::uint8_t>(seq + i);
    return core::cut_video_frame(seq, flags, stamp_ms, data);
}

// Turns the task's executor on the test thread. Every call that gives the task something to do
// settles it afterwards, so a test may look at the queues at once; only what the decode thread
// does still needs waiting for.
class Receiver {
public:
    Receiver() {
        // The frame slot and its counters are not part of this object. They are cleared here so
        // that a test does not find the pictures of the one before it.
        ui::reset_frame_slot();
        (void)ui::take_frame_counters();
    }
    ~Receiver() {
        // The task holds pointers to the clock and the runtime, so it must be done before those
        // members go. With no decoder built, the comparison below is 0 with 0 and holds at once.
        task_.abort();
        settle();
        // An aborted task's decode thread is finished on the blocking pool.
        EXPECT_TRUE(script->wait([&] { return script->dropped == script->built; }));
    }

    // Can be called once for each receiver, as it moves the inbound queue into the task and gives
    // up the events sender.
    void start(std::shared_ptr<app::PeerClock> peer_clock = nullptr) {
        app::ReceiverStart s;
        s.peer = k_peer;
        s.session.priority = nacks_.sender;
        s.session.inbound = std::move(inbound_.receiver);
        s.events = events_.sender;
        s.peer_clock = std::move(peer_clock);
        s.clock = &clock;
        s.runtime = &runtime_;
        s.make_decoder = [script = script](platform::DecoderOptions o) -> platform::DecoderMade {
            std::lock_guard lock(script->mutex);
            script->built_on = std::this_thread::get_id();
            // Returns before the count and before the callbacks are stored, so a refusing factory
            // leaves built at 0.
            if (script->refuse) return std::unexpected(*script->refuse);
            ++script->built;
            // A rebuilt decoder replaces both callbacks. A test that wants to act for the old one
            // must copy them beforehand.
            script->publish = std::move(o.publish);
            script->buffers = std::move(o.buffers);
            return std::make_unique<FakeDecoder>(script);
        };
        events_.sender = {};  // the task holds the only one: a finished task reads as closed
        task_ = rt::spawn(io_.get_executor(), app::extend_receiver_task(std::move(s)), "receiver");
        settle();
    }

    void send(core::Packet p) {
        ASSERT_TRUE(inbound_.sender.try_send(std::move(p)));
        settle();
    }
    void send(const std::vector<core::VideoFrame>& frame) {
        for (const auto& piece : frame) send(core::Packet{piece});
    }
    void send_piece(const core::VideoFrame& piece) { send(core::Packet{piece}); }
    // All pieces first, then the task takes them in one go.
    void send_at_once(std::vector<core::VideoFrame> frame) {
        // The whole frame is queued before the task runs. Its 682 pieces at most fit well into the
        // 2048 places of the queue.
        for (auto& piece : frame) ASSERT_TRUE(inbound_.sender.try_send(core::Packet{std::move(piece)}));
        settle();
    }
    void config(std::uint32_t w = 1920, std::uint32_t h = 1080, std::uint8_t codec = 1) {
        send(core::Packet{core::VideoConfig{codec, w, h}});
    }
    void close_session() {
        inbound_.sender = {};
        settle();
    }
    void advance(rt::Clock::duration d) {
        clock.advance(d);
        settle();
    }

    // The receiver's sending queue is expected to carry nothing but VideoNack: std::get throws on
    // any other packet, which fails the test.
    std::vector<std::uint64_t> nacks() {
        std::vector<std::uint64_t> out;
        while (auto p = nacks_.receiver.try_recv()) out.push_back(std::get<core::VideoNack>(*p).frame_seq);
        return out;
    }
    std::vector<app::CoreEvent> events() {
        std::vector<app::CoreEvent> out;
        while (auto e = events_.receiver.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    template <typename T>
    std::vector<T> events_of() {
        std::vector<T> out;
        // Empties the queue and drops the events of other types, so calls for two types one after
        // the other do not see the same events.
        for (auto& e : events())
            if (auto* t = std::get_if<T>(&e)) out.push_back(std::move(*t));
        return out;
    }
    std::optional<std::string> failure() {
        auto f = events_of<app::ExtendFailed>();
        // Answers only if exactly one failure was sent. None and several both give nullopt, so a
        // session that reported its end twice would fail the comparison.
        if (f.size() != 1) return std::nullopt;
        return f[0].error;
    }
    // The dropped count of a stream-stats line flushed a second from now.
    std::uint64_t dropped_after_a_second() {
        // Throws away what was sent before, so the count comes from a report made after the clock
        // has moved.
        events();
        advance(1s);
        auto stats = events_of<app::StreamStats>();
        EXPECT_FALSE(stats.empty());
        return stats.empty() ? 0 : stats.back().dropped;
    }
    bool ended() const { return task_.is_finished(); }

    std::shared_ptr<DecoderScript> script = std::make_shared<DecoderScript>();
    rt::ManualClock clock;

private:
    // Runs what is ready, waiting for the blocking jobs the task started.
    void settle() {
        // Asks for two empty rounds in a row with no blocking job left. A job can finish and post
        // its result just after a poll found nothing, and the second round picks that up. There is
        // no time limit, so a blocking job that never ends keeps the test here.
        for (int idle = 0; idle < 2;) {
            const auto ran = io_.poll();
            if (ran == 0 && runtime_.blocking_in_flight() > 0) {
                io_.run_one_for(1ms);
                idle = 0;
                continue;
            }
            idle = ran == 0 ? idle + 1 : 0;
        }
    }

    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    asio::io_context io_;
    rt::Channel<core::Packet> inbound_ = rt::make_channel<core::Packet>(2048);
    rt::Channel<core::Packet> nacks_ = rt::make_channel<core::Packet>(256);
    rt::Channel<app::CoreEvent> events_ = rt::make_channel<app::CoreEvent>(64);
    rt::TaskHandle task_;
};

// Waits until the decode thread has logged `n` decode errors.
bool wait_for_decode_errors(rt::log::ScopedCapture& log, std::size_t n) {
    // Polls for at least ten seconds of real time in all. The fake's condition variable cannot be
    // used, because the error is logged after decode has returned.
    for (int i = 0; i < 5000; ++i) {
        std::size_t seen = 0;
        for (const auto& r : log.sink().records())
            if (r.message == "decode error") ++seen;
        if (seen >= n) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

}  // namespace

TEST(ExtendReceiverReassembly, CountsLossesByTheirPieces) {
    // 147,456 bytes, cut into exactly three full pieces, so that each of the first, middle and
    // last can be left out or damaged in turn.
    const auto frame1 = pieces(1, k_key, 3 * 49'152);  // three pieces
    auto oversized = frame1[1];
    oversized.data.resize(49'153);
    auto too_many = frame1[0];
    // One more than the 682 pieces a frame may have.
    too_many.chunks = 683;
    auto no_chunks = frame1[0];
    no_chunks.chunks = 0;
    struct Case {
        const char* what;
        std::vector<core::VideoFrame> sent;
        std::uint64_t lost;
    };
    const auto next = pieces(2, k_delta, 100);
    // Losses are counted in frames, whatever happened to the pieces. A jump from frame 1 to frame
    // 5 counts 5 - 1 - 1 = 3, while the first number seen and a step backwards count nothing.
    const Case cases[] = {
        {"whole frames", {frame1[0], frame1[1], frame1[2], next[0]}, 0},
        // One frame lost, however many of its pieces come after it broke.
        {"a 49,153-byte piece mid-frame", {frame1[0], oversized, frame1[2], next[0]}, 1},
        {"pieces 0 and 2 of three", {frame1[0], frame1[2], next[0]}, 1},
        {"out of order", {frame1[0], frame1[2], frame1[1], next[0]}, 1},
        {"piece 0 missing", {frame1[1], frame1[2], next[0]}, 1},
        {"the last piece missing", {frame1[0], frame1[1], next[0]}, 1},
        {"683 pieces announced", {too_many, next[0]}, 1},
        {"no pieces announced", {no_chunks, next[0]}, 1},
        {"the host skipped frames 2 to 4", {frame1[0], frame1[1], frame1[2], pieces(5, k_delta, 10)[0]}, 3},
        {"the first frame sets the expectation", {pieces(100, k_key, 10)[0], pieces(101, k_delta, 10)[0]}, 0},
        {"an older frame number is no gap", {pieces(9, k_key, 10)[0], pieces(3, k_delta, 10)[0]}, 0},
    };
    for (const auto& c : cases) {
        Receiver r;
        r.start();
        // No VideoConfig was sent, so there is no decoder. The losses must still be counted, but
        // no keyframe requested.
        for (const auto& piece : c.sent) r.send_piece(piece);
        EXPECT_EQ(r.dropped_after_a_second(), c.lost) << c.what;
        EXPECT_TRUE(r.nacks().empty()) << c.what << ": no keyframe is asked for without a decoder";
    }
}

TEST(ExtendReceiverReassembly, WithoutADecoderAFrameShowsItsFirstThreeBytesAsAColour) {
    Receiver r;
    r.start();
    // Two bytes are not enough for a colour, so this complete frame gives no event.
    r.send(core::cut_video_frame(1, k_key, 0, core::Bytes{9, 8}));
    EXPECT_TRUE(r.events_of<app::DisplayStatus>().empty());
    r.send(core::cut_video_frame(2, k_key, 0, core::Bytes{7, 6, 5, 4}));
    auto colours = r.events_of<app::DisplayStatus>();
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0].uuid, k_peer);
    EXPECT_EQ(colours[0].bytes[0], 7);
    EXPECT_EQ(colours[0].bytes[1], 6);
    EXPECT_EQ(colours[0].bytes[2], 5);
}

TEST(ExtendReceiverKeyframes, ALossAsksOnceAndSkipsDeltaFramesUntilTheKeyframe) {
    Receiver r;
    r.start();
    r.config();
    r.send(pieces(1, k_key, 10));
    const auto frame2 = pieces(2, k_delta, 3 * 49'152);
    r.send_piece(frame2[0]);
    // Piece 2 straight after piece 0 reveals the hole at once, so the request goes out before the
    // next frame begins.
    r.send_piece(frame2[2]);
    EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{2});
    r.send(pieces(3, k_delta, 10));  // completes: skipped, not asked again
    EXPECT_TRUE(r.nacks().empty());
    r.send(pieces(4, k_key, 10));
    r.send(pieces(5, k_delta, 10));
    // Three units and not four: frame 3 was complete, but it builds on the lost frame 2 and must
    // not reach the decoder.
    ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() == 3; }));
    std::lock_guard lock(r.script->mutex);
    EXPECT_EQ(r.script->units[0], pieces(1, k_key, 10)[0].data);
    EXPECT_EQ(r.script->units[1], pieces(4, k_key, 10)[0].data);
    EXPECT_EQ(r.script->units[2], pieces(5, k_delta, 10)[0].data);
}

// A frame whose first or last piece never came is asked for before a one-piece frame
// after it can decode against the lost picture.
TEST(ExtendReceiverKeyframes, AFrameLostAtEitherEndIsAskedForBeforeTheNextFrameDecodes) {
    const auto frame2 = pieces(2, k_delta, 3 * 49'152);
    const struct {
        const char* what;
        std::vector<core::VideoFrame> sent;
        // A missing first piece shows when piece 1 arrives, so the request names frame 2. A
        // missing last piece shows only when another frame begins, so that request names frame 3.
        std::vector<std::uint64_t> asked_at_once;  // before frame 3 comes
    } cases[] = {
        {"the last piece missing", {frame2[0], frame2[1]}, {}},
        {"piece 0 missing", {frame2[1], frame2[2]}, {2}},
    };
    for (const auto& c : cases) {
        Receiver r;
        r.start();
        r.config();
        r.send(pieces(1, k_key, 10));
        for (const auto& piece : c.sent) r.send_piece(piece);
        EXPECT_EQ(r.nacks(), c.asked_at_once) << c.what;
        r.send(pieces(3, k_delta, 10));
        if (c.asked_at_once.empty()) {
            EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{3}) << c.what;
        }
        r.send(pieces(4, k_key, 10));
        // If frame 3 had been decoded, it would be unit 1 here, in the place where the keyframe is
        // expected.
        ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() == 2; })) << c.what;
        std::lock_guard lock(r.script->mutex);
        EXPECT_EQ(r.script->units[1], pieces(4, k_key, 10)[0].data) << c.what << ": frame 3 was not decoded";
    }
}

TEST(ExtendReceiverKeyframes, FramesTheHostDroppedAreNotDecodedAgainst) {
    Receiver r;
    r.start();
    r.config();
    r.send(pieces(1, k_key, 10));
    r.send(pieces(2, k_delta, 10));
    r.send(pieces(6, k_delta, 10));  // 3, 4 and 5 never came
    // The request names the frame at which the gap was noticed, not the first one missing. Frame 6
    // itself is complete but is held back, as the third unit below shows.
    EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{6});
    r.send(pieces(7, k_key, 10));
    ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() == 3; }));
    {
        std::lock_guard lock(r.script->mutex);
        EXPECT_EQ(r.script->units[2], pieces(7, k_key, 10)[0].data);
    }
    EXPECT_EQ(r.dropped_after_a_second(), 3u);
}

TEST(ExtendReceiverKeyframes, RequestsRepeatAtMostEveryQuarterSecondAlsoOnAStillScreen) {
    {
        SCOPED_TRACE("delta frames keep coming");
        Receiver r;
        r.start();
        r.config();
        r.advance(10ms);
        const auto frame1 = pieces(1, k_delta, 3 * 49'152);
        r.send_piece(frame1[0]);
        r.send_piece(frame1[2]);
        EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{1});
        r.advance(100ms);
        // This delta frame is skipped as well. It comes only 100 ms after the first request,
        // within the quarter second, so it triggers no new one.
        r.send(pieces(2, k_delta, 10));
        EXPECT_TRUE(r.nacks().empty());  // 100 ms after the request
        r.advance(200ms);
        r.send(pieces(3, k_delta, 10));
        EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{3});  // 300 ms after it
    }
    {
        SCOPED_TRACE("the host sends nothing");
        Receiver r;
        r.start();
        r.config();
        const auto frame1 = pieces(1, k_delta, 3 * 49'152);
        r.send_piece(frame1[0]);
        r.send_piece(frame1[2]);
        EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{1});
        r.advance(100ms);
        EXPECT_TRUE(r.nacks().empty());
        // 300 ms after the request and with no frame arriving. The repeat must come from the
        // task's own tick, since there is no packet that could prompt it.
        r.advance(200ms);
        EXPECT_EQ(r.nacks().size(), 1u);
        r.send(pieces(2, k_key, 10));  // the keyframe ends the asking
        r.advance(1s);
        EXPECT_TRUE(r.nacks().empty());
    }
}

TEST(ExtendReceiverKeyframes, AFullDecodeQueueDropsTheThirteenthUnitAndAsks) {
    Receiver r;
    r.start();
    r.config();
    r.script->set_hold(true);
    r.send(pieces(1, k_key, 10));
    // Unit 1 has left the queue and is held inside decode, so all twelve places are free for what
    // follows.
    ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() == 1; }));  // being decoded
    for (std::uint64_t seq = 2; seq <= 13; ++seq) r.send(pieces(seq, k_delta, 10));
    EXPECT_TRUE(r.nacks().empty());  // twelve wait in the queue
    // Frames 2 to 13 fill the twelve places, so this one is the thirteenth to wait and is refused.
    r.send(pieces(14, k_delta, 10));
    EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{14});
    r.send(pieces(15, k_delta, 10));  // skipped by the task while it waits for a keyframe
    EXPECT_TRUE(r.nacks().empty());
    r.script->set_hold(false);
    // The keyframe is offered until the thread has made room (each refusal asks again).
    bool accepted = false;
    // The thread empties the queue in its own time, so the test offers the keyframe again until no
    // request comes back. The limit is 5000 tries with a 1 ms pause after each refusal.
    for (int i = 0; i < 5000 && !accepted; ++i) {
        r.send(pieces(16, k_key, 10));
        accepted = r.nacks().empty();
        if (!accepted) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(accepted);
    // The queued delta frames belong to the broken stream: the thread skips them.
    ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() >= 2; }));
    std::lock_guard lock(r.script->mutex);
    // Directly after frame 1 comes frame 16: the twelve delta frames that had been queued were
    // passed over without a call to decode.
    EXPECT_EQ(r.script->units[1], pieces(16, k_key, 10)[0].data);
}

TEST(ExtendReceiverKeyframes, NoMoreThan64MiBWaitForTheDecoder) {
    Receiver r;
    r.start();
    r.config();
    r.script->set_hold(true);
    r.send(pieces(1, k_key, 10));
    ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() == 1; }));
    // Two such frames make 67,043,328 bytes and stay 65,536 under the 67,108,864 of 64 MiB, so
    // both are taken. A third would bring the sum to 100,564,992. Only three of the twelve places
    // would be used, so the limit that bites is the one on bytes.
    const std::size_t largest = 682 * 49'152;  // 33,521,664 bytes: the most one frame holds
    r.send_at_once(pieces(2, k_key, largest));
    r.send_at_once(pieces(3, k_key, largest));  // 67,043,328 bytes queued
    EXPECT_TRUE(r.nacks().empty());
    r.send_at_once(pieces(4, k_key, largest));  // would pass 64 MiB
    EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{4});
    r.script->set_hold(false);
    ASSERT_TRUE(r.script->wait([&] { return r.script->units.size() == 3; }));
    std::lock_guard lock(r.script->mutex);
    EXPECT_EQ(r.script->sizes[1], largest);
    EXPECT_EQ(r.script->units[2][0], pieces(3, k_key, 10)[0].data[0]);
}

TEST(ExtendReceiverKeyframes, ARefusedUnitAsksForAKeyframe) {
    rt::log::ScopedCapture log;
    Receiver r;
    r.start();
    r.config();
    // Pushed without the lock: no unit has been sent yet, so the decode thread is not reading the
    // results.
    r.script->results.push_back(std::unexpected(DecodeFailure::retry("decode queue overflow — need an IDR")));
    r.send(pieces(1, k_key, 10));
    // Makes sure the decode thread has dealt with the refusal before frame 2 is sent. Otherwise
    // the task might pass on frame 2 without knowing that the stream is broken.
    ASSERT_TRUE(wait_for_decode_errors(log, 1));
    r.send(pieces(2, k_delta, 10));  // the task learns of the refusal with the next unit
    EXPECT_EQ(r.nacks(), std::vector<std::uint64_t>{2});
    r.send(pieces(3, k_delta, 10));
    EXPECT_TRUE(r.nacks().empty());
}

TEST(ExtendReceiverDecoder, GivingUpAfter240RefusalsEndsTheSession) {
    struct Case {
        const char* what;
        bool by_tick;
    };
    for (const Case c : {Case{"the next frame", false}, Case{"the tick on a still screen", true}}) {
        rt::log::ScopedCapture log;
        Receiver r;
        r.start();
        r.config();
        r.script->otherwise = std::unexpected(DecodeFailure::retry("bad unit"));
        // All are keyframes, since delta frames would be skipped after the first refusal and never
        // reach the decoder. Waiting for each error also keeps the queue from filling up.
        for (std::uint64_t seq = 1; seq <= 239; ++seq) {
            r.send(pieces(seq, k_key, 10));
            ASSERT_TRUE(wait_for_decode_errors(log, seq)) << c.what;
        }
        EXPECT_EQ(r.script->dropped_count(), 0) << c.what;
        r.send(pieces(240, k_key, 10));
        ASSERT_TRUE(r.script->wait([&] { return r.script->dropped == 1; })) << c.what;  // the thread ended
        // The decode thread has ended, but the task has not noticed. It finds out either with the
        // next frame or with its 250 ms tick, which are the two cases.
        EXPECT_FALSE(r.ended()) << c.what;
        if (c.by_tick) {
            r.advance(250ms);
        } else {
            r.send(pieces(241, k_key, 10));
        }
        EXPECT_EQ(r.failure(), "the video decoder died") << c.what;
        EXPECT_TRUE(r.ended()) << c.what;
    }
}

TEST(ExtendReceiverDecoder, ADeadDecoderEndsTheSession) {
    rt::log::ScopedCapture log;
    Receiver r;
    r.start();
    r.config();
    // Unlike a retry, which is tolerated 239 times in a row, this kind of failure ends the decoder
    // at its first occurrence.
    r.script->results.push_back(std::unexpected(DecodeFailure::dead("the VAAPI decoder errored")));
    r.send(pieces(1, k_key, 10));
    ASSERT_TRUE(r.script->wait([&] { return r.script->dropped == 1; }));
    r.advance(250ms);
    EXPECT_EQ(r.failure(), "the video decoder died");
    EXPECT_TRUE(log->contains(rt::log::Level::Warn, "video decoder died"));
}

TEST(ExtendReceiverConfig, RefusesStreamsItCannotShow) {
    struct Case {
        const char* what;
        core::VideoConfig config;
        // What the decoder factory answers with. Empty in the rows where the stream must be turned
        // down on its codec or size alone.
        std::optional<std::string> refuse;
        std::string failure;
    };
    // 4097 and 2305 pass the limit of one side, while 4096 x 2304 keeps to both and fails on its
    // area. 2561 x 1445 is 3,700,645 pixels, just over the 3,686,400 of 2560 x 1440. 65536 x 65536
    // is 2^32, which would become 0 in 32-bit arithmetic and look small.
    const Case cases[] = {
        {"HEVC", {2, 1920, 1080}, {}, "cannot decode this stream: HEVC decode lands with 17.2"},
        {"unknown codec", {7, 1920, 1080}, {}, "unsupported stream codec (7)"},
        {"empty", {1, 0, 0}, {}, "unsupported stream size 0x0"},
        {"too wide", {1, 4097, 16}, {}, "unsupported stream size 4097x16"},
        {"too tall", {1, 16, 2305}, {}, "unsupported stream size 16x2305"},
        {"too many pixels", {1, 4096, 2304}, {}, "unsupported stream size 4096x2304"},
        {"just over the pixels", {1, 2561, 1445}, {}, "unsupported stream size 2561x1445"},
        {"32-bit product wraps", {1, 65536, 65536}, {}, "unsupported stream size 65536x65536"},
        {"no decoder", {1, 1920, 1080}, "no GPU render node", "cannot decode this stream: no GPU render node"},
    };
    for (const auto& c : cases) {
        Receiver r;
        r.script->refuse = c.refuse;
        r.start();
        r.send(core::Packet{c.config});
        EXPECT_EQ(r.failure(), c.failure) << c.what;
        EXPECT_TRUE(r.ended()) << c.what;
    }
}

TEST(ExtendReceiverConfig, BuildsTheDecoderOffTheTaskAndKeepsItForAnUnchangedConfig) {
    Receiver r;
    r.start();
    r.config(2560, 1440);  // the largest accepted size
    EXPECT_EQ(r.script->built_count(), 1);
    // The test thread is the one that runs the task, so another id means that construction did not
    // hold up the task.
    EXPECT_NE(r.script->built_on, std::this_thread::get_id());
    // A repeated configuration with the same values must leave the running decoder alone, or a
    // sender that announces its stream again would cost a rebuild.
    r.config(2560, 1440);
    EXPECT_EQ(r.script->built_count(), 1);
    EXPECT_EQ(r.script->dropped_count(), 0);
    r.config(1280, 720);
    EXPECT_EQ(r.script->built_count(), 2);
    EXPECT_EQ(r.script->dropped_count(), 1);  // the old one went first
    EXPECT_FALSE(r.ended());
}

TEST(ExtendReceiverPictures, PublishedPicturesReachTheSlotAndLateOnesAreFreed) {
    Receiver r;
    r.start();
    r.config(1000, 500);
    ASSERT_TRUE(r.script->publish);
    // 1000 x 500 pixels of four bytes are 2,000,000. The buffer comes from the pool and returns to
    // it through release_frame, which leaves the one pooled buffer counted below.
    auto buffer = r.script->buffers(1000 * 500 * 4);
    EXPECT_EQ(buffer.size(), 2'000'000u);
    r.script->publish(std::move(buffer), 1000, 500);
    EXPECT_EQ(r.events_of<app::FrameReady>().size(), 1u);
    auto frame = ui::take_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1000u);
    ui::release_frame(std::move(frame->rgba));
    EXPECT_EQ(ui::pooled_rgba_buffers(), 1u);

    // A picture shorter than its size never reaches the window.
    r.script->publish(std::vector<std::uint8_t>(16), 1000, 500);
    EXPECT_FALSE(ui::take_frame());
    EXPECT_TRUE(r.events_of<app::FrameReady>().empty());

    auto publish = r.script->publish;  // as a conversion thread that outlives the release
    r.send(core::Packet{core::Goodbye{}});
    EXPECT_EQ(r.events_of<app::VideoSessionEnded>().size(), 1u);
    EXPECT_EQ(r.script->dropped_count(), 1);  // released before the core heard of it
    EXPECT_EQ(ui::pooled_rgba_buffers(), 0u);
    // The copied callback still works after the decoder is gone but must have no effect. The
    // picture does not reach the slot, no event is sent, and its buffer is freed rather than put
    // into a pool that was just emptied.
    publish(std::vector<std::uint8_t>(2'000'000), 1000, 500);
    EXPECT_FALSE(ui::take_frame());
    EXPECT_TRUE(r.events_of<app::FrameReady>().empty());
    EXPECT_EQ(ui::pooled_rgba_buffers(), 0u);
}

TEST(ExtendReceiverPictures, ADecodedPictureOfAnUnsupportedSizeEndsTheSession) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        const char* failure;
    };
    const Case cases[] = {{5000, 10, "unsupported stream size 5000x10"}, {0, 0, "unsupported stream size 0x0"}};
    for (const auto& c : cases) {
        Receiver r;
        r.start();
        r.config();
        // The buffer has the right length for the size given, so only the size can be the reason
        // for the refusal. The product is formed in std::size_t to keep it from overflowing.
        r.script->publish(std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4), c.width, c.height);
        EXPECT_FALSE(ui::take_frame());
        EXPECT_FALSE(r.ended());
        // The publish callback only leaves the bad size behind. The task ends the session when its
        // tick comes round, which is why it is still running just before this.
        r.advance(250ms);
        EXPECT_EQ(r.failure(), c.failure);
    }
}

TEST(ExtendReceiverSession, EndsWithTheVideoSession) {
    for (bool goodbye : {true, false}) {
        Receiver r;
        r.start();
        r.config();
        if (goodbye) {
            r.send(core::Packet{core::Goodbye{}});
        } else {
            r.close_session();
        }
        auto ended = r.events_of<app::VideoSessionEnded>();
        ASSERT_EQ(ended.size(), 1u) << goodbye;
        EXPECT_EQ(ended[0].uuid, k_peer);
        EXPECT_TRUE(r.ended());
        // Goodbye and a closed queue must both have released the decoder by the time the core can
        // read the event.
        EXPECT_EQ(r.script->dropped_count(), 1);
    }
}

TEST(ExtendReceiverStats, AStillScreenReportsZeroFramesEverySecond) {
    Receiver r;
    r.start();
    r.send(pieces(1, k_key, 1000));
    r.advance(1s);
    auto first = r.events_of<app::StreamStats>();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_DOUBLE_EQ(first[0].fps, 1.0);
    EXPECT_DOUBLE_EQ(first[0].mbps, 1000 * 8 / 1e6);
    // Eight quarter seconds make two whole seconds, so two reports are due although no frame
    // arrived. Without them the core would go on showing the last rate.
    for (int i = 0; i < 8; ++i) r.advance(250ms);
    auto later = r.events_of<app::StreamStats>();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[1].fps, 0.0);
    EXPECT_EQ(later[1].mbps, 0.0);
}

TEST(ExtendReceiverStats, PresentCountsAreLoggedOnlyForAWindowWithSomethingInIt) {
    rt::log::ScopedCapture log;
    Receiver r;
    auto peer_clock = std::make_shared<app::PeerClock>();
    peer_clock->set(0);
    r.start(peer_clock);
    r.send(pieces(1, k_key, 10, rt::now_unix_ms()));
    // Frame 1 arrived before any configuration, so it went to no decoder and leaves this window
    // without anything to report.
    r.advance(5s);
    EXPECT_FALSE(log->contains(rt::log::Level::Info, "extend receiver present counts"));

    r.config();
    // Stamps near 2^64 saturate instead of wrapping into a plausible age.
    r.send(pieces(2, k_delta, 10, std::numeric_limits<std::uint64_t>::max()));
    r.send(pieces(3, k_delta, 10, std::numeric_limits<std::uint64_t>::max()));
    r.advance(5s);
    const rt::log::Record* report = nullptr;
    // Kept in a local variable because report points into it.
    const auto records = log.sink().records();
    for (const auto& rec : records)
        if (rec.message == "extend receiver present counts (per 5 s)") report = &rec;
    ASSERT_NE(report, nullptr);
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(report->get("skipped_total"), "2");
    EXPECT_EQ(report->get("nacks_total"), "2");  // asked at the first skip, again on the tick
    EXPECT_EQ(report->get("presented"), "0");
    EXPECT_EQ(report->get("arrival_age_max_ms"), std::to_string(lowest));
    // Each of the two ages is already at the lowest value, and their sum stays there too instead
    // of wrapping. Divided by two frames, that gives half of it.
    EXPECT_EQ(report->get("arrival_age_avg_ms"), std::to_string(lowest / 2));
    // -1 stands for an age that was never measured: no frame was decoded or presented in this
    // window.
    EXPECT_EQ(report->get("decoded_age_avg_ms"), "-1");
    EXPECT_EQ(report->get("present_lag_max_ms"), "-1");
}
