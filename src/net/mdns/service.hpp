#pragma once

// What the multicast DNS daemon registers and what its browser reports. Plain values,
// shared by the engine (no I/O) and the daemon (threads and sockets).

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tandemdesk::net::mdns {

using TxtProperties = std::vector<std::pair<std::string, std::string>>;

// One service this computer offers. Addresses are not given: the daemon fills in
// those of its network interfaces and keeps them current.
struct ServiceInfo {
    std::string type;      // "_tandemdesk._tcp.local."
    std::string instance;  // one DNS label, e.g. the hyphenated UUID
    std::string host;      // "<32 hex digits>.local."
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    TxtProperties txt;               // sent in this order, as "key=value" strings
    std::uint32_t host_ttl = 120;    // A / AAAA
    std::uint32_t other_ttl = 4500;  // PTR, SRV, TXT

    // "<instance>.<type>"
    std::string fullname() const;
};

// A browsed service instance with everything needed to reach it.
struct ResolvedService {
    std::string type;      // as browsed, e.g. "_tandemdesk._tcp.local."
    std::string instance;  // the instance label, e.g. "0c6f…-…"
    std::string fullname;  // "<instance>.<type>"
    std::string host;      // the SRV target, e.g. "abcd….local."
    std::uint16_t port = 0;
    TxtProperties txt;  // in the order received; a key without "=" has an empty value
    std::vector<asio::ip::address> addresses;  // IPv4 and IPv6, no defined order

    // The value of the first property with this key (keys compare case-insensitively).
    std::optional<std::string> txt_value(std::string_view key) const;

    friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

// Service events of one browse, in the order they happen.
struct SearchStarted {
    std::string type;
};
// A PTR record named an instance; it is not resolved yet.
struct ServiceFound {
    std::string type;
    std::string fullname;
};
// The instance has SRV, TXT and at least one address. Sent again whenever any of
// them changes.
struct ServiceResolved {
    ResolvedService service;
};
// The instance said goodbye or its records expired.
struct ServiceRemoved {
    std::string type;
    std::string fullname;
};
// The browse ended (daemon shut down); the channel closes right after.
struct SearchStopped {
    std::string type;
};

using ServiceEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

}  // namespace tandemdesk::net::mdns
