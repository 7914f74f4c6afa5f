#pragma once

// Session frames on a TCP stream: the tag byte 0x15 (which doubles as the protocol
// version), the body length as a little-endian u32, then the body. Every length is
// checked before anything is allocated or written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/error.hpp"

namespace tandemdesk::net {

inline constexpr std::uint8_t k_frame_tag = 0x15;
inline constexpr std::size_t k_frame_header_size = 5;
// Read limits used by the handshake and by a live session.
inline constexpr std::uint32_t k_max_handshake_frame = 1'024;
inline constexpr std::uint32_t k_max_session_frame = 65'535;
inline constexpr std::size_t k_frame_read_buffer_size = 16'384;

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

// Frame reading for a long-lived connection: a read buffer in front of the socket turns
// header and body into as few system calls as possible, and bodies land in a
// caller-owned vector that is resized but never shrunk. Bodies at least as large as the
// read buffer bypass it (which is never smaller than a frame header). Only one read may
// be in flight; the socket must outlive this.
class FrameReader {
public:
    explicit FrameReader(asio::ip::tcp::socket& socket, std::size_t buffer_size = k_frame_read_buffer_size);

    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The same steps and errors as read_frame; on success `body` holds exactly the body.
    asio::awaitable<std::expected<void, NetError>> read(std::vector<std::uint8_t>& body, std::uint32_t max_body);

private:
    asio::awaitable<std::expected<void, NetError>> fill(std::size_t wanted);

    asio::ip::tcp::socket& socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tandemdesk::net
