// Dialling a peer: TCP connect, socket options, the Noise handshake as initiator, the intro.
#include "net/dial.hpp"

#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "net/transport.hpp"
#include "runtime/stay_hot.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/notify.hpp"

namespace tandemdesk::net {
namespace {

constexpr std::string_view k_target = "tandemdesk_net::session";

// A connect's outcome, shared with its completion: the dial may be gone by then.
struct PendingConnect {
    std::shared_ptr<rt::Notify> done = std::make_shared<rt::Notify>();
    std::error_code result;
};

struct Shaken {
    asio::ip::tcp::socket socket;
    NoiseSession noise;
};

// TCP connect, socket options and the handshake as initiator.
asio::awaitable<std::expected<Shaken, NetError>> connect_and_shake(asio::ip::tcp::endpoint address,
                                                                   const DeviceIdentity& identity,
                                                                   std::optional<std::size_t> send_buffer,
                                                                   const SessionTimeouts& timeouts,
                                                                   asio::any_io_executor session_executor) {
    const auto own = co_await asio::this_coro::executor;
    if (!session_executor) session_executor = own;
    asio::ip::tcp::socket socket(session_executor);
    std::error_code ec;
    // Non-blocking from the start, so that set-up messages are read and written at once
    // where the socket allows it; set before the connect, it takes one system call, not two.
    socket.open(address.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(NetError::io(ec));
    // On a LAN the connection is up in well under a millisecond; so is the handshake after it.
    rt::stay_hot_for(std::chrono::milliseconds(2));
    // The connect goes out first; an ephemeral key not made ahead is made while it is on
    // its way, so that its round trip covers that scalar multiplication.
    auto pending = std::make_shared<PendingConnect>();
    std::optional<SocketDeadline> deadline;
    deadline.emplace(socket, own, timeouts.connect);
    socket.async_connect(address, [pending](std::error_code result) {
        pending->result = result;
        pending->done->notify();
    });
    auto state = prepared_handshake(NoiseRole::Initiator, identity);
    co_await pending->done->wait();
    // Once fired, the socket is shut down even if the connect made it.
    if (deadline->fired()) co_return std::unexpected(NetError::timeout("tcp connect"));
    if (pending->result) co_return std::unexpected(NetError::io(pending->result));
    deadline.reset();

    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(NetError::io(ec));

    if (send_buffer) {
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(*send_buffer)), ec);
        if (ec) {
            rt::log::warn(k_target, "could not bound the video send buffer",
                          {rt::log::field("error", ec.message()), rt::log::field("bytes", *send_buffer)});
        }
    }

    if (!state) co_return std::unexpected(map_noise_error(state.error()));
    auto noise = co_await run_handshake(socket, std::move(*state), timeouts.handshake);
    if (!noise) co_return std::unexpected(noise.error());
    co_return Shaken{std::move(socket), std::move(*noise)};
}

}  // namespace

std::string dial_error_text(const NetError& error) { return error.text(); }

asio::awaitable<std::expected<SessionHandle, NetError>> connect_peer(asio::ip::tcp::endpoint address,
                                                                     std::shared_ptr<const DeviceIdentity> identity,
                                                                     std::optional<std::size_t> send_buffer,
                                                                     SessionTimeouts timeouts,
                                                                     asio::any_io_executor session_executor) {
    auto shaken = co_await connect_and_shake(address, *identity, send_buffer, timeouts, std::move(session_executor));
    if (!shaken) co_return std::unexpected(shaken.error());
    co_return start_session(std::move(shaken->socket), std::move(shaken->noise), timeouts.session);
}

asio::awaitable<std::expected<IntroducedSession, NetError>> connect_and_introduce(
    asio::ip::tcp::endpoint address, std::shared_ptr<const DeviceIdentity> identity, core::Packet hello,
    std::optional<std::size_t> send_buffer, SessionTimeouts timeouts, asio::any_io_executor session_executor) {
    auto shaken = co_await connect_and_shake(address, *identity, send_buffer, timeouts, std::move(session_executor));
    if (!shaken) co_return std::unexpected(shaken.error());
    if (auto sent = co_await send_intro(shaken->socket, shaken->noise.transport, hello); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto intro = co_await receive_intro(shaken->socket, shaken->noise, IntroKind::Welcome, timeouts.intro);
    if (!intro) {
        // The pumps say Goodbye, as at the end of any session.
        (void)start_session(std::move(shaken->socket), std::move(shaken->noise), timeouts.session);
        co_return std::unexpected(intro.error());
    }
    co_return IntroducedSession{start_session(std::move(shaken->socket), std::move(shaken->noise), timeouts.session),
                                std::move(*intro)};
}

}  // namespace tandemdesk::net
