// Tolerant reading of version texts for the update check.
#include "core/version.hpp"

#include <array>
#include <limits>

#include "core/sanitize.hpp"

namespace tandemdesk::core {

// Reads up to three dotted numbers from a version text, replacing whatever cannot be read with 0
// instead of failing. The text is cut at the first '-' or '+', split on dots, and each part is
// converted separately, so "1.x.3" reads as 1.0.3.
std::uint64_t parse_version_part(std::optional<std::string_view> part) {
    if (!part) return 0;
    std::string_view digits = trim_white_space(*part);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

ParsedVersion parse_version(std::string_view text) {
    std::string_view rest = text.substr(0, text.find_first_of("-+"));
    std::array<std::optional<std::string_view>, 3> parts;
    for (auto& part : parts) {
        const std::size_t dot = rest.find('.');
        part = rest.substr(0, dot);
        // Parts not reached stay empty and read as 0; text after a third dot is ignored.
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return ParsedVersion{parse_version_part(parts[0]), parse_version_part(parts[1]), parse_version_part(parts[2])};
}

}  // namespace tandemdesk::core
