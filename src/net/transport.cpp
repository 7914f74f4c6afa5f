#include "net/transport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tandemdesk::net {

namespace {

using Result = std::expected<void, NetError>;

asio::awaitable<Result> read_exact(asio::ip::tcp::socket& socket, std::uint8_t* out, std::size_t size) {
    if (size == 0) co_return Result{};
    std::error_code ec;
    co_await asio::async_read(socket, asio::buffer(out, size), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(NetError::io(ec));
    co_return Result{};
}

asio::awaitable<Result> write_all(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    const std::size_t written = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(NetError::io(ec));
    // async_write stops early only when the socket accepted nothing.
    if (written != bytes.size()) co_return std::unexpected(NetError::write_zero());
    co_return Result{};
}

void build_frame(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& frame) {
    const auto length = static_cast<std::uint32_t>(body.size());
    frame.clear();
    frame.reserve(k_frame_header_size + body.size());
    frame.push_back(k_frame_tag);
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
}

std::uint32_t decode_length(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

asio::awaitable<std::expected<void, NetError>> write_frame(asio::ip::tcp::socket& socket,
                                                           std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame;
    co_return co_await send_frame(socket, body, frame);
}

asio::awaitable<std::expected<void, NetError>> send_frame(asio::ip::tcp::socket& socket,
                                                          std::span<const std::uint8_t> body,
                                                          std::vector<std::uint8_t>& frame_buffer) {
    if (body.size() > k_max_frame_body) co_return std::unexpected(NetError::frame_too_large(body.size()));
    build_frame(body, frame_buffer);
    co_return co_await write_all(socket, frame_buffer);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_frame(asio::ip::tcp::socket& socket,
                                                                               std::uint32_t max_body) {
    std::uint8_t tag = 0;
    if (auto r = co_await read_exact(socket, &tag, 1); !r) co_return std::unexpected(r.error());
    if (tag != k_frame_tag) co_return std::unexpected(NetError::unsupported_version(tag));

    std::array<std::uint8_t, 4> length_bytes{};
    if (auto r = co_await read_exact(socket, length_bytes.data(), length_bytes.size()); !r) {
        co_return std::unexpected(r.error());
    }
    const std::uint32_t length = decode_length(length_bytes.data());
    if (length > max_body) co_return std::unexpected(NetError::frame_too_large(length));

    std::vector<std::uint8_t> body(length);
    if (auto r = co_await read_exact(socket, body.data(), body.size()); !r) co_return std::unexpected(r.error());
    co_return body;
}

FrameReader::FrameReader(asio::ip::tcp::socket& socket, std::size_t buffer_size)
    : socket_(socket), buffer_(std::max<std::size_t>(buffer_size, k_frame_header_size)) {}

asio::awaitable<std::expected<void, NetError>> FrameReader::fill(std::size_t wanted) {
    if (end_ - begin_ >= wanted) co_return Result{};
    if (buffer_.size() - begin_ < wanted) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ - begin_ < wanted) {
        std::error_code ec;
        const std::size_t got =
            co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(NetError::io(ec));
        if (got == 0) co_return std::unexpected(NetError::unexpected_eof());
        end_ += got;
    }
    co_return Result{};
}

asio::awaitable<std::expected<void, NetError>> FrameReader::read(std::vector<std::uint8_t>& body,
                                                                 std::uint32_t max_body) {
    body.clear();
    if (auto r = co_await fill(1); !r) co_return r;
    const std::uint8_t tag = buffer_[begin_];
    if (tag != k_frame_tag) {
        ++begin_;
        co_return std::unexpected(NetError::unsupported_version(tag));
    }
    if (auto r = co_await fill(k_frame_header_size); !r) co_return r;
    const std::uint32_t length = decode_length(buffer_.data() + begin_ + 1);
    begin_ += k_frame_header_size;
    if (length > max_body) co_return std::unexpected(NetError::frame_too_large(length));

    body.resize(length);
    const std::size_t have = std::min<std::size_t>(end_ - begin_, length);
    if (have > 0) std::memcpy(body.data(), buffer_.data() + begin_, have);
    begin_ += have;

    const std::size_t rest = length - have;
    if (rest >= buffer_.size()) {
        if (auto r = co_await read_exact(socket_, body.data() + have, rest); !r) {
            body.clear();
            co_return r;
        }
    } else if (rest > 0) {
        if (auto r = co_await fill(rest); !r) {
            body.clear();
            co_return r;
        }
        std::memcpy(body.data() + have, buffer_.data() + begin_, rest);
        begin_ += rest;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    co_return Result{};
}

}  // namespace tandemdesk::net
