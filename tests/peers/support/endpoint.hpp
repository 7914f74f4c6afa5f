#pragma once

#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

namespace tandemdesk::peers {

// "HOST:PORT" with a numeric address ("[v6]:PORT" too) and a port from 1 to 65535.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text);

}  // namespace tandemdesk::peers
