#pragma once

// The diagnostics listener: plain HTTP on 127.0.0.1 and `diag_port`, one request per
// connection. GET /dnd answers with the core's report gathered from every connected
// computer, GET /dnd?local=1 with this computer's part only.
//
//   runtime.spawn(run_diag_listener(port, commands), "diag-listener");
//
// A request is one read of at most 2,048 bytes within 2 seconds, of which the first two
// words count (method and target) and the Host header: a report goes only to a request
// for 127.0.0.1 or localhost, so that no web page can read it through a name that
// resolves to the loopback address. The core gets 5 seconds to answer. Binding is tried
// every 3 seconds, 21 times at most; a failed accept is tried again after a pause. At
// most 8 connections are served at once. Log target "tandemdesk::diag_server".

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/messages/core_command.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::app {

struct DiagListenerConfig {
    rt::Clock* clock = &rt::system_clock();
    std::string host = "127.0.0.1";
    rt::Clock::duration bind_retry = std::chrono::seconds(3);
    int max_failed_binds = 20;  // given up once more have failed
    rt::Clock::duration read_limit = std::chrono::seconds(2);
    rt::Clock::duration reply_limit = std::chrono::seconds(5);
    rt::Clock::duration accept_retry = std::chrono::seconds(1);
    std::size_t max_connections = 8;  // served at once; the rest are closed at once
    // Asked before each accept; an error stands in for the accept's own (for tests: the
    // descriptors running out cannot be arranged under the sanitizers, which need some).
    std::function<std::error_code()> accept_error;
};

inline constexpr std::size_t k_diag_request_bytes = 2048;

// Returns only when binding is given up.
asio::awaitable<void> run_diag_listener(std::uint16_t port, CommandSender commands, DiagListenerConfig config = {});

asio::awaitable<void> serve_diag_connection(asio::ip::tcp::socket stream, CommandSender commands,
                                            DiagListenerConfig config);

// Whether a request head (as far as one read got) may have the report: its Host names
// 127.0.0.1 or localhost (any case), with no port or `port`. A head without Host is
// allowed only when it is whole, since a cut one may hide its Host beyond the cut.
bool diag_host_allowed(std::string_view request, std::uint16_t port);

// The whole answer: status line, the three headers and the body. `status` is the code
// and its phrase, as in "404 Not Found".
std::string diag_http_answer(std::string_view status, std::string_view body);

}  // namespace tandemdesk::app
