// Strict URL-safe Base64 decoding for update signatures.
#include "app/service/base64url.hpp"

namespace tandemdesk::app {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
    if (text.size() % 4 == 0 && !text.empty()) {
        // Padded form: at most two "=" and only at the very end.
        std::size_t pad = 0;
        while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
        if (pad > 0 && text.size() % 4 == 0) return std::nullopt;
    }
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero, so every text has one decoding.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace tandemdesk::app
