#include "app/service/diag_listener.hpp"

#include <array>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "app/service/curl.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::app {

namespace {

constexpr std::string_view k_target = "tandemdesk::diag_server";

using asio::ip::tcp;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first two blank-separated pieces; absent ones are empty.
std::pair<std::string_view, std::string_view> method_and_target(std::string_view text) {
    std::string_view pieces[2];
    std::size_t i = 0;
    for (auto& piece : pieces) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const auto start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        piece = text.substr(start, i - start);
    }
    return {pieces[0], pieces[1]};
}

asio::awaitable<std::size_t> read_request(tcp::socket& stream, std::array<char, k_diag_request_bytes>& buffer) {
    std::error_code ec;
    const auto n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
}

asio::awaitable<std::optional<std::string>> await_report(rt::Receiver<std::string>& reply) {
    co_return co_await reply.recv();
}

// The answer for a request text; none only for a report that never came.
asio::awaitable<std::string> answer_for(std::string_view request, const CommandSender& commands,
                                        const DiagListenerConfig& config) {
    const auto [method, target] = method_and_target(request);
    if (method != "GET") co_return diag_http_answer("405 Method Not Allowed", "GET only\n");
    if (target != "/dnd" && !target.starts_with("/dnd?")) {
        co_return diag_http_answer("404 Not Found", "try /dnd (or /dnd?local=1)\n");
    }
    const bool include_peers = target.find("local=1") == std::string_view::npos;
    // Named ends, not a structured binding: g++ 12 loses those across a suspension.
    auto channel = rt::make_channel<std::string>(1);
    rt::Receiver<std::string> reply_rx = std::move(channel.receiver);
    CoreCommand command = cmd::DiagReport{include_peers, std::move(channel.sender)};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) co_return diag_http_answer("503 Service Unavailable", "core is shutting down\n");
    auto report = co_await rt::with_timeout(*config.clock, config.reply_limit, await_report(reply_rx));
    if (!report || !*report) co_return diag_http_answer("504 Gateway Timeout", "the core did not answer\n");
    co_return diag_http_answer("200 OK", **report);
}

}  // namespace

std::string diag_http_answer(std::string_view status, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
}

asio::awaitable<void> serve_diag_connection(tcp::socket stream, CommandSender commands, DiagListenerConfig config) {
    std::array<char, k_diag_request_bytes> buffer{};
    const auto got = co_await rt::with_timeout(*config.clock, config.read_limit, read_request(stream, buffer));
    if (!got || *got == 0) co_return;  // silent, failed or closed: no answer
    const auto text = lossy_text(std::string_view(buffer.data(), *got));
    const auto answer = co_await answer_for(text, commands, config);
    std::error_code ec;
    co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    stream.shutdown(tcp::socket::shutdown_send, ec);
    stream.close(ec);
}

asio::awaitable<void> run_diag_listener(std::uint16_t port, CommandSender commands, DiagListenerConfig config) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    int failed = 0;
    for (;;) {
        std::error_code ec;
        const auto addr = asio::ip::make_address(config.host, ec);
        if (!ec) acceptor.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(addr, port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
        std::error_code ignored;
        acceptor.close(ignored);
        ++failed;
        if (failed == 1) {
            rt::log::warn(k_target, fmt::format("diagnostics listener can't bind {}:{} yet ({}) — retrying", config.host,
                                                port, ec.message()));
        }
        if (failed > config.max_failed_binds) {
            rt::log::warn(k_target, fmt::format("diagnostics listener gave up on {}:{} after {} tries", config.host, port,
                                                failed));
            co_return;
        }
        co_await rt::sleep_for(*config.clock, config.bind_retry);
    }
    std::error_code ignored;
    const auto bound = acceptor.local_endpoint(ignored);
    rt::log::info(k_target, fmt::format("diagnostics listener on http://{}:{}/dnd", config.host, bound.port()));
    for (;;) {
        std::error_code ec;
        auto stream = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        rt::spawn(ex, serve_diag_connection(std::move(stream), commands, config), "diag connection");
    }
}

}  // namespace tandemdesk::app
