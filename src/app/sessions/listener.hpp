#pragma once

// The session listener and its accept tasks. The loop guards the port with an optional
// local-network filter, a per-address rate limit and a cap on handshakes in flight (log
// target "tandemdesk_app::core::startup"); each accepted connection runs the Noise
// handshake as responder and the intro exchange, answers with Welcome and hands the
// session to the core (log target "tandemdesk_app::sessions").

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/core/core_event.hpp"
#include "app/sessions/watch.hpp"
#include "core/uuid.hpp"
#include "net/dial.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"

namespace tandemdesk::rt {
class Runtime;
}

namespace tandemdesk::app::sessions {

struct ListenerConfig {
    std::chrono::steady_clock::duration rate_window = std::chrono::seconds(60);
    std::uint32_t rate_limit = 10;  // connections per address and window
    std::size_t max_handshakes = 16;
    std::chrono::steady_clock::duration accept_retry = std::chrono::seconds(1);
    net::SessionTimeouts timeouts;  // handshake and intro
};

// One of the listener's handshake slots; given back when dropped.
class HandshakePermit {
public:
    HandshakePermit() = default;
    explicit HandshakePermit(std::shared_ptr<std::atomic<std::size_t>> in_flight) : in_flight_(std::move(in_flight)) {
        if (in_flight_) ++*in_flight_;
    }
    HandshakePermit(HandshakePermit&&) noexcept = default;
    HandshakePermit& operator=(HandshakePermit&& other) noexcept {
        if (this != &other) {
            release();
            in_flight_ = std::move(other.in_flight_);
        }
        return *this;
    }
    ~HandshakePermit() { release(); }

private:
    void release() {
        if (auto p = std::move(in_flight_)) --*p;
    }
    std::shared_ptr<std::atomic<std::size_t>> in_flight_;
};

struct ListenerInputs {
    asio::ip::tcp::acceptor listener;  // bound and listening; its executor runs the accept tasks
    core::DeviceId own_uuid;
    std::shared_ptr<const net::DeviceIdentity> identity;
    Watch<std::string> device_name;
    Watch<std::vector<std::string>> features;
    CoreEventSender events;
    bool restrict_incoming_to_lan = false;
};

// Runs for the program's life; the core holds its task handle.
asio::awaitable<void> listen_loop(ListenerInputs inputs, ListenerConfig config = {});

// At most one core event: SessionEstablished, or VideoSessionUp for a video Hello.
asio::awaitable<void> accept_session(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, net::IntroInfo intro,
                                     std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                     HandshakePermit permit, net::SessionTimeouts timeouts = {});

// Removes the folder and everything below it on the blocking pool; a folder that is not
// there, or cannot be removed, is not reported.
asio::awaitable<void> remove_staging_folder(rt::Runtime& runtime, std::filesystem::path folder);

}  // namespace tandemdesk::app::sessions
