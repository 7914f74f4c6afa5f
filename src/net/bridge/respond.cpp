// The bridge's answers: fixed head lines, time-limited writes, the closing drain.
#include "net/bridge/respond.hpp"

#include <array>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

namespace tandemdesk::net::bridge {

namespace {

using asio::ip::tcp;

struct IoResult {
    std::error_code ec;
    std::size_t n = 0;
};

asio::awaitable<IoResult> read_once(tcp::socket& socket, std::span<std::uint8_t> out) {
    IoResult r;
    r.n = co_await socket.async_read_some(asio::buffer(out.data(), out.size()),
                                          asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
}

asio::awaitable<IoResult> write_once(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    IoResult r;
    r.n = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                     asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
}

std::vector<http::Header> fixed_headers(std::vector<http::Header> extra) {
    std::vector<http::Header> out{{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    for (auto& h : extra) out.push_back(std::move(h));
    return out;
}

}  // namespace

Conn::Conn(tcp::socket socket, IoLimits limits, rt::Clock& clock)
    : socket_(std::move(socket)), limits_(limits), clock_(clock) {}

asio::awaitable<std::expected<std::size_t, NetError>> Conn::read_until(std::span<std::uint8_t> out,
                                                                       rt::Clock::time_point deadline) {
    const auto now = clock_.now();
    if (deadline <= now) co_return std::unexpected(NetError::timeout("request read"));
    auto got = co_await rt::with_timeout(clock_, deadline - now, read_once(socket_, out));
    if (!got) co_return std::unexpected(NetError::timeout("request read"));
    if (got->ec == asio::error::eof) co_return 0;
    if (got->ec) co_return std::unexpected(NetError::io(got->ec));
    co_return got->n;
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
    auto done = co_await rt::with_timeout(clock_, limits_.write, write_once(socket_, bytes));
    if (!done) co_return std::unexpected(NetError::timeout("answer write"));
    if (done->ec) co_return std::unexpected(NetError::io(done->ec));
    co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<void, NetError>> Conn::write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

asio::awaitable<void> Conn::finish() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Nothing more is on its way: closing now cannot reset the answer, and the connection's
    // place is free before the client, having read the answer, comes back for the next one.
    std::error_code ec;
    if (body_owed_ == 0u && socket_.available(ec) == 0 && !ec) co_return;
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
    // Head and body in one write where the body is small.
    if (body.size() <= 65'536) {
        auto whole = head + std::string(body);
        auto sent = co_await conn.write_all(whole);
        if (!sent) co_return sent;
    } else {
        auto sent = co_await conn.write_all(head);
        if (!sent) co_return sent;
        sent = co_await conn.write_all(body);
        if (!sent) co_return sent;
    }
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
