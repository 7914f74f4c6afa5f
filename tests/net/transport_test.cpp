/*
 * Runs the framing code over a real TCP connection on the loopback address and checks the bytes,
 * errors and buffer use that come out. Coroutines are queued on one io_context and driven on the
 * test's own thread, so a result placed in an optional can be looked at once run() has returned.
 * Frames are also built by hand (tag 0x15, four length bytes with the lowest first, then the
 * body), which gives the readers and writers a reference that doesn't depend on them. Reading
 * cases run against four kinds of reader. The sealing tests add Noise encryption in the same
 * buffers, where both sides must count messages in step, and the last tests fix the error texts.
 */
#include "net/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/error.hpp"
#include "net/error.hpp"
#include "net/noise.hpp"

namespace tandemdesk::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two ends of one TCP connection on 127.0.0.1.
struct Loopback {
    // Declared ahead of the sockets, which are built from it and have to be destroyed before it.
    asio::io_context io;
    asio::ip::tcp::socket near{io};
    asio::ip::tcp::socket far{io};

    Loopback() {
        // Port 0 lets the system choose a free port, so tests running side by side don't collide.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        // A blocking connect can come before accept() on the same thread, because the kernel
        // completes the handshake for a listening socket and queues the connection.
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
        // Without this, small writes such as the single bytes of trickle() could be held back and
        // merged.
        near.set_option(asio::ip::tcp::no_delay(true));
        far.set_option(asio::ip::tcp::no_delay(true));
    }

    // Starts `task`; its result lands in `out` once run() has driven it.
    template <typename T>
    void spawn(asio::awaitable<T> task, std::optional<T>& out) {
        // `out` is captured by reference and must outlive the run() that drives the task. An
        // exception in the task is dropped by `detached` and leaves `out` empty, so an empty
        // optional after run() means the task threw or didn't finish.
        asio::co_spawn(
            io,
            [task = std::move(task), &out]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            asio::detached);
    }

    void run() {
        // An io_context that has run out of work stays stopped, and a second run() would return at
        // once without this restart.
        io.restart();
        io.run();
    }

    // Returns when the context has no work left, not merely when `task` is done: other spawned
    // coroutines and pending timers are driven to their end too. The task has to finish with a
    // value, since the optional is dereferenced directly.
    template <typename T>
    T await(asio::awaitable<T> task) {
        std::optional<T> out;
        spawn(std::move(task), out);
        run();
        return std::move(*out);
    }

    // Blocks until the kernel has taken the bytes. With no reader running meanwhile, this suits
    // short inputs; longer streams go through write_all_raw() next to a reader.
    void send_raw(const Bytes& bytes) { asio::write(far, asio::buffer(bytes)); }
    void close_far() {
        std::error_code ignored;
        // Ends the sending direction alone, so the near end reads what was sent before and then
        // the end of the stream, rather than a reset.
        far.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    // Blocks until exactly `size` bytes have arrived, so callers ask for the length of a whole
    // frame, for example 8 for a body of 3.
    Bytes read_raw_at_far(std::size_t size) {
        Bytes out(size);
        asio::read(far, asio::buffer(out));
        return out;
    }
};

// The step of 7 shares no factor with 256, so the values repeat only after 256 bytes and a shifted
// or swapped piece shows up. pattern(3) gives 1, 8, 15. Different seeds tell frames of equal size
// apart.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

Bytes frame_of(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out(5 + body.size());
    out[0] = 0x15;
    // Lowest byte first: a body of 258 bytes (0x0102) gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 5);
    return out;
}

// Writes `bytes` one at a time with pauses, so the reader sees one byte per read.
asio::awaitable<bool> trickle(asio::ip::tcp::socket& socket, Bytes bytes) {
    asio::steady_timer timer(socket.get_executor());
    for (std::uint8_t byte : bytes) {
        // The buffer points at the loop variable, which lives in the coroutine's frame and so
        // stays valid while the write is suspended.
        co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// `bytes` is taken by value so that the coroutine owns it for as long as the write is pending. The
// returned true carries no information of its own: it gives Loopback::spawn() a value to store,
// which marks the write as completed.
asio::awaitable<bool> write_all_raw(asio::ip::tcp::socket& socket, Bytes bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    co_return true;
}

// The coroutine counterpart of read_raw_at_far(), for reading while a write runs on the same
// context and might need the far end drained to finish.
asio::awaitable<Bytes> read_raw(asio::ip::tcp::socket& socket, std::size_t size) {
    Bytes out(size);
    co_await asio::async_read(socket, asio::buffer(out), asio::use_awaitable);
    co_return out;
}

// The ways of reading a frame, so every reading case runs against each. On a socket in
// non-blocking mode read_frame takes what is already there without waiting.
enum class ReaderKind { Plain, PlainNonBlocking, Buffered, BufferedTiny };

// Gives the test cases one read() whichever way frames are read. `buffered` is null for the two
// kinds that call read_frame directly. The coroutine from read() uses this object's members, so
// the Reader and its socket must outlive it.
struct Reader {
    ReaderKind kind;
    asio::ip::tcp::socket& socket;
    std::unique_ptr<FrameReader> buffered;
    Bytes body;

    Reader(ReaderKind k, asio::ip::tcp::socket& s) : kind(k), socket(s) {
        if (kind == ReaderKind::PlainNonBlocking) socket.non_blocking(true);
        if (kind == ReaderKind::Buffered) buffered = std::make_unique<FrameReader>(socket);
        // Eight bytes hold the 5-byte header and 3 bytes of body, so a frame with a longer body
        // doesn't fit the starting size.
        if (kind == ReaderKind::BufferedTiny) buffered = std::make_unique<FrameReader>(socket, 8);
    }

    asio::awaitable<std::expected<Bytes, NetError>> read(std::uint32_t max) {
        if (!buffered) co_return co_await read_frame(socket, max);
        auto r = co_await buffered->read(body, max);
        if (!r) co_return std::unexpected(r.error());
        // `body` is a member, so it is copied here and not moved: the returned bytes stay as they
        // are when the next read reuses it.
        co_return body;
    }
};

// Used both as the suffix of the generated test names, where GoogleTest accepts just letters,
// digits and underscores, and by PrintTo() for failure messages.
std::string reader_name(const testing::TestParamInfo<ReaderKind>& info) {
    switch (info.param) {
        case ReaderKind::Plain: return "ReadFrame";
        case ReaderKind::PlainNonBlocking: return "ReadFrameNonBlocking";
        case ReaderKind::Buffered: return "FrameReader";
        case ReaderKind::BufferedTiny: return "FrameReaderTinyBuffer";
    }
    // Reached for a value outside the enumerators; the switch has no default, so a compiler that
    // checks switches can point out a new kind without a name.
    return "Unknown";
}

// GoogleTest finds this by argument-dependent lookup. The index 0 is a filler, as reader_name()
// looks at the parameter alone.
void PrintTo(ReaderKind kind, std::ostream* os) { *os << reader_name(testing::TestParamInfo<ReaderKind>(kind, 0)); }

class FrameReading : public testing::TestWithParam<ReaderKind> {};

INSTANTIATE_TEST_SUITE_P(Readers, FrameReading,
                         testing::Values(ReaderKind::Plain, ReaderKind::PlainNonBlocking, ReaderKind::Buffered,
                                         ReaderKind::BufferedTiny),
                         reader_name);

TEST_P(FrameReading, ReadsBackToBackFramesOfEverySize) {
    Loopback link;
    Reader reader(GetParam(), link.near);
    // The empty frames at both ends must come out as frames of their own without disturbing their
    // neighbours. A body of 3 fills the tiny 8-byte buffer exactly (5 + 3), 7 and 9 overrun it,
    // and 16'383 and 16'384 lie on both sides of a power of two.
    const std::vector<std::size_t> sizes = {0, 1, 3, 7, 9, 4'000, 16'383, 16'384, 20'000, 65'535, 0};
    Bytes stream;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes f = frame_of(pattern(sizes[i], static_cast<std::uint8_t>(i)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::optional<bool> written;
    // The stream is 122,377 bytes long (122,322 of bodies and 11 headers of 5), which the kernel
    // may not take in one go, so writing and reading share one run().
    link.spawn(write_all_raw(link.far, stream), written);

    std::optional<std::vector<std::expected<Bytes, NetError>>> got;
    // The coroutine reaches its captures through this closure, so the lambda is kept in a named
    // variable until run() has returned.
    auto read_all = [&]() -> asio::awaitable<std::vector<std::expected<Bytes, NetError>>> {
        std::vector<std::expected<Bytes, NetError>> out;
        // Goes on after an error, so `out` has one entry per size and the checks below can index
        // it.
        for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(co_await reader.read(k_max_session_frame));
        co_return out;
    };
    link.spawn(read_all(), got);
    link.run();

    ASSERT_TRUE(written && got);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE((*got)[i]) << "frame " << i << ": " << (*got)[i].error().text();
        EXPECT_EQ(*(*got)[i], pattern(sizes[i], static_cast<std::uint8_t>(i))) << "frame " << i;
    }
}

// A 12-byte body makes 17 single-byte writes, so the reader has to keep its place across partial
// reads in the header as well as in the body.
TEST_P(FrameReading, AssemblesAFrameDeliveredOneBytePerRead) {
    Loopback link;
    Reader reader(GetParam(), link.near);
    const Bytes body = pattern(12);
    std::optional<bool> written;
    link.spawn(trickle(link.far, frame_of(body)), written);
    std::optional<std::expected<Bytes, NetError>> got;
    link.spawn(reader.read(1'024), got);
    link.run();
    // The message is evaluated when the assertion fails; `got` is then either empty or holds an
    // error, so error() may be called on it.
    ASSERT_TRUE(got && *got) << (got ? got->error().text() : "no result");
    EXPECT_EQ(**got, body);
}

// `max` is set per case because the limit is part of the expected error as well as an argument of
// the read.
struct BadInput {
    const char* name;
    Bytes bytes;
    std::uint32_t max;
    NetError expected;
};

TEST_P(FrameReading, RefusesBadFramesWithTheirErrors) {
    // The length bytes 01 04 00 00 mean 1,025, and a 1 in the top byte means 16,777,216. Both
    // oversized cases send no body, so the refusal must come from the header alone: a reader that
    // went on to the body would report an early end of stream instead.
    const std::vector<BadInput> cases = {
        {"nothing before the end of stream", {}, 1'024, NetError::unexpected_eof()},
        {"end after the tag", {0x15}, 1'024, NetError::unexpected_eof()},
        {"end after two length bytes", {0x15, 0x03, 0x00}, 1'024, NetError::unexpected_eof()},
        {"end inside the body", {0x15, 0x04, 0x00, 0x00, 0x00, 'a', 'b'}, 1'024, NetError::unexpected_eof()},
        {"one over the limit", {0x15, 0x01, 0x04, 0x00, 0x00}, 1'024, NetError::frame_too_large(1'025, 1'024)},
        {"length in the top byte", {0x15, 0x00, 0x00, 0x00, 0x01}, 65'535,
         NetError::frame_too_large(1u << 24, 65'535)},
        {"older version tag", {0x14, 0x00, 0x00, 0x00, 0x00}, 1'024, NetError::unsupported_version(20)},
        {"zero tag", {0x00}, 1'024, NetError::unsupported_version(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per case, since a refused or cut-off frame leaves its stream unusable
        // for the next one.
        Loopback link;
        Reader reader(GetParam(), link.near);
        // For the case without bytes this writes nothing, and the reader meets the end of the
        // stream straight away.
        link.send_raw(c.bytes);
        link.close_far();
        auto got = link.await(reader.read(c.max));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected) << got.error().debug_text();
    }
}

// The limit is inclusive: 1,024 bytes pass with a maximum of 1,024, while the cases above refuse
// 1,025.
TEST_P(FrameReading, AcceptsABodyExactlyAtTheLimit) {
    Loopback link;
    Reader reader(GetParam(), link.near);
    const Bytes body = pattern(1'024);
    link.send_raw(frame_of(body));
    auto got = link.await(reader.read(1'024));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, body);
}

TEST_P(FrameReading, StopsRightAfterAWrongTag) {
    // Only the tag is consumed: the empty frame that follows is still read whole.
    Loopback link;
    // A buffered reader may already hold the five bytes behind the wrong tag when it reports the
    // error, and has to keep them for the second read.
    Reader reader(GetParam(), link.near);
    link.send_raw({0x14, 0x15, 0x00, 0x00, 0x00, 0x00});
    auto first = link.await(reader.read(1'024));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), NetError::Kind::UnsupportedVersion);
    auto second = link.await(reader.read(1'024));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->empty());
}

TEST(FrameWriting, LaysOutTagLittleEndianLengthAndBody) {
    Loopback link;
    Bytes buffer;
    // The lengths fill one more header byte each time: 258 is 0x0102, and 70'000 is 0x011170, sent
    // as 70 11 01 00.
    for (const auto& [body, header] : std::vector<std::pair<Bytes, Bytes>>{
             {{}, {0x15, 0x00, 0x00, 0x00, 0x00}},
             {pattern(258), {0x15, 0x02, 0x01, 0x00, 0x00}},
             {pattern(70'000), {0x15, 0x70, 0x11, 0x01, 0x00}},
         }) {
        std::optional<std::expected<void, NetError>> sent;
        std::optional<Bytes> wire;
        // The same `buffer` serves all three frames, so a shorter or longer frame before must
        // leave nothing behind in the next.
        link.spawn(send_frame(link.near, body, buffer), sent);
        link.spawn(read_raw(link.far, 5 + body.size()), wire);
        link.run();
        ASSERT_TRUE(sent && *sent && wire);
        EXPECT_EQ(Bytes(wire->begin(), wire->begin() + 5), header);
        EXPECT_EQ(Bytes(wire->begin() + 5, wire->end()), body);
    }
    // The caller's buffer is reused, not given back after the large frame.
    EXPECT_GE(buffer.capacity(), 70'005u);

    // The temporary body lives to the end of this full expression, which includes the run() inside
    // await(), so the coroutine can still refer to it.
    auto plain = link.await(write_frame(link.near, pattern(3)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(link.read_raw_at_far(8), frame_of(pattern(3)));
}

TEST(FrameWriting, WritesUpToOneMebibyteAndNothingOfALargerBody) {
    // In non-blocking mode the write starts with a send of its own, which takes only part
    // of a body this large: the rest must follow from where it stopped.
    for (bool non_blocking : {false, true}) {
        // Both modes have to put identical bytes on the wire.
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        Loopback link;
        link.near.non_blocking(non_blocking);
        // Small kernel buffers, so that no single send can take the whole frame.
        link.near.set_option(asio::socket_base::send_buffer_size(8'192));
        link.far.set_option(asio::socket_base::receive_buffer_size(8'192));
        const Bytes largest = pattern(k_max_frame_body);
        std::optional<std::expected<void, NetError>> sent;
        std::optional<std::expected<Bytes, NetError>> got;
        // Writer and reader must run together: with such small buffers the write can't finish
        // until the far end has taken most of the frame, and awaiting the write alone would hang.
        link.spawn(write_frame(link.near, largest), sent);
        link.spawn(read_frame(link.far, k_max_frame_body), got);
        link.run();
        ASSERT_TRUE(sent && *sent);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, largest);
        // And the next frame starts right behind it.
        ASSERT_TRUE(link.await(write_frame(link.near, pattern(3))));
        EXPECT_EQ(link.read_raw_at_far(8), frame_of(pattern(3)));
    }

    Loopback link;

    Bytes buffer;
    // Covers both entry points, the one with a caller's buffer and the one without; each must
    // check the size before anything goes out.
    for (bool reuse : {false, true}) {
        const Bytes too_large(k_max_frame_body + 1);
        auto refused = reuse ? link.await(send_frame(link.near, too_large, buffer))
                             : link.await(write_frame(link.near, too_large));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), NetError::frame_too_large(1'048'577));
    }
    // The stream is still usable and the refused bodies left nothing on it.
    ASSERT_TRUE(link.await(write_frame(link.near, {})));
    // Had a refused frame sent its header, the bytes here would start with 15 01 00 10 00, the
    // length 1,048,577, rather than with an empty frame.
    EXPECT_EQ(link.read_raw_at_far(5), (Bytes{0x15, 0x00, 0x00, 0x00, 0x00}));
}

TEST(FrameWriting, AWriteToAClosedPeerIsAnIoError) {
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        Loopback link;
        link.near.non_blocking(non_blocking);
        link.far.close();
        // The first writes may still be buffered by the kernel; a reset shows up soon after.
        std::optional<NetError> error;
        // Fifty tries bound the loop: the test fails at the assertion below if no write has
        // reported an error by then.
        for (int i = 0; i < 50 && !error; ++i) {
            auto sent = link.await(write_frame(link.near, pattern(65'535)));
            if (!sent) error = sent.error();
        }
        ASSERT_TRUE(error);
        // Checks the kind and the prefix and not the exact code, because the system may report a
        // reset or a broken pipe depending on timing.
        EXPECT_EQ(error->kind(), NetError::Kind::Io);
        EXPECT_TRUE(error->text().starts_with("io error: ")) << error->text();
    }
}

TEST(SocketDeadline, EndsThePendingAndEveryLaterReadOnceItRunsOutButLetsAGoodbyeOut) {
    Loopback link;
    std::optional<std::expected<Bytes, NetError>> got;
    std::optional<bool> fired;
    auto wait = [&]() -> asio::awaitable<std::expected<Bytes, NetError>> {
        // Lives in the coroutine's frame and so covers both reads. Its timer uses the coroutine's
        // executor, which puts the expiry on the same thread as the reads.
        SocketDeadline deadline(link.near, co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto first = co_await read_frame(link.near, 1'024);  // nothing ever comes
        // Recorded before the second read, so it shows that the deadline had run out by the time
        // the first read returned.
        fired = deadline.fired();
        // A read that succeeds against expectation is passed on, and the check that `*got` holds
        // an error then catches it.
        if (first) co_return first;
        // The socket is shut down: a read after the deadline fails at once, it does not wait.
        co_return co_await read_frame(link.near, 1'024);
    };
    link.spawn(wait(), got);
    link.run();
    ASSERT_TRUE(got && fired);
    EXPECT_TRUE(*fired);
    ASSERT_FALSE(*got);
    // Writing still works: the peer can be told why the connection ends.
    ASSERT_TRUE(link.await(write_frame(link.near, pattern(2))));
    EXPECT_EQ(link.read_raw_at_far(7), frame_of(pattern(2)));
}

TEST(SocketDeadline, DroppedInTimeLeavesTheSocketAlone) {
    Loopback link;
    // Sent before the read starts, so the frame is there well within the 20 ms and the deadline is
    // destroyed unfired.
    link.send_raw(frame_of(pattern(4)));
    // The lambda is a temporary, but it lasts until the end of this statement, and await() drives
    // the coroutine to its end within it.
    auto first = link.await([&]() -> asio::awaitable<std::expected<Bytes, NetError>> {
        SocketDeadline deadline(link.near, co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_return co_await read_frame(link.near, 1'024);
    }());
    ASSERT_TRUE(first) << first.error().text();
    // Well past the dropped deadline the socket still reads and writes.
    asio::steady_timer pause(link.io, std::chrono::milliseconds(100));
    // A blocking wait runs no handlers of the context. The 100 ms simply pass, and the run() that
    // follows gives a leftover timer its chance to act on the socket.
    pause.wait();
    link.run();  // a disarmed deadline's wait completes without touching the socket
    link.send_raw(frame_of(pattern(5)));
    auto second = link.await(read_frame(link.near, 1'024));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, pattern(5));
    ASSERT_TRUE(link.await(write_frame(link.near, pattern(2))));
    EXPECT_EQ(link.read_raw_at_far(7), frame_of(pattern(2)));
}

TEST(FrameBatch, LaysFramesOutBackToBackAndWritesThemInOneGo) {
    Loopback link;
    FrameBatch batch;
    // An empty body in the middle and one of 70'000 bytes test that frames stay adjacent with no
    // body at all and across growth of the batch.
    const std::vector<Bytes> bodies = {pattern(3), {}, pattern(70'000), pattern(1)};
    for (const auto& body : bodies) {
        // More room than needed: the header says what was used.
        auto room = batch.prepare(body.size() + 10);
        ASSERT_TRUE(room);
        ASSERT_EQ(room->size(), body.size() + 10);
        std::copy(body.begin(), body.end(), room->begin());
        // Commit takes the length really used. For the first body, 13 bytes were prepared and 3
        // are committed, so the next frame starts at offset 8 and not at 18.
        batch.commit(body.size());
    }
    Bytes expected;
    // Four bodies of 70,004 bytes in total and four 5-byte headers make 70,024 bytes.
    for (const auto& body : bodies) {
        const Bytes f = frame_of(body);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(batch.frames(), bodies.size());
    EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), expected);

    std::optional<std::expected<void, NetError>> sent;
    std::optional<Bytes> wire;
    link.spawn(write_batch(link.near, batch), sent);
    link.spawn(read_raw(link.far, expected.size()), wire);
    link.run();
    ASSERT_TRUE(sent && *sent && wire);
    EXPECT_EQ(*wire, expected);

    // Cleared, it keeps its room and starts over.
    const std::size_t capacity = batch.capacity();
    // Clearing drops the frames but not the storage: the 7-byte frame prepared next starts at the
    // front again and leaves the capacity unchanged.
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.frames(), 0u);
    auto room = batch.prepare(2);
    ASSERT_TRUE(room);
    (*room)[0] = 0xab;
    (*room)[1] = 0xcd;
    batch.commit(2);
    EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), (Bytes{0x15, 0x02, 0x00, 0x00, 0x00, 0xab, 0xcd}));
    EXPECT_EQ(batch.capacity(), capacity);
}

TEST(FrameBatch, RefusesABodyOverOneMebibyteAndKeepsWhatItHolds) {
    FrameBatch batch;
    auto room = batch.prepare(1);
    ASSERT_TRUE(room);
    (*room)[0] = 7;
    batch.commit(1);
    // Prepared and not committed. Such room must not count as a frame, which the frame count and
    // the bytes at the end confirm.
    auto largest = batch.prepare(k_max_frame_body);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), k_max_frame_body);
    // One byte over the limit is refused with an error and no room is handed out; the frame
    // committed earlier must survive that.
    auto refused = batch.prepare(k_max_frame_body + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NetError::frame_too_large(1'048'577));
    EXPECT_EQ(batch.frames(), 1u);
    EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), frame_of({7}));
}

TEST(FrameReader, HandsOutFramesWhereTheyLandAndMovesNothingOnceGrown) {
    Loopback link;
    // The first frame takes 105 bytes with its header, far more than these 16, which forces one
    // growth to 210.
    FrameReader reader(link.near, 16);
    // The first frame does not fit: the buffer grows to twice its size.
    link.send_raw(frame_of(pattern(100, 0)));
    auto first = link.await(reader.next(1'024));
    ASSERT_TRUE(first) << first.error().text();
    // Copies the body for the comparison, since the returned span is a view into the reader's own
    // buffer.
    EXPECT_EQ(Bytes(first->begin(), first->end()), pattern(100, 0));
    EXPECT_EQ(reader.buffer_size(), 2 * 105u);
    // The body may be changed where it lies (a frame is opened in place).
    (*first)[0] ^= 0xff;
    // Taken after the growth, so that bytes moved while growing don't count against the frames
    // that follow.
    const std::uint64_t moved = reader.moved_bytes();

    // Frames no larger than the first, back to back in one write, land in arbitrary
    // places of the stream: none is moved to fit.
    const std::vector<std::size_t> sizes = {100, 1, 57, 100, 0, 99, 100, 3, 100, 100, 64, 100};
    Bytes stream;
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // The seed changes with the round, so bytes left in the buffer by an earlier round
            // can't pass for the expected ones. Five rounds of 884 bytes send 4,420 bytes through
            // a 210-byte buffer.
            const Bytes f = frame_of(pattern(sizes[i], static_cast<std::uint8_t>(i + round)));
            stream.insert(stream.end(), f.begin(), f.end());
        }
    }
    std::optional<bool> written;
    link.spawn(write_all_raw(link.far, stream), written);
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::optional<std::expected<std::span<std::uint8_t>, NetError>> frame;
            link.spawn(reader.next(1'024), frame);
            link.run();
            ASSERT_TRUE(frame && *frame) << round << "/" << i;
            // Compared before the next call to next(), which may reuse the place this span points
            // to.
            EXPECT_EQ(Bytes((*frame)->begin(), (*frame)->end()), pattern(sizes[i], static_cast<std::uint8_t>(i + round)));
        }
    }
    EXPECT_EQ(reader.moved_bytes(), moved);
    EXPECT_EQ(reader.buffer_size(), 2 * 105u);
}

// The end of a stream that came with its last bytes, before anything read them: the read
// that takes the bytes leaves the end behind, and the reads after it must still find it
// (no new readiness comes for it), whether the bytes end a frame or stop inside one.
TEST(FrameReader, FindsAnEndThatCameWithTheLastBytes) {
    // A `cut` of 9 stops after the 5-byte header and 4 bytes of body; a `cut` of 0 ends the stream
    // exactly between two frames. The second read must report an early end in both.
    struct Case {
        const char* name;
        std::size_t buffer;
        std::size_t cut;  // bytes of the second frame sent
    };
    const std::vector<Case> cases = {
        {"after a whole frame", 1'024, 0}, {"inside the next frame", 1'024, 9}, {"tiny buffer, inside", 8, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link;
        FrameReader reader(link.near, c.buffer);
        Bytes stream = frame_of(pattern(40));
        const Bytes next = frame_of(pattern(30));
        stream.insert(stream.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(c.cut));
        link.send_raw(stream);
        link.close_far();
        // Bytes and end are both at the near end before the first read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A read that waited for good would hang the test: it fails instead.
        asio::steady_timer guard(link.io, std::chrono::seconds(5));
        // Cancelling completes this wait with an error code, and the socket is then left alone. If
        // the guard does expire, the closed socket ends the pending read, and the test fails on
        // its checks.
        guard.async_wait([&](std::error_code ec) {
            if (!ec) link.near.close();
        });
        auto both = [&]() -> asio::awaitable<std::pair<std::expected<Bytes, NetError>, std::expected<Bytes, NetError>>> {
            Bytes first;
            Bytes second;
            auto a = co_await reader.read(first, 1'024);
            auto b = co_await reader.read(second, 1'024);
            // Needed on the normal path too: run() would otherwise stay in await() until the 5
            // seconds were over.
            guard.cancel();
            // read() puts the bytes into its argument and returns success or an error, so the two
            // are joined here into one result per frame.
            co_return std::pair{a ? std::expected<Bytes, NetError>(first) : std::unexpected(a.error()),
                                b ? std::expected<Bytes, NetError>(second) : std::unexpected(b.error())};
        };
        auto [first, second] = link.await(both());
        ASSERT_TRUE(first) << first.error().debug_text();
        EXPECT_EQ(*first, pattern(40));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), NetError::unexpected_eof()) << second.error().debug_text();
    }
}

// Two ends of one transport: what `sender` seals, `receiver` opens.
struct CipherPair {
    TransportState sender;
    TransportState receiver;

    // The keys are crossed: the one in the first place of `sender` is in the second place of
    // `receiver`, and the other way round. The two differ, so mixing up the directions makes
    // opening fail.
    CipherPair() {
        // Fixed keys make two CipherPairs seal the same messages in the same order to identical
        // bytes, which the comparison with `reference` relies on.
        std::array<std::uint8_t, 32> forward{};
        std::array<std::uint8_t, 32> backward{};
        for (std::size_t i = 0; i < 32; ++i) {
            forward[i] = static_cast<std::uint8_t>(i + 1);
            backward[i] = static_cast<std::uint8_t>(200 - i);
        }
        CipherState s1, s2, r1, r2;
        s1.initialize_key(forward);
        s2.initialize_key(backward);
        r1.initialize_key(backward);
        r2.initialize_key(forward);
        sender = TransportState(std::move(s1), std::move(s2));
        receiver = TransportState(std::move(r1), std::move(r2));
    }
};

TEST(SealedFrames, SealIntoABatchAndOpenInPlaceRoundTrip) {
    Loopback link;
    CipherPair keys;
    CipherPair reference;  // the same keys, sealing through the vector forms
    FrameBatch batch;
    // The last size is the largest accepted: 65,519 bytes, which with the 16-byte tag makes
    // 65,535. The limit itself is already refused.
    const std::vector<std::size_t> sizes = {0, 1, 100, 16'000, k_noise_plaintext_limit - 1};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Bytes plain = pattern(sizes[i], static_cast<std::uint8_t>(i));
        auto room = batch.prepare(plain.size() + k_noise_tag_len);
        ASSERT_TRUE(room);
        // Every other one is sealed where its plaintext lies.
        std::span<const std::uint8_t> input = plain;
        // For sizes 1 and 16'000, input and output start at the same address, so sealing has to
        // cope with overwriting its own plaintext.
        if (i % 2 == 1) {
            std::copy(plain.begin(), plain.end(), room->begin());
            input = room->first(plain.size());
        }
        auto sealed = noise_encrypt_into(keys.sender, input, *room);
        ASSERT_TRUE(sealed) << sealed.error().text();
        EXPECT_EQ(*sealed, plain.size() + k_noise_tag_len);
        Bytes expected;
        // Must run once per message and in the same order, because the nonce counts up with each
        // one and a skipped message would change the ciphertexts after it.
        ASSERT_TRUE(noise_encrypt(reference.sender, plain, expected));
        EXPECT_EQ(Bytes(room->begin(), room->begin() + static_cast<std::ptrdiff_t>(*sealed)), expected) << i;
        batch.commit(*sealed);
    }

    std::optional<std::expected<void, NetError>> sent;
    // Queued here and driven by the run() calls in the loop below, so its result is checked after
    // the last frame has been read.
    link.spawn(write_batch(link.far, batch), sent);
    FrameReader reader(link.near);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::optional<std::expected<std::span<std::uint8_t>, NetError>> frame;
        link.spawn(reader.next(k_max_session_frame), frame);
        link.run();
        ASSERT_TRUE(frame && *frame) << i;
        // Frames have to be opened in the order they were sealed, since the receiver counts its
        // nonce along with the sender. The plaintext ends up at the front of the frame, and
        // `*opened` is its length without the tag.
        auto opened = noise_decrypt_in_place(keys.receiver, **frame);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(Bytes((*frame)->begin(), (*frame)->begin() + static_cast<std::ptrdiff_t>(*opened)),
                  pattern(sizes[i], static_cast<std::uint8_t>(i)));
    }
    ASSERT_TRUE(sent && *sent);
}

TEST(SealedFrames, TooLargeIsRefusedWithoutUsingANonce) {
    CipherPair keys;
    std::vector<std::uint8_t> room(k_noise_max_message + 32);
    // The 70'000-byte plaintext is larger than `room` as well, yet the expected error names the
    // plaintext limit, so that check has to come before the one for room.
    for (const std::size_t size : {k_noise_plaintext_limit, k_noise_plaintext_limit + 1, std::size_t{70'000}}) {
        const Bytes plain(size, 0x5a);
        auto refused = noise_encrypt_into(keys.sender, plain, room);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), NetError::frame_too_large(size, 65'519));
    }
    // Room too small for plaintext and tag: an input error, also without a nonce spent.
    const Bytes small = pattern(10);
    // A 10-byte plaintext needs 26 bytes with its tag, and the span offers 25.
    auto cramped = noise_encrypt_into(keys.sender, small, std::span(room).first(small.size() + k_noise_tag_len - 1));
    ASSERT_FALSE(cramped);
    EXPECT_EQ(cramped.error().text(), "noise error: input error");
    // Four refusals and still 0. Neither side sends its nonce, so one spent on a refused message
    // would put the sender ahead and the receiver couldn't open what follows.
    EXPECT_EQ(keys.sender.sending().nonce(), 0u);

    // The next message still opens with nonce 0 on the other side.
    auto sealed = noise_encrypt_into(keys.sender, small, room);
    ASSERT_TRUE(sealed);
    auto opened = noise_decrypt_in_place(keys.receiver, std::span(room).first(*sealed));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*opened)), small);
}

TEST(SealedFrames, AFailedOpenInPlaceLeavesNoPlaintextAndSpendsNoNonce) {
    CipherPair keys;
    const Bytes plain = pattern(64, 9);
    Bytes message;
    ASSERT_TRUE(noise_encrypt(keys.sender, plain, message));
    // Works on a copy, because opening in place overwrites the message and the undamaged one is
    // needed again at the end.
    Bytes damaged = message;
    damaged[5] ^= 0x01;
    auto refused = noise_decrypt_in_place(keys.receiver, damaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "noise error: decrypt error");
    // The 64 bytes that held the ciphertext must be zero after the failure, so a caller that
    // ignores the error finds no unverified plaintext there.
    EXPECT_EQ(Bytes(damaged.begin(), damaged.begin() + 64), Bytes(64, 0));

    // One byte less than a tag, so it can't be a sealed message at all and gets the input error
    // rather than the decrypt error.
    Bytes too_short(k_noise_tag_len - 1, 0);
    auto short_refused = noise_decrypt_in_place(keys.receiver, too_short);
    ASSERT_FALSE(short_refused);
    EXPECT_EQ(short_refused.error().text(), "noise error: input error");

    // The undamaged message still opens: the failures used no nonce.
    auto opened = noise_decrypt_in_place(keys.receiver, message);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(*opened)), plain);
}

// The debug form of an oversized frame shows the length alone, while the text also names the
// limit; without a second argument that limit is 1,048,576.
TEST(NetError, TextsAndDebugForms) {
    struct Case {
        NetError error;
        const char* text;
        const char* debug;
    };
    const std::vector<Case> cases = {
        {NetError::core(core::CoreError::decode("unexpected end of input")), "decode error: unexpected end of input",
         "Core(Decode(\"unexpected end of input\"))"},
        {NetError::unexpected_eof(), "io error: early eof", "Io(UnexpectedEof, \"early eof\")"},
        {NetError::write_zero(), "io error: write zero", "Io(WriteZero, \"write zero\")"},
        // Each names the limit that refused it: a handshake read, a sealed plaintext, a write.
        {NetError::frame_too_large(1'025, 1'024), "frame too large: 1025 bytes (max 1024)", "FrameTooLarge(1025)"},
        {NetError::frame_too_large(65'520, 65'519), "frame too large: 65520 bytes (max 65519)",
         "FrameTooLarge(65520)"},
        {NetError::frame_too_large(1'048'577), "frame too large: 1048577 bytes (max 1048576)",
         "FrameTooLarge(1048577)"},
        {NetError::unsupported_version(20),
         "protocol version mismatch (peer speaks v20) — update Tandemdesk on both machines", "UnsupportedVersion(20)"},
        {NetError::discovery("no interface"), "discovery error: no interface", "Discovery(\"no interface\")"},
        {NetError::noise("decrypt error"), "noise error: decrypt error", "Noise(\"decrypt error\")"},
        {NetError::timeout("noise handshake"), "timed out: noise handshake", "Timeout(\"noise handshake\")"},
        {NetError::closed(), "connection closed", "Closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug_text(), c.debug);
        // Formatting an error directly must give the same words as text(), so a log line may use
        // either.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// Besides codes, this covers an oversized length: 2^40 cut down to 32 bits would read as 0, so it
// has to be clamped to 0xffffffff.
TEST(NetError, OperatingSystemErrorsKeepTheirCode) {
    const auto reset = NetError::io(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(reset.io_kind(), NetError::IoKind::Other);
    EXPECT_EQ(reset.io_code(), std::make_error_code(std::errc::connection_reset));
    // The wording comes from the platform, so the expected text is built from the same code and
    // not spelled out.
    EXPECT_EQ(reset.text(), "io error: " + std::make_error_code(std::errc::connection_reset).message());
    // The end of stream reported by a socket is the peer closing.
    EXPECT_EQ(NetError::io(asio::error::eof), NetError::unexpected_eof());
    // Lengths that do not fit 32 bits are reported as the largest one.
    EXPECT_EQ(NetError::frame_too_large(std::size_t{1} << 40).frame_length(), 0xffff'ffffu);
}

}  // namespace
}  // namespace tandemdesk::net
