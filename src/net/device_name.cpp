// Making a peer's announced name safe to show: blanked controls, collapsed spaces, 64 chars.
#include "net/device_name.hpp"

#include <cstdint>
#include <vector>

namespace tandemdesk::net {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

// Decodes UTF-8; every invalid sequence becomes U+FFFD, so nothing is lost silently.
std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    // One code point uses up at least one byte, so the input's byte count is enough room for the
    // whole result.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            // `min` is the smallest code point that needs this length, which lets the check below
            // reject overlong forms: C0 AF decodes to 0x2F, under 0x80, and becomes one U+FFFD.
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(k_replacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Stops at the end of the text or at the first byte that is not a continuation, leaving
        // `k` as the number of bytes consumed.
        for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(k_replacement);
            // Skips just the bytes consumed, so the byte that broke the sequence is decoded
            // afresh: E2 82 41 gives U+FFFD, then "A".
            i += k;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Expects a valid code point, as `decode_utf8` delivers; surrogates and values above 0x10FFFF are
// not checked here. U+2026 becomes E2 80 A6.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_blanked(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    // Bidirectional formatting: a name could otherwise reorder the text around it.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string clean_device_name(std::string_view name) {
    std::vector<char32_t> chars = decode_utf8(name);
    // Blanking comes before collapsing, so a control character next to a space merges into the
    // same single space.
    for (auto& c : chars) {
        if (is_blanked(c)) c = U' ';
    }

    std::vector<char32_t> joined;
    joined.reserve(chars.size());
    bool pending_space = false;
    for (char32_t c : chars) {
        if (is_white_space(c)) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing runs vanish: "  a \t b " becomes "a b".
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.push_back(U' ');
        pending_space = false;
        joined.push_back(c);
    }

    if (joined.empty()) return std::string(k_unknown_device_name);
    // The limit counts code points, not bytes, so the returned string can reach 256 bytes. Cutting
    // before encoding also keeps a multi-byte character from being split.
    if (joined.size() > k_max_device_name_chars) {
        joined.resize(k_max_device_name_chars - 1);
        joined.push_back(U'\u2026');
    }
    std::string out;
    out.reserve(joined.size());
    for (char32_t c : joined) append_utf8(out, c);
    return out;
}

}  // namespace tandemdesk::net
