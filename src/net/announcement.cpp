// The announcement record: its MessagePack form, the "TDX1" beacon datagram and their reader.
#include "net/announcement.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace tandemdesk::net {

namespace {

// Writes an announcement as a MessagePack array of five fields, optionally behind the beacon
// magic, and reads it back from either an array or a map. The reader moves one cursor forward over
// borrowed bytes: a marker byte is taken first, its kind decides how the length or value after it
// is read, and the first error is passed up and ends the decode. Array positions, map keys and the
// field reader share one index per field, so encoder and reader depend on the same field order.
// The datagram parser checks the magic before decoding and drops records that carry the receiver's
// own id.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the shortest string header for the byte count: "abc" becomes a3 61 62 63. Below 32 the
// length fits in the marker's low five bits, so the OR cannot disturb the 0xa0 tag.
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
    const auto n = s.size();
    if (n < 32) {
        out.push_back(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n < 256) {
        out.push_back(0xd9);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(0xda);
        put_be(out, n, 2);
    } else {
        out.push_back(0xdb);
        put_be(out, n, 4);
    }
    out.insert(out.end(), s.begin(), s.end());
}

// Uses the smallest unsigned format that holds the value: 127 is the single byte 7f, 128 becomes
// cc 80, and 300 becomes cd 01 2c.
void put_uint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 256) {
        out.push_back(0xcc);
        put_be(out, v, 1);
    } else if (v <= 0xffff) {
        out.push_back(0xcd);
        put_be(out, v, 2);
    } else if (v <= 0xffffffffu) {
        out.push_back(0xce);
        put_be(out, v, 4);
    } else {
        out.push_back(0xcf);
        put_be(out, v, 8);
    }
}

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Comparing against the bytes left keeps the continuation loop from reading past the end
        // of a cut-off sequence.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Indexed by sequence length, this gives the smallest code point that needs that many
        // bytes. C0 AF decodes to 0x2F in two bytes, below 0x80, and is rejected as overlong.
        static constexpr std::uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

// Bounds the recursion of skip_value, so deeply nested input ends in an error and not in an
// exhausted stack.
constexpr int k_depth_limit = 1024;
// The order is part of the format: a name's index is its position in the array form, its integer
// key in the map form, and its case in read_field. Reordering must be matched there and in
// encode_announcement.
constexpr std::array<std::string_view, 5> k_field_names = {"uuid", "device_name", "os", "app_version",
                                                           "session_port"};

// A small MessagePack reader for the one record the beacon carries.
class Reader {
public:
    // Borrows the bytes, which must stay alive while the reader is used. The decoded record owns
    // its strings and does not depend on them.
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    using Fail = std::unexpected<core::CoreError>;
    template <typename T>
    using Result = std::expected<T, core::CoreError>;

    // The cursor is already past the marker when the length helpers run, so they read only the
    // length bytes after it. Decoding ends with the record's last field; bytes after it are not
    // looked at.
    Result<Announcement> record() {
        auto marker = byte("marker");
        if (!marker) return Fail(marker.error());
        const std::uint8_t m = *marker;
        if (auto n = array_len(m)) {
            auto len = *n;
            if (!len) return Fail(len.error());
            return from_array(*len);
        }
        if (auto n = map_len(m)) {
            auto len = *n;
            if (!len) return Fail(len.error());
            return from_map(*len);
        }
        return fail(fmt::format("invalid type: {}, expected struct Announcement", describe(m)));
    }

private:
    static Fail fail(std::string text) { return Fail(core::CoreError::decode(std::move(text))); }

    // `what` only completes the error text, for example "marker".
    Result<std::uint8_t> byte(const char* what) {
        if (pos_ >= in_.size()) return fail(fmt::format("IO error while reading {}: failed to fill whole buffer", what));
        return in_[pos_++];
    }

    // Relies on pos_ never passing the end, or the unsigned subtraction would wrap. The bytes 01
    // 2c are read as 1, then 1 << 8 | 0x2c = 300.
    Result<std::uint64_t> be(int bytes) {
        if (in_.size() - pos_ < static_cast<std::size_t>(bytes))
            return fail("IO error while reading data: failed to fill whole buffer");
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | in_[pos_++];
        return v;
    }

    Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
        // The length is compared in 64 bits before it is narrowed, and before anything is
        // allocated, so a header claiming 4 GiB in a short datagram simply fails.
        if (in_.size() - pos_ < n) return fail("IO error while reading data: failed to fill whole buffer");
        auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }

    // Used for error texts only. What falls through to the last line are the extension markers c7
    // to c9 and d4 to d8.
    static std::string describe(std::uint8_t m) {
        if (m == 0xc0) return "unit value";
        if (m == 0xc2 || m == 0xc3) return fmt::format("boolean `{}`", m == 0xc3);
        if (m <= 0x7f || m >= 0xe0 || (m >= 0xcc && m <= 0xd3)) return "integer";
        if (m == 0xca || m == 0xcb) return "floating point";
        if ((m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb)) return "string";
        if (m >= 0xc4 && m <= 0xc6) return "byte array";
        if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) return "sequence";
        if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) return "map";
        if (m == 0xc1) return "reserved marker";
        return "newtype struct";
    }

    // Length of an array when `m` starts one, else none.
    std::optional<Result<std::uint64_t>> array_len(std::uint8_t m) {
        // The result has two layers, as in the three helpers after it: an outer none means the
        // marker is of another kind and nothing was consumed, so the caller may try the next
        // helper; an inner error means the length bytes were cut short.
        if (m >= 0x90 && m <= 0x9f) return Result<std::uint64_t>(m & 0x0f);
        if (m == 0xdc) return be(2);
        if (m == 0xdd) return be(4);
        return std::nullopt;
    }
    std::optional<Result<std::uint64_t>> map_len(std::uint8_t m) {
        if (m >= 0x80 && m <= 0x8f) return Result<std::uint64_t>(m & 0x0f);
        if (m == 0xde) return be(2);
        if (m == 0xdf) return be(4);
        return std::nullopt;
    }
    std::optional<Result<std::uint64_t>> str_len(std::uint8_t m) {
        if (m >= 0xa0 && m <= 0xbf) return Result<std::uint64_t>(m & 0x1f);
        if (m == 0xd9) return be(1);
        if (m == 0xda) return be(2);
        if (m == 0xdb) return be(4);
        return std::nullopt;
    }
    std::optional<Result<std::uint64_t>> bin_len(std::uint8_t m) {
        if (m == 0xc4) return be(1);
        if (m == 0xc5) return be(2);
        if (m == 0xc6) return be(4);
        return std::nullopt;
    }

    Result<void> enter() {
        // Starting from 1024, up to 1023 levels can be open at once, the record itself taking one.
        // Error returns skip leave() because an error abandons the whole decode.
        if (depth_ <= 1) return fail("depth limit exceeded");
        --depth_;
        return {};
    }
    void leave() { ++depth_; }

    // Any integer format; negative values come back as such.
    std::optional<Result<std::int64_t>> integer(std::uint8_t m, bool& too_big) {
        too_big = false;
        if (m <= 0x7f) return Result<std::int64_t>(m);
        // The marker itself is the value, read as a signed byte: 0xff is -1.
        if (m >= 0xe0) return Result<std::int64_t>(static_cast<std::int8_t>(m));
        // The low marker bits are the exponent of the width: cd is 1 << 1 = 2 bytes, cf is 1 << 3
        // = 8.
        auto width = [&](std::uint8_t base) { return 1 << (m - base); };
        if (m >= 0xcc && m <= 0xcf) {
            auto v = be(width(0xcc));
            if (!v) return Result<std::int64_t>(std::unexpected(v.error()));
            if (*v > static_cast<std::uint64_t>(INT64_MAX)) {
                too_big = true;
                return Result<std::int64_t>(INT64_MAX);
            }
            return Result<std::int64_t>(static_cast<std::int64_t>(*v));
        }
        if (m >= 0xd0 && m <= 0xd3) {
            const int w = width(0xd0);
            auto v = be(w);
            if (!v) return Result<std::int64_t>(std::unexpected(v.error()));
            // For d0 fe the width is 1 and the shift 56: 0xfe moves to the top byte, where its
            // high bit becomes the sign, and the arithmetic shift back gives -2.
            const int shift = 64 - 8 * w;
            // Sign-extend from the encoded width.
            const auto s = static_cast<std::int64_t>(*v << shift) >> shift;
            return Result<std::int64_t>(s);
        }
        return std::nullopt;
    }

    // The value decides, not its encoding: a port sent in a signed or 64-bit format is accepted if
    // it lies in 0 to 65535, while -1 and 65536 are refused.
    Result<std::uint16_t> read_u16() {
        auto m = byte("marker");
        if (!m) return Fail(m.error());
        bool too_big = false;
        auto v = integer(*m, too_big);
        if (!v) return fail(fmt::format("invalid type: {}, expected u16", describe(*m)));
        if (!*v) return Fail(v->error());
        if (too_big || **v < 0 || **v > 0xffff) return fail("invalid value: integer out of range, expected u16");
        return static_cast<std::uint16_t>(**v);
    }

    // Text as a string or a binary holding valid UTF-8.
    Result<std::string> read_text() {
        auto m = byte("marker");
        if (!m) return Fail(m.error());
        auto n = str_len(*m);
        if (!n) n = bin_len(*m);
        if (!n) return fail(fmt::format("invalid type: {}, expected a string", describe(*m)));
        if (!*n) return Fail(n->error());
        auto bytes = take(**n);
        if (!bytes) return Fail(bytes.error());
        // Checked on the borrowed bytes before the string is built, so the text fields of a
        // decoded record hold valid UTF-8.
        if (!valid_utf8(*bytes)) return fail("string found to be invalid utf8");
        return std::string(bytes->begin(), bytes->end());
    }

    // A binary holds the 16 raw bytes, which is what encode_announcement writes; a string is
    // handed to Uuid::parse and may take any text form accepted there.
    Result<core::Uuid> read_uuid() {
        auto m = byte("marker");
        if (!m) return Fail(m.error());
        if (auto n = bin_len(*m)) {
            if (!*n) return Fail(n->error());
            auto bytes = take(**n);
            if (!bytes) return Fail(bytes.error());
            // The copy below writes into a fixed 16-byte array, so the size must be settled first.
            if (bytes->size() != 16)
                return fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}",
                                        bytes->size()));
            core::Uuid u;
            std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
            return u;
        }
        if (auto n = str_len(*m)) {
            if (!*n) return Fail(n->error());
            auto bytes = take(**n);
            if (!bytes) return Fail(bytes.error());
            std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            if (auto u = core::Uuid::parse(text)) return *u;
            return fail("UUID parsing failed: not a UUID text");
        }
        return fail(fmt::format("invalid type: {}, expected a UUID", describe(*m)));
    }

    // Consumes exactly one value, nested contents included. from_map depends on this: after an
    // unknown key the cursor has to stand on the next key.
    Result<void> skip_value() {
        auto m = byte("marker");
        if (!m) return Fail(m.error());
        const std::uint8_t c = *m;
        if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) return {};
        if (c == 0xc1) return fail("wrong msgpack marker Reserved");
        // The width comes from the marker's distance to the first of its family: ce is 1 << 2 = 4
        // bytes.
        if (c >= 0xcc && c <= 0xcf) return skip(std::size_t{1} << (c - 0xcc));
        if (c >= 0xd0 && c <= 0xd3) return skip(std::size_t{1} << (c - 0xd0));
        if (c == 0xca) return skip(4);
        if (c == 0xcb) return skip(8);
        if (auto n = str_len(c)) return skip_n(*n);
        if (auto n = bin_len(c)) return skip_n(*n);
        if (auto n = array_len(c)) {
            if (!*n) return Fail(n->error());
            if (auto e = enter(); !e) return e;
            // The count is only a claim, but an element takes at least one byte, so the loop fails
            // as soon as the input runs out.
            for (std::uint64_t i = 0; i < **n; ++i) {
                if (auto e = skip_value(); !e) return e;
            }
            leave();
            return {};
        }
        if (auto n = map_len(c)) {
            if (!*n) return Fail(n->error());
            if (auto e = enter(); !e) return e;
            for (std::uint64_t i = 0; i < **n; ++i) {
                if (auto e = skip_value(); !e) return e;
                if (auto e = skip_value(); !e) return e;
            }
            leave();
            return {};
        }
        // Extensions: fixext 1..16, ext 8/16/32 (type byte plus data).
        if (auto e = enter(); !e) return e;
        Result<void> r;
        if (c >= 0xd4 && c <= 0xd8) {
            // The added 1 is the type byte: d6 skips 1 + 4 = 5 bytes.
            r = skip(1 + (std::size_t{1} << (c - 0xd4)));
        } else {
            // Only c7, c8 and c9 are left at this point, so the final alternative stands for c9.
            // The length is at most 32 bits wide, so adding the type byte cannot overflow.
            auto len = be(c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4);
            r = len ? skip_n(Result<std::uint64_t>(*len + 1)) : Result<void>(Fail(len.error()));
        }
        leave();
        return r;
    }

    Result<void> skip(std::size_t n) {
        auto s = take(n);
        if (!s) return Fail(s.error());
        return {};
    }
    Result<void> skip_n(const Result<std::uint64_t>& n) {
        if (!n) return Fail(n.error());
        auto s = take(*n);
        if (!s) return Fail(s.error());
        return {};
    }

    // The index must be below k_field_names.size(); both callers ensure it, and anything past 3 is
    // read as the port.
    Result<void> read_field(std::size_t index, Announcement& a) {
        switch (index) {
            case 0: {
                auto v = read_uuid();
                if (!v) return Fail(v.error());
                a.uuid = *v;
                return {};
            }
            case 1:
            case 2:
            case 3: {
                auto v = read_text();
                if (!v) return Fail(v.error());
                (index == 1 ? a.device_name : index == 2 ? a.os : a.app_version) = std::move(*v);
                return {};
            }
            default: {
                auto v = read_u16();
                if (!v) return Fail(v.error());
                a.session_port = *v;
                return {};
            }
        }
    }

    Result<Announcement> from_array(std::uint64_t len) {
        // Too short an array is refused before any field is read. Too long a one is refused only
        // after the five fields, so a bad field is reported ahead of the wrong length.
        if (len < k_field_names.size())
            return fail(fmt::format("invalid length {}, expected struct Announcement with 5 elements", len));
        if (auto e = enter(); !e) return Fail(e.error());
        Announcement a;
        for (std::size_t i = 0; i < k_field_names.size(); ++i) {
            if (auto e = read_field(i, a); !e) return Fail(e.error());
        }
        if (len > k_field_names.size()) return fail("array had incorrect length, expected 5");
        leave();
        return a;
    }

    // Which field a map key names: its index, k_field_names.size() for an unknown key.
    Result<std::size_t> field_key() {
        auto m = byte("marker");
        if (!m) return Fail(m.error());
        auto n = str_len(*m);
        if (!n) n = bin_len(*m);
        if (n) {
            if (!*n) return Fail(n->error());
            auto bytes = take(**n);
            if (!bytes) return Fail(bytes.error());
            std::string_view name(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            // When no name matches, the distance to end() equals the field count, which is the
            // unknown-key value.
            auto it = std::find(k_field_names.begin(), k_field_names.end(), name);
            return static_cast<std::size_t>(it - k_field_names.begin());
        }
        bool too_big = false;
        // Only unsigned markers are let in, so the number cannot be negative and integer() is sure
        // to return a value. Key 4 means session_port; 5 and above count as unknown.
        if (*m <= 0x7f || (*m >= 0xcc && *m <= 0xcf)) {
            auto v = integer(*m, too_big);
            if (!*v) return Fail(v->error());
            if (too_big || **v >= static_cast<std::int64_t>(k_field_names.size())) return k_field_names.size();
            return static_cast<std::size_t>(**v);
        }
        return fail(fmt::format("invalid type: {}, expected field identifier", describe(*m)));
    }

    // Keys may come in any order and unknown ones are skipped, so a sender can add fields to the
    // map form without breaking this reader. A repeated known key is an error, so no later value
    // replaces an earlier one.
    Result<Announcement> from_map(std::uint64_t len) {
        if (auto e = enter(); !e) return Fail(e.error());
        Announcement a;
        std::array<bool, 5> seen{};
        for (std::uint64_t i = 0; i < len; ++i) {
            auto key = field_key();
            if (!key) return Fail(key.error());
            if (*key >= k_field_names.size()) {
                if (auto e = skip_value(); !e) return Fail(e.error());
                continue;
            }
            if (seen[*key]) return fail(fmt::format("duplicate field `{}`", k_field_names[*key]));
            seen[*key] = true;
            if (auto e = read_field(*key, a); !e) return Fail(e.error());
        }
        // Reports the first absent field in k_field_names order, whatever the order of the keys in
        // the input.
        for (std::size_t k = 0; k < seen.size(); ++k) {
            if (!seen[k]) return fail(fmt::format("missing field `{}`", k_field_names[k]));
        }
        leave();
        return a;
    }

    std::span<const std::uint8_t> in_;
    // Stays at or below in_.size(): it only advances after a check of the bytes left.
    std::size_t pos_ = 0;
    // Levels still available, not levels used: enter() lowers it and leave() restores it.
    int depth_ = k_depth_limit;
};

}  // namespace

std::string SessionAddress::to_string() const {
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

void encode_announcement(const Announcement& a, std::vector<std::uint8_t>& out) {
    // The header bytes are fixed: 0x95 is an array of 5, and c4 10 opens a binary of 16 bytes, the
    // UUID. The fields after it must follow k_field_names, since the array form carries no names.
    // Appends to `out` without clearing it, which lets the beacon put its magic in front.
    out.push_back(0x95);
    out.push_back(0xc4);
    out.push_back(0x10);
    out.insert(out.end(), a.uuid.bytes.begin(), a.uuid.bytes.end());
    put_str(out, a.device_name);
    put_str(out, a.os);
    put_str(out, a.app_version);
    put_uint(out, a.session_port);
}

std::expected<Announcement, core::CoreError> decode_announcement(std::span<const std::uint8_t> bytes) {
    return Reader(bytes).record();
}

std::vector<std::uint8_t> encode_beacon_datagram(const Announcement& a) {
    std::vector<std::uint8_t> out(std::begin(k_beacon_magic), std::end(k_beacon_magic));
    encode_announcement(a, out);
    return out;
}

std::optional<Announcement> parse_beacon_datagram(std::span<const std::uint8_t> datagram,
                                                  const core::DeviceId& own) {
    // The size test comes first because memcmp reads four bytes regardless.
    if (datagram.size() < 4 || std::memcmp(datagram.data(), k_beacon_magic, 4) != 0) return std::nullopt;
    auto a = decode_announcement(datagram.subspan(4));
    // Foreign, malformed and own datagrams all give the same none, so the decode error text is
    // dropped here; decode_announcement is the call that reports it.
    if (!a || a->uuid == own) return std::nullopt;
    return std::move(*a);
}

}  // namespace tandemdesk::net
