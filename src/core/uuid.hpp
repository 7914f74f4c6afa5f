#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::core {

// A 16-byte UUID in its standard byte order (the order in which the hex text reads).
// Ordering is by the bytes, first byte most significant: maps keyed by Uuid iterate
// in the order of the canonical text form, which several tie-breaks rely on.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static constexpr Uuid nil() { return Uuid{}; }
    constexpr bool is_nil() const {
        for (auto b : bytes) {
            if (b != 0) return false;
        }
        return true;
    }

    // Hyphenated lowercase, 36 characters: 8-4-4-4-12.
    std::string to_string() const;

    // Accepts the standard text forms: 32 hex digits in either case, with or without
    // the four hyphens, optionally in braces, or as "urn:uuid:…".
    static std::optional<Uuid> parse(std::string_view text);

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
};

// A computer's identity on the network: the name-based UUID of its static public key.
using DeviceId = Uuid;

}  // namespace tandemdesk::core
