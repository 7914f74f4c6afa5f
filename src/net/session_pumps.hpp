#pragma once

// The two pumps of a live session. Both run on one strand, so the Noise transport
// state they share needs no lock, and neither ever waits while holding it.

#include <chrono>

#include <asio/ip/tcp.hpp>

#include "net/noise.hpp"
#include "net/session.hpp"

namespace tandemdesk::net {

// Guards against a peer that holds a connection open without taking part. Once one
// pump has ended (after our Goodbye, or when the peer closed), the other gets
// `linger` to finish, so the peer's last packets are not cut off; then the stream is
// closed. A frame write that has not completed for `write_stall` means the peer has
// stopped reading: the stream is closed too, which ends both pumps. Checked every
// `check_period` by a small watcher on the session's strand.
struct SessionOptions {
    std::chrono::steady_clock::duration linger = std::chrono::seconds(5);
    std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
    std::chrono::steady_clock::duration check_period = std::chrono::seconds(1);
};

// Creates the three queues and starts the read pump, then the write pump, as
// detached tasks on one new strand over the socket's executor; returns at once. The
// socket must be connected, with no-delay already set by the caller.
SessionHandle start_session(asio::ip::tcp::socket socket, NoiseSession noise, SessionOptions options = {});

}  // namespace tandemdesk::net
