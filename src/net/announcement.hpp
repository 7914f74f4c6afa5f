#pragma once

// What a computer says about itself on the network, and the wire form the UDP
// beacon carries: "TDX1" followed by the MessagePack record.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::net {

inline constexpr std::uint16_t k_beacon_port = 41417;
inline constexpr std::uint8_t k_beacon_magic[4] = {'T', 'D', 'X', '1'};

// Field order is the wire order.
struct Announcement {
    core::DeviceId uuid;
    std::string device_name;
    std::string os;
    std::string app_version;
    std::uint16_t session_port = 0;

    friend bool operator==(const Announcement&, const Announcement&) = default;
};

// Where a computer's session listener can be reached.
struct SessionAddress {
    asio::ip::address ip;
    std::uint16_t port = 0;

    // "192.0.2.1:5000", "[2001:db8::1]:5000"
    std::string to_string() const;
    friend bool operator==(const SessionAddress&, const SessionAddress&) = default;
};

// One computer heard on the network, by either discovery path.
struct DiscoveryEvent {
    Announcement announcement;
    asio::ip::address addr;  // where it was heard; with session_port, its session address

    friend bool operator==(const DiscoveryEvent&, const DiscoveryEvent&) = default;
};

// The record alone: an array of the five fields, UUID as a 16-byte binary,
// strings and the port in their shortest forms.
void encode_announcement(const Announcement& a, std::vector<std::uint8_t>& out);

// Accepts the array form (exactly five elements) and the map form keyed by field
// names or positions (unknown keys skipped, every field required); the UUID as a
// 16-byte binary or as UUID text. Bytes after the record are ignored.
std::expected<Announcement, core::CoreError> decode_announcement(std::span<const std::uint8_t> bytes);

// The whole datagram: magic then record.
std::vector<std::uint8_t> encode_beacon_datagram(const Announcement& a);

// A datagram as heard on the beacon port: none when it is short, foreign,
// undecodable or our own (`own` is this computer's UUID).
std::optional<Announcement> parse_beacon_datagram(std::span<const std::uint8_t> datagram,
                                                  const core::DeviceId& own);

}  // namespace tandemdesk::net
