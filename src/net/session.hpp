#pragma once

// A live encrypted connection. Two pumps move packets between the TCP stream and
// in-memory queues; everything above talks to the connection only through the queues
// of its SessionHandle. Log target "tandemdesk_net::session".
//
// start_session (net/session_pumps.hpp) makes one from a connected stream.
//
// Ending a session from this side means dropping every sender of the priority queue
// (the handle's and any copies): the write pump then sends Goodbye and stops.

#include <array>
#include <cstddef>
#include <cstdint>

#include <asio/any_io_executor.hpp>

#include "core/packet.hpp"
#include "net/identity.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::net {

inline constexpr std::size_t k_priority_queue = 256;
inline constexpr std::size_t k_second_queue = 64;
inline constexpr std::size_t k_inbound_queue = 256;

using HandshakeHash = std::array<std::uint8_t, 32>;

// Moved, not shared; its parts may be split up between owners.
struct SessionHandle {
    // Input and control packets; always drained first. Closing it ends the session.
    rt::Sender<core::Packet> priority;
    // Diagnostics replies and arrangement sync; drained only when `priority` is empty.
    rt::Sender<core::Packet> second;
    // Every packet the peer sends, in order; closes when the read pump ends.
    rt::Receiver<core::Packet> inbound;
    PublicKey peer_static{};
    HandshakeHash handshake_hash{};
    // Where the pumps run (the socket's executor). A task that talks to the session in
    // turn, such as its runner, belongs here too: hand-overs then stay on one thread.
    asio::any_io_executor executor;
};

}  // namespace tandemdesk::net
