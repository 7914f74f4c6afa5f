// Discovery: the beacon started beside our multicast DNS service and the browse for others'.
#include "net/discovery.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <type_traits>
#include <variant>

#include "net/device_name.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::net {

namespace {

// Advertises this computer over multicast DNS and turns the services it resolves into
// DiscoveryEvents, next to a beacon that is given the same channel. start_discovery spawns the
// beacon, then tries start_mdns; the browse receiver moves into mdns_browse_task while the daemon
// stays in the returned handle. The browse task passes resolved services to event_from_service,
// which reads back the TXT keys that service_for writes, so those two must change together.
// stop_discovery takes the handle apart, tasks before daemon.
constexpr std::string_view k_target = "tandemdesk_net::discovery";

std::string hex_uuid(const core::Uuid& id) {
    std::string s;
    s.reserve(32);
    for (char c : id.to_string()) {
        if (c != '-') s.push_back(c);
    }
    return s;
}

// A link-local address means nothing without the interface it was heard on, and the other two
// cannot reach another computer.
bool usable_v6(const asio::ip::address_v6& a) {
    return !a.is_link_local() && !a.is_unspecified() && !a.is_loopback();
}

}  // namespace

mdns::ServiceInfo service_for(const Announcement& self) {
    mdns::ServiceInfo info;
    info.type = std::string(k_service_type);
    info.instance = self.uuid.to_string();
    info.host = hex_uuid(self.uuid) + ".local.";
    info.port = self.session_port;
    info.priority = 0;
    info.weight = 0;
    // event_from_service looks these keys up by name; a service without "uuid" is dropped there,
    // while the other three have fallbacks.
    info.txt = {
        {"uuid", self.uuid.to_string()},
        {"name", self.device_name},
        {"os", self.os},
        {"ver", self.app_version},
    };
    // DNS lifetimes are in seconds: two minutes for the host's records and 75 minutes for the
    // rest, since addresses change sooner than names.
    info.host_ttl = 120;
    info.other_ttl = 4500;
    return info;
}

// Two passes make IPv4 win wherever it stands: a global IPv6 address followed by an IPv4 one still
// gives the IPv4 one.
std::optional<asio::ip::address> choose_service_address(std::span<const asio::ip::address> addresses) {
    for (const auto& a : addresses) {
        if (a.is_v4()) return a;
    }
    for (const auto& a : addresses) {
        // is_link_local() covers fe80::/10.
        if (a.is_v6() && usable_v6(a.to_v6())) return a;
    }
    return std::nullopt;
}

std::optional<DiscoveryEvent> event_from_service(const mdns::ResolvedService& service, const core::DeviceId& own) {
    auto uuid_text = service.txt_value("uuid");
    if (!uuid_text) return std::nullopt;
    auto uuid = core::Uuid::parse(*uuid_text);
    // Browsing for our own service type can return our own service too. The parsed UUIDs are
    // compared, not their spelling.
    if (!uuid || *uuid == own) return std::nullopt;
    auto addr = choose_service_address(service.addresses);
    if (!addr) return std::nullopt;

    DiscoveryEvent ev;
    ev.announcement.uuid = *uuid;
    auto name = service.txt_value("name");
    ev.announcement.device_name = name ? clean_device_name(*name) : std::string("Unknown");
    ev.announcement.os = service.txt_value("os").value_or("");
    ev.announcement.app_version = service.txt_value("ver").value_or("");
    ev.announcement.session_port = service.port;
    ev.addr = *addr;
    return ev;
}

// The parameters are taken by value so that they live in the coroutine for as long as it runs.
// Events other than a resolved service, and services that give no event, are skipped without
// ending the loop.
asio::awaitable<void> mdns_browse_task(rt::Receiver<mdns::ServiceEvent> events, rt::Sender<DiscoveryEvent> tx,
                                       core::DeviceId own) {
    for (;;) {
        auto ev = co_await events.recv();
        if (!ev) co_return;
        const auto* resolved = std::get_if<mdns::ServiceResolved>(&*ev);
        if (!resolved) continue;
        auto out = event_from_service(resolved->service, own);
        if (!out) continue;
        DiscoveryEvent heard = std::move(*out);
        auto sent = co_await tx.send(std::move(heard));
        if (!sent) co_return;
    }
}

std::expected<MdnsSession, NetError> start_mdns(const Announcement& self, mdns::DaemonOptions options) {
    auto daemon = mdns::Daemon::create(options);
    if (!daemon) return std::unexpected(NetError::discovery(daemon.error()));
    MdnsSession s;
    s.daemon = std::move(*daemon);
    // Every failure after the daemon exists must leave through here, so that it is shut down
    // before it is released.
    auto fail = [&](std::string text) {
        s.daemon->shutdown();
        s.daemon.reset();
        return std::unexpected(NetError::discovery(std::move(text)));
    };
    if (auto r = s.daemon->register_service(service_for(self)); !r) return fail(r.error());
    auto browse = s.daemon->browse(std::string(k_service_type));
    if (!browse) return fail(browse.error());
    s.browse = std::move(*browse);
    return s;
}

DiscoveryHandle start_discovery(const asio::any_io_executor& ex, const Announcement& self,
                                const rt::Sender<DiscoveryEvent>& tx, const DiscoveryOptions& options) {
    DiscoveryHandle h;
    // The beacon starts before multicast DNS is tried, so a failure there still leaves a working
    // handle.
    h.beacon_task = rt::spawn(ex, udp_beacon_task(self, tx, options.beacon), "udp beacon");
    if (!options.use_mdns) return h;
    auto mdns = start_mdns(self, options.mdns);
    if (!mdns) {
        rt::log::warn(k_target,
                      fmt::format("mDNS unavailable, continuing with UDP broadcast only: {}", mdns.error().text()));
        return h;
    }
    // The handle has to own the daemon, because the browse task holds just the receiving end of
    // its events.
    h.mdns = std::move(mdns->daemon);
    h.browse_task = rt::spawn(ex, mdns_browse_task(std::move(mdns->browse), tx, self.uuid), "mdns browse");
    return h;
}

// Takes the handle by value, so the caller gives it up. browse_task and mdns are empty when
// discovery runs on the beacon alone.
void stop_discovery(DiscoveryHandle handle) {
    handle.beacon_task.abort();
    if (handle.browse_task) handle.browse_task->abort();
    if (handle.mdns) {
        handle.mdns->shutdown();
        handle.mdns.reset();
    }
}

// nlohmann::json sorts object keys by default, so readers must go by key and not by position. The
// indent of -1 in the dump keeps the object on one line.
std::string discovery_event_json(const DiscoveryEvent& event) {
    const auto& a = event.announcement;
    nlohmann::json j;
    j["event"] = "discovered";
    j["uuid"] = a.uuid.to_string();
    j["name"] = a.device_name;
    j["os"] = a.os;
    j["version"] = a.app_version;
    j["addresses"] = nlohmann::json::array({event.addr.to_string()});
    j["port"] = a.session_port;
    // Names from the network may hold anything; never let a bad byte end the line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tandemdesk::net
