// The receive task of file transfers, driven through its queues on a real runtime.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <openssl/evp.h>

#include "app/transfer/receive.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "small_tmpfs.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tandemdesk;
namespace fs = std::filesystem;
using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;

core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// The buffer is sized to SHA-256's 32 bytes before the call because EVP_Digest writes straight
// into it. len only receives the written length and is not used.
core::Bytes sha256_of(std::string_view text) {
    core::Bytes out(32);
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// sizes runs parallel to names, so names[i] is offered with sizes[i] bytes. dirs lists folders
// offered in their own right, which is how a folder without files gets into a manifest.
core::TransferKind drag(std::vector<std::string> names, std::vector<std::uint64_t> sizes,
                        std::vector<std::string> dirs = {}) {
    return core::TransferKind::DragFiles{std::move(names), std::move(sizes), std::move(dirs)};
}

// The staging folder name "0f1e2d3c-7" spelled out in the tests repeats the first eight digits of
// this id, followed by k_id.
const core::DeviceId k_peer = *core::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
constexpr std::uint64_t k_id = 7;
constexpr std::uint64_t k_hash = 99;

// One receive task and the core's and the session's ends of its queues. The test keeps
// no sender of the task's outputs, so once the task is gone they read as closed.
class Receive {
public:
    // staging_ is built from drop_, so drop_ has to stay declared first. Nothing is made on disk
    // here, which lets a test plant files under the drop folder before start().
    explicit Receive(fs::path drop) : drop_(std::move(drop)), staging_(drop_ / ".partial" / "0f1e2d3c-7") {}
    // The feed is closed before the join: a task still waiting for its next message would
    // otherwise never end and the join would hang. task_ is empty when start() was never called.
    ~Receive() {
        feed_.sender = {};
        if (task_) task_.blocking_join();
    }

    // Moves the feed's receiver and the senders of the other two queues into the task, so it can
    // be called once per object. unwritten_ is shared instead, as both sides change it.
    void start(core::TransferKind kind) {
        task_ = rt::spawn(runtime_.executor(),
                          app::receive_files(staging_, std::move(kind), std::move(feed_.receiver),
                                             std::move(bulk_.sender), unwritten_, std::move(events_.sender), k_id,
                                             k_peer, k_hash, app::run_on_pool(runtime_)),
                          "receive");
    }
    void chunk(std::string_view data) {
        // Counted before the send, because the task runs on another thread and may write the chunk
        // and subtract its size at once. Adding afterwards could let the unsigned counter wrap
        // below zero for a moment.
        unwritten_->fetch_add(data.size());
        // A failed ASSERT in a helper returns from the helper alone, and the calling test goes on.
        // This also means chunk() may only be used while the task still holds its receiver.
        ASSERT_TRUE(feed_.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Chunk{bytes_of(data)}}));
    }
    void done(core::Bytes sha256) {
        ASSERT_TRUE(feed_.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Done{std::move(sha256)}}));
    }
    // As done(), for a task that may already have ended on its own (a write that failed).
    void done_unless_ended(core::Bytes sha256) {
        (void)feed_.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Done{std::move(sha256)}});
    }
    // The core drops the transfer.
    void close_feed() { feed_.sender = {}; }
    // The session goes away.
    void close_bulk() { bulk_.receiver = {}; }

    // The next packet on the bulk queue, waiting a while.
    std::optional<core::Packet> next_packet() {
        // A timeout and a closed queue both come back as nullopt. For a task that has ended, the
        // closed queue makes this return without waiting the full ten seconds.
        auto p = bulk_.receiver.blocking_recv_for(10s);
        if (!p) return std::nullopt;
        return std::move(*p);
    }
    // An event of another kind is also nullopt, so ASSERT_TRUE on the result fails for a wrong
    // event as well as for a missing one.
    std::optional<app::IncomingTransferFinished> finished() {
        auto e = events_.receiver.blocking_recv_for(10s);
        if (!e) return std::nullopt;
        auto* f = std::get_if<app::IncomingTransferFinished>(&*e);
        if (f == nullptr) return std::nullopt;
        return std::move(*f);
    }
    // Waits for the task's end; true when it sent no event.
    bool ended_silently() {
        // The join has to come first: until the task is gone its sender keeps the queue open, and
        // an empty queue would not yet read as closed.
        task_.blocking_join();
        return events_.receiver.try_recv().error() == rt::RecvError::closed;
    }
    void join() { task_.blocking_join(); }
    // Does not wait; it takes what is queued at this moment. Call it after finished() or join(),
    // when the acknowledgements sent before the end are already there.
    std::vector<core::Packet> packets_left() {
        std::vector<core::Packet> out;
        while (auto p = bulk_.receiver.try_recv()) out.push_back(std::move(*p));
        return out;
    }
    // Waits until the task has made its staging folder.
    bool wait_for_staging() {
        // No message tells that the folder exists, so the disk is polled: 1000 tries, 5 ms apart,
        // give up after about five seconds.
        for (int i = 0; i < 1000; ++i) {
            if (fs::is_directory(staging_)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    const fs::path& staging() const { return staging_; }
    // Where the files end up under their offered names after Done. Until then they lie directly in
    // the staging folder, named by their index in the manifest: "0", "1" and so on.
    fs::path tree() const { return staging_ / "tree"; }
    std::uint64_t unwritten() const { return unwritten_->load(); }

private:
    fs::path drop_;
    fs::path staging_;
    // Declared before the queues and the task handle, so it is destroyed after them.
    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    // Unbounded, so a test can queue a whole stream with try_send before the task has taken any of
    // it.
    rt::Channel<app::ReceiveFeed> feed_ = rt::make_unbounded_channel<app::ReceiveFeed>();
    // Holds 64 packets. A stream of more chunks than that makes the task wait for room until the
    // test reads its acknowledgements.
    rt::Channel<core::Packet> bulk_ = rt::make_channel<core::Packet>(64);
    rt::Channel<app::CoreEvent> events_ = rt::make_channel<app::CoreEvent>(64);
    std::shared_ptr<std::atomic<std::uint64_t>> unwritten_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    rt::TaskHandle task_;
};

// The order of the members matters: r is destroyed first and joins its task, so nothing is still
// writing below dir when dir goes. The drop folder itself is not created here; the task makes the
// missing parents.
class ReceiveFiles : public ::testing::Test {
protected:
    TempDir dir;
    fs::path drop = dir / "drop";
    Receive r{drop};
};

TEST_F(ReceiveFiles, AnEmptyFileArrivesWithoutChunks) {
    // A file of size 0 is finished without any chunk, so Done alone has to bring it into being.
    r.start(drag({"empty.txt"}, {0}));
    r.done(sha256_of(""));
    auto f = r.finished();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->result) << f->result.error();
    EXPECT_EQ(*f->result, (std::vector<app::ReceivedEntry>{{"empty.txt", r.tree() / "empty.txt"}}));
    EXPECT_EQ(f->from, k_peer);
    EXPECT_EQ(f->id, k_id);
    EXPECT_EQ(f->hash, k_hash);
    EXPECT_EQ(f->folder, r.staging());
    EXPECT_EQ(f->kind, drag({"empty.txt"}, {0}));
    EXPECT_EQ(read_file(r.tree() / "empty.txt"), "");
    EXPECT_TRUE(r.packets_left().empty());  // nothing to acknowledge
}

TEST_F(ReceiveFiles, OneChunkFillsThreeFilesAndIsAcknowledgedOnceWritten) {
    // The sizes cut the stream: "abcdefgh" with 3, 0 and 5 gives "abc", "" and "defgh". The empty
    // file in the middle takes no bytes but must still be created, and must not shift the bytes of
    // the file after it.
    r.start(drag({"a", "b", "c"}, {3, 0, 5}));
    r.chunk("abcdefgh");
    auto ack = r.next_packet();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, core::Packet(core::TransferAck{k_id, 0}));
    // Acknowledged after the write: the bytes are on disk and no longer unwritten.
    EXPECT_EQ(r.unwritten(), 0u);
    // Staged files carry their manifest index, not the name the peer offered, so an offered name
    // does not touch the disk while bytes are still arriving.
    EXPECT_EQ(read_file(r.staging() / "0"), "abc");
    EXPECT_EQ(read_file(r.staging() / "1"), "");
    EXPECT_EQ(read_file(r.staging() / "2"), "defgh");

    r.done(sha256_of("abcdefgh"));
    auto f = r.finished();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->result) << f->result.error();
    EXPECT_EQ(f->result->size(), 3u);
    EXPECT_EQ(read_file(r.tree() / "a"), "abc");
    EXPECT_EQ(read_file(r.tree() / "b"), "");
    EXPECT_EQ(read_file(r.tree() / "c"), "defgh");
    // Done itself is answered by the event and not by a packet.
    EXPECT_TRUE(r.packets_left().empty());
}

TEST_F(ReceiveFiles, AcknowledgesEachChunkInTurnAcrossFileBoundaries) {
    r.start(drag({"x/1.bin", "x/2.bin"}, {5, 4}));
    // The chunks of 3, 4 and 2 bytes do not line up with the files of 5 and 4. "abc" and "de" fill
    // the first file, and the rest of the second chunk, "fg", opens the second file, which "hi"
    // completes. Acknowledgements count chunks, so they run 0, 1, 2 regardless of the file
    // boundary.
    for (auto part : {"abc", "defg", "hi"}) r.chunk(part);
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        auto ack = r.next_packet();
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, core::Packet(core::TransferAck{k_id, seq}));
    }
    r.done(sha256_of("abcdefghi"));
    auto f = r.finished();
    ASSERT_TRUE(f && f->result);
    EXPECT_EQ(read_file(r.tree() / "x" / "1.bin"), "abcde");
    EXPECT_EQ(read_file(r.tree() / "x" / "2.bin"), "fghi");
}

TEST_F(ReceiveFiles, AStreamQueuedAllAtOnceIsWrittenHashedAndAcknowledgedInOrder) {
    // More chunks than one write takes and than the digest may lag behind the writes, all
    // queued before the first is written: each file gets its bytes in stream order, every
    // chunk is acknowledged once, in turn, and the digest covers the whole stream.
    constexpr int k_chunks = 100;
    std::string stream;
    for (int i = 0; i < k_chunks; ++i) {
        // Chunk i is 1000 + i bytes of one letter, so neighbouring chunks differ in both length
        // and content and a swapped, lost or repeated chunk changes the files. The whole stream is
        // 100,000 + 4,950 = 104,950 bytes.
        stream += std::string(1000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    }
    // Falls inside a chunk on purpose: chunks 0 to 28 make 29,406 bytes, so chunk 29 with its
    // 1,029 bytes gives 594 to the first file and 435 to the second.
    const std::uint64_t first = 30'000;
    r.start(drag({"one", "two"}, {first, stream.size() - first}));
    std::size_t at = 0;
    for (int i = 0; i < k_chunks; ++i) {
        const std::size_t n = 1000 + static_cast<std::size_t>(i);
        r.chunk(std::string_view(stream).substr(at, n));
        at += n;
    }
    // More acknowledgements are due than the bulk queue holds, so this loop also shows that a full
    // queue delays them and does not lose them.
    for (std::uint32_t seq = 0; seq < k_chunks; ++seq) {
        auto ack = r.next_packet();
        ASSERT_TRUE(ack);
        ASSERT_EQ(*ack, core::Packet(core::TransferAck{k_id, seq}));
    }
    EXPECT_EQ(r.unwritten(), 0u);
    r.done(sha256_of(stream));
    auto f = r.finished();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->result) << f->result.error();
    EXPECT_EQ(read_file(r.tree() / "one"), stream.substr(0, first));
    EXPECT_EQ(read_file(r.tree() / "two"), stream.substr(first));
    EXPECT_TRUE(r.packets_left().empty());
}

TEST_F(ReceiveFiles, ADropWhileChunksAreBeingWrittenEndsSilentlyAndRemovesEverything) {
    // 64 chunks of 49,152 bytes, exactly 3 MiB. Even if the whole stream gets written, the task
    // must not report success, because no Done came.
    r.start(drag({"a"}, {std::uint64_t{64} * 49'152}));
    // Without this wait the feed could close before the folder was made, and the check that it is
    // gone would prove nothing.
    ASSERT_TRUE(r.wait_for_staging());
    const std::string chunk(49'152, 'x');
    // These 64 chunks bring at most 64 acknowledgements, which fit the bulk queue, so the task
    // cannot get stuck on a queue this test does not read.
    for (int i = 0; i < 64; ++i) r.chunk(chunk);
    r.close_feed();
    EXPECT_TRUE(r.ended_silently());
    EXPECT_FALSE(fs::exists(r.staging()));
}

TEST_F(ReceiveFiles, TopLevelEntriesComeOncePerFirstComponentFilesFirst) {
    r.start(drag({"a/b.txt", "a/c.txt"}, {1, 1}, {"d/e"}));
    r.chunk("bc");
    ASSERT_TRUE(r.next_packet());
    r.done(sha256_of("bc"));
    auto f = r.finished();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->result) << f->result.error();
    // "a/b.txt" and "a/c.txt" share the first component and give one entry "a"; the offered folder
    // "d/e" gives "d". Entries are the top-level names to hand on, not the single files.
    EXPECT_EQ(*f->result, (std::vector<app::ReceivedEntry>{{"a", r.tree() / "a"}, {"d", r.tree() / "d"}}));
    EXPECT_EQ(read_file(r.tree() / "a" / "c.txt"), "c");
    EXPECT_TRUE(fs::is_directory(r.tree() / "d" / "e"));
}

TEST_F(ReceiveFiles, NothingIsReservedOrPreallocatedForTheOfferedSize) {
    // A peer that offers 64 GiB and sends 8 bytes costs 8 bytes.
    r.start(drag({"huge"}, {std::uint64_t{1} << 36}));
    r.chunk("12345678");
    ASSERT_TRUE(r.next_packet());
    struct stat st {};
    ASSERT_EQ(::stat((r.staging() / "0").c_str(), &st), 0);
    // A file grown to its offered length in advance would show here, even if it was sparse and
    // took up no blocks.
    EXPECT_EQ(st.st_size, 8);
    // st_blocks counts units of 512 bytes, so this catches space reserved without changing the
    // file's length. The 64 KiB allow for the file system rounding up to its own block size.
    EXPECT_LE(st.st_blocks * 512, 64 * 1024);
    r.close_feed();
    EXPECT_TRUE(r.ended_silently());
}

// One stream that must fail with exactly this text. An empty digest is not the same as none: it
// sends a Done whose digest has no bytes, while nullopt means the chunks alone must bring the
// failure.
struct FailingStream {
    const char* what;
    core::TransferKind kind;
    std::vector<std::string> chunks;
    std::optional<core::Bytes> digest;  // none: no Done
    std::string text;
};

TEST(ReceiveFilesFailures, ReportTheirTextAndRemoveTheStaging) {
    // The first 31 bytes of the right digest. A comparison that ran only over the length it was
    // given would accept it, so the length has to count as well.
    auto digest31 = sha256_of("abc");
    digest31.pop_back();
    // The path cases carry the right digest for their stream, so only the manifest can make them
    // fail. Names are compared as they will be on disk: "a:b" is cleaned to "a_b", and the byte
    // 0xff becomes the replacement character EF BF BD, so two names that differ in the offer can
    // still collide. "ended mid-file" means 3 of 5 bytes came, while "ended early" means a later
    // file with bytes was never begun.
    const FailingStream cases[] = {
        {"more bytes than offered", drag({"a"}, {3}), {"abcde"}, std::nullopt, "more bytes than offered"},
        {"done mid-file", drag({"a"}, {5}), {"abc"}, sha256_of("abc"), "stream ended mid-file"},
        {"digest of 31 bytes", drag({"a"}, {3}), {"abc"}, digest31,
         "the received bytes fail the integrity check (SHA-256 mismatch)"},
        {"other digest", drag({"a"}, {3}), {"abc"}, sha256_of("abd"),
         "the received bytes fail the integrity check (SHA-256 mismatch)"},
        {"no digest", drag({"a"}, {3}), {"abc"}, core::Bytes{},
         "the received bytes fail the integrity check (SHA-256 mismatch)"},
        {"done before a file with bytes", drag({"a", "b"}, {0, 3}), {}, sha256_of(""), "stream ended early"},
        {"unsafe name", drag({"../x"}, {1}), {"x"}, sha256_of("x"), "unsafe path in the manifest: ../x"},
        {"unsafe name, not UTF-8", drag({"../\xff"}, {1}), {"x"}, sha256_of("x"),
         "unsafe path in the manifest: ../\xef\xbf\xbd"},
        {"unsafe dir", drag({"a"}, {1}, {"/etc"}), {"x"}, sha256_of("x"), "unsafe path in the manifest: /etc"},
        {"same name twice", drag({"a", "a"}, {1, 1}), {"xy"}, sha256_of("xy"),
         "conflicting paths in the manifest at a"},
        {"names equal once cleaned", drag({"d/a:b", "d/a_b"}, {1, 1}), {"xy"}, sha256_of("xy"),
         "conflicting paths in the manifest at d/a_b"},
        {"a name that is not UTF-8 meets its cleaned twin", drag({"a\xff", "a\xef\xbf\xbd"}, {1, 1}), {"xy"},
         sha256_of("xy"), "conflicting paths in the manifest at a\xef\xbf\xbd"},
        {"a file where a folder goes", drag({"a", "a/b"}, {1, 1}), {"xy"}, sha256_of("xy"),
         "cannot create a received folder: Not a directory"},
        {"a dir where a file is", drag({"a"}, {1}, {"a"}), {"x"}, sha256_of("x"),
         "cannot create a received folder: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Receive r(dir / "drop");
        r.start(c.kind);
        for (const auto& chunk : c.chunks) r.chunk(chunk);
        // The case with surplus bytes sends no Done, as its task may already have ended on the
        // chunk and done() asserts that the message is taken.
        if (c.digest) r.done(*c.digest);
        auto f = r.finished();
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->result);
        EXPECT_EQ(f->result.error(), c.text);
        EXPECT_EQ(f->folder, r.staging());
        EXPECT_FALSE(fs::exists(r.staging()));
        // Only the transfer's own folder is removed. Its parent stays, because other transfers
        // have their staging folders there too.
        EXPECT_TRUE(fs::is_directory(dir / "drop" / ".partial"));
    }
}

TEST(ReceiveFilesSilentEnd, RemovesTheStagingAndSendsNoEvent) {
    for (const bool session_gone : {false, true}) {
        SCOPED_TRACE(session_gone ? "the session's queue closed" : "the core dropped the transfer");
        TempDir dir;
        Receive r(dir / "drop");
        r.start(drag({"a"}, {10}));
        r.chunk("abcd");
        // Waiting for the acknowledgement makes sure there are bytes on disk to be removed.
        ASSERT_TRUE(r.next_packet());
        if (session_gone) {
            r.close_bulk();
            // Gives the task an acknowledgement to send, which is where it meets the closed queue.
            // The feed is still open in this case, so it is not what ends the task.
            r.chunk("ef");
        } else {
            r.close_feed();
        }
        EXPECT_TRUE(r.ended_silently());
        EXPECT_FALSE(fs::exists(r.staging()));
    }
}

TEST_F(ReceiveFiles, PartialFolderIsPrivateToItsOwner) {
    // The folder exists beforehand and is opened to everyone, so creating it with a private mode
    // is not enough: the task has to tighten one it finds. chmod is called separately because the
    // umask would cut the mode given at creation.
    fs::create_directories(drop / ".partial");
    ::chmod((drop / ".partial").c_str(), 0777);
    r.start(drag({"a"}, {0}));
    r.done(sha256_of(""));
    auto f = r.finished();
    ASSERT_TRUE(f && f->result);
    EXPECT_EQ(store_test::mode_of(drop / ".partial"), 0700u);
}

TEST(ReceiveFilesStaging, RefusesAPlantedFolderOrLinkAndKeepsWhatItDidNotMake) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // Stands for something outside the drop folder. It is read again after each case, to show that
    // no planted link led the task, or its clean-up, out there.
    write_file(outside / "secret", "keep");

    // plant runs before the task starts and check after its event. Both get the paths as arguments
    // because every case has a drop folder of its own.
    struct Case {
        const char* what;
        std::function<void(const fs::path& drop, const fs::path& staging)> plant;
        std::string text;
        std::function<void(const fs::path& drop, const fs::path& staging)> check;
    };
    // A link in place of .partial is refused even though it leads to a real directory. At the
    // transfer's own name, anything that exists is refused, whether folder or link, and the task
    // must not remove it on failure since it did not make it.
    const Case cases[] = {
        {".partial is a link",
         [&](const fs::path& drop, const fs::path&) {
             fs::create_directories(drop);
             fs::create_directory_symlink(outside, drop / ".partial");
         },
         "cannot create the receive folder: Not a directory",
         [&](const fs::path& drop, const fs::path&) {
             EXPECT_TRUE(fs::is_symlink(drop / ".partial"));
             EXPECT_FALSE(fs::exists(outside / "0f1e2d3c-7"));
         }},
        {"the transfer's folder exists",
         [&](const fs::path&, const fs::path& staging) {
             fs::create_directories(staging);
             write_file(staging / "0", "earlier");
         },
         "cannot create the receive folder: File exists",
         [&](const fs::path&, const fs::path& staging) {
             // Not this task's folder: left as it was.
             EXPECT_EQ(read_file(staging / "0"), "earlier");
         }},
        {"the transfer's folder is a link",
         [&](const fs::path&, const fs::path& staging) {
             fs::create_directories(staging.parent_path());
             fs::create_directory_symlink(outside, staging);
         },
         "cannot create the receive folder: File exists",
         [&](const fs::path&, const fs::path& staging) {
             EXPECT_TRUE(fs::is_symlink(staging));
             EXPECT_EQ(read_file(outside / "secret"), "keep");
         }},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Only root may give a folder to another user, so for other users this case is left out and
    // the rest still run.
    if (::geteuid() == 0) {
        all.push_back({".partial belongs to another user",
                       [](const fs::path& drop, const fs::path&) {
                           fs::create_directories(drop / ".partial");
                           // A failed ASSERT here leaves only the lambda; the loop below would
                           // still start the task.
                           ASSERT_EQ(::chown((drop / ".partial").c_str(), 65534, 65534), 0);
                       },
                       "cannot create the receive folder: Operation not permitted",
                       [](const fs::path& drop, const fs::path&) { EXPECT_TRUE(fs::is_empty(drop / ".partial")); }});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        TempDir run;
        const fs::path drop = run / "drop";
        Receive r(drop);
        c.plant(drop, r.staging());
        // No chunk is sent: the refusal has to come from making the folder, before any byte
        // arrives.
        r.start(drag({"a"}, {3}));
        auto f = r.finished();
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->result);
        EXPECT_EQ(f->result.error(), c.text);
        c.check(drop, r.staging());
        EXPECT_EQ(read_file(outside / "secret"), "keep");
    }
}

TEST(ReceiveFilesStaging, NeverWritesThroughOrOverWhatAppearsInItsFolder) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write_file(outside / "target", "keep");

    // Here the task has made its folder itself and the names appear in it afterwards, so each file
    // and folder has to be checked when it is created and not just the staging folder at the
    // start.
    struct Case {
        const char* what;
        std::function<void(const fs::path& staging)> plant;
        bool before_done;  // planted once the stream is written, before Done
        std::string text;
    };
    // The link at "1" lets the first file be created and fails at the second. The linked tree
    // fails only after Done, when the staged files are about to be moved to their offered names.
    const Case cases[] = {
        {"a file at the first staged name", [](const fs::path& s) { write_file(s / "0", "planted"); }, false,
         "cannot create a received file: File exists"},
        {"a link at the first staged name",
         [&](const fs::path& s) { fs::create_symlink(outside / "target", s / "0"); }, false,
         "cannot create a received file: File exists"},
        {"a link at a later staged name", [&](const fs::path& s) { fs::create_symlink(outside / "target", s / "1"); },
         false, "cannot create a received file: File exists"},
        {"the tree is a link", [&](const fs::path& s) { fs::create_directory_symlink(outside, s / "tree"); }, true,
         "cannot create a received folder: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        Receive r(run / "drop");
        r.start(drag({"a", "b"}, {2, 2}));
        // The folder exists now but the staged files do not, as they are created when bytes are
        // written. With no chunk sent yet, planting cannot race with the task.
        ASSERT_TRUE(r.wait_for_staging());
        if (!c.before_done) c.plant(r.staging());
        // One chunk for both files: "ab" goes to "0" and "cd" to "1", so it reaches whichever
        // staged name was planted.
        r.chunk("abcd");
        if (c.before_done) {
            // The acknowledgement shows that both staged files are written, so the tree is the
            // only thing left to create when the link is planted.
            ASSERT_TRUE(r.next_packet());
            c.plant(r.staging());
        }
        // A planted name fails the first write, which may end the task before Done.
        r.done_unless_ended(sha256_of("abcd"));
        auto f = r.finished();
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->result);
        EXPECT_EQ(f->result.error(), c.text);
        EXPECT_EQ(read_file(outside / "target"), "keep");
        // Counts the entries as well, since a new file created through the link would leave the
        // content of target unchanged.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        // Its own folder goes, the planted link with it, never what the link points to.
        EXPECT_FALSE(fs::exists(r.staging()));
    }
}

TEST(ReceiveFilesStaging, AnEarlierRunsPartialIsSetAsideThenRemovedWithoutFollowingLinks) {
    TempDir dir;
    const fs::path drop = dir / "drop";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write_file(outside / "target", "keep");
    fs::create_directories(drop / ".partial" / "old-transfer");
    write_file(drop / ".partial" / "old-transfer" / "0", "left over");
    // A link inside the leftovers: removing the tree must delete the link and not what lies behind
    // it.
    fs::create_directory_symlink(outside, drop / ".partial" / "old-transfer" / "link");
    // Takes the number 1, so the folder set aside below has to move on to 2.
    fs::create_directories(drop / ".partial-old-1");  // an earlier run's, never cleared
    // Shares its beginning with the folders to be cleared, so a clean-up that matched on the bare
    // prefix would delete it.
    write_file(drop / ".partial-older", "not ours");
    write_file(drop / "received.txt", "landed");

    // Renames .partial to the first free numbered name and returns that path. The leftovers move
    // along with it, which leaves the name .partial free for new transfers at once.
    const auto aside = app::prepare_partial_root(drop);
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, drop / ".partial-old-2");
    EXPECT_FALSE(fs::exists(drop / ".partial"));
    EXPECT_EQ(read_file(drop / ".partial-old-2" / "old-transfer" / "0"), "left over");

    // A transfer accepted before the clean-up runs keeps its folder.
    Receive r(drop);
    r.start(drag({"a"}, {2}));
    r.chunk("hi");
    ASSERT_TRUE(r.next_packet());
    // Runs in the middle of a transfer, after its bytes are staged and before Done. It must clear
    // only the numbered folders and leave the new .partial alone.
    app::remove_old_partials(drop);
    r.done(sha256_of("hi"));
    auto f = r.finished();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->result) << f->result.error();
    EXPECT_EQ(read_file(r.tree() / "a"), "hi");

    EXPECT_FALSE(fs::exists(drop / ".partial-old-1"));
    EXPECT_FALSE(fs::exists(drop / ".partial-old-2"));
    EXPECT_EQ(read_file(drop / ".partial-older"), "not ours");
    EXPECT_EQ(read_file(drop / "received.txt"), "landed");
    EXPECT_EQ(read_file(outside / "target"), "keep");
    // A drop folder that does not exist has nothing to set aside, so no path comes back.
    EXPECT_FALSE(app::prepare_partial_root(dir / "nothing here"));
}

TEST(ReceiveFilesTree, MaterializesFromPathsAsTheTaskDoes) {
    TempDir dir;
    const fs::path staging = dir / "s";
    fs::create_directories(staging);
    write_file(staging / "0", "one");
    write_file(staging / "1", "two");
    // The offered paths and the staged files at the end run in parallel: "0" becomes p/q/one.txt
    // and "1" becomes two.txt. "p/empty" adds no second entry, as "p" is already listed from the
    // first file.
    auto entries = app::materialize_received_tree(staging, {"p/q/one.txt", "two.txt"}, {"p/empty", "r"},
                                                  {staging / "0", staging / "1"});
    ASSERT_TRUE(entries) << entries.error();
    const fs::path tree = staging / "tree";
    EXPECT_EQ(*entries, (std::vector<app::ReceivedEntry>{{"p", tree / "p"}, {"two.txt", tree / "two.txt"},
                                                         {"r", tree / "r"}}));
    EXPECT_EQ(read_file(tree / "p" / "q" / "one.txt"), "one");
    EXPECT_TRUE(fs::is_directory(tree / "p" / "empty"));
    // The staged file is moved into the tree, not copied.
    EXPECT_FALSE(fs::exists(staging / "0"));
}

TEST(ReceiveFilesInline, RunsOnOneHandDrivenExecutorWithItsJobsInline) {
    TempDir dir;
    // No thread runs this context, so the task advances only inside poll() below. Both messages
    // can therefore be queued first, and the result does not depend on timing.
    asio::io_context io;
    auto feed = rt::make_unbounded_channel<app::ReceiveFeed>();
    auto bulk = rt::make_channel<core::Packet>(64);
    auto events = rt::make_channel<app::CoreEvent>(64);
    const fs::path staging = dir / "drop" / ".partial" / "0f1e2d3c-7";
    auto task = rt::spawn(io.get_executor(),
                          app::receive_files(staging, drag({"a.txt"}, {5}), std::move(feed.receiver),
                                             std::move(bulk.sender), std::make_shared<std::atomic<std::uint64_t>>(5),
                                             std::move(events.sender), k_id, k_peer, k_hash, app::run_inline()),
                          "receive");
    ASSERT_TRUE(feed.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Chunk{bytes_of("hello")}}));
    ASSERT_TRUE(feed.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Done{sha256_of("hello")}}));
    // poll() runs what is ready without blocking and returns how many handlers ran, so zero means
    // the task can get no further on its own.
    while (io.poll() > 0) {
    }
    ASSERT_TRUE(task.is_finished());
    EXPECT_EQ(bulk.receiver.try_recv().value(), core::Packet(core::TransferAck{k_id, 0}));
    auto e = events.receiver.try_recv();
    ASSERT_TRUE(e);
    const auto& f = std::get<app::IncomingTransferFinished>(*e);
    ASSERT_TRUE(f.result) << f.result.error();
    EXPECT_EQ(read_file(staging / "tree" / "a.txt"), "hello");
}

TEST(ReceiveOnFullDisk, AWriteThatFindsNoRoomFailsWithTheSystemsText) {
    // The test plays two parts. Without a small tmpfs it runs itself again on one, at the bottom;
    // in that second run this branch does the real check.
    if (const char* tmpfs = tmpfs_test::small_tmpfs_dir()) {
        Receive r(fs::path(tmpfs) / "drop");
        r.start(drag({"big.bin"}, {1 << 20}));
        const std::string chunk(49'152, 'x');
        std::optional<app::IncomingTransferFinished> f;
        // 21 chunks of 49,152 bytes are 1,032,192, just under the offered 1,048,576, so the stream
        // neither completes nor overruns. On 256 KiB, five chunks make 245,760 bytes and a sixth
        // no longer fits, so the loop stops long before its bound.
        for (int i = 0; i < 21 && !f; ++i) {
            r.chunk(chunk);
            // Each chunk waits for its answer before the next goes out. No packet means the task
            // has ended and its sender is gone, and the event then holds the reason.
            auto ack = r.next_packet();
            if (!ack) f = r.finished();
        }
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->result);
        EXPECT_EQ(f->result.error(), "cannot write a received file: No space left on device");
        EXPECT_FALSE(fs::exists(r.staging()));
        std::printf("receive checked on a full tmpfs\n");
        return;
    }
    auto run = tmpfs_test::rerun_on_small_tmpfs("256k");
    if (!run) GTEST_SKIP() << "no mount namespace here (unshare -m and -rm refused): a full tmpfs cannot be made";
    EXPECT_EQ(run->status, 0) << run->output;
    // An exit status of 0 alone would also come from a run that checked nothing, so the line
    // printed by the other branch is required too.
    EXPECT_NE(run->output.find("receive checked on a full tmpfs"), std::string::npos) << run->output;
}

}  // namespace

// ---- in-memory transfers ------------------------------------------------------------

namespace {

// The record the task is given and later sends back with its result filled in; the last member
// starts out empty. The offer time is a fixed 5 s after the clock's epoch, so a test can check
// that it comes back unchanged.
app::IncomingBytesFinished bytes_record(core::TransferKind kind, std::uint64_t total) {
    return app::IncomingBytesFinished{k_peer, k_id, std::move(kind), k_hash, total, rt::Clock::time_point{} + 5s, {}};
}

// Jobs that wait for the test's go before they run, in line, one at a time.
struct HeldJobs {
    // Jobs that were asked for and have not yet been let go. A plain int is enough, as everything
    // here runs on the test's own thread inside poll().
    int waiting = 0;
    // One message lets one job run; its value means nothing.
    rt::Channel<int> turns = rt::make_unbounded_channel<int>();
};

// Both parameters are taken by value so that the coroutine's frame owns them while it is
// suspended; references could dangle by the time the test lets the job run.
asio::awaitable<void> held_job(std::shared_ptr<HeldJobs> held, std::function<void()> job) {
    ++held->waiting;
    auto turn = held->turns.receiver.recv();
    (void)co_await std::move(turn);
    // Lowered before the job runs, so a further job the task asks for afterwards is counted
    // afresh.
    --held->waiting;
    job();
}

// One in-memory receive task on a hand-driven executor, with its jobs run only when the
// test lets them: what the task does before and after a job ran is seen apart.
class Gather {
public:
    // held_ is shared with the callable moved into the task, so the job state lives as long as
    // either of them. The closing turn() takes the task to its first wait, before a test feeds it
    // anything.
    explicit Gather(core::TransferKind kind, std::uint64_t total) {
        app::RunBlocking run = [held = held_](std::function<void()> job) { return held_job(held, std::move(job)); };
        task_ = rt::spawn(io_.get_executor(),
                          app::receive_bytes(std::move(feed_.receiver), std::move(bulk_.sender), std::move(events_.sender),
                                             bytes_record(std::move(kind), total), std::move(run)),
                          "receive-bytes");
        turn();
    }
    // The task may be waiting on a held job and not on its feed, so jobs have to be let go as well
    // as the feed closed. The limit of 100 rounds keeps a task that does not end from hanging the
    // test program.
    ~Gather() {
        feed_.sender = {};
        for (int i = 0; i < 100 && !task_.is_finished(); ++i) run_jobs();
    }

    // Returns once the task has gone as far as it can with the chunk, which is at the latest when
    // it waits for a job.
    void chunk(std::string_view data) {
        ASSERT_TRUE(feed_.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Chunk{bytes_of(data)}}));
        turn();
    }
    void done(core::Bytes sha256) {
        ASSERT_TRUE(feed_.sender.try_send(app::ReceiveFeed{app::ReceiveFeed::Done{std::move(sha256)}}));
        turn();
    }
    void drop() {
        feed_.sender = {};
        turn();
    }
    // Runs the jobs that wait, and those they lead to, until none is left.
    void run_jobs() {
        while (held_->waiting > 0) {
            // More than one waiting job would mean that chunks could be gathered out of order. The
            // failed ASSERT also leaves the loop.
            ASSERT_EQ(held_->waiting, 1) << "one job at a time";
            (void)held_->turns.sender.try_send(0);
            turn();
        }
    }
    bool job_waiting() const { return held_->waiting > 0; }

    // Takes the acknowledgements out of the queue, so a later call returns only those that came
    // since.
    std::vector<core::Packet> acks() {
        std::vector<core::Packet> out;
        while (auto p = bulk_.receiver.try_recv()) out.push_back(std::move(*p));
        return out;
    }
    // No wait is needed: the task moves only inside turn(), so an event that is not there now will
    // not appear before the next one.
    std::optional<app::IncomingBytesFinished> finished() {
        auto e = events_.receiver.try_recv();
        if (!e) return std::nullopt;
        auto* f = std::get_if<app::IncomingBytesFinished>(&*e);
        if (f == nullptr) return std::nullopt;
        return std::move(*f);
    }
    bool ended() const { return task_.is_finished(); }

private:
    void turn() {
        while (io_.poll() > 0) {
        }
    }
    // Declared first so that it is destroyed last, after the queues and the task handle that run
    // on it.
    asio::io_context io_;
    std::shared_ptr<HeldJobs> held_ = std::make_shared<HeldJobs>();
    rt::Channel<app::ReceiveFeed> feed_ = rt::make_unbounded_channel<app::ReceiveFeed>();
    rt::Channel<core::Packet> bulk_ = rt::make_channel<core::Packet>(64);
    rt::Channel<app::CoreEvent> events_ = rt::make_channel<app::CoreEvent>(64);
    rt::TaskHandle task_;
};

// The numbers start at 0, so acks_up_to(3) holds 0, 1 and 2.
std::vector<core::Packet> acks_up_to(std::uint32_t n) {
    std::vector<core::Packet> out;
    for (std::uint32_t seq = 0; seq < n; ++seq) out.emplace_back(core::TransferAck{k_id, seq});
    return out;
}

}  // namespace

TEST(ReceiveBytes, GathersChecksAndHandsOnTheContentWithEveryChunkAcknowledged) {
    using Result = std::expected<std::variant<std::string, core::Bytes>, std::string>;
    const core::TransferKind image = core::TransferKind::ImagePng{640, 480};
    const core::TransferKind text = core::TransferKind::Text{};
    // Text comes back as a string and an image as bytes. The text that is not UTF-8 has the right
    // digest, so only the check of its encoding can refuse it. An image passes on its digest
    // alone: "\x89PNGrest!" is no real picture and is still handed on.
    const struct {
        const char* what;
        core::TransferKind kind;
        std::vector<std::string> chunks;
        core::Bytes digest;
        Result result;
    } cases[] = {
        {"an image", image, {"\x89PNG", "rest", "!"}, sha256_of("\x89PNGrest!"),
         core::Bytes(bytes_of("\x89PNGrest!"))},
        {"a text", text, {"long ", "text"}, sha256_of("long text"), std::string("long text")},
        {"a text that is not UTF-8", text, {"ab", "\xff\xfe"}, sha256_of("ab\xff\xfe"),
         std::unexpected(std::string("the text is not valid UTF-8"))},
        {"another stream's digest", image, {"abc"}, sha256_of("abd"),
         std::unexpected(std::string("failed the integrity check"))},
        {"a short digest", image, {"abc"}, core::Bytes(31, 0), std::unexpected(std::string("failed the integrity check"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The offered total matches the chunks exactly, so no case here fails because of its
        // length.
        std::uint64_t total = 0;
        for (const auto& part : c.chunks) total += part.size();
        Gather g(c.kind, total);
        // All chunks are fed before a single job runs, so several may be waiting together. Each
        // must still get its own acknowledgement, also in the cases that fail once Done arrives.
        for (const auto& part : c.chunks) g.chunk(part);
        g.run_jobs();
        EXPECT_EQ(g.acks(), acks_up_to(static_cast<std::uint32_t>(c.chunks.size())));
        g.done(c.digest);
        g.run_jobs();
        ASSERT_TRUE(g.ended());
        auto f = g.finished();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->result, c.result);
        EXPECT_EQ(f->from, k_peer);
        EXPECT_EQ(f->id, k_id);
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->hash, k_hash);
        EXPECT_EQ(f->total_bytes, total);
        EXPECT_EQ(f->offered_at, rt::Clock::time_point{} + 5s);
        EXPECT_TRUE(g.acks().empty());
    }
}

// The sender's window then bounds what waits to be gathered: a chunk acknowledged as it
// came would let the stream run ahead of a busy pool without end.
TEST(ReceiveBytes, AChunkIsAcknowledgedOnlyOnceItIsGathered) {
    Gather g(core::TransferKind::ImagePng{1, 1}, 6);
    g.chunk("abc");
    ASSERT_TRUE(g.job_waiting());
    EXPECT_TRUE(g.acks().empty());
    g.run_jobs();
    EXPECT_EQ(g.acks(), acks_up_to(1));
    g.chunk("def");
    EXPECT_TRUE(g.acks().empty());
    // Done is queued while the job for "def" is still held, so the task must finish that chunk
    // before it compares digests or reports.
    g.done(sha256_of("abcdef"));
    EXPECT_FALSE(g.finished()) << "reported before its last chunk was gathered";
    g.run_jobs();
    // Only number 1 is left, because number 0 was taken out by the earlier call.
    EXPECT_EQ(g.acks(), (std::vector<core::Packet>{core::TransferAck{k_id, 1}}));
    auto f = g.finished();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->result, (std::variant<std::string, core::Bytes>(bytes_of("abcdef"))));
}

TEST(ReceiveBytes, ADropEndsSilentlyAlsoWithAJobUnderWay) {
    for (const bool job_under_way : {false, true}) {
        SCOPED_TRACE(job_under_way ? "a job under way" : "nothing under way");
        Gather g(core::TransferKind::ImagePng{1, 1}, 6);
        g.chunk("abc");
        // Decides the state the drop finds: with the jobs run the task is waiting for its feed,
        // otherwise it is waiting on a held job.
        if (!job_under_way) g.run_jobs();
        g.drop();
        // With a job under way the task can end only after that job has been let go; in the other
        // case there is nothing to run.
        g.run_jobs();
        EXPECT_TRUE(g.ended());
        EXPECT_FALSE(g.finished());
    }
}
