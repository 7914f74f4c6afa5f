#pragma once

// Tolerant reading of version texts such as "1.2.3" for the update check. Never fails:
// a malformed text from outside simply reads as a low version.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tandemdesk::core {

// Ordered by major, then minor, then patch.
struct ParsedVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend auto operator<=>(const ParsedVersion&, const ParsedVersion&) = default;
};

// Pre-release tags and build suffixes ("-rc1", "+build7") are dropped before reading.
ParsedVersion parse_version(std::string_view text);

// One '.'-separated part; none (a missing part) and anything that is not a plain
// decimal number fitting 64 bits read as 0.
std::uint64_t parse_version_part(std::optional<std::string_view> part);

}  // namespace tandemdesk::core
