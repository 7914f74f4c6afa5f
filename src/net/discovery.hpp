#pragma once

// Discovery on the network: this computer's multicast DNS service and the browse for
// the others', beside the UDP beacon (net/beacon.hpp). Both paths deliver what they
// hear as DiscoveryEvents on one channel. Log target "tandemdesk_net::discovery".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/uuid.hpp"
#include "net/announcement.hpp"
#include "net/beacon.hpp"
#include "net/error.hpp"
#include "net/intro.hpp"
#include "net/mdns/daemon.hpp"
#include "net/mdns/service.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::net {

inline constexpr std::string_view k_service_type = "_tandemdesk._tcp.local.";

// This computer's service: instance = hyphenated UUID, host = 32 hex digits + ".local.",
// TXT uuid, name, os, ver in that order; the port only in SRV.
mdns::ServiceInfo service_for(const Announcement& self);

// The first IPv4 address; else the first IPv6 address that is neither link-local,
// unspecified nor loopback; else none.
std::optional<asio::ip::address> choose_service_address(std::span<const asio::ip::address> addresses);

// The event for one resolved service, or none for our own, one without a usable UUID
// or without a usable address. The name is cleaned as a peer's intro name is.
std::optional<DiscoveryEvent> event_from_service(const mdns::ResolvedService& service, const core::DeviceId& own);

// Turns resolved services into DiscoveryEvents until either channel closes.
asio::awaitable<void> mdns_browse_task(rt::Receiver<mdns::ServiceEvent> events, rt::Sender<DiscoveryEvent> tx,
                                       core::DeviceId own);

struct MdnsSession {
    std::unique_ptr<mdns::Daemon> daemon;
    rt::Receiver<mdns::ServiceEvent> browse;
};

// Creates the daemon, registers our service and browses for the others'. Any failure
// is the `Discovery` error with the daemon's text; whatever was created is released.
std::expected<MdnsSession, NetError> start_mdns(const Announcement& self, mdns::DaemonOptions options = {});

// Running discovery: the beacon always, multicast DNS when it was available.
struct DiscoveryHandle {
    std::unique_ptr<mdns::Daemon> mdns;
    rt::TaskHandle beacon_task;
    std::optional<rt::TaskHandle> browse_task;
};

struct DiscoveryOptions {
    BeaconOptions beacon;
    mdns::DaemonOptions mdns;
    bool use_mdns = true;
};

// Starts the beacon and, when multicast DNS can be set up, the browse task (else one
// WARN and the beacon alone). Never fails.
DiscoveryHandle start_discovery(const asio::any_io_executor& ex, const Announcement& self,
                                const rt::Sender<DiscoveryEvent>& tx, const DiscoveryOptions& options = {});

// Aborts both tasks and asks the daemon to shut down without waiting for it.
void stop_discovery(DiscoveryHandle handle);

// One JSON object on one line: {"event":"discovered","uuid":…,"name":…,"os":…,
// "version":…,"addresses":[…],"port":…}.
std::string discovery_event_json(const DiscoveryEvent& event);

}  // namespace tandemdesk::net
