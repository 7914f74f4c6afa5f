#pragma once

// DNS message codec for multicast DNS: header, questions and the record types DNS-SD
// needs (A, AAAA, PTR, SRV, TXT, NSEC; others are kept as raw bytes). Pure: no I/O.
//
// Names are held in presentation form with a trailing dot ("host.local."); a dot or
// backslash inside a label is escaped as "\." or "\\", other bytes outside printable
// ASCII as "\DDD". Reading follows compression pointers only backwards and at most a
// bounded number of times, enforces 63-byte labels and 255-byte names, and never reads
// past the buffer; any fault rejects the whole message.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandemdesk::net::mdns::dns {

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
}  // namespace type

inline constexpr std::uint16_t k_class_in = 1;
inline constexpr std::uint16_t k_class_any = 255;

inline constexpr std::size_t k_max_label = 63;
inline constexpr std::size_t k_max_name_wire = 255;  // including the root byte
inline constexpr int k_max_pointer_hops = 32;

inline constexpr std::uint16_t k_flag_response = 0x8000;
inline constexpr std::uint16_t k_flag_authoritative = 0x0400;
inline constexpr std::uint16_t k_flag_truncated = 0x0200;

// --- Names ---------------------------------------------------------------------------

// Splits a presentation-form name into raw labels ("" or "." is the root: no labels).
// Fails on empty labels, labels over 63 bytes, names over 255 bytes or bad escapes.
std::expected<std::vector<std::string>, std::string> split_name(std::string_view name);
// The presentation form of raw labels, with a trailing dot.
std::string join_labels(const std::vector<std::string>& labels);
// Escapes one raw label for use in a name.
std::string escape_label(std::string_view raw);
// ASCII case-insensitive comparison of two presentation-form names (a missing
// trailing dot is tolerated).
bool names_equal(std::string_view a, std::string_view b);
// Lower-cased presentation form with a trailing dot, for use as a map key.
std::string name_key(std::string_view name);

// --- Records -------------------------------------------------------------------------

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
    friend bool operator==(const SrvData&, const SrvData&) = default;
};

struct NsecData {
    std::string next;
    std::vector<std::uint16_t> types;  // ascending
    friend bool operator==(const NsecData&, const NsecData&) = default;
};

struct PtrData {
    std::string target;
    friend bool operator==(const PtrData&, const PtrData&) = default;
};

struct TxtData {
    std::vector<std::string> strings;  // each at most 255 bytes
    friend bool operator==(const TxtData&, const TxtData&) = default;
};

struct RawData {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const RawData&, const RawData&) = default;
};

using RecordData = std::variant<asio::ip::address_v4, asio::ip::address_v6, PtrData, SrvData, TxtData, NsecData, RawData>;

struct Record {
    std::string name;
    std::uint16_t rtype = 0;
    std::uint16_t rclass = k_class_in;
    bool cache_flush = false;  // top bit of the class in multicast DNS
    std::uint32_t ttl = 0;
    RecordData data;

    friend bool operator==(const Record&, const Record&) = default;
};

// Same name (case-insensitively), type, class and data; TTL and cache-flush ignored.
bool same_record(const Record& a, const Record& b);

struct Question {
    std::string name;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = k_class_in;
    bool unicast_response = false;  // top bit of the class ("QU")
    friend bool operator==(const Question&, const Question&) = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & k_flag_response) != 0; }
    std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0f); }
    std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x0f); }
    bool truncated() const { return (flags & k_flag_truncated) != 0; }

    friend bool operator==(const Message&, const Message&) = default;
};

// Reads one message. Every count must be backed by data; trailing bytes are ignored.
std::expected<Message, std::string> parse_message(std::span<const std::uint8_t> bytes);

// Writes one message, compressing owner names and the names inside PTR, SRV and NSEC
// data. Fails for names or data that cannot be represented.
std::expected<std::vector<std::uint8_t>, std::string> encode_message(const Message& message);

// TXT strings from/to "key=value" properties. A string without "=" is a key with an
// empty value; empty strings and strings starting with "=" are skipped.
std::vector<std::pair<std::string, std::string>> txt_properties(const TxtData& txt);

}  // namespace tandemdesk::net::mdns::dns
