#pragma once

// What the tasks outside the core report back to it, one event at a time, through the
// core event channel (bounded at 64). Session tasks send with a waiting send, so a
// busy core slows the socket readers down instead of losing packets.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/ip/address.hpp>

#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_core_event_queue = 64;

// A control session whose intro exchange succeeded, dialled or accepted.
struct SessionEstablished {
    net::PeerIntro intro;
    net::SessionHandle session;
    bool initiated_by_us = false;
    std::optional<asio::ip::address> peer_ip;
};

struct DialFailed {
    core::DeviceId uuid;
    std::string error;
};

struct SessionClosed {
    core::DeviceId uuid;
    std::uint64_t gen = 0;
    bool by_peer = false;  // the peer said Goodbye
};

struct RoundTrip {
    core::DeviceId uuid;
    double rtt_ms = 0;
};

// This computer's wall-clock time at a peer's Ping minus the time the peer wrote in it.
struct PingAge {
    core::DeviceId uuid;
    std::int64_t age_ms = 0;
};

// Every packet of a peer that the session runner does not handle itself.
struct Inbound {
    core::DeviceId uuid;
    core::Packet packet;
};

struct VideoSessionUp {
    core::DeviceId uuid;
    net::SessionHandle session;
    bool initiated_by_us = false;
};

struct VideoDialFailed {
    core::DeviceId uuid;
    std::string error;
};

// Append new events at the end.
using CoreEvent = std::variant<SessionEstablished, DialFailed, SessionClosed, RoundTrip, PingAge, Inbound,
                               VideoSessionUp, VideoDialFailed>;

using CoreEventSender = rt::Sender<CoreEvent>;
using CoreEventReceiver = rt::Receiver<CoreEvent>;

}  // namespace tandemdesk::app
