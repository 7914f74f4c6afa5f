// Uuid's canonical text form and its parser.
#include "core/uuid.hpp"

namespace tandemdesk::core {

namespace {

// Converts between 16 raw bytes and their hex text. Parsing first strips an optional urn prefix or
// braces, then lets the remaining length choose the hyphenated or plain layout, and reads digits
// through one shared loop. A negative digit value marks a non-hex character and makes the whole
// parse give none.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `prefix` must be lowercase, as only `s` is folded.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The caller's length check (36 with hyphens, 32 without) keeps digit / 2 within the 16 bytes.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
    Uuid out;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(c);
        if (v < 0) return std::nullopt;
        auto& b = out.bytes[digit / 2];
        // The high half comes first: "a3" stores 0xa0, then 0xa3.
        b = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : (b | v));
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return out;
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(k_digits[bytes[i] >> 4]);
        out.push_back(k_digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (starts_with_ci(text, "urn:uuid:")) {
        text.remove_prefix(9);
        // After the urn prefix only the hyphenated form is accepted.
        if (text.size() != 36) return std::nullopt;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() == 36) return parse_digits(text, true);
    if (text.size() == 32) return parse_digits(text, false);
    return std::nullopt;
}

}  // namespace tandemdesk::core
