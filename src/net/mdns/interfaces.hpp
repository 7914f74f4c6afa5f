#pragma once

// The machine's network interfaces as multicast DNS sees them.

#include "net/mdns/engine.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tandemdesk::net::mdns {

struct Ipv4Net {
    asio::ip::address_v4 address;
    asio::ip::address_v4 netmask;
    friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

struct NetInterface {
    int index = 0;
    std::string name;
    bool up = false;
    bool multicast = false;
    bool loopback = false;
    std::vector<Ipv4Net> v4;
    std::vector<asio::ip::address_v6> v6;
};

// Reads the interfaces with their addresses (getifaddrs).
std::expected<std::vector<NetInterface>, std::string> list_interfaces();

// The interfaces multicast DNS runs on: up, multicast-capable, not loopback, with at
// least one IPv4 address; addresses in a stable order.
std::vector<LinkInfo> multicast_links(const std::vector<NetInterface>& interfaces);

// True when `source` lies in one of the interface's IPv4 subnets.
bool on_link(const NetInterface& itf, const asio::ip::address_v4& source);

}  // namespace tandemdesk::net::mdns
