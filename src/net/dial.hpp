#pragma once

// Opening a session to a peer: TCP connect, socket options, the Noise handshake as
// initiator and the start of the pumps.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/error.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"
#include "net/session_pumps.hpp"
#include "net/transport.hpp"

namespace tandemdesk::net {

inline constexpr std::size_t k_video_send_buffer = 262'144;

// Each deadline counts from the start of its own phase. Tests shorten them.
struct SessionTimeouts {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
    std::chrono::steady_clock::duration intro = std::chrono::seconds(10);
    SessionOptions session;
};

// Connects (Timeout "tcp connect", else Io), sets no-delay, bounds the kernel send
// buffer when asked (a failure only warns), runs the handshake and starts the pumps.
// The socket, and with it the session's pumps, lives on `session_executor` (a runtime
// shard picked for the session), or on the caller's executor when that is empty.
asio::awaitable<std::expected<SessionHandle, NetError>> connect_peer(asio::ip::tcp::endpoint address,
                                                                     std::shared_ptr<const DeviceIdentity> identity,
                                                                     std::optional<std::size_t> send_buffer = {},
                                                                     SessionTimeouts timeouts = {},
                                                                     asio::any_io_executor session_executor = {});

// A session with the peer's intro, checked.
struct IntroducedSession {
    SessionHandle session;
    PeerIntro intro;
};

// connect_peer with the intro done over the stream before the pumps start (see
// send_intro): sends `hello` right after the handshake, then waits for the peer's
// Welcome (Timeout "intro exchange") and checks it.
asio::awaitable<std::expected<IntroducedSession, NetError>> connect_and_introduce(
    asio::ip::tcp::endpoint address, std::shared_ptr<const DeviceIdentity> identity, core::Packet hello,
    std::optional<std::size_t> send_buffer = {}, SessionTimeouts timeouts = {},
    asio::any_io_executor session_executor = {});

// The display text of a dial failure.
std::string dial_error_text(const NetError& error);

}  // namespace tandemdesk::net
