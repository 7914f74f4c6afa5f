#include "app/sessions/listen_guard.hpp"

#include <functional>
#include <string_view>

namespace tandemdesk::app::sessions {
namespace {

bool in_v4(std::uint32_t ip, std::uint32_t net, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (ip & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

asio::ip::address canonical_address(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
}

bool is_local_network(const asio::ip::address& address) {
    const auto ip = canonical_address(address);
    if (ip.is_v4()) {
        const std::uint32_t a = ip.to_v4().to_uint();
        return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
               in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(169, 254, 0, 0), 16) ||
               in_v4(a, v4(100, 64, 0, 0), 10);
    }
    const auto b = ip.to_v6().to_bytes();
    if (ip.to_v6().is_loopback()) return true;
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
    const bool unique_local = (b[0] & 0xfe) == 0xfc;                  // fc00::/7
    return link_local || unique_local;
}

std::size_t HandshakeRateTable::Hash::operator()(const asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
    const auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool HandshakeRateTable::admit(const asio::ip::address& address, Clock::time_point now) {
    const auto ip = canonical_address(address);
    auto [it, inserted] = table_.try_emplace(ip, Window{now, 0});
    Window& w = it->second;
    if (now - w.started > window_) w = Window{now, 0};
    if (w.count >= limit_) return false;
    ++w.count;
    std::erase_if(table_, [&](const auto& entry) { return now - entry.second.started > window_; });
    return true;
}

}  // namespace tandemdesk::app::sessions
