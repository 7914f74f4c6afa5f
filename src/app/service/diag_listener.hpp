#pragma once

// The diagnostics listener: plain HTTP on 127.0.0.1 and `diag_port`, one request per
// connection. GET /dnd answers with the core's report gathered from every connected
// computer, GET /dnd?local=1 with this computer's part only.
//
//   runtime.spawn(run_diag_listener(port, commands), "diag-listener");
//
// A request is one read of at most 2,048 bytes within 2 seconds; the core gets 5
// seconds to answer. Binding is tried every 3 seconds, 21 times at most. Log target
// "tandemdesk::diag_server".

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/core/core_command.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::app {

struct DiagListenerConfig {
    rt::Clock* clock = &rt::system_clock();
    std::string host = "127.0.0.1";
    rt::Clock::duration bind_retry = std::chrono::seconds(3);
    int max_failed_binds = 20;  // given up once more have failed
    rt::Clock::duration read_limit = std::chrono::seconds(2);
    rt::Clock::duration reply_limit = std::chrono::seconds(5);
};

inline constexpr std::size_t k_diag_request_bytes = 2048;

// Returns when binding is given up or accepting fails.
asio::awaitable<void> run_diag_listener(std::uint16_t port, CommandSender commands, DiagListenerConfig config = {});

asio::awaitable<void> serve_diag_connection(asio::ip::tcp::socket stream, CommandSender commands,
                                            DiagListenerConfig config);

// The whole answer: status line, the three headers and the body.
std::string diag_http_answer(std::string_view status, std::string_view body);

}  // namespace tandemdesk::app
