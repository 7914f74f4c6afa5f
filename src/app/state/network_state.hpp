#pragma once

// The part of the core state that the device table, discovery and dialling touch.
// Owned by the core task and touched only there, so it holds no lock.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/config.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/device_table.hpp"
#include "app/state/time.hpp"
#include "app/messages/ui_event.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "net/announcement.hpp"
#include "net/discovery.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_discovery_event_queue = 64;
// Lists caused by discovery (sightings, silences) go to the UI at most this often; a flood
// of beacons then costs one list per period, not one per beacon.
inline constexpr auto k_device_list_period = std::chrono::milliseconds(250);

// What dialling needs of the session table and the pending pairings, which the core's
// session handling owns.
class SessionSide {
public:
    virtual ~SessionSide() = default;

    virtual bool has_session(const core::DeviceId& peer) const = 0;
    // A session is up and waits for the user to confirm the pairing.
    virtual bool has_pending_pairing(const core::DeviceId& peer) const = 0;
    // Takes the peer's session out of the table, aborts its runner and releases it
    // (closing its queues, so the write pump says Goodbye). Its generation, or none
    // when there was no session.
    virtual std::optional<std::uint64_t> remove_session(const core::DeviceId& peer) = 0;
    // The core's handling of a session-closed event, run in place.
    virtual asio::awaitable<void> handle_session_closed(SessionClosed closed) = 0;
};

// Everything one dial takes with it; owned by the dialling task from then on.
struct DialOrder {
    net::IntroInfo intro;
    asio::ip::tcp::endpoint address;
    std::shared_ptr<const net::DeviceIdentity> identity;
    CoreEventSender events;
    core::DeviceId peer;
    core::DialIntent intent = core::DialIntent::Manual;
};

struct NetworkState {
    Config config;
    core::DeviceId device_id;
    std::shared_ptr<const net::DeviceIdentity> identity;
    std::uint16_t listener_port = 0;  // 0 when the listener could not bind

    DeviceTable devices;
    std::optional<net::DiscoveryHandle> discovery;
    // The peer of this computer's screen-extension session, requested or running.
    std::optional<core::DeviceId> extend_peer;

    UiEventSender ui_tx;
    rt::Sender<net::DiscoveryEvent> discovery_tx;
    CoreEventSender core_tx;

    // Where discovery and dialling tasks run.
    asio::any_io_executor executor;
    SessionSide* sessions = nullptr;
    // Starts the dialling task; replaced in tests.
    std::function<void(DialOrder)> start_dial;
    net::DiscoveryOptions discovery_options;
    // Wall-clock milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now_ms;

    // The last discovery-driven list sent, and whether a newer one waits for its period.
    std::optional<TimePoint> list_sent_at;
    bool list_due = false;
};

// Spawns sessions::dial_session for the order on `executor`; its handle is not kept.
std::function<void(DialOrder)> spawn_dial_session(asio::any_io_executor executor);

// Sends the UI the device list built from the table, waiting for room.
asio::awaitable<void> publish_device_list(NetworkState& state);
// The same for a change discovery made: sent now when the last such list is a period old,
// else held back (coalesced) until flush_device_list sends it.
asio::awaitable<void> publish_device_list_paced(NetworkState& state, TimePoint now);
// Sends the held-back list once its period is over; run on the fast tick while one is due.
asio::awaitable<void> flush_device_list(NetworkState& state, TimePoint now);

}  // namespace tandemdesk::app
