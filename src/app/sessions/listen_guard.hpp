#pragma once

// The listener's guards that need no socket: the local-network filter and the
// per-address handshake rate table.

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace tandemdesk::app::sessions {

// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10; ::1, fe80::/10, fc00::/7.
// An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
bool is_local_network(const asio::ip::address& ip);

// The same address in one form, so that a mapped IPv6 form shares the IPv4 entry.
asio::ip::address canonical_address(const asio::ip::address& ip);

// Connections counted per peer address (the port is not part of the key) in windows
// that start at the first counted connection and last `window`.
class HandshakeRateTable {
public:
    using Clock = std::chrono::steady_clock;

    HandshakeRateTable(Clock::duration window, std::uint32_t limit) : window_(window), limit_(limit) {}

    // True when the connection may go on (it is then counted); false when the address
    // has used up its window. Every counted connection sweeps expired windows.
    bool admit(const asio::ip::address& ip, Clock::time_point now);

    std::size_t size() const { return table_.size(); }

private:
    struct Window {
        Clock::time_point started;
        std::uint32_t count = 0;
    };
    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const;
    };

    Clock::duration window_;
    std::uint32_t limit_;
    std::unordered_map<asio::ip::address, Window, Hash> table_;
};

}  // namespace tandemdesk::app::sessions
