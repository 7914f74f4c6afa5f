#pragma once

// The two pumps of a live session. Both run on one strand, so the Noise transport
// state they share needs no lock, and neither ever waits while holding it.
//
// The write pump takes what is already queued (priority first, up to a byte budget),
// seals each packet straight into one frame buffer and hands the lot to the socket in
// one write. The read pump opens each frame where it was read and decodes it from there,
// so a packet's bytes are copied once, into the packet itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <asio/ip/tcp.hpp>

#include "net/noise.hpp"
#include "net/session.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::net {

// A batch stops growing once it holds this many bytes (one more packet may overshoot it).
inline constexpr std::size_t k_write_batch_bytes = 128 * 1024;

// Counters for a caller that measures a session; the pumps add to them as they go.
struct SessionStats {
    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::uint64_t> batches_written{0};
    std::atomic<std::uint64_t> frames_read{0};
    // Bytes of frames that arrived across the end of the read buffer and were moved.
    std::atomic<std::uint64_t> read_bytes_moved{0};
};

// Guards against a peer that holds a connection open without taking part. Once our
// Goodbye is on its way, or one pump has ended (the peer closed, say), the other gets
// `linger` to finish, so the peer's last packets are not cut off; then the stream is
// closed, also when the Goodbye itself could not be written, or could not even start
// because an earlier write hangs. A write that has not completed for `write_stall` means
// the peer has stopped reading: the stream is closed too, which ends both pumps.
//
// Both limits share one deadline on `clock`, armed only when there is something to
// watch: while writes come and go it is re-armed at most once per half `linger` (a
// write that completes is forgotten, not disarmed), and an idle session with no write
// outstanding has none.
struct SessionOptions {
    std::chrono::steady_clock::duration linger = std::chrono::seconds(2);
    std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
    // Must outlive the session.
    rt::Clock* clock = &rt::system_clock();
    // Optional; must outlive the session.
    SessionStats* stats = nullptr;
};

// Creates the three queues and starts the read pump, then the write pump, as
// detached tasks on one new strand over the socket's executor; returns at once. The
// socket must be connected, with no-delay already set by the caller.
//
// Whatever ends the session is logged (target "tandemdesk_net::session") with the
// fields `peer` (its socket address) and `uuid` (the device its static key names).
SessionHandle start_session(asio::ip::tcp::socket socket, NoiseSession noise, SessionOptions options = {});

}  // namespace tandemdesk::net
