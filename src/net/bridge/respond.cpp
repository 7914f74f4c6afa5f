// The bridge's answers: fixed head lines, time-limited writes, the closing drain.
#include "net/bridge/respond.hpp"

#include <array>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tandemdesk::net::bridge {

namespace {

using asio::ip::tcp;

bool would_block(std::error_code ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// How much a connection moves without waiting before it lets the shard's other tasks run:
// a client that always has the next bytes ready never makes a read wait.
constexpr std::size_t k_turn_bytes = 262'144;
constexpr unsigned k_turn_operations = 16;

// What an operation's timer and the operation share: the timer cancels the socket's
// operations when it fires first. Touched only on the connection's executor (the timer
// posts there), and disarmed however the operation ends, so the socket is never touched
// once it is over.
struct Cutter {
    tcp::socket* socket = nullptr;
    bool armed = true;
    bool cut = false;
};

struct Waited {
    std::error_code ec;
    std::size_t n = 0;
    bool timed_out = false;  // the deadline passed first and cancelled it
};

// One asynchronous operation of `socket` (`start(token)`, a byte count) that must end by
// `deadline`: a timer on the connection's clock cancels it when the deadline comes first.
// Cheaper than rt::with_timeout (no tasks, no exceptions), and only for operations that
// would block: reads and writes are tried at once first.
template <typename Start>
asio::awaitable<Waited> cut_at(rt::Clock& clock, rt::Clock::time_point deadline, tcp::socket& socket, Start start) {
    Waited out;
    if (deadline <= clock.now()) {
        out.timed_out = true;
        co_return out;
    }
    const auto ex = co_await asio::this_coro::executor;
    auto cutter = std::make_shared<Cutter>();
    cutter->socket = &socket;
    struct Disarm {
        Cutter& cutter;
        ~Disarm() { cutter.armed = false; }
    } disarm{*cutter};
    rt::TimerToken timer = clock.call_at(deadline, ex, [cutter, ex] {
        asio::post(ex, [cutter] {
            if (!cutter->armed) return;
            cutter->cut = true;
            std::error_code ignored;
            cutter->socket->cancel(ignored);
        });
    });
    out.n = co_await start(asio::redirect_error(asio::use_awaitable, out.ec));
    out.timed_out = cutter->cut && out.ec == asio::error::operation_aborted;
    co_return out;
}

}  // namespace

bool Conn::turn_used(std::size_t bytes) {
    turn_bytes_ += bytes;
    ++turn_operations_;
    if (turn_bytes_ < k_turn_bytes && turn_operations_ < k_turn_operations) return false;
    turn_bytes_ = 0;
    turn_operations_ = 0;
    return true;
}

asio::awaitable<void> Conn::give_way() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Tried at once; asio's own operation (which waits for the socket, then moves the bytes)
// only when that would block.
template <typename TryNow, typename Start>
asio::awaitable<Conn::Moved> Conn::move_some(rt::Clock::time_point deadline, TryNow try_now, Start start) {
    Moved out;
    out.n = try_now(out.ec);
    if (would_block(out.ec)) {
        const auto waited = co_await cut_at(clock_, deadline, socket_, start);
        out = Moved{waited.ec, waited.n, waited.timed_out};
        turn_bytes_ = 0;
        turn_operations_ = 0;
    } else if (!out.ec && turn_used(out.n)) {
        co_await give_way();
    }
    co_return out;
}

namespace {

std::vector<http::Header> fixed_headers(std::vector<http::Header> extra) {
    std::vector<http::Header> out{{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    for (auto& h : extra) out.push_back(std::move(h));
    return out;
}

}  // namespace

Conn::Conn(tcp::socket socket, IoLimits limits, rt::Clock& clock)
    : socket_(std::move(socket)), limits_(limits), clock_(clock) {
    // Reads and writes are tried at once and waited for only when they would block. A
    // socket that cannot be made non-blocking is closed: a read on it must never hold the
    // thread, so every operation fails instead.
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) socket_.close(ec);
}

asio::awaitable<std::expected<std::size_t, NetError>> Conn::read_until(std::span<std::uint8_t> out,
                                                                       rt::Clock::time_point deadline) {
    deadline = std::min(deadline, end_);
    if (deadline <= clock_.now()) co_return std::unexpected(NetError::timeout("request read"));
    const auto buffer = asio::buffer(out.data(), out.size());
    const auto [ec, n, timed_out] = co_await move_some(
        deadline, [&](std::error_code& e) { return socket_.read_some(buffer, e); },
        [&](auto token) { return socket_.async_read_some(buffer, std::move(token)); });
    if (timed_out) co_return std::unexpected(NetError::timeout("request read"));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(NetError::io(ec));
    co_return n;
}

void Conn::set_body_prefix(std::span<const std::uint8_t> bytes) {
    prefix_.assign(bytes.begin(), bytes.end());
    prefix_at_ = 0;
}

void Conn::set_body_length(std::uint64_t length) { body_owed_ = length; }

asio::awaitable<std::expected<std::size_t, NetError>> Conn::read_body(std::span<std::uint8_t> out) {
    auto got = co_await read_body_once(out);
    if (got && body_owed_) *body_owed_ -= std::min<std::uint64_t>(*body_owed_, *got);
    co_return got;
}

asio::awaitable<std::expected<std::size_t, NetError>> Conn::read_body_once(std::span<std::uint8_t> out) {
    if (prefix_at_ < prefix_.size()) {
        const auto n = std::min(out.size(), prefix_.size() - prefix_at_);
        std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(prefix_at_), n, out.begin());
        prefix_at_ += n;
        if (prefix_at_ == prefix_.size()) {
            prefix_.clear();
            prefix_.shrink_to_fit();
            prefix_at_ = 0;
        }
        co_return n;
    }
    // A body must keep moving: each window of `stall_window` has to bring `stall_bytes`,
    // or whoever sends it is holding a slot open a few bytes at a time.
    const auto now = clock_.now();
    if (!window_start_ || window_bytes_ >= limits_.stall_bytes) {
        window_start_ = now;
        window_bytes_ = 0;
    }
    const auto deadline = std::min(now + limits_.read, *window_start_ + limits_.stall_window);
    auto got = co_await read_until(out, deadline);
    if (!got && got.error().kind() == NetError::Kind::Timeout) co_return std::unexpected(NetError::timeout("body read"));
    if (got) window_bytes_ += *got;
    co_return got;
}

asio::awaitable<std::expected<void, NetError>> Conn::write_all(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string_view nothing;
    co_return co_await write_all(text, nothing);
}

asio::awaitable<std::expected<void, NetError>> Conn::write_all(std::string_view bytes) {
    const std::string_view nothing;
    co_return co_await write_all(bytes, nothing);
}

asio::awaitable<std::expected<void, NetError>> Conn::write_all(std::string_view head, std::string_view body) {
    const auto deadline = std::min(clock_.now() + limits_.write, end_);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
    while (pieces[0].size() + pieces[1].size() != 0) {
        const auto [ec, n, timed_out] = co_await move_some(
            deadline, [&](std::error_code& e) { return socket_.write_some(pieces, e); },
            [&](auto token) { return socket_.async_write_some(pieces, std::move(token)); });
        if (timed_out) co_return std::unexpected(NetError::timeout("answer write"));
        if (ec) co_return std::unexpected(NetError::io(ec));
        const auto first = std::min(n, pieces[0].size());
        pieces[0] += first;
        pieces[1] += n - first;
    }
    co_return std::expected<void, NetError>{};
}

asio::awaitable<void> Conn::finish() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Nothing more is on its way: closing now cannot reset the answer, and the connection's
    // place is free before the client, having read the answer, comes back for the next one.
    std::error_code ec;
    if (body_owed_ == 0u && socket_.available(ec) == 0 && !ec) co_return;
    co_await drain();
}

asio::awaitable<void> Conn::drain() {
    const auto deadline = clock_.now() + limits_.drain;
    std::array<std::uint8_t, 16'384> buffer{};
    std::uint64_t drained = 0;
    while (drained < limits_.drain_bytes) {
        const auto now = clock_.now();
        if (now >= deadline) break;
        auto got = co_await read_until(buffer, std::min(deadline, now + limits_.drain_read));
        if (!got || *got == 0) break;
        drained += *got;
    }
}

std::string format_answer(std::uint16_t status, std::string_view content_type, std::string_view body,
                          const std::vector<http::Header>& extra) {
    http::Response response{.status = status, .content_type = std::string(content_type), .headers = fixed_headers(extra)};
    auto out = http::format_head(response, body.size());
    out += body;
    return out;
}

asio::awaitable<std::expected<void, NetError>> write_response(Conn& conn, std::uint16_t status,
                                                              std::string_view content_type, std::string_view body,
                                                              std::vector<http::Header> extra) {
    for (const auto& h : conn.answer_headers) extra.push_back(h);
    http::Response response{.status = status, .content_type = std::string(content_type),
                            .headers = fixed_headers(std::move(extra))};
    const auto head = http::format_head(response, body.size());
    // Head and body in one gathered write, without copying the body.
    auto sent = co_await conn.write_all(head, body);
    if (!sent) co_return sent;
    co_await conn.finish();
    co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<void, NetError>> respond_json(Conn& conn, std::uint16_t status, std::string_view body,
                                                            std::vector<http::Header> extra) {
    return write_response(conn, status, "application/json", body, std::move(extra));
}

std::string error_json(std::string_view message) {
    const nlohmann::json body = {{"error", std::string(message)}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::expected<void, NetError>> respond_error(Conn& conn, std::uint16_t status,
                                                             std::string_view message) {
    const auto body = error_json(message);
    co_return co_await respond_json(conn, status, body);
}

asio::awaitable<std::expected<void, NetError>> pin_failure_response(Conn& conn, const PinCheck& check) {
    if (check.kind != PinCheck::Kind::Locked) co_return co_await respond_error(conn, 401, "wrong PIN");
    nlohmann::ordered_json body;
    body["error"] = "too many attempts";
    body["retry_after_s"] = check.retry_after_s;
    const auto text = body.dump();
    std::vector<http::Header> extra{{"Retry-After", std::to_string(check.retry_after_s)}};
    co_return co_await respond_json(conn, 429, text, std::move(extra));
}

}  // namespace tandemdesk::net::bridge
