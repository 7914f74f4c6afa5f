// Session frames on TCP: tag, length and body, eager reads and writes, the frame batch.
#include "net/transport.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/version.hpp>
#include <fmt/format.h>

namespace tandemdesk::net {

// The room a frame read fills. Its reads tell the reactor when they left the socket empty,
// with no FIN behind the data (the kernel says so with each read once TCP_INQ is on): the
// read that follows then waits for the socket's next edge rather than first trying a read
// that finds nothing, which costs a system call per packet on every session. This asio
// counts only a read of nothing as leaving a stream empty. Without the kernel's word, every
// read is taken as leaving more, as before.
struct DrainingBuffer : asio::mutable_buffer {
    explicit DrainingBuffer(asio::mutable_buffer room) : asio::mutable_buffer(room) {}
};

}  // namespace tandemdesk::net

#if ASIO_VERSION / 100 == 1022
namespace asio::detail {

template <>
class reactive_socket_recv_op_base<tandemdesk::net::DrainingBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket, socket_ops::state_type state,
                                 const tandemdesk::net::DrainingBuffer& buffers, socket_base::message_flags flags,
                                 func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          state_(state),
          buffers_(buffers),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        iovec room{o->buffers_.data(), o->buffers_.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr message{};
        message.msg_iov = &room;
        message.msg_iovlen = 1;
        for (;;) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t got = ::recvmsg(o->socket_, &message, o->flags_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
            if (got < 0) {
                o->ec_ = asio::error_code(errno, asio::error::get_system_category());
                o->bytes_transferred_ = 0;
                return done;
            }
            o->ec_ = asio::error_code();
            o->bytes_transferred_ = static_cast<std::size_t>(got);
            break;
        }
        if (o->bytes_transferred_ == 0 && (o->state_ & socket_ops::stream_oriented) != 0) {
            o->ec_ = asio::error::eof;
            return done_and_exhausted;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
            int left = 0;
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
            // Bytes still queued, or a FIN (counted as one): the next read finds them at once.
            return left == 0 ? done_and_exhausted : done;
        }
        return done;
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    tandemdesk::net::DrainingBuffer buffers_;
    socket_base::message_flags flags_;
};

}  // namespace asio::detail
#endif

namespace tandemdesk::net {

namespace {

using Result = std::expected<void, NetError>;

// On a socket in non-blocking mode, what it holds right now, without waiting: a read that
// finds its bytes there then costs no trip through the executor's queue. Nothing there
// yet is no error.
std::size_t receive_now(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                        asio::socket_base::message_flags flags, std::error_code& ec) {
    if (!socket.non_blocking()) return 0;
    const std::size_t got = socket.receive(into, flags, ec);
    if (ec == asio::error::would_block) ec.clear();
    return got;
}

asio::awaitable<Result> read_exact(asio::ip::tcp::socket& socket, std::uint8_t* out, std::size_t size) {
    if (size == 0) co_return Result{};
    std::error_code ec;
    const std::size_t got = receive_now(socket, asio::buffer(out, size), 0, ec);
    if (ec) co_return std::unexpected(NetError::io(ec));
    if (got == size) co_return Result{};
    co_await asio::async_read(socket, asio::buffer(out + got, size - got), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(NetError::io(ec));
    co_return Result{};
}

// `eager`: on a socket in non-blocking mode, first a send of its own, which usually takes
// the whole of a small frame and so needs no trip through the executor's queue.
asio::awaitable<Result> write_all(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes, bool eager) {
    std::error_code ec;
    std::size_t sent = 0;
    if (eager && socket.non_blocking()) {
        sent = socket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
        if (ec == asio::error::would_block) ec.clear();
        if (ec) co_return std::unexpected(NetError::io(ec));
        if (sent == bytes.size()) co_return Result{};
    }
    const auto rest = bytes.subspan(sent);
    const std::size_t written = co_await asio::async_write(socket, asio::buffer(rest.data(), rest.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(NetError::io(ec));
    // async_write stops early only when the socket accepted nothing.
    if (written != rest.size()) co_return std::unexpected(NetError::write_zero());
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

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), endpoint.port());
    return fmt::format("{}:{}", ip.to_string(), endpoint.port());
}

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
    co_return co_await write_all(socket, frame_buffer, true);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_frame(asio::ip::tcp::socket& socket,
                                                                               std::uint32_t max_body) {
    // A peek usually finds the whole header; header and body then come in one read, two
    // system calls a frame instead of three. Short of a header it goes step by step.
    std::array<std::uint8_t, k_frame_header_size> header{};
    std::error_code ec;
    std::size_t seen = receive_now(socket, asio::buffer(header), asio::socket_base::message_peek, ec);
    if (ec) co_return std::unexpected(NetError::io(ec));
    if (seen == 0) {
        seen = co_await socket.async_receive(asio::buffer(header), asio::socket_base::message_peek,
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(NetError::io(ec));
    }
    if (seen == header.size() && header[0] == k_frame_tag) {
        const std::uint32_t length = decode_length(header.data() + 1);
        if (length > max_body) {
            if (auto r = co_await read_exact(socket, header.data(), header.size()); !r) {
                co_return std::unexpected(r.error());
            }
            co_return std::unexpected(NetError::frame_too_large(length, max_body));
        }
        std::vector<std::uint8_t> frame(k_frame_header_size + length);
        if (auto r = co_await read_exact(socket, frame.data(), frame.size()); !r) co_return std::unexpected(r.error());
        frame.erase(frame.begin(), frame.begin() + k_frame_header_size);
        co_return frame;
    }

    std::uint8_t tag = 0;
    if (auto r = co_await read_exact(socket, &tag, 1); !r) co_return std::unexpected(r.error());
    if (tag != k_frame_tag) co_return std::unexpected(NetError::unsupported_version(tag));

    std::array<std::uint8_t, 4> length_bytes{};
    if (auto r = co_await read_exact(socket, length_bytes.data(), length_bytes.size()); !r) {
        co_return std::unexpected(r.error());
    }
    const std::uint32_t length = decode_length(length_bytes.data());
    if (length > max_body) co_return std::unexpected(NetError::frame_too_large(length, max_body));

    std::vector<std::uint8_t> body(length);
    if (auto r = co_await read_exact(socket, body.data(), body.size()); !r) co_return std::unexpected(r.error());
    co_return body;
}

SocketDeadline::SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& ex,
                               std::chrono::steady_clock::duration limit)
    : timer_(ex, limit) {
    // Holds the flag, not the deadline: a cancelled wait completes after the deadline has gone.
    timer_.async_wait([fired = fired_, &socket](std::error_code ec) {
        if (ec) return;
        *fired = true;
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
        socket.cancel(ignored);
    });
}

void FrameBatch::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

std::expected<std::span<std::uint8_t>, NetError> FrameBatch::prepare(std::size_t max_body) {
    if (max_body > k_max_frame_body) return std::unexpected(NetError::frame_too_large(max_body));
    const std::size_t needed = size_ + k_frame_header_size + max_body;
    // Doubling keeps a growing batch from being copied once per frame.
    if (needed > capacity_) reserve(std::max(needed, 2 * capacity_));
    prepared_ = max_body;
    return std::span<std::uint8_t>(data_.get() + size_ + k_frame_header_size, max_body);
}

void FrameBatch::commit(std::size_t body_size) {
    body_size = std::min(body_size, prepared_);
    std::uint8_t* header = data_.get() + size_;
    header[0] = k_frame_tag;
    const auto length = static_cast<std::uint32_t>(body_size);
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    size_ += k_frame_header_size + body_size;
    ++frames_;
    prepared_ = 0;
}

asio::awaitable<std::expected<void, NetError>> write_batch(asio::ip::tcp::socket& socket, const FrameBatch& batch) {
    co_return co_await write_all(socket, batch.bytes(), false);
}

FrameReader::FrameReader(asio::ip::tcp::socket& socket, std::size_t buffer_size)
    : socket_(socket),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max(buffer_size, k_frame_header_size))),
      size_(std::max(buffer_size, k_frame_header_size)) {
    // Each read then says whether it left the socket empty (see DrainingBuffer); a socket
    // that refuses it reads as before.
    const int on = 1;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// Makes the buffer hold `wanted` bytes from begin_ on, reading as much as the socket has.
//
// A read reaches past the first half of the buffer only as far as the frame being read
// needs, and the buffer is kept at least twice the largest frame: every frame then starts
// in the first half and fits behind its start, so nothing is moved once the buffer has
// grown; the buffer empties at a frame's end and starts over at its front.
asio::awaitable<std::expected<void, NetError>> FrameReader::fill(std::size_t wanted) {
    if (end_ - begin_ >= wanted) co_return Result{};
    if (size_ < 2 * wanted || size_ - begin_ < wanted) {
        // Everything buffered belongs to the frame being read: nothing more is kept.
        const std::size_t have = end_ - begin_;
        if (size_ < 2 * wanted) {
            const std::size_t grown_size = 2 * wanted;
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(grown_size);
            if (have > 0) std::memcpy(grown.get(), buffer_.get() + begin_, have);
            buffer_ = std::move(grown);
            size_ = grown_size;
        } else if (have > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, have);
        }
        moved_ += have;
        begin_ = 0;
        end_ = have;
    }
    const std::size_t limit = std::min(size_, std::max(size_ / 2, begin_ + wanted));
    while (end_ - begin_ < wanted) {
        std::error_code ec;
        const std::size_t got =
            co_await socket_.async_read_some(DrainingBuffer(asio::buffer(buffer_.get() + end_, limit - end_)),
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(NetError::io(ec));
        if (got == 0) co_return std::unexpected(NetError::unexpected_eof());
        end_ += got;
    }
    co_return Result{};
}

bool FrameReader::holds_next_frame() const {
    const std::size_t at = begin_ + handed_out_;
    if (end_ - at < k_frame_header_size) return false;
    // A bad tag or length is an answer the next call gives without reading.
    if (buffer_[at] != k_frame_tag) return true;
    return end_ - at - k_frame_header_size >= decode_length(buffer_.get() + at + 1);
}

asio::awaitable<std::expected<std::span<std::uint8_t>, NetError>> FrameReader::next(std::uint32_t max_body) {
    begin_ += std::exchange(handed_out_, 0);
    if (begin_ == end_) begin_ = end_ = 0;

    if (auto r = co_await fill(1); !r) co_return std::unexpected(r.error());
    const std::uint8_t tag = buffer_[begin_];
    if (tag != k_frame_tag) {
        ++begin_;
        co_return std::unexpected(NetError::unsupported_version(tag));
    }
    if (auto r = co_await fill(k_frame_header_size); !r) co_return std::unexpected(r.error());
    const std::uint32_t length = decode_length(buffer_.get() + begin_ + 1);
    if (length > max_body) {
        begin_ += k_frame_header_size;
        co_return std::unexpected(NetError::frame_too_large(length, max_body));
    }
    const std::size_t frame = k_frame_header_size + static_cast<std::size_t>(length);
    if (auto r = co_await fill(frame); !r) co_return std::unexpected(r.error());
    handed_out_ = frame;
    co_return std::span<std::uint8_t>(buffer_.get() + begin_ + k_frame_header_size, length);
}

asio::awaitable<std::expected<void, NetError>> FrameReader::read(std::vector<std::uint8_t>& body,
                                                                 std::uint32_t max_body) {
    body.clear();
    auto frame = co_await next(max_body);
    if (!frame) co_return std::unexpected(frame.error());
    body.assign(frame->begin(), frame->end());
    co_return Result{};
}

}  // namespace tandemdesk::net
