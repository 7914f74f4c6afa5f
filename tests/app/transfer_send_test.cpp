// The send task driven through its queues: the test plays the peer (reads the bulk queue,
// answers on the control queue) and moves a manual clock for the answer and ack waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "app/store_fixture.hpp"
#include "app/transfer/send.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace tandemdesk;
using namespace std::chrono_literals;
using app::SendOutcome;
using app::TransferControl;
using app::TransferSource;
using store_test::TempDir;
using store_test::write_file;
namespace fs = std::filesystem;

constexpr std::uint64_t k_id = 41;
constexpr std::size_t k_chunk = app::k_transfer_chunk;

// One-shot digest of the whole payload, the reference for the hash in TransferDone. Tests hand it
// the data in sending order, because the task's digest runs over all chunks together and not chunk
// by chunk. EVP_Digest writes into the caller's buffer, so `out` has its 32 bytes before the call.
// An empty input gives the digest of the empty message, which the empty transfers are compared
// with.
core::Bytes sha256(const std::vector<std::uint8_t>& data) {
    core::Bytes out(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Byte i is i * 31 + seed, cut to eight bits: with seed 0, index 9 gives 279, stored as 23. As 31
// is odd, the values repeat only after 256 bytes, so shifted or swapped data shows up in a
// comparison. Different seeds keep two short files apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return v;
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& data) {
    write_file(path, std::string(data.begin(), data.end()));
}

// The 99 is an arbitrary hash that must come back unchanged as the offer's hash.
TransferSource bytes_source(std::vector<std::uint8_t> data) {
    return TransferSource{TransferSource::Bytes{std::move(data), core::TransferKind::Text{}, 99}};
}

// The total is summed from the sizes the caller states and the disk is never looked at, so a test
// can name paths that don't exist or state a size of its own. The 5 must reappear as the offer's
// clip_seq.
TransferSource files_source(const std::vector<std::pair<fs::path, std::uint64_t>>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.second;
    return TransferSource{TransferSource::Files{5, files, total}};
}

// Carries paths only: names, sizes and the total become known when the task walks the selection,
// so this source can fail or be cancelled before there is an offer.
TransferSource selection(std::vector<fs::path> paths) {
    return TransferSource{TransferSource::Selection{std::move(paths)}};
}

// A bounded join: a hung task fails the test instead of hanging it.
bool finished_within_seconds(const rt::TaskHandle& task) {
    // Up to 5000 naps of 1 ms, so at least five seconds of real time before giving up. The manual
    // clock plays no part here.
    for (int i = 0; i < 5000 && !task.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    return task.is_finished();
}

// The peer's end of one send task.
class SendRig {
public:
    // A second blocking thread is there by default. A test that uses hold_pool() to stall the walk
    // has to pass 1, or the walk would run on the free thread.
    explicit SendRig(std::size_t blocking_threads = 2)
        : runtime_(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = blocking_threads}) {}
    // The order matters. The held blocking job is let go first, so that shutdown does not meet a
    // thread stuck on the gate. Dropping the control sender then ends a task that still waits for
    // an answer. Shutdown runs here in the body, while the queues and the task handle, which are
    // destroyed before `runtime_`, still exist.
    ~SendRig() {
        release_pool();
        control_tx_ = {};
        runtime_.shutdown();
    }

    // Keeps one blocking thread busy until release_pool(): with a pool of one, the task's
    // blocking work waits behind it.
    void hold_pool() {
        // `started` makes hold_pool() return only when the job really occupies the thread. Without
        // it, a walk started right afterwards could get the thread first.
        std::promise<void> started;
        auto running = started.get_future();
        // A promise hands out its future once, so hold_pool() can be called once per rig.
        auto gate = release_.get_future().share();
        runtime_.spawn(
            [](rt::Runtime& rt, std::promise<void> on, std::shared_future<void> until) -> asio::awaitable<void> {
                // The coroutine gets everything as parameters, which live in its frame, and not as
                // captures, which would die with the temporary lambda. The inner lambda may
                // capture by reference because the frame stays suspended until the blocking job
                // returns.
                co_await rt.spawn_blocking([&] {
                    on.set_value();
                    until.wait();
                });
            }(runtime_, std::move(started), gate),
            "hold-pool");
        running.wait();
    }
    // The flag makes a second call harmless: set_value() on a satisfied promise throws, and the
    // destructor calls this again after a test has released the pool itself.
    void release_pool() {
        if (!released_) release_.set_value();
        released_ = true;
    }

    // The control channel exists before the task is spawned, so a test can queue answers as soon
    // as this returns, even while the task is still walking. The receiver moves into the task; the
    // rig keeps the sender for control() and close_control().
    void start(TransferSource source) {
        auto control = rt::make_unbounded_channel<TransferControl>();
        control_tx_ = control.sender;
        task_ = runtime_.spawn(app::send_transfer_task(runtime_, clock_, k_id, peer_, std::move(source), bulk_.sender,
                                                       std::move(control.receiver), events_.sender),
                               "send");
    }

    // ASSERT_TRUE leaves only this function: a failed send marks the test as failed, but the
    // calling test goes on.
    void control(TransferControl c) { ASSERT_TRUE(control_tx_.try_send(std::move(c)).has_value()); }
    // start()'s own copy of the sender is gone by now, so replacing this one closes the channel.
    // Messages already queued are not taken back.
    void close_control() { control_tx_ = {}; }
    // Call it before start() when the very first send has to fail; later, the offer may already be
    // in the queue.
    void close_bulk() { bulk_.receiver = {}; }

    // The next packet the task sent, waiting a few seconds of real time.
    core::Packet packet() {
        // A missing packet throws, since ASSERT macros cannot be used in a function that returns a
        // value. GoogleTest reports the exception as a failure of that test.
        auto p = bulk_.receiver.blocking_recv_for(5s);
        if (!p) throw std::runtime_error("no packet from the send task");
        return std::move(*p);
    }
    template <typename P>
    P expect() {
        // The packet is taken from the queue even when its type is wrong; the exception then names
        // what came instead. Tests thereby check the exact order of packets.
        auto p = packet();
        if (auto* x = std::get_if<P>(&p)) return std::move(*x);
        throw std::runtime_error("unexpected packet " + std::string(core::packet_name(p)));
    }
    // Looks at this moment only and swallows the packet if there is one. The answer means
    // something once the task cannot send any more, so call it after waiting_for() or outcome().
    bool bulk_empty() { return !bulk_.receiver.try_recv().has_value(); }

    // Waits until the task sleeps on the clock with a wait of `left` (an armed timer due
    // then): the queue is drained and nothing more comes until it is answered.
    bool waiting_for(rt::Clock::duration left) {
        // The deadline is computed from the manual clock, which stands still between advance()
        // calls. An old timer therefore matches too if the clock has not moved since it was armed.
        // To prove that an answer was handled, advance first: a 30 s wait armed at 0 is due at 30
        // s, and after 200 ms the new one is due at 30.2 s.
        const auto due = clock_.now() + left;
        for (int i = 0; i < 5000; ++i) {
            if (clock_.pending_timers() == 1 && clock_.next_deadline() == due) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void advance(rt::Clock::duration d) { clock_.advance(d); }

    // The finished event's outcome; the task has ended once it is here.
    SendOutcome outcome() {
        // Progress events that come before the finished event are collected on the way, so
        // `progress` is complete after this call. Waiting for the task to end as well makes a
        // following bulk_empty() final. The finished event is consumed: a second call would time
        // out and throw.
        for (;;) {
            auto e = events_.receiver.blocking_recv_for(5s);
            if (!e) throw std::runtime_error("no finished event");
            if (auto* f = std::get_if<app::OutgoingTransferFinished>(&*e)) {
                EXPECT_EQ(f->uuid, peer_);
                EXPECT_EQ(f->id, k_id);
                if (!finished_within_seconds(task_)) throw std::runtime_error("task did not end");
                return f->outcome;
            }
            if (auto* p = std::get_if<app::TransferProgress>(&*e)) progress.push_back(p->done);
        }
    }
    // Progress events so far, without waiting.
    void drain_progress() {
        // Events of other types are dropped, the finished event included, so use this only while
        // the task is still running. Otherwise outcome() would find nothing.
        while (auto e = events_.receiver.try_recv()) {
            if (auto* p = std::get_if<app::TransferProgress>(&*e)) progress.push_back(p->done);
        }
    }

    // Answers the offer, then acknowledges every chunk as it arrives; the chunks' bytes
    // and the TransferDone that ends them.
    std::pair<std::vector<std::vector<std::uint8_t>>, core::TransferDone> accept_all() {
        // The offer must have been taken from the queue already, because the loop below takes only
        // chunks and the final TransferDone.
        control(TransferControl::Accepted{});
        std::vector<std::vector<std::uint8_t>> chunks;
        for (;;) {
            auto p = packet();
            if (auto* c = std::get_if<core::TransferChunk>(&p)) {
                EXPECT_EQ(c->id, k_id);
                // The number of chunks received so far is the next expected seq, so numbering has
                // to start at 0 and have no gap or repeat.
                EXPECT_EQ(c->seq, chunks.size());
                chunks.push_back(std::move(c->data));
                // One ack per chunk keeps the send window open, so payloads of any length get
                // through without moving the clock.
                control(TransferControl::Acked{c->seq});
                continue;
            }
            if (auto* d = std::get_if<core::TransferDone>(&p)) return {std::move(chunks), std::move(*d)};
            throw std::runtime_error("unexpected packet " + std::string(core::packet_name(p)));
        }
    }

    std::vector<std::uint64_t> progress;

private:
    // The clock and the runtime come first and so are destroyed last, after the queues and the
    // handle that the task's work refers to.
    rt::ManualClock clock_;
    rt::Runtime runtime_;
    core::DeviceId peer_ = *core::Uuid::parse("6f1c2a3b-0000-4000-8000-000000000042");
    // 64 slots are well above the window of 16 chunks, so it is the missing acks that stop the
    // task in these tests and not a full queue.
    rt::Channel<core::Packet> bulk_ = rt::make_channel<core::Packet>(64);
    rt::Channel<app::CoreEvent> events_ = rt::make_channel<app::CoreEvent>(64);
    rt::Sender<TransferControl> control_tx_;
    rt::TaskHandle task_;
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace

namespace {

using Kind = SendOutcome::Kind;

TEST(TransferSend, FormatSizeAndLabels) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The cases sit on the unit borders. Kilobytes are cut to whole numbers: 1048575 / 1024 is
    // just under 1024 and gives 1023. Megabytes have one decimal, 1572864 / 1048576 = 1.5, and
    // there is no larger unit, so 64 GiB reads as 65536.0 MB.
    for (const auto& c : std::vector<Case>{{0, "0 bytes"},
                                           {1023, "1023 bytes"},
                                           {1024, "1 KB"},
                                           {1048575, "1023 KB"},
                                           {1048576, "1.0 MB"},
                                           {1572864, "1.5 MB"},
                                           {68719476736, "65536.0 MB"}}) {
        EXPECT_EQ(app::format_size(c.bytes), c.text) << c.bytes;
    }
    EXPECT_EQ(app::transfer_label(bytes_source(std::vector<std::uint8_t>(2048))), "text (2 KB)");
    EXPECT_EQ(app::transfer_label(TransferSource{
                  TransferSource::Bytes{std::vector<std::uint8_t>(10), core::TransferKind::ImagePng{4, 4}, 1}}),
              "an image (10 bytes)");
    EXPECT_EQ(app::transfer_label(files_source({{"/a", 1048576}, {"/b", 0}})), "2 file(s) (1.0 MB)");
    // An unwalked selection has no known size, so its label gives the count alone.
    EXPECT_EQ(app::transfer_label(selection({"/a", "/b", "/c"})), "3 file(s)");
}

TEST(TransferSend, BytesAreChunkedAtTheChunkSizeAndDigested) {
    // Nothing, exactly one chunk, and one byte more: the places where an off-by-one in the
    // chunking would show.
    for (const std::size_t size : {std::size_t{0}, k_chunk, k_chunk + 1}) {
        SendRig rig;
        const auto data = pattern(size);
        rig.start(bytes_source(data));
        auto offer = rig.expect<core::TransferOffer>();
        EXPECT_EQ(offer.id, k_id);
        EXPECT_TRUE(offer.kind.is<core::TransferKind::Text>());
        EXPECT_EQ(offer.total_bytes, size);
        EXPECT_EQ(offer.hash, 99u);
        auto [chunks, done] = rig.accept_all();
        std::vector<std::size_t> sizes;
        std::vector<std::uint8_t> joined;
        for (const auto& c : chunks) {
            sizes.push_back(c.size());
            joined.insert(joined.end(), c.begin(), c.end());
        }
        // Stays empty for size 0: an empty payload sends no zero-length chunk, only the
        // TransferDone.
        std::vector<std::size_t> want;
        if (size == k_chunk) want = {k_chunk};
        if (size == k_chunk + 1) want = {k_chunk, 1};
        EXPECT_EQ(sizes, want);
        EXPECT_EQ(joined, data);
        EXPECT_EQ(done.sha256, sha256(data));
        EXPECT_EQ(rig.outcome().kind, Kind::Done);
        EXPECT_TRUE(rig.bulk_empty());  // no TransferCancel after a success
    }
}

TEST(TransferSend, FilesAreChunkedPerFileAndEmptyFilesGiveNoChunk) {
    TempDir dir;
    const auto ten = pattern(10, 1);
    const auto twenty = pattern(20, 2);
    write_bytes(dir / "ten", ten);
    write_bytes(dir / "empty", {});
    write_bytes(dir / "twenty", twenty);
    SendRig rig;
    rig.start(files_source({{dir / "ten", 10}, {dir / "empty", 0}, {dir / "twenty", 20}}));
    auto offer = rig.expect<core::TransferOffer>();
    const auto* kind = offer.kind.get_if<core::TransferKind::PulledFiles>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->clip_seq, 5u);
    // An offer for pulled files refers to them by clip_seq alone; its name, size and directory
    // lists stay empty.
    EXPECT_TRUE(kind->names.empty() && kind->sizes.empty() && kind->dirs.empty());
    EXPECT_EQ(offer.total_bytes, 30u);
    EXPECT_EQ(offer.hash, 0u);
    auto [chunks, done] = rig.accept_all();
    // All 30 bytes would fit into one chunk, but a chunk never spans two files here, and the empty
    // file in the middle adds none. The digest, in contrast, runs on across the file border.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], ten);
    EXPECT_EQ(chunks[1], twenty);
    auto all = ten;
    all.insert(all.end(), twenty.begin(), twenty.end());
    EXPECT_EQ(done.sha256, sha256(all));
    EXPECT_EQ(rig.outcome().kind, Kind::Done);
}

TEST(TransferSend, AllEmptyFilesSendDoneRightAfterTheAccept) {
    TempDir dir;
    write_bytes(dir / "a", {});
    write_bytes(dir / "b", {});
    SendRig rig;
    rig.start(files_source({{dir / "a", 0}, {dir / "b", 0}}));
    EXPECT_EQ(rig.expect<core::TransferOffer>().total_bytes, 0u);
    // No ack is given after this: with no chunk sent there is nothing to wait for.
    rig.control(TransferControl::Accepted{});
    EXPECT_EQ(rig.expect<core::TransferDone>().sha256, sha256({}));
    EXPECT_EQ(rig.outcome().kind, Kind::Done);
}

TEST(TransferSend, SelectionIsWalkedIntoADragOffer) {
    TempDir dir;
    fs::create_directories(dir / "p" / "empty");
    write_bytes(dir / "p" / "f", to_bytes("file"));
    write_bytes(dir / "top", to_bytes("top!!"));
    SendRig rig;
    rig.start(selection({dir / "top", dir / "p"}));
    auto offer = rig.expect<core::TransferOffer>();
    const auto* kind = offer.kind.get_if<core::TransferKind::DragFiles>();
    ASSERT_NE(kind, nullptr);
    // Names keep the order of the selection and are relative to the selected item's parent, with
    // the item's own name in front. `p` itself is not listed under dirs because its file already
    // implies it; `p/empty` would be lost without its entry. Total: 5 + 4 = 9.
    EXPECT_THAT(kind->names, ::testing::ElementsAre("top", "p/f"));
    EXPECT_THAT(kind->sizes, ::testing::ElementsAre(5, 4));
    EXPECT_THAT(kind->dirs, ::testing::ElementsAre("p/empty"));
    EXPECT_EQ(offer.total_bytes, 9u);
    auto [chunks, done] = rig.accept_all();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(done.sha256, sha256(to_bytes("top!!file")));
    EXPECT_EQ(rig.outcome().kind, Kind::Done);
}

TEST(TransferSend, AWalkFailureFailsTheTaskAndCancelsAtThePeer) {
    TempDir dir;
    // The link is not followed, which leaves the walk with nothing. The failure comes before any
    // offer, so the cancel is the first packet, and it carries the same text as the outcome.
    fs::create_symlink("/etc", dir / "only-a-link");
    SendRig rig;
    rig.start(selection({dir / "only-a-link"}));
    auto cancel = rig.expect<core::TransferCancel>();
    EXPECT_EQ(cancel, (core::TransferCancel{k_id, "nothing sendable in the selection"}));
    auto outcome = rig.outcome();
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, "nothing sendable in the selection");
}

TEST(TransferSend, WindowOfSixteenThenWaitsForAcks) {
    SendRig rig;
    // 40 chunks are more than this test ever lets out, so each stop comes from the window and not
    // from the end of the data.
    rig.start(bytes_source(pattern(40 * k_chunk)));
    rig.expect<core::TransferOffer>();
    rig.control(TransferControl::Accepted{});
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(rig.expect<core::TransferChunk>().seq, i);
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    EXPECT_TRUE(rig.bulk_empty());

    // Acks 7 then 3: acked is 8, so chunks 16 to 23 go and no more.
    rig.advance(200ms);
    // Acks are cumulative: 7 confirms chunks 0 to 7, which is 8 chunks, and 8 + 16 = 24 is the
    // first seq that must wait. The clock was moved beforehand so that the check below can tell
    // the new timer from the old one.
    rig.control(TransferControl::Acked{7});
    for (std::uint32_t i = 16; i < 24; ++i) EXPECT_EQ(rig.expect<core::TransferChunk>().seq, i);
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    rig.advance(200ms);
    // A late, lower ack must not pull the count back from 8, yet it restarts the ack wait and, 200
    // ms after the last report, offers progress again with the same value.
    rig.control(TransferControl::Acked{3});
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    EXPECT_TRUE(rig.bulk_empty());
    // An ack of a chunk never sent moves nothing.
    rig.advance(1ms);
    // Only chunks 0 to 23 have gone out, so 30 confirms nothing. It still restarts the wait. Just
    // 1 ms has passed since the last progress event, so no third one is added to the two expected
    // below.
    rig.control(TransferControl::Acked{30});
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    EXPECT_TRUE(rig.bulk_empty());
    rig.drain_progress();
    EXPECT_THAT(rig.progress, ::testing::ElementsAre(8 * k_chunk, 8 * k_chunk));

    // Now 9 chunks are confirmed and 9 + 16 = 25, which frees exactly one, chunk 24.
    rig.control(TransferControl::Acked{8});
    EXPECT_EQ(rig.expect<core::TransferChunk>().seq, 24u);
    rig.control(TransferControl::Cancel{});
    for (;;) {
        auto p = rig.packet();
        if (auto* c = std::get_if<core::TransferCancel>(&p)) {
            EXPECT_EQ(*c, (core::TransferCancel{k_id, "cancelled by the sender"}));
            break;
        }
    }
    EXPECT_EQ(rig.outcome().kind, Kind::Cancelled);
}

TEST(TransferSend, ProgressIsOfferedAtMostEveryTwoHundredMilliseconds) {
    SendRig rig;
    rig.start(bytes_source(pattern(3 * k_chunk)));
    rig.expect<core::TransferOffer>();
    rig.control(TransferControl::Accepted{});
    for (int i = 0; i < 3; ++i) rig.expect<core::TransferChunk>();
    // The clock may move only once the task is asleep in its ack wait; moved earlier, it could
    // shift the start from which the 200 ms are counted.
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    rig.advance(199ms);
    // At 199 ms the ack is counted but no event goes out. At 200 ms ack 1 reports two chunks. Ack
    // 2 comes at the same instant and is suppressed again, and finishing does not force a last
    // event, so 2 * k_chunk is the only value.
    rig.control(TransferControl::Acked{0});
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    rig.advance(1ms);
    rig.control(TransferControl::Acked{1});
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    rig.control(TransferControl::Acked{2});
    rig.expect<core::TransferDone>();
    EXPECT_EQ(rig.outcome().kind, Kind::Done);
    EXPECT_THAT(rig.progress, ::testing::ElementsAre(2 * k_chunk));
}

TEST(TransferSend, AnswerWaitEndings) {
    struct Case {
        const char* name;
        std::vector<TransferControl> answers;
        bool close_control;
        SendOutcome outcome;
        std::optional<std::string> cancel_sent;
    };
    // A rejection comes from the peer, which needs no cancel in return; a cancel or a closed
    // control queue ends the transfer on this side, so the peer is told. An ack before the answer
    // is skipped and the task waits on.
    const std::vector<Case> cases = {
        {"rejected", {TransferControl::Rejected{"no paste is waiting for this transfer"}}, false,
         {Kind::Rejected, "no paste is waiting for this transfer"}, std::nullopt},
        {"cancelled", {TransferControl::Cancel{}}, false, {Kind::Cancelled, ""}, "cancelled by the sender"},
        {"control closed", {}, true, {Kind::Cancelled, ""}, "cancelled by the sender"},
        {"acked then rejected", {TransferControl::Acked{0}, TransferControl::Rejected{"no"}}, false,
         {Kind::Rejected, "no"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SendRig rig;
        rig.start(bytes_source(pattern(10)));
        rig.expect<core::TransferOffer>();
        for (const auto& a : c.answers) rig.control(a);
        if (c.close_control) rig.close_control();
        auto outcome = rig.outcome();
        EXPECT_EQ(outcome.kind, c.outcome.kind) << c.name;
        EXPECT_EQ(outcome.text, c.outcome.text) << c.name;
        if (c.cancel_sent) {
            EXPECT_EQ(rig.expect<core::TransferCancel>(), (core::TransferCancel{k_id, *c.cancel_sent})) << c.name;
        }
        EXPECT_TRUE(rig.bulk_empty()) << c.name;
    }
}

TEST(TransferSend, OfferTimesOutAfterTenSecondsAndAnAckRestartsTheWait) {
    SendRig rig;
    rig.start(bytes_source(pattern(10)));
    rig.expect<core::TransferOffer>();
    ASSERT_TRUE(rig.waiting_for(app::k_offer_answer_wait));
    rig.advance(9s);
    rig.control(TransferControl::Acked{0});
    ASSERT_TRUE(rig.waiting_for(app::k_offer_answer_wait));
    // The ack at 9 s moved the deadline from 10 s to 19 s. This step stops at 18.999 s, past the
    // old deadline, and the timer with 1 ms left shows that the task is still waiting. The last
    // millisecond then fires it.
    rig.advance(10s - 1ms);
    ASSERT_TRUE(rig.waiting_for(1ms));
    EXPECT_TRUE(rig.bulk_empty());
    rig.advance(1ms);
    EXPECT_EQ(rig.expect<core::TransferCancel>(), (core::TransferCancel{k_id, "offer timed out"}));
    auto outcome = rig.outcome();
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, "offer timed out");
}

TEST(TransferSend, PeerThatStopsAckingFailsAfterThirtySeconds) {
    SendRig rig;
    rig.start(bytes_source(pattern(2 * k_chunk)));
    rig.expect<core::TransferOffer>();
    rig.control(TransferControl::Accepted{});
    rig.expect<core::TransferChunk>();
    rig.expect<core::TransferChunk>();
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    // One second short of the limit. The message that follows moves the deadline from 30 s to 59
    // s, which the next advance of 30 s reaches exactly.
    rig.advance(29s);
    rig.control(TransferControl::Accepted{});  // ignored, but it is a message: the wait starts again
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    rig.advance(30s);
    EXPECT_EQ(rig.expect<core::TransferCancel>(), (core::TransferCancel{k_id, "peer stopped acking"}));
    auto outcome = rig.outcome();
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, "peer stopped acking");
}

TEST(TransferSend, RejectWhileStreamingEndsWithoutCancel) {
    SendRig rig;
    rig.start(bytes_source(pattern(2 * k_chunk)));
    rig.expect<core::TransferOffer>();
    rig.control(TransferControl::Accepted{});
    rig.expect<core::TransferChunk>();
    rig.expect<core::TransferChunk>();
    // Both chunks are out and unacknowledged here. The peer has ended the transfer itself, so the
    // task stops without a TransferCancel, just as it does for a rejected offer.
    rig.control(TransferControl::Rejected{"changed my mind"});
    auto outcome = rig.outcome();
    EXPECT_EQ(outcome.kind, Kind::Rejected);
    EXPECT_EQ(outcome.text, "changed my mind");
    EXPECT_TRUE(rig.bulk_empty());
}

TEST(TransferSend, ClosedBulkQueueIsSessionClosed) {
    SendRig rig;
    // Closed before the start, so the offer itself cannot be sent.
    rig.close_bulk();
    rig.start(bytes_source(pattern(10)));
    auto outcome = rig.outcome();
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, "session closed");
}

TEST(TransferSend, CancelDuringTheWalkEndsBeforeAnyOffer) {
    TempDir dir;
    write_bytes(dir / "f", to_bytes("f"));
    SendRig rig(1);
    rig.hold_pool();  // the walk waits until the cancel is queued
    rig.start(selection({dir / "f"}));
    // The cancel is in the queue before the pool is released, so the task finds it as soon as the
    // walk is over. The other way round, an offer might slip out first.
    rig.control(TransferControl::Cancel{});
    rig.release_pool();
    // No offer that could supersede a newer transfer at the peer: only the cancel.
    EXPECT_EQ(rig.expect<core::TransferCancel>(), (core::TransferCancel{k_id, "cancelled by the sender"}));
    EXPECT_EQ(rig.outcome().kind, Kind::Cancelled);
    EXPECT_TRUE(rig.bulk_empty());
}

// Files that changed between the walk (the offer) and the read.
TEST(TransferSend, FilesChangedAfterTheWalk) {
    enum class Change { Truncated, Removed, Fifo, Link };
    struct Case {
        const char* name;
        Change change;
    };
    for (const auto& c : std::vector<Case>{{"truncated", Change::Truncated},
                                           {"removed", Change::Removed},
                                           {"fifo", Change::Fifo},
                                           {"link", Change::Link}}) {
        TempDir dir;
        // Longer than the walked file, so only refusing the link keeps it from being read.
        write_bytes(dir / "secret", pattern(200, 7));
        fs::create_directories(dir / "sel");
        write_bytes(dir / "sel" / "a", pattern(100));
        SendRig rig;
        rig.start(selection({dir / "sel"}));
        // Taking the offer proves that the walk is over and has recorded 100 bytes; only then may
        // the file be changed.
        EXPECT_EQ(rig.expect<core::TransferOffer>().total_bytes, 100u) << c.name;
        const auto a = dir / "sel" / "a";
        switch (c.change) {
        // A single missing byte is enough: the read has to deliver exactly the walked size.
        case Change::Truncated: fs::resize_file(a, 99); break;
        case Change::Removed: fs::remove(a); break;
        // Opening a FIFO for reading normally blocks until a writer appears. There is none here,
        // so a task that opened it that way would hang and the expected cancel would never come.
        case Change::Fifo:
            fs::remove(a);
            ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
            break;
        case Change::Link:
            fs::remove(a);
            fs::create_symlink(dir / "secret", a);
            break;
        }
        // Sent only after the change is complete, so the read that follows the accept meets the
        // changed path.
        rig.control(TransferControl::Accepted{});
        // A missing file fails at the open and keeps the system's error text. The other three can
        // be found at the path but are not the file that was walked, so they share one message.
        const std::string text = c.change == Change::Removed
                                     ? "cannot open " + a.string() + ": No such file or directory (os error 2)"
                                     : "a file changed while it was being sent";
        EXPECT_EQ(rig.expect<core::TransferCancel>(), (core::TransferCancel{k_id, text})) << c.name;
        auto outcome = rig.outcome();
        EXPECT_EQ(outcome.kind, Kind::Failed) << c.name;
        EXPECT_EQ(outcome.text, text) << c.name;
    }
}

TEST(TransferSend, FileTruncatedMidStreamFails) {
    TempDir dir;
    write_bytes(dir / "big", pattern(64 * k_chunk));
    SendRig rig;
    rig.start(files_source({{dir / "big", 64 * k_chunk}}));
    rig.expect<core::TransferOffer>();
    rig.control(TransferControl::Accepted{});
    for (int i = 0; i < 16; ++i) rig.expect<core::TransferChunk>();
    ASSERT_TRUE(rig.waiting_for(app::k_ack_wait));
    // Reading runs at most two windows ahead of what has gone out: chunks up to 47 may be
    // read already, so the file is cut in the fourth window, which is read only later.
    fs::resize_file(dir / "big", 48 * k_chunk + 10);
    // Confirms 16 chunks and lets 16 to 31 out; the next ack does the same for 32 to 47. The cut
    // at 48 * k_chunk + 10 leaves all of these whole, and chunk 48 would find only 10 bytes.
    rig.control(TransferControl::Acked{15});
    for (int i = 16; i < 32; ++i) EXPECT_EQ(rig.expect<core::TransferChunk>().seq, static_cast<std::uint32_t>(i));
    rig.control(TransferControl::Acked{31});
    for (int i = 32; i < 48; ++i) EXPECT_EQ(rig.expect<core::TransferChunk>().seq, static_cast<std::uint32_t>(i));
    // The cancel follows chunk 47 directly, without an ack for the third window, and the 10 bytes
    // left of chunk 48 are never sent as a short chunk.
    EXPECT_EQ(rig.expect<core::TransferCancel>(), (core::TransferCancel{k_id, "a file changed while it was being sent"}));
    EXPECT_EQ(rig.outcome().kind, Kind::Failed);
}

TEST(TransferSend, FileThatGrewIsSentAtItsWalkedSize) {
    TempDir dir;
    // Five bytes more than a chunk, so the last read is a short one in the middle of the grown
    // file. It must take 5 bytes and leave the 23 appended ones alone.
    const auto original = pattern(k_chunk + 5);
    write_bytes(dir / "g", original);
    SendRig rig;
    rig.start(selection({dir / "g"}));
    EXPECT_EQ(rig.expect<core::TransferOffer>().total_bytes, original.size());
    {
        // The inner scope closes the stream, which flushes the appended text to the file before
        // accept_all() lets the read begin.
        std::ofstream out(dir / "g", std::ios::binary | std::ios::app);
        out << "appended after the walk";
    }
    auto [chunks, done] = rig.accept_all();
    std::vector<std::uint8_t> joined;
    for (const auto& ch : chunks) joined.insert(joined.end(), ch.begin(), ch.end());
    EXPECT_EQ(joined, original);
    EXPECT_EQ(done.sha256, sha256(original));
    EXPECT_EQ(rig.outcome().kind, Kind::Done);
}

}  // namespace
