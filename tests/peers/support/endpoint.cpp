/*
 * Splits at the last colon, so the colons inside an IPv6 address stay with the host, and lets asio
 * parse the host as a numeric address, with no name lookup.
 */
#include "peers/support/endpoint.hpp"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <asio/ip/address.hpp>

namespace tandemdesk::peers {

std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    try {
        // stoul throws invalid_argument or out_of_range, both logic_errors, so an empty or huge
        // port ends as nullopt.
        const auto port = std::stoul(text.substr(colon + 1));
        if (port == 0 || port > 65535) return std::nullopt;
        return asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(port));
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

}  // namespace tandemdesk::peers
