// The MessagePack writer, and the pull reader with the peers' error texts and a nesting budget.
#include "core/msgpack.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/packet_text.hpp"

namespace tandemdesk::core::msgpack {

namespace {
// Turns values into MessagePack bytes and reads them back one value at a time. Writer methods pick
// a format byte by size and pass wider numbers to be(), which emits them high byte first. On the
// reading side, read_head peeks at the format byte, hands numbers, nil and booleans to
// read_num_head and fetches lengths and payloads through read_be and read_bytes. These share one
// cursor and a sticky failure flag, so a caller can chain reads and test the result once. Contents
// of arrays and maps stay unread after their head; the caller walks them, as skip_value does.
constexpr const char* k_marker_eof = "IO error while reading marker: failed to fill whole buffer";
// Used once a format byte was read but its payload is short: empty input gives the marker text
// above, while the two bytes cd 01 give this one.
constexpr const char* k_data_eof = "IO error while reading data: failed to fill whole buffer";
constexpr std::uint64_t k_u32_max = 0xffffffffu;
}  // namespace

// ---- Writer ---------------------------------------------------------------------

void Writer::be(std::uint64_t v, int bytes) {
    // High byte first: 300 in two bytes shifts by 8, then by 0, giving 01 2c.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Limits are inclusive, so 127 is one byte, 128 becomes cc 80, and 300 becomes cd 01 2c.
void Writer::uint(std::uint64_t v) {
    if (v < 0x80) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out_.push_back(0xcc);
        be(v, 1);
    } else if (v <= 0xffff) {
        out_.push_back(0xcd);
        be(v, 2);
    } else if (v <= k_u32_max) {
        out_.push_back(0xce);
        be(v, 4);
    } else {
        out_.push_back(0xcf);
        be(v, 8);
    }
}

void Writer::f32(float v) {
    // The bit pattern is sent unchanged, so NaN payloads and negative zero survive.
    out_.push_back(0xca);
    be(std::bit_cast<std::uint32_t>(v), 4);
}

void Writer::f64(double v) {
    out_.push_back(0xcb);
    be(std::bit_cast<std::uint64_t>(v), 8);
}

// The length is in bytes, not characters, and the text is not checked for valid UTF-8.
void Writer::str(std::string_view v) {
    const std::size_t n = v.size();
    if (n < 32) {
        out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        out_.push_back(0xd9);
        be(n, 1);
    } else if (n <= 0xffff) {
        out_.push_back(0xda);
        be(n, 2);
    } else if (n <= k_u32_max) {
        out_.push_back(0xdb);
        be(n, 4);
    } else {
        // Returns before any header or content is appended, but values written earlier stay in the
        // buffer, so callers must test failed() before using it.
        return fail("string too long for MessagePack");
    }
    out_.insert(out_.end(), v.begin(), v.end());
}

void Writer::bin(std::span<const std::uint8_t> v) {
    const std::size_t n = v.size();
    if (n <= 0xff) {
        out_.push_back(0xc4);
        be(n, 1);
    } else if (n <= 0xffff) {
        out_.push_back(0xc5);
        be(n, 2);
    } else if (n <= k_u32_max) {
        out_.push_back(0xc6);
        be(n, 4);
    } else {
        return fail("byte string too long for MessagePack");
    }
    out_.insert(out_.end(), v.begin(), v.end());
}

// Writes only the count; the caller must follow with exactly n values or the reader will take
// later data as elements.
void Writer::array_header(std::size_t n) {
    if (n < 16) {
        out_.push_back(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
        out_.push_back(0xdc);
        be(n, 2);
    } else if (n <= k_u32_max) {
        out_.push_back(0xdd);
        be(n, 4);
    } else {
        fail("list too long for MessagePack");
    }
}

// Here n counts pairs, so 2 * n values must follow, each key before its value. Three pairs give
// the header 83.
void Writer::map_header(std::size_t n) {
    if (n < 16) {
        out_.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
        out_.push_back(0xde);
        be(n, 2);
    } else if (n <= k_u32_max) {
        out_.push_back(0xdf);
        be(n, 4);
    } else {
        fail("map too long for MessagePack");
    }
}

// ---- marker names ---------------------------------------------------------------

std::string marker_name(std::uint8_t m) {
    // The tests run in ascending order, each relying on the ones before it. What is left after the
    // FixNeg test is c0 to df, exactly the 32 entries of the table below.
    if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
    if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
    // The byte is itself a two's complement number: ff prints as FixNeg(-1), e0 as FixNeg(-32).
    if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<std::int8_t>(m))) + ")";
    static constexpr const char* k_names[] = {
        "Null",    "Reserved", "False",   "True",    "Bin8",     "Bin16",   "Bin32",   "Ext8",
        "Ext16",   "Ext32",    "F32",     "F64",     "U8",       "U16",     "U32",     "U64",
        "I8",      "I16",      "I32",     "I64",     "FixExt1",  "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8",    "Str16",   "Str32",   "Array16",  "Array32", "Map16",   "Map32",
    };
    return k_names[m - 0xc0];
}

// ---- Reader ---------------------------------------------------------------------

bool Reader::fail(std::string text) {
    // Later failures are usually consequences of the first, so only the first text is kept.
    // Returning false lets callers write `return fail(...)`.
    if (!failed_) {
        failed_ = true;
        error_ = std::move(text);
    }
    return false;
}

bool Reader::peek_marker(std::uint8_t& m) {
    if (failed_) return false;
    if (pos_ >= in_.size()) return fail(k_marker_eof);
    m = in_[pos_];
    return true;
}

bool Reader::read_marker(std::uint8_t& m) {
    if (!peek_marker(m)) return false;
    ++pos_;
    return true;
}

bool Reader::read_be(int bytes, std::uint64_t& out) {
    if (failed_) return false;
    // Checked before the cursor moves, so a short payload is never partly consumed.
    if (remaining() < static_cast<std::size_t>(bytes)) return fail(k_data_eof);
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | in_[pos_ + static_cast<std::size_t>(i)];
    pos_ += static_cast<std::size_t>(bytes);
    out = v;
    return true;
}

bool Reader::read_bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (failed_) return false;
    // Comparing with what remains, rather than adding n to the position, cannot overflow for a
    // huge declared length. Zero bytes succeed even at the end of input.
    if (remaining() < n) return fail(k_data_eof);
    // A view into the input, not a copy: it is valid only while the caller's buffer lives.
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool Reader::skip_bytes(std::size_t n) {
    std::span<const std::uint8_t> ignored;
    return read_bytes(n, ignored);
}

bool Reader::enter() {
    if (failed_) return false;
    // The budget of 1024 allows 1023 open levels, since the step that reaches zero is refused. It
    // is undone there, so only successful calls need a matching leave().
    if (--depth_ == 0) {
        ++depth_;
        return fail("depth limit exceeded");
    }
    return true;
}

// Anything but the short forms, dc and de is taken to have a four-byte count, so pass only array
// or map markers. The count is not compared with the remaining input.
bool Reader::read_container_len(std::uint8_t m, std::uint32_t& len) {
    std::uint64_t v = 0;
    if ((m & 0xf0) == 0x80 || (m & 0xf0) == 0x90) {
        len = m & 0x0f;
        return true;
    }
    if (m == 0xdc || m == 0xde) {
        if (!read_be(2, v)) return false;
    } else {
        if (!read_be(4, v)) return false;
    }
    len = static_cast<std::uint32_t>(v);
    return true;
}

namespace {

// Payload width of a number marker, or 0.
int number_width(std::uint8_t m) {
    switch (m) {
        case 0xcc: case 0xd0: return 1;
        case 0xcd: case 0xd1: return 2;
        case 0xce: case 0xd2: case 0xca: return 4;
        case 0xcf: case 0xd3: case 0xcb: return 8;
        default: return 0;
    }
}

// Moves the value's sign bit to the top, then shifts back arithmetically: fe in one byte is
// shifted by 56 both ways and gives -2. The width must be 1 to 8.
std::int64_t sign_extend(std::uint64_t v, int bytes) {
    if (bytes == 8) return static_cast<std::int64_t>(v);
    const int shift = 64 - 8 * bytes;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

// Numbers, nil and booleans; false when the marker is none of them.
bool number_like(std::uint8_t m) {
    return m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3 || (m >= 0xca && m <= 0xd3);
}

}  // namespace

bool Reader::read_num_head(Head& h) {
    std::uint8_t m = 0;
    if (!read_marker(m)) return false;
    // Clears fields left from an earlier value when the caller reuses one Head.
    h = Head{};
    h.marker = m;
    if (!number_like(m)) return fail("wrong msgpack marker " + marker_name(m));
    if (m <= 0x7f) {
        h.type = Head::Type::Uint;
        h.u = m;
        return true;
    }
    if (m >= 0xe0) {
        h.type = Head::Type::Int;
        h.i = static_cast<std::int8_t>(m);
        return true;
    }
    if (m == 0xc0) {
        h.type = Head::Type::Nil;
        return true;
    }
    if (m == 0xc2 || m == 0xc3) {
        h.type = Head::Type::Bool;
        h.boolean = m == 0xc3;
        return true;
    }
    // Only ca to d3 get this far, so the width is never 0.
    const int w = number_width(m);
    std::uint64_t v = 0;
    if (!read_be(w, v)) return false;
    if (m == 0xca) {
        h.type = Head::Type::F32;
        h.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
    } else if (m == 0xcb) {
        h.type = Head::Type::F64;
        h.f = std::bit_cast<double>(v);
    } else if (m <= 0xcf) {
        h.type = Head::Type::Uint;
        h.u = v;
    } else {
        // The type follows the format, not the sign: d0 05 yields Int 5, not Uint 5, so callers
        // must accept both for a non-negative number.
        h.type = Head::Type::Int;
        h.i = sign_extend(v, w);
    }
    return true;
}

bool Reader::read_head(Head& h) {
    std::uint8_t m = 0;
    if (!peek_marker(m)) return false;
    // The marker was only peeked at, so read_num_head can consume it itself; the other formats are
    // consumed on the next line.
    if (number_like(m)) return read_num_head(h);
    ++pos_;
    h = Head{};
    h.marker = m;
    std::uint64_t v = 0;
    if (m == 0xc1) {
        h.type = Head::Type::Reserved;
        return true;
    }
    if ((m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb)) {
        h.type = Head::Type::Str;
        if (m <= 0xbf) {
            // The low five bits hold the length: a5 announces 5 bytes.
            v = m & 0x1f;
        } else if (!read_be(m == 0xd9 ? 1 : m == 0xda ? 2 : 4, v)) {
            return false;
        }
        return read_bytes(static_cast<std::size_t>(v), h.bytes);
    }
    if (m >= 0xc4 && m <= 0xc6) {
        h.type = Head::Type::Bin;
        if (!read_be(m == 0xc4 ? 1 : m == 0xc5 ? 2 : 4, v)) return false;
        return read_bytes(static_cast<std::size_t>(v), h.bytes);
    }
    if ((m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd) {
        h.type = Head::Type::Array;
        return read_container_len(m, h.len);
    }
    if ((m & 0xf0) == 0x80 || m == 0xde || m == 0xdf) {
        h.type = Head::Type::Map;
        return read_container_len(m, h.len);
    }
    // Extensions: only the data length belongs to the head.
    h.type = Head::Type::Ext;
    // The fixed forms d4 to d8 imply their length; c7, c8 and c9 carry it in 1, 2 or 4 bytes, with
    // c9 taking the default branch.
    switch (m) {
        case 0xd4: h.len = 1; return true;
        case 0xd5: h.len = 2; return true;
        case 0xd6: h.len = 4; return true;
        case 0xd7: h.len = 8; return true;
        case 0xd8: h.len = 16; return true;
        case 0xc7: if (!read_be(1, v)) return false; break;
        case 0xc8: if (!read_be(2, v)) return false; break;
        default: if (!read_be(4, v)) return false; break;
    }
    h.len = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::skip_value() {
    // Iterative, so hostile nesting costs no native stack beyond the budget check.
    // `pending` counts values still to skip at each open level.
    std::uint64_t stack[k_depth_budget];
    int top = 0;
    std::uint64_t pending = 1;
    for (;;) {
        // A loop, because one value may close several levels. For 91 91 01, the 1 completes the
        // inner array and then the outer one. An empty container closes here at once.
        while (pending == 0) {
            if (top == 0) return true;
            leave();
            pending = stack[--top];
        }
        --pending;
        Head h;
        if (!read_head(h)) return false;
        switch (h.type) {
            // read_head accepts this marker, so it has to be rejected here.
            case Head::Type::Reserved:
                return fail("wrong msgpack marker Reserved");
            case Head::Type::Array:
            case Head::Type::Map:
                if (!enter()) return false;
                // No bounds check is needed: with balanced calls, enter() refuses before the 1024
                // slots run out.
                stack[top++] = pending;
                // A map holds a key and a value per entry. Widening before doubling keeps a count
                // near 2^32 from wrapping.
                pending = h.type == Head::Type::Map ? 2 * static_cast<std::uint64_t>(h.len) : h.len;
                break;
            case Head::Type::Ext:
                if (!enter()) return false;
                // The extra byte is the extension's type, which h.len does not include.
                if (!skip_bytes(1) || !skip_bytes(h.len)) return false;
                leave();
                break;
            default:
                break;
        }
    }
}

// ---- descriptions ---------------------------------------------------------------

std::string unexpected_text(const Head& h) {
    switch (h.type) {
        case Head::Type::Nil: return "unit value";
        case Head::Type::Bool: return h.boolean ? "boolean `true`" : "boolean `false`";
        case Head::Type::Uint: return "integer `" + std::to_string(h.u) + "`";
        case Head::Type::Int: return "integer `" + std::to_string(h.i) + "`";
        case Head::Type::F32:
        case Head::Type::F64: {
            std::string digits = text::float_plain(h.f);
            // Whole numbers get a decimal part, so 2 reads as 2.0 and differs from an integer;
            // infinities and NaN are left as they are.
            if (std::isfinite(h.f) && digits.find('.') == std::string::npos) digits += ".0";
            return "floating point `" + digits + "`";
        }
        case Head::Type::Str: {
            std::string_view s(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
            return "string " + text::quoted(s);
        }
        case Head::Type::Bin: return "byte array";
        case Head::Type::Array: return "sequence";
        case Head::Type::Map: return "map";
        case Head::Type::Ext: return "newtype struct";
        case Head::Type::Reserved: break;
    }
    return "reserved marker";
}

}  // namespace tandemdesk::core::msgpack
