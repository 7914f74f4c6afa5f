#include "net/dial.hpp"

#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/stay_hot.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

// g++ 12 misreads asio's coroutine-frame allocator as a new/delete mismatch once the
// frame functions are inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::net {
namespace {

constexpr std::string_view k_target = "tandemdesk_net::session";

asio::awaitable<std::error_code> connect_socket(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint address) {
    std::error_code ec;
    co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), endpoint.port());
    return fmt::format("{}:{}", ip.to_string(), endpoint.port());
}

std::string dial_error_text(const NetError& error) { return error.text(); }

asio::awaitable<std::expected<SessionHandle, NetError>> connect_peer(asio::ip::tcp::endpoint address,
                                                                     std::shared_ptr<const DeviceIdentity> identity,
                                                                     std::optional<std::size_t> send_buffer,
                                                                     SessionTimeouts timeouts,
                                                                     asio::any_io_executor session_executor) {
    if (!session_executor) session_executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(session_executor);
    // On a LAN the connection is up in well under a millisecond; so is the handshake after it.
    rt::stay_hot_for(std::chrono::milliseconds(2));
    auto connected = co_await rt::with_timeout(timeouts.connect, connect_socket(socket, address));
    if (!connected) co_return std::unexpected(NetError::timeout("tcp connect"));
    if (*connected) co_return std::unexpected(NetError::io(*connected));

    std::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(NetError::io(ec));

    if (send_buffer) {
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(*send_buffer)), ec);
        if (ec) {
            rt::log::warn(k_target, "could not bound the video send buffer",
                          {rt::log::field("error", ec.message()), rt::log::field("bytes", *send_buffer)});
        }
    }

    // The identity's key object saves libcrypto from rebuilding the key for every DH.
    auto handshake = identity->noise_key()
                         ? handshake_initiator(socket, *identity->noise_key(), timeouts.handshake)
                         : handshake_initiator(socket, identity->private_key().bytes(), timeouts.handshake);
    auto noise = co_await std::move(handshake);
    if (!noise) co_return std::unexpected(noise.error());
    co_return start_session(std::move(socket), std::move(*noise), timeouts.session);
}

}  // namespace tandemdesk::net
