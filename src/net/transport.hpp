#pragma once

// Session frames on a TCP stream: the tag byte 0x15 (which doubles as the protocol
// version), the body length as a little-endian u32, then the body. Every length is
// checked before anything is allocated or written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "net/error.hpp"

namespace tandemdesk::net {

inline constexpr std::uint8_t k_frame_tag = 0x15;
inline constexpr std::size_t k_frame_header_size = 5;
// Read limits used by the handshake and by a live session.
inline constexpr std::uint32_t k_max_handshake_frame = 1'024;
inline constexpr std::uint32_t k_max_session_frame = 65'535;
inline constexpr std::size_t k_frame_read_buffer_size = 16'384;

// A socket address as people read it: "192.168.1.20:7000", "[fe80::1]:7000".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Writes one frame from a fresh buffer. A body over k_max_frame_body gives
// FrameTooLarge and writes nothing.
asio::awaitable<std::expected<void, NetError>> write_frame(asio::ip::tcp::socket& socket,
                                                           std::span<const std::uint8_t> body);

// As write_frame, but builds the frame in `frame_buffer`, which is cleared and keeps
// its capacity, so a pump that reuses it allocates nothing per frame.
asio::awaitable<std::expected<void, NetError>> send_frame(asio::ip::tcp::socket& socket,
                                                          std::span<const std::uint8_t> body,
                                                          std::vector<std::uint8_t>& frame_buffer);

// Reads one frame whose body is at most `max_body` bytes (a body of exactly that size
// is accepted). A wrong tag stops after the tag byte; an oversized length stops before
// the body, leaving the stream inside it, so the caller must drop the connection.
asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_frame(asio::ip::tcp::socket& socket,
                                                                               std::uint32_t max_body);

// Frames laid out back to back in one buffer, so that a pump writes several packets
// with one system call. The buffer grows to the largest batch and is never shrunk;
// growing it does not clear the new bytes, since every one is written before it is sent.
//
//   auto room = batch.prepare(n);        // n bytes for the body, after a header
//   ... write at most n body bytes into *room ...
//   batch.commit(used);                  // the header now says `used`
//   co_await write_batch(socket, batch); // one write for every committed frame
class FrameBatch {
public:
    FrameBatch() = default;
    explicit FrameBatch(std::size_t initial_capacity) { reserve(initial_capacity); }

    // Room for a body of up to `max_body` bytes at the end, after its header. A body over
    // k_max_frame_body is FrameTooLarge and leaves the batch as it was. The room stays
    // valid until the next prepare or clear.
    std::expected<std::span<std::uint8_t>, NetError> prepare(std::size_t max_body);
    // Ends the prepared frame with a body of `body_size` bytes (at most what was prepared).
    void commit(std::size_t body_size);

    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t frames() const { return frames_; }
    std::size_t capacity() const { return capacity_; }
    void clear() {
        size_ = 0;
        frames_ = 0;
    }

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t frames_ = 0;
    std::size_t prepared_ = 0;  // body room of the frame being filled
};

// A deadline over one phase of a connection's set-up, much cheaper than racing a timer
// task (rt::with_timeout): when it runs out it shuts the socket's receiving side down and
// cancels what is pending, so that operation and every later read fail at once (a
// Goodbye can still be written); fired() then tells the caller to report its time-out.
// Its timer runs on `ex`, the executor of the coroutine that uses the socket, which must
// run one handler at a time: it cannot fire while that coroutine runs. Dropping it
// disarms it. The socket must outlive it.
class SocketDeadline {
public:
    SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& ex,
                   std::chrono::steady_clock::duration limit);
    ~SocketDeadline() { timer_.cancel(); }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    bool fired() const { return *fired_; }

private:
    std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
    asio::steady_timer timer_;
};

// Writes every committed frame of `batch` completely, as write_frame writes one.
asio::awaitable<std::expected<void, NetError>> write_batch(asio::ip::tcp::socket& socket, const FrameBatch& batch);

// Frame reading for a long-lived connection: a read buffer in front of the socket turns
// header and body into as few system calls as possible, and each frame is handed out
// where it landed, so the caller can open it in place. The buffer starts at
// `buffer_size` (never below a frame header), grows to twice the largest frame seen and
// is never shrunk; once grown, frames are never moved inside it. moved_bytes() counts
// the bytes of a frame carried over into a grown buffer. Only one read may be in
// flight; the socket must outlive this.
class FrameReader {
public:
    explicit FrameReader(asio::ip::tcp::socket& socket, std::size_t buffer_size = k_frame_read_buffer_size);

    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The same steps and errors as read_frame. The body lies in the reader's buffer and
    // may be changed there; it stays valid until the next call.
    asio::awaitable<std::expected<std::span<std::uint8_t>, NetError>> next(std::uint32_t max_body);

    // As next(), but copies the body into `body` (resized, never shrunk; cleared on failure).
    asio::awaitable<std::expected<void, NetError>> read(std::vector<std::uint8_t>& body, std::uint32_t max_body);

    std::size_t buffer_size() const { return size_; }
    std::uint64_t moved_bytes() const { return moved_; }
    // Whether a whole frame beyond the one handed out is buffered, so that the next call
    // reads nothing from the socket.
    bool holds_next_frame() const;

private:
    asio::awaitable<std::expected<void, NetError>> fill(std::size_t wanted);

    asio::ip::tcp::socket& socket_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t size_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t handed_out_ = 0;  // bytes of the last frame handed out, consumed at the next call
    std::uint64_t moved_ = 0;
};

}  // namespace tandemdesk::net
