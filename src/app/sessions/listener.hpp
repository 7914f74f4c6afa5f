#pragma once

// The session listener and its accept tasks. The loop guards the port with an optional
// local-network filter, a per-address rate limit and the handshake slots (log target
// "tandemdesk_app::core::startup"); each accepted connection runs the Noise handshake as
// responder and the intro exchange, answers with Welcome and hands the session to the
// core (log target "tandemdesk_app::sessions").
//
// Under a flood the slots are what a legitimate peer needs: at most two per address, a
// connection must speak within a few seconds and be through handshake and intro within a
// few more, and when every slot is taken the one that has made the least progress is
// closed to make room. Refusals are logged a few at a time with a count line per period.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/messages/core_event.hpp"
#include "app/sessions/listen_guard.hpp"
#include "runtime/watch.hpp"
#include "core/uuid.hpp"
#include "net/dial.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"

namespace tandemdesk::rt {
class Clock;
class Runtime;
}

namespace tandemdesk::app::sessions {

struct ListenerConfig {
    std::chrono::steady_clock::duration rate_window = std::chrono::seconds(60);
    std::uint32_t rate_limit = 10;  // connections per address and window
    std::size_t rate_table_capacity = HandshakeRateTable::k_default_capacity;
    std::size_t max_handshakes = 16;
    std::size_t max_handshakes_per_address = 2;
    // A connection that has sent nothing by then is closed; the whole handshake keeps its
    // own deadline in `timeouts`.
    std::chrono::steady_clock::duration first_message_timeout = std::chrono::seconds(3);
    // Handshake and intro together, from the accept: a slot is never held longer.
    std::chrono::steady_clock::duration admission_timeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration accept_retry = std::chrono::seconds(1);
    net::SessionTimeouts timeouts;  // handshake and intro
    // Refusals logged one by one per reason and period; the rest are counted in one line.
    std::chrono::steady_clock::duration drop_log_period = std::chrono::seconds(10);
    std::size_t drop_log_burst = 5;
    // Who counts as the local network for restrict_incoming_to_lan.
    std::function<bool(const asio::ip::address&)> is_local = is_local_network;
    // The clock of the rate windows and the drop-log periods (the handshake deadlines run
    // on the system clock); nullptr is the system clock. Must outlive the listener.
    rt::Clock* clock = nullptr;
};

// The deadlines of one accepted connection; each phase ends at its own deadline or at
// the admission's, whichever comes first.
struct AcceptLimits {
    net::SessionTimeouts timeouts;
    std::chrono::steady_clock::duration first_message = std::chrono::seconds(3);
    std::chrono::steady_clock::duration admission = std::chrono::seconds(5);
};

struct ListenerInputs {
    asio::ip::tcp::acceptor listener;  // bound and listening; its executor runs the accept tasks
    core::DeviceId own_uuid;
    std::shared_ptr<const net::DeviceIdentity> identity;
    rt::Watch<std::string> device_name;
    rt::Watch<std::vector<std::string>> features;
    CoreEventSender events;
    bool restrict_incoming_to_lan = false;
};

// Runs for the program's life; the core holds its task handle.
asio::awaitable<void> listen_loop(ListenerInputs inputs, ListenerConfig config = {});

// At most one core event: SessionEstablished, or VideoSessionUp for a video Hello. The
// permit is held until the session is handed over, or given back just before a failure is
// logged: through `drops` (directly without one), and not at all when the slot was taken
// away for a newcomer.
asio::awaitable<void> accept_session(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, net::IntroInfo intro,
                                     std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                     HandshakePermit permit, AcceptLimits limits = {},
                                     std::shared_ptr<DropLog> drops = nullptr);

// Removes the folder and everything below it on the blocking pool; a folder that is not
// there, or cannot be removed, is not reported.
asio::awaitable<void> remove_staging_folder(rt::Runtime& runtime, std::filesystem::path folder);

}  // namespace tandemdesk::app::sessions
