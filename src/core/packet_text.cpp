// Text forms shared with peers' tools: UTF-8 errors, lossy UTF-8, quoting, float digits.
#include "core/packet_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tandemdesk::core::text {

namespace {

// Walks byte strings one UTF-8 character at a time and prints floating-point numbers as text,
// keeping no state between calls. utf8_error, lossy_utf8 and quoted each loop over utf8_step and
// differ in how they act on a bad sequence: the first reports it and stops, the second substitutes
// a replacement character, the third moves on by one byte. quoted also decodes the character to
// choose an escape. The float functions stand apart and build on std::to_chars, whose shortest
// round-trip digits they return with small adjustments.
struct Utf8Step {
    bool ok;
    std::size_t len;    // bytes consumed when ok, or the bad sequence's length
    bool incomplete;    // input ended inside the sequence
};

bool is_cont(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// One character from `at`, by the maximal-subpart rule.
Utf8Step utf8_step(std::span<const std::uint8_t> s, std::size_t at) {
    const std::uint8_t first = s[at];
    const std::size_t left = s.size() - at;
    if (first < 0x80) return {true, 1, false};
    int width = 0;
    // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 would pass
    // U+10FFFF, so they keep width 0, as stray continuation bytes do.
    if (first >= 0xc2 && first <= 0xdf) width = 2;
    else if (first >= 0xe0 && first <= 0xef) width = 3;
    else if (first >= 0xf0 && first <= 0xf4) width = 4;
    if (width == 0) return {false, 1, false};
    // len is 0 here, so a caller that advances by len alone would loop forever; it must test
    // incomplete first or pick its own step.
    if (left < 2) return {false, 0, true};
    const std::uint8_t second = s[at + 1];
    if (width == 2) {
        if (!is_cont(second)) return {false, 1, false};
        return {true, 2, false};
    }
    // The second byte's range depends on the lead: 0xe0 and 0xf0 exclude overlong forms, 0xed
    // excludes surrogates, and 0xf4 stops at U+10FFFF.
    bool second_ok = false;
    if (width == 3) {
        second_ok = (first == 0xe0 && second >= 0xa0 && second <= 0xbf) ||
                    (first >= 0xe1 && first <= 0xec && is_cont(second)) ||
                    (first == 0xed && second >= 0x80 && second <= 0x9f) ||
                    (first >= 0xee && is_cont(second));
    } else {
        second_ok = (first == 0xf0 && second >= 0x90 && second <= 0xbf) ||
                    (first >= 0xf1 && first <= 0xf3 && is_cont(second)) ||
                    (first == 0xf4 && second >= 0x80 && second <= 0x8f);
    }
    if (!second_ok) return {false, 1, false};
    if (left < 3) return {false, 0, true};
    // The offending byte is not counted, so it is examined again as a possible start: in e2 82 41
    // the bad length is 2 and 'A' survives.
    if (!is_cont(s[at + 2])) return {false, 2, false};
    if (width == 3) return {true, 3, false};
    if (left < 4) return {false, 0, true};
    if (!is_cont(s[at + 3])) return {false, 3, false};
    return {true, 4, false};
}

bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (c == 0xad || c == 0x61c || c == 0x180e) return false;
    if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return false;
    // The mask drops the plane bits, so the last two code points of each plane match, such as
    // U+1FFFE.
    if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || (c & 0xfffe) == 0xfffe) return false;
    if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return false;
    return true;
}

// Does no checking; len must come from a successful utf8_step. For c3 a9 it gives (0x03 << 6) |
// 0x29 = 0xe9.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[at + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
        case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    }
}

}  // namespace

std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Plain ASCII runs are by far the common case.
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step st = utf8_step(bytes, at);
        if (st.ok) {
            at += st.len;
            continue;
        }
        if (st.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
        return "invalid utf-8 sequence of " + std::to_string(st.len) + " bytes from index " + std::to_string(at);
    }
    return std::nullopt;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Step st = utf8_step(bytes, at);
        if (st.ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + at), st.len);
            at += st.len;
        } else {
            out += "\xef\xbf\xbd";
            // An unfinished tail becomes a single replacement character, however many bytes it
            // has.
            if (st.incomplete) break;
            at += st.len;
        }
    }
    return out;
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
    std::span<const std::uint8_t> bytes(data, s.size());
    std::size_t at = 0;
    while (at < s.size()) {
        const Utf8Step st = utf8_step(bytes, at);
        const std::size_t len = st.ok ? st.len : 1;
        const char32_t c = st.ok ? decode_at(s, at, len) : 0xfffd;
        switch (c) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (printable(c)) {
                    out.append(s.substr(at, len));
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                }
        }
        at += len;
    }
    out.push_back('"');
    return out;
}

std::string float_plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation can need over 300 characters for extreme doubles; 400 holds them, which is
    // why r.ec is not tested.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

namespace {

// "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
std::string tidy_exponent(const char* b, const char* e) {
    std::string s(b, e);
    auto pos = s.find('e');
    if (pos == std::string::npos) return s;
    std::string mant = s.substr(0, pos);
    std::string exp = s.substr(pos + 1);
    // The sign is noted before it is erased, so that the zero stripping below sees digits only.
    // That loop keeps the last digit, so "e+00" becomes "e0".
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}

// Templated so that a float gets its own shortest digits: 0.1f prints as 0.1, where widening to
// double first would give 0.10000000149011612.
template <typename F>
std::string float_debug_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    const F a = std::fabs(v);
    // Zero is kept out of the scientific branch and prints as "0.0". The lower limit is exclusive
    // and the upper inclusive: 1e-4 gives "0.0001", while 1e16 gives "1e16".
    if ((a != 0 && a < static_cast<F>(1e-4)) || a >= static_cast<F>(1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        return tidy_exponent(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string float_debug(double v) { return float_debug_impl(v); }
std::string float_debug(float v) { return float_debug_impl(v); }

}  // namespace tandemdesk::core::text
