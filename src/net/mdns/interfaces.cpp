// The machine's network interfaces as multicast DNS sees them, and which links can multicast.
#include "net/mdns/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace tandemdesk::net::mdns {

// Turns the system's address list into the links that multicast DNS speaks on. list_interfaces()
// merges the entries by interface name, because getifaddrs yields one entry per address, and
// multicast_links() filters and normalises that result into LinkInfo values. on_link() works on a
// single interface and tells whether an IPv4 source shares one of its subnets. No state is kept
// between calls, so changes show up only when the list is read again.
std::expected<std::vector<NetInterface>, std::string> list_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(std::string("cannot list network interfaces: ") + std::strerror(errno));
    std::map<std::string, NetInterface> by_name;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        auto& itf = by_name[ifa->ifa_name];
        // The first entry of a name creates the record; later ones only add addresses and set the
        // flags again.
        if (itf.name.empty()) {
            itf.name = ifa->ifa_name;
            itf.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
        }
        itf.up = (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_RUNNING) != 0;
        itf.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        itf.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        if (!ifa->ifa_addr) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            Ipv4Net net;
            net.address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
            if (ifa->ifa_netmask) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
                net.netmask = asio::ip::address_v4(ntohl(mask->sin_addr.s_addr));
            }
            itf.v4.push_back(net);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
            itf.v6.emplace_back(b);
        }
    }
    freeifaddrs(list);
    std::vector<NetInterface> out;
    for (auto& [name, itf] : by_name) {
        // if_nametoindex gives 0 when the name no longer exists, for instance if the interface
        // went away after the list was taken.
        if (itf.index != 0) out.push_back(std::move(itf));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return out;
}

std::vector<LinkInfo> multicast_links(const std::vector<NetInterface>& interfaces) {
    std::vector<LinkInfo> out;
    for (const auto& itf : interfaces) {
        if (!itf.up || !itf.multicast || itf.loopback || itf.v4.empty()) continue;
        LinkInfo link;
        link.index = itf.index;
        link.name = itf.name;
        for (const auto& n : itf.v4) link.v4.push_back(n.address);
        link.v6 = itf.v6;
        // Sorted and without duplicates, so that LinkInfo's equality compares the addresses and
        // not the order the system listed them in.
        std::sort(link.v4.begin(), link.v4.end());
        link.v4.erase(std::unique(link.v4.begin(), link.v4.end()), link.v4.end());
        std::sort(link.v6.begin(), link.v6.end());
        link.v6.erase(std::unique(link.v6.begin(), link.v6.end()), link.v6.end());
        out.push_back(std::move(link));
    }
    return out;
}

bool on_link(const NetInterface& itf, const asio::ip::address_v4& source) {
    const auto src = source.to_uint();
    return std::any_of(itf.v4.begin(), itf.v4.end(), [&](const Ipv4Net& n) {
        const auto mask = n.netmask.to_uint();
        return (src & mask) == (n.address.to_uint() & mask);
    });
}

}  // namespace tandemdesk::net::mdns
