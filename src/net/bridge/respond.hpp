#pragma once

// One connection of the web bridge and the answers written on it. Every answer is one
// request's only answer: the head carries "Connection: close", "Cache-Control: no-store"
// and "X-Content-Type-Options: nosniff", then any lines the route adds. After the answer
// the sending side is shut and what the browser still sends is read and dropped for a
// while (2 s, 4 MiB, 500 ms per read), so a browser still uploading a refused body gets
// the answer instead of a reset.
//
// Time limits, against clients that trickle: the whole head within `head` (30 s); each
// read and each write within 30 s; a body that moves fewer than 64 KiB in 60 s has
// stalled. The connection task owns the Conn; nothing here is shared.
//
// The socket is non-blocking: a read or write is tried at once, and only one that would
// block becomes an asynchronous operation, with a timer on the connection's clock that
// cancels it when the limit passes first. A connection that never has to wait
// gives way to the shard's other tasks every 256 KiB or 16 operations.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/bridge/pin.hpp"
#include "net/error.hpp"
#include "net/http/response.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::net::bridge {

struct IoLimits {
    rt::Clock::duration head = std::chrono::seconds(30);
    rt::Clock::duration read = std::chrono::seconds(30);
    rt::Clock::duration write = std::chrono::seconds(30);
    rt::Clock::duration stall_window = std::chrono::seconds(60);
    std::uint64_t stall_bytes = 65'536;
    rt::Clock::duration drain = std::chrono::seconds(2);
    rt::Clock::duration drain_read = std::chrono::milliseconds(500);
    std::uint64_t drain_bytes = 4'194'304;
};

// The three lines every answer carries, in this order.
inline constexpr std::string_view k_fixed_header_block =
    "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";

class Conn {
public:
    Conn(asio::ip::tcp::socket socket, IoLimits limits, rt::Clock& clock);

    asio::ip::tcp::socket& socket() { return socket_; }
    const IoLimits& limits() const { return limits_; }
    rt::Clock& clock() { return clock_; }

    // One read of at most `out.size()` bytes that must end by `deadline`: the byte count,
    // 0 when the peer closed, or the error (a deadline that passes is a timeout).
    asio::awaitable<std::expected<std::size_t, NetError>> read_until(std::span<std::uint8_t> out,
                                                                     rt::Clock::time_point deadline);

    // Bytes of the body that came with the head; read_body hands them out first.
    void set_body_prefix(std::span<const std::uint8_t> bytes);
    // The request's declared body length; until it is known, every answer drains.
    void set_body_length(std::uint64_t length);
    // One read of the body: at most `out.size()` bytes, within the read limit and the
    // stall rule. 0: the peer closed.
    asio::awaitable<std::expected<std::size_t, NetError>> read_body(std::span<std::uint8_t> out);

    // All of `bytes` (of `head`, then `body`, gathered) within the write limit.
    asio::awaitable<std::expected<void, NetError>> write_all(std::span<const std::uint8_t> bytes);
    asio::awaitable<std::expected<void, NetError>> write_all(std::string_view bytes);
    asio::awaitable<std::expected<void, NetError>> write_all(std::string_view head, std::string_view body);

    // A time by which every wait on this connection ends, whatever its own limit (a busy
    // answer's 2 s).
    void end_by(rt::Clock::time_point end) { end_ = std::min(end_, end); }

    // Half close, and drain while the client may still be sending; errors are not reported.
    asio::awaitable<void> finish();

    // Lines every later answer on this connection adds (the token cookie once the PIN
    // was accepted).
    std::vector<http::Header> answer_headers;

private:
    asio::awaitable<std::expected<std::size_t, NetError>> read_body_once(std::span<std::uint8_t> out);
    asio::awaitable<void> drain();
    struct Moved {
        std::error_code ec;
        std::size_t n = 0;
        bool timed_out = false;  // the deadline passed first
    };
    // One read or write (`try_now(ec)` moves what it can at once; `start(token)` the
    // asynchronous form), ended by `deadline` when it has to wait.
    template <typename TryNow, typename Start>
    asio::awaitable<Moved> move_some(rt::Clock::time_point deadline, TryNow try_now, Start start);
    // Counts an operation that did not wait; true when the task should now give way.
    bool turn_used(std::size_t bytes);
    asio::awaitable<void> give_way();

    asio::ip::tcp::socket socket_;
    IoLimits limits_;
    rt::Clock& clock_;
    std::vector<std::uint8_t> prefix_;
    std::size_t prefix_at_ = 0;
    std::optional<rt::Clock::time_point> window_start_;
    std::uint64_t window_bytes_ = 0;
    std::optional<std::uint64_t> body_owed_;  // declared body bytes not read yet
    rt::Clock::time_point end_ = rt::Clock::time_point::max();
    std::size_t turn_bytes_ = 0;  // moved since the task last waited or gave way
    unsigned turn_operations_ = 0;
};

// A whole answer's head and body, as written (for tests and the writer).
std::string format_answer(std::uint16_t status, std::string_view content_type, std::string_view body,
                          const std::vector<http::Header>& extra = {});

asio::awaitable<std::expected<void, NetError>> write_response(Conn& conn, std::uint16_t status,
                                                              std::string_view content_type, std::string_view body,
                                                              std::vector<http::Header> extra = {});
asio::awaitable<std::expected<void, NetError>> respond_json(Conn& conn, std::uint16_t status, std::string_view body,
                                                            std::vector<http::Header> extra = {});
// {"error":"<message>"}
asio::awaitable<std::expected<void, NetError>> respond_error(Conn& conn, std::uint16_t status,
                                                             std::string_view message);
// 401 "wrong PIN" (also for a missing one), or 429 "too many attempts" with
// "retry_after_s" and a Retry-After line.
asio::awaitable<std::expected<void, NetError>> pin_failure_response(Conn& conn, const PinCheck& check);

std::string error_json(std::string_view message);

}  // namespace tandemdesk::net::bridge
