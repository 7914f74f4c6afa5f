#pragma once

// The first packets of a session: the dialling side sends Hello, the accepting side
// answers Welcome, and each checks that the UUID the other claims belongs to the static
// key it proved in the Noise handshake.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/os.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "net/error.hpp"
#include "net/noise.hpp"
#include "net/session.hpp"

namespace tandemdesk::net {

inline constexpr std::string_view k_app_version = "0.1.0";
inline constexpr std::chrono::seconds k_intro_timeout{10};

// What this computer says about itself in Hello and Welcome.
struct IntroInfo {
    std::string device_name;
    core::DeviceId uuid;
    std::vector<std::string> features;
};

enum class IntroKind { Hello, Welcome };

// What the intro exchange proves and yields about a peer.
struct PeerIntro {
    std::string name;  // cleaned for display
    std::string app_version;
    std::vector<std::string> features;
    core::DeviceId uuid;  // proven to belong to the peer's static key
    core::StreamRole role = core::StreamRole::Control;
    core::DialIntent intent = core::DialIntent::Manual;  // Manual for a Welcome
    core::OsKind os = core::OsKind::Unknown;

    friend bool operator==(const PeerIntro&, const PeerIntro&) = default;
};

// `intent` is used only for Hello.
core::Packet build_intro(const IntroInfo& info, IntroKind kind, core::StreamRole role,
                         core::DialIntent intent = core::DialIntent::Manual);

// Checks one received packet as the peer's intro; the steps of intro_exchange after the
// wait. Pure, so the checks can be tested without a connection.
std::expected<PeerIntro, NetError> check_intro(const core::Packet& packet, IntroKind expected,
                                               const PublicKey& peer_static);

// Waits for the first packet on the handle's inbound queue (bounded by `timeout`:
// Timeout "intro exchange"; a closed queue: Closed) and checks it. Sends nothing.
asio::awaitable<std::expected<PeerIntro, NetError>> intro_exchange(
    SessionHandle& session, IntroKind expected, std::chrono::steady_clock::duration timeout = k_intro_timeout);

// The intro straight over the stream, between the handshake and the start of the pumps,
// in the very frames the pumps would send: set-up then waits on no queue and no pump
// task. Each reads or writes exactly one frame, so whatever the peer sends after its
// intro is left to the pumps.
//
// Seals `intro` with the transport and writes it; a failed write is Closed.
asio::awaitable<std::expected<void, NetError>> send_intro(asio::ip::tcp::socket& socket, TransportState& transport,
                                                          const core::Packet& intro);
// Reads one frame (bounded by `timeout`: Timeout "intro exchange", after which the stream
// reads no more), opens and checks it as intro_exchange does. A stream that ends or breaks
// is Closed; a frame that does not open or decode is logged as the read pump logs it, and
// Closed.
asio::awaitable<std::expected<PeerIntro, NetError>> receive_intro(
    asio::ip::tcp::socket& socket, NoiseSession& noise, IntroKind expected,
    std::chrono::steady_clock::duration timeout = k_intro_timeout);

}  // namespace tandemdesk::net
