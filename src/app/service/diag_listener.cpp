// The diagnostics listener on 127.0.0.1: GET /dnd answered with the core's report.
#include "app/service/diag_listener.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "net/http/request_reader.hpp"
#include "net/http/response.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

namespace {

constexpr std::string_view k_target = "tandemdesk::diag_server";

using asio::ip::tcp;

// A read error or a closed connection comes back as 0 bytes, so the caller has one case to test.
// The buffer is held by reference and must outlive the read; it sits in serve_diag_connection's
// coroutine frame.
asio::awaitable<std::size_t> read_request(tcp::socket& stream, std::array<char, k_diag_request_bytes>& buffer) {
    std::error_code ec;
    const auto n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
}

asio::awaitable<std::optional<std::string>> await_report(rt::Receiver<std::string>& reply) {
    co_return co_await reply.recv();
}

std::string answer(std::uint16_t status, std::string body) {
    return net::http::format(net::http::text_response(status, std::move(body)));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal with three iterators would read past a
    // shorter `b`. The casts are needed since std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// `host` is a Host header's value. A name without a port passes whatever `port` is. An IPv6
// literal such as "[::1]:7000" is refused, because the first colon leaves "[" as the name.
bool loopback_host(std::string_view host, std::uint16_t port) {
    const auto colon = host.find(':');
    const auto name = host.substr(0, colon);
    if (!equals_ignoring_case(name, "127.0.0.1") && !equals_ignoring_case(name, "localhost")) return false;
    if (colon == std::string_view::npos) return true;
    const auto digits = host.substr(colon + 1);
    std::uint32_t given = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), given);
    // The whole rest must be a number: with port 7000, "localhost:7000" passes, while
    // "localhost:7000x" stops early and "localhost:" has no digits. At most five digits are
    // accepted.
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && digits.size() <= 5 &&
           given == port;
}

// The answer for whatever the one read brought. Only the first two words and the Host
// count, so a request cut at the read's size, or one without version or headers, is
// still answered, unless a report would go where its Host is not known to be ours.
asio::awaitable<std::string> answer_for(std::string_view request, bool host_allowed, const CommandSender& commands,
                                        const DiagListenerConfig& config) {
    const auto line = net::http::loose_request_line(request);
    // The 405 and 404 answers carry nothing from the core, so they come before the Host check;
    // only a request that would get the report can end in 403.
    if (line.method != "GET") co_return answer(405, "GET only\n");
    if (line.target != "/dnd" && !line.target.starts_with("/dnd?")) {
        co_return answer(404, "try /dnd (or /dnd?local=1)\n");
    }
    if (!host_allowed) co_return diag_http_answer("403 Forbidden", "forbidden\n");
    // Looked for anywhere in the target: "/dnd?verbose=1&local=1" is local too.
    const bool include_peers = line.target.find("local=1") == std::string_view::npos;
    // Named ends, not a structured binding: g++ 12 loses those across a suspension.
    auto channel = rt::make_channel<std::string>(1);
    // The core needs to send just one reply, so the channel has room for one. The sender travels
    // inside the command and the receiver stays here.
    rt::Receiver<std::string> reply_rx = std::move(channel.receiver);
    CoreCommand command = cmd::DiagReport{include_peers, std::move(channel.sender)};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) co_return answer(503, "core is shutting down\n");
    // The reply limit starts once the command has been sent; time spent waiting in send() does not
    // count towards it.
    auto report = co_await rt::with_timeout(*config.clock, config.reply_limit, await_report(reply_rx));
    // Two layers are tested: the outer one is empty when the time ran out, the inner one when the
    // channel ended without a report.
    if (!report || !*report) co_return answer(504, "the core did not answer\n");
    co_return answer(200, std::move(**report));
}

// Holds one of the listener's connection places while a connection is served.
class ConnectionPlace {
public:
    // Takes over a place that the accept loop has already counted; the constructor does not add
    // one itself.
    explicit ConnectionPlace(std::shared_ptr<std::atomic<std::size_t>> served) : served_(std::move(served)) {}
    // Moving empties the source's shared_ptr, so of all the objects a place passes through only
    // the last one gives it back.
    ConnectionPlace(ConnectionPlace&& other) noexcept = default;
    ConnectionPlace& operator=(ConnectionPlace&&) = delete;
    ~ConnectionPlace() {
        if (served_) served_->fetch_sub(1);
    }

private:
    // Shared with the accept loop, so the counter stays valid for connections that outlive
    // run_diag_listener.
    std::shared_ptr<std::atomic<std::size_t>> served_;
};

// `place` is a parameter so that it lives in the coroutine frame: the count drops when the frame
// is destroyed, whether serving finished, threw or was aborted. The other arguments are taken by
// value because the spawned coroutine outlives the loop pass that made them.
asio::awaitable<void> serve_in_place(tcp::socket stream, CommandSender commands, DiagListenerConfig config,
                                     ConnectionPlace place) {
    co_await serve_diag_connection(std::move(stream), std::move(commands), std::move(config));
    (void)place;
}

}  // namespace

// Walks the header lines after the request line, using only lines whose line break has arrived.
// With port 7000, "GET /dnd HTTP/1.1", "Host: localhost:7000" and a blank line give true; a
// foreign Host or a second Host gives false at once.
bool diag_host_allowed(std::string_view request, std::uint16_t port) {
    auto eol = request.find('\n');
    if (eol == std::string_view::npos) return false;  // not even the request line is whole
    int hosts = 0;
    bool allowed = false;
    for (auto at = eol + 1;;) {
        eol = request.find('\n', at);
        // A head cut after one good Host is accepted; one cut before any Host is not.
        if (eol == std::string_view::npos) return hosts == 1 && allowed;  // cut: a later Host may follow
        auto header_line = request.substr(at, eol - at);
        if (header_line.ends_with('\r')) header_line.remove_suffix(1);
        // The blank line ends the head, so the lack of a Host is now certain, and such a request
        // is allowed.
        if (header_line.empty()) return hosts == 0 || (hosts == 1 && allowed);
        const auto colon = header_line.find(':');
        if (colon != std::string_view::npos && equals_ignoring_case(header_line.substr(0, colon), "host")) {
            ++hosts;
            allowed = loopback_host(trim_blanks(header_line.substr(colon + 1)), port);
            // Leaving here on a bad or repeated Host means that past this point `hosts` is 1 and
            // `allowed` is true, so a later Host cannot override an earlier one.
            if (!allowed || hosts > 1) return false;
        }
        at = eol + 1;
    }
}

// "403 Forbidden" is split at the first space into status 403 and reason "Forbidden". Without a
// space the whole text is read as the code and the reason stays as text_response left it.
std::string diag_http_answer(std::string_view status, std::string_view body) {
    auto response = net::http::text_response(0, std::string(body));
    const auto blank = status.find(' ');
    const auto code = status.substr(0, blank);
    std::from_chars(code.data(), code.data() + code.size(), response.status);
    if (blank != std::string_view::npos) response.reason = status.substr(blank + 1);
    return net::http::format(response);
}

asio::awaitable<void> serve_diag_connection(tcp::socket stream, CommandSender commands, DiagListenerConfig config) {
    std::array<char, k_diag_request_bytes> buffer{};
    // The time limit keeps a client that connects and sends nothing from holding its connection
    // place for long.
    const auto got = co_await rt::with_timeout(*config.clock, config.read_limit, read_request(stream, buffer));
    if (!got || *got == 0) co_return;  // silent, failed or closed: no answer
    const std::string_view request(buffer.data(), *got);
    std::error_code local_ec;
    // The port is asked of the socket, not the configuration, so the Host check also holds when
    // the system chose the port. If the lookup fails, no report is given.
    const auto local = stream.local_endpoint(local_ec);
    const bool host_allowed = !local_ec && diag_host_allowed(request, local.port());
    // The write below refers to this string's memory, so it must stay in the frame until the write
    // has finished.
    const auto reply = co_await answer_for(request, host_allowed, commands, config);
    std::error_code ec;
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    stream.shutdown(tcp::socket::shutdown_send, ec);
    stream.close(ec);
}

// Runs in two stages: bind with retries, then accept until the task is aborted. Each connection
// gets its own coroutine, so a slow client does not hold up the next accept.
asio::awaitable<void> run_diag_listener(std::uint16_t port, CommandSender commands, DiagListenerConfig config) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    int failed = 0;
    for (;;) {
        std::error_code ec;
        const auto addr = asio::ip::make_address(config.host, ec);
        // Each step runs only if those before it succeeded, so `ec` keeps the first error for the
        // warning. An unusable `host` is retried like a port that is taken.
        if (!ec) acceptor.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(addr, port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
        std::error_code ignored;
        // The acceptor may already be open when a later step fails, and opening an open acceptor
        // is an error, so it is closed before the next try.
        acceptor.close(ignored);
        ++failed;
        if (failed == 1) {
            rt::log::warn(k_target, fmt::format("diagnostics listener can't bind {}:{} yet ({}) — retrying", config.host,
                                                port, ec.message()));
        }
        // With the default of 20, the 21st failure gives up, after 20 pauses of 3 seconds, about a
        // minute. Only the first failure and the giving up are logged.
        if (failed > config.max_failed_binds) {
            rt::log::warn(k_target, fmt::format("diagnostics listener gave up on {}:{} after {} tries", config.host, port,
                                                failed));
            co_return;
        }
        co_await rt::sleep_for(*config.clock, config.bind_retry);
    }
    std::error_code ignored;
    // Asked of the acceptor so that the log shows the real port when `port` is 0.
    const auto bound = acceptor.local_endpoint(ignored);
    rt::log::info(k_target, fmt::format("diagnostics listener on http://{}:{}/dnd", config.host, bound.port()));
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    bool failing = false;
    for (;;) {
        std::error_code ec;
        if (config.accept_error) ec = config.accept_error();
        tcp::socket stream(ex);
        if (!ec) {
            auto accepted = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            stream = std::move(accepted);
        }
        if (ec == asio::error::operation_aborted) co_return;  // the task is being aborted
        if (ec) {
            // Out of descriptors in a flood, say: they come back as connections close.
            if (!std::exchange(failing, true)) {
                rt::log::warn(k_target, fmt::format("diagnostics listener accept error: {} — retrying", ec.message()));
            }
            // Without the pause, an error that persists would make this loop spin.
            co_await rt::sleep_for(*config.clock, config.accept_retry);
            continue;
        }
        failing = false;
        // fetch_add returns the count before adding: with a limit of 8, the values 0 to 7 get a
        // place, while 8 is refused and the addition undone. Counting here and not in the new
        // coroutine includes connections that have not begun to run.
        if (served->fetch_add(1) >= config.max_connections) {
            served->fetch_sub(1);
            stream.close(ec);  // a flood of idle clients must not hold every descriptor
            continue;
        }
        rt::spawn(ex, serve_in_place(std::move(stream), commands, config, ConnectionPlace(served)), "diag connection");
    }
}

}  // namespace tandemdesk::app
