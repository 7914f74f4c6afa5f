#pragma once

// The multicast DNS responder and browser of this program. It runs on a thread of its
// own ("tandemdesk-mdns") with a UDP socket on port 5353 (shared with any system
// responder through address reuse), joins 224.0.0.251 on every up, multicast-capable,
// non-loopback IPv4 interface and re-reads the interfaces every few seconds, so the
// addresses of registered services follow the machine's.
//
// Errors are plain texts for the caller to wrap; every operation fails cleanly when
// multicast is unavailable, so the caller can carry on without it.

#include "net/mdns/service.hpp"
#include "runtime/channel.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tandemdesk::net::mdns {

struct DaemonOptions {
    // How often the interface list is read again.
    std::chrono::milliseconds interface_poll{3000};
    // Port of the multicast group; tests inside a private namespace keep 5353.
    std::uint16_t port = 5353;
};

class Daemon {
public:
    // Opens the socket, joins the group on the current interfaces and starts the
    // thread. Fails when the socket cannot be set up or no interface can multicast.
    static std::expected<std::unique_ptr<Daemon>, std::string> create(DaemonOptions options = {});

    ~Daemon();  // shuts down (goodbyes sent) and joins the thread
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Announces the service and answers queries for it from now on. Fails for a
    // malformed description, a second service with the same full name, or after shutdown.
    std::expected<void, std::string> register_service(ServiceInfo info);

    // Browses one service type, e.g. "_tandemdesk._tcp.local.". Events arrive on the
    // returned receiver (unbounded); it closes after SearchStopped when the daemon
    // shuts down. Fails for a malformed type or after shutdown.
    std::expected<rt::Receiver<ServiceEvent>, std::string> browse(std::string type);

    // Asks the thread to send goodbyes and stop; returns at once.
    void shutdown();

    struct Impl;

private:
    explicit Daemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandemdesk::net::mdns
