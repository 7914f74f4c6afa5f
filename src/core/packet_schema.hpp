/*
 * Turns packets into msgpack and back, and into debug text, by walking compile-time tables of
 * member pointers. Each table entry names a kind, a stateless struct with encode, decode,
 * from_byte and debug, and kinds for optionals, lists and records call the kinds of their
 * contents, so one call on a packet descends through its whole value. Encoding writes one fixed
 * shape per type, while decoding also accepts other shapes, such as maps keyed by field name.
 * Decoders share the Reader's position and nesting depth and must run in wire order; a false
 * return is passed up and ends the decode.
 */
#pragma once

// Internal to the codec: one descriptor line per field (name, member, whether the
// peer may leave it out) drives encoding, decoding and the debug text. A field's
// default is the member's initial value in packet.hpp. The wire kind follows from the
// member's C++ type, except bytes, which are named with field<BytesK>.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/msgpack.hpp"
#include "core/packet.hpp"
#include "core/packet_text.hpp"

namespace tandemdesk::core::schema {

using msgpack::Head;
using msgpack::Reader;
using msgpack::Writer;

// ---- descriptors ----------------------------------------------------------------

inline constexpr bool may_omit = true;

// Binds a struct member to its kind at compile time. The kind is part of the type, so choosing the
// right encode or decode costs nothing at run time.
template <typename S, typename M, typename K>
struct Field {
    using Struct = S;
    using Member = M;
    using Kind = K;
    std::string_view name;
    M S::*member;
    // When true, a message without this field still decodes and the member keeps the value it had.
    // Encoding ignores the flag and writes the field anyway.
    bool omittable;
};

// Declared without a definition, so a member type with no mapping fails to compile instead of
// getting a wrong wire form.
template <typename T>
struct DefaultKind;
template <typename T>
using default_kind_t = typename DefaultKind<T>::type;

// Takes the kind explicitly. It is needed for bytes because a std::vector<std::uint8_t> member
// would otherwise map to ListK and go out as an array of integers instead of binary data.
template <typename K, typename S, typename M>
constexpr Field<S, M, K> field(std::string_view name, M S::*member, bool omittable = false) {
    return {name, member, omittable};
}
// Derives the kind from the member's type through DefaultKind.
template <typename S, typename M>
constexpr Field<S, M, default_kind_t<M>> field(std::string_view name, M S::*member, bool omittable = false) {
    return {name, member, omittable};
}

// Schema<S>: name (wire and debug), prefix of the decoder's expected text, fields.
template <typename S>
struct Schema;

// Put before the schema name in error texts, giving for example "struct variant Packet::Hello".
inline constexpr std::string_view k_packet_prefix = "struct variant Packet::";
inline constexpr std::string_view k_record_prefix = "struct ";
inline constexpr std::string_view k_transfer_kind_prefix = "struct variant TransferKind::";

// The order of the fields is part of the wire format: arrays and binaries are matched by position,
// and map keys may be field indexes. Moving or inserting a field changes what existing peers read.
#define TD_SCHEMA(Type, Name, Prefix, ...)                                   \
    template <>                                                              \
    struct Schema<Type> {                                                    \
        static constexpr std::string_view name = Name;                       \
        static constexpr std::string_view prefix = Prefix;                   \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);         \
    }
// The empty field tuple makes is_unit true, and with it the value is written as a bare name.
#define TD_UNIT_SCHEMA(Type, Name, Prefix)                                   \
    template <>                                                              \
    struct Schema<Type> {                                                    \
        static constexpr std::string_view name = Name;                       \
        static constexpr std::string_view prefix = Prefix;                   \
        static constexpr auto fields = std::tuple<>{};                       \
    }

template <typename S>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Schema<S>::fields)>>;
// Decides between the two wire shapes of a variant, bare name or map with a body, in both encoding
// and decoding.
template <typename S>
constexpr bool is_unit = field_count<S> == 0;

// ---- shared error texts ---------------------------------------------------------

inline bool fail_invalid_type(Reader& r, const Head& h, std::string_view expected) {
    return r.fail("invalid type: " + msgpack::unexpected_text(h) + ", expected " + std::string(expected));
}
// For a byte taken from a binary that stands in for a list or a record. There is no Head for such
// an element, so the byte itself is described as an integer.
inline bool fail_byte_type(Reader& r, std::uint8_t b, std::string_view expected) {
    return r.fail("invalid type: integer `" + std::to_string(b) + "`, expected " + std::string(expected));
}
inline bool fail_utf8(Reader& r, const std::string& why) { return r.fail("string found to be invalid utf8: " + why); }
inline bool fail_wrong_marker(Reader& r, std::uint8_t m) { return r.fail("wrong msgpack marker " + msgpack::marker_name(m)); }

// Arrays, maps and extensions met where the kind takes none: one nesting step, then
// the type error (so a value nested past the budget reports the depth first).
inline bool fail_after_step(Reader& r, const Head& h, std::string_view expected) {
    if (!r.enter()) return false;
    return fail_invalid_type(r, h, expected);
}

// Strings as the decoder describes them: valid UTF-8 shows the text, invalid fails.
inline bool fail_string_type(Reader& r, const Head& h, std::string_view expected) {
    if (auto e = text::utf8_error(h.bytes)) return fail_utf8(r, *e);
    return fail_invalid_type(r, h, expected);
}

// The rest of a kind that only takes containers/strings: scalar, container or reserved.
inline bool fail_other(Reader& r, const Head& h, std::string_view expected) {
    // Callers handle the types they accept before coming here, so every branch is an error. Binary
    // falls to the default branch: it needs neither a nesting step nor a UTF-8 check.
    switch (h.type) {
        case Head::Type::Array:
        case Head::Type::Map:
        case Head::Type::Ext: return fail_after_step(r, h, expected);
        case Head::Type::Reserved: return fail_wrong_marker(r, h.marker);
        case Head::Type::Str: return fail_string_type(r, h, expected);
        default: return fail_invalid_type(r, h, expected);
    }
}

// The wording depends on the count: two names give "`control` or `video`", three give "one of
// `manual`, `auto`, `recover`".
inline std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

// A view without a copy, valid as long as the bytes it points at.
inline std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Compares exact bytes, so case matters: "Control" does not match "control". The first match wins
// and -1 means no match.
inline int find_name(std::span<const std::string_view> names, std::span<const std::uint8_t> b) {
    const std::string_view s = as_text(b);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return static_cast<int>(i);
    }
    return -1;
}

// A variant identifier: name (string or binary) or index.
inline bool read_variant_id(Reader& r, std::span<const std::string_view> names, std::size_t& idx) {
    Head h;
    if (!r.read_head(h)) return false;
    switch (h.type) {
        case Head::Type::Str: {
            // Checked before the lookup, so malformed text is reported as bad UTF-8 and not as an
            // unknown variant.
            if (auto e = text::utf8_error(h.bytes)) return fail_utf8(r, *e);
            const int i = find_name(names, h.bytes);
            if (i < 0) return r.fail("unknown variant `" + std::string(as_text(h.bytes)) + "`, expected " + one_of(names));
            idx = static_cast<std::size_t>(i);
            return true;
        }
        case Head::Type::Bin: {
            const int i = find_name(names, h.bytes);
            // Binary names are not checked for UTF-8, so the error text needs the lossy conversion
            // to stay printable.
            if (i < 0) return r.fail("unknown variant `" + text::lossy_utf8(h.bytes) + "`, expected " + one_of(names));
            idx = static_cast<std::size_t>(i);
            return true;
        }
        case Head::Type::Uint:
            // Callers use idx as a table index or cast it to an enum without checking again, so
            // this bound must hold for numeric identifiers.
            if (h.u >= names.size()) {
                return r.fail("invalid value: integer `" + std::to_string(h.u) + "`, expected variant index 0 <= i < " +
                              std::to_string(names.size()));
            }
            idx = static_cast<std::size_t>(h.u);
            return true;
        default:
            return fail_other(r, h, "variant identifier");
    }
}

// The head of an enum value: a one-entry map (identifier, then the value's data
// follows) or the identifier alone.
inline bool read_enum_head(Reader& r, std::span<const std::string_view> names, std::size_t& idx, bool& in_map) {
    std::uint8_t m = 0;
    // Peeking leaves the marker in place: when the value is a bare identifier, read_variant_id has
    // to read it from its first byte.
    if (!r.peek_marker(m)) return false;
    in_map = msgpack::is_map_marker(m);
    if (in_map) {
        std::uint32_t len = 0;
        if (!r.read_marker(m) || !r.read_container_len(m, len)) return false;
        // Exactly one entry is accepted. After success with in_map set, the reader stands at the
        // entry's value and the caller must still consume it.
        if (len != 1) return r.fail("array had incorrect length, expected " + std::to_string(len));
    }
    return read_variant_id(r, names, idx);
}

// The data of a unit value given in the map form must be nil.
inline bool read_unit_data(Reader& r) {
    std::uint8_t m = 0;
    if (!r.read_marker(m)) return false;
    // 0xc0 is the msgpack marker for nil.
    if (m != 0xc0) return fail_wrong_marker(r, m);
    return true;
}

// ---- scalar kinds ---------------------------------------------------------------

template <typename T>
struct UIntK {
    using Value = T;
    // The type name used in error texts, picked by the width of T.
    static constexpr std::string_view expected() {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
    static void encode(Writer& w, T v) { w.uint(v); }
    // Accepts both unsigned and signed integer heads, since a sender may encode a small positive
    // number either way. Floats and booleans are type errors.
    static bool decode(Reader& r, T& out) {
        Head h;
        if (!r.read_num_head(h)) return false;
        constexpr std::uint64_t max = std::numeric_limits<T>::max();
        if (h.type == Head::Type::Uint) {
            // Checked before the narrowing cast. For u8, 300 fails here instead of turning into
            // 44.
            if (h.u > max) return r.fail("invalid value: integer `" + std::to_string(h.u) + "`, expected " + std::string(expected()));
            out = static_cast<T>(h.u);
            return true;
        }
        if (h.type == Head::Type::Int) {
            // The sign is tested first because the cast would turn -1 into
            // 18,446,744,073,709,551,615, which would pass the limit of a u64.
            if (h.i < 0 || static_cast<std::uint64_t>(h.i) > max) {
                return r.fail("invalid value: integer `" + std::to_string(h.i) + "`, expected " + std::string(expected()));
            }
            out = static_cast<T>(h.i);
            return true;
        }
        return fail_invalid_type(r, h, expected());
    }
    // Any byte fits the narrowest unsigned type, so no range check is needed.
    static bool from_byte(Reader&, std::uint8_t b, T& out) {
        out = b;
        return true;
    }
    static void debug(std::string& out, T v) { out += std::to_string(v); }
};

template <typename T>
struct FloatK {
    using Value = T;
    static constexpr std::string_view expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
    static void encode(Writer& w, T v) {
        if constexpr (sizeof(T) == 4) w.f32(v);
        else w.f64(v);
    }
    // Integers are accepted too, so a peer may send 3 for 3.0. Conversion can round: 16,777,217
    // read into a float becomes 16,777,216.
    static bool decode(Reader& r, T& out) {
        Head h;
        if (!r.read_num_head(h)) return false;
        switch (h.type) {
            case Head::Type::Uint: out = static_cast<T>(h.u); return true;
            case Head::Type::Int: out = static_cast<T>(h.i); return true;
            case Head::Type::F32:
            case Head::Type::F64: out = static_cast<T>(h.f); return true;
            default: return fail_invalid_type(r, h, expected());
        }
    }
    static bool from_byte(Reader&, std::uint8_t b, T& out) {
        out = static_cast<T>(b);
        return true;
    }
    static void debug(std::string& out, T v) { out += text::float_debug(v); }
};

struct BoolK {
    using Value = bool;
    static void encode(Writer& w, bool v) { w.boolean(v); }
    static bool decode(Reader& r, bool& out) {
        Head h;
        if (!r.read_num_head(h)) return false;
        // Numbers do not count as booleans, so 0 and 1 are refused here and, for the same reason,
        // in from_byte.
        if (h.type != Head::Type::Bool) return fail_invalid_type(r, h, "a boolean");
        out = h.boolean;
        return true;
    }
    static bool from_byte(Reader& r, std::uint8_t b, bool&) { return fail_byte_type(r, b, "a boolean"); }
    static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

struct TextK {
    using Value = std::string;
    static void encode(Writer& w, const std::string& v) { w.str(v); }
    // Takes a string or a binary. Both are checked for UTF-8 before the assignment, so a
    // successful decode leaves valid UTF-8 in `out`.
    static bool decode(Reader& r, std::string& out) {
        Head h;
        if (!r.read_head(h)) return false;
        if (h.type == Head::Type::Str) {
            if (auto e = text::utf8_error(h.bytes)) return fail_utf8(r, *e);
            out.assign(as_text(h.bytes));
            return true;
        }
        if (h.type == Head::Type::Bin) {
            if (!text::is_utf8(h.bytes)) return r.fail("invalid value: byte array, expected a string");
            out.assign(as_text(h.bytes));
            return true;
        }
        return fail_other(r, h, "a string");
    }
    static bool from_byte(Reader& r, std::uint8_t b, std::string&) { return fail_byte_type(r, b, "a string"); }
    static void debug(std::string& out, const std::string& v) { out += text::quoted(v); }
};

struct BytesK {
    using Value = Bytes;
    static void encode(Writer& w, const Bytes& v) { w.bin(v); }
    static bool decode(Reader& r, Bytes& out) {
        Head h;
        if (!r.read_head(h)) return false;
        switch (h.type) {
            case Head::Type::Bin:
            // Strings are taken as raw bytes with no UTF-8 check, because the target is not text.
            case Head::Type::Str:
                out.assign(h.bytes.begin(), h.bytes.end());
                return true;
            // The array form holds one integer per byte. Each goes through the u8 kind, so an
            // element of 256 fails the decode.
            case Head::Type::Array: {
                if (!r.enter()) return false;
                out.clear();
                // Each element takes at least one input byte, so this bound is safe.
                out.reserve(std::min<std::size_t>(h.len, r.remaining()));
                for (std::uint32_t i = 0; i < h.len; ++i) {
                    std::uint8_t b = 0;
                    if (!UIntK<std::uint8_t>::decode(r, b)) return false;
                    out.push_back(b);
                }
                // Reached on success alone. The early returns skip it because a failure abandons
                // the whole reader, so its depth no longer matters.
                r.leave();
                return true;
            }
            default:
                return fail_other(r, h, "byte array");
        }
    }
    static bool from_byte(Reader& r, std::uint8_t b, Bytes&) { return fail_byte_type(r, b, "byte array"); }
    static void debug(std::string& out, const Bytes& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(v[i]);
        }
        out += ']';
    }
};

struct UuidK {
    using Value = Uuid;
    static void encode(Writer& w, const Uuid& v) { w.bin(v.bytes); }
    // Copies exactly 16 bytes; at any other length it returns false and leaves `out` untouched,
    // and the caller picks the error.
    static bool take(std::span<const std::uint8_t> b, Uuid& out) {
        if (b.size() != 16) return false;
        std::copy(b.begin(), b.end(), out.bytes.begin());
        return true;
    }
    // Binary of 16 bytes is the form that encode writes.
    static bool decode(Reader& r, Uuid& out) {
        Head h;
        if (!r.read_head(h)) return false;
        if (h.type == Head::Type::Bin) {
            if (take(h.bytes, out)) return true;
            return r.fail("UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(h.bytes.size()));
        }
        if (h.type == Head::Type::Str) {
            auto e = text::utf8_error(h.bytes);
            if (!e) return fail_invalid_type(r, h, "a 16 byte array");
            if (take(h.bytes, out)) return true;
            return fail_utf8(r, *e);
        }
        return fail_other(r, h, "a 16 byte array");
    }
    static bool from_byte(Reader& r, std::uint8_t b, Uuid&) { return fail_byte_type(r, b, "a 16 byte array"); }
    static void debug(std::string& out, const Uuid& v) { out += v.to_string(); }
};

// An absent value travels as nil and a present one as the plain inner value, with no wrapper
// around it.
template <typename K>
struct OptK {
    using Value = std::optional<typename K::Value>;
    static void encode(Writer& w, const Value& v) {
        if (v) K::encode(w, *v);
        else w.nil();
    }
    static bool decode(Reader& r, Value& out) {
        std::uint8_t m = 0;
        // The marker is only peeked at, since a value that is not nil must be read by K from its
        // first byte.
        if (!r.peek_marker(m)) return false;
        if (m == 0xc0) {
            (void)r.read_marker(m);
            out.reset();
            return true;
        }
        // The optional is filled with a default value first, and K then decodes into it in place.
        // If K fails, the optional stays engaged with whatever was written so far.
        return K::decode(r, out.emplace());
    }
    static bool from_byte(Reader& r, std::uint8_t b, Value&) { return fail_byte_type(r, b, "option"); }
    static void debug(std::string& out, const Value& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        K::debug(out, *v);
        out += ')';
    }
};

template <typename K>
struct ListK {
    using Value = std::vector<typename K::Value>;
    static void encode(Writer& w, const Value& v) {
        w.array_header(v.size());
        for (const auto& e : v) K::encode(w, e);
    }
    static bool decode(Reader& r, Value& out) {
        Head h;
        if (!r.read_head(h)) return false;
        // The decoded list replaces earlier contents; it is never appended to them.
        out.clear();
        if (h.type == Head::Type::Array) {
            if (!r.enter()) return false;
            // No reserve by the declared count: elements are appended as they arrive.
            for (std::uint32_t i = 0; i < h.len; ++i) {
                // The element is added first and decoded in place, so a failed decode leaves a
                // partly read last element behind.
                if (!K::decode(r, out.emplace_back())) return false;
            }
            r.leave();
            return true;
        }
        // A binary counts as a list with one element per byte: bytes 01 02 become the integers 1
        // and 2. Kinds that cannot be made from a byte fail at the first one, while an empty
        // binary gives an empty list for any K.
        if (h.type == Head::Type::Bin) {
            for (std::uint8_t b : h.bytes) {
                if (!K::from_byte(r, b, out.emplace_back())) return false;
            }
            return true;
        }
        return fail_other(r, h, "a sequence");
    }
    static bool from_byte(Reader& r, std::uint8_t b, Value&) { return fail_byte_type(r, b, "a sequence"); }
    static void debug(std::string& out, const Value& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            K::debug(out, v[i]);
        }
        out += ']';
    }
};

// Lets check_present recognise optional fields; the specialization below matches OptK around any
// kind.
template <typename K>
constexpr bool is_opt_kind = false;
template <typename K>
constexpr bool is_opt_kind<OptK<K>> = true;

// ---- struct bodies --------------------------------------------------------------

template <typename S>
std::string expecting() {
    return std::string(Schema<S>::prefix) + std::string(Schema<S>::name);
}

// Collects the names from the field tuple at compile time, in table order, so an index into this
// array is also the field's index.
template <typename S>
constexpr auto field_names() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                      Schema<S>::fields);
}
template <typename S>
inline constexpr auto k_field_names = field_names<S>();

// `present` is the position of the first required field that is missing. Ping with a one-element
// array gives "invalid length 1, expected struct variant Packet::Ping with 2 elements".
template <typename S>
bool fail_short(Reader& r, std::size_t present) {
    constexpr std::size_t n = field_count<S>;
    return r.fail("invalid length " + std::to_string(present) + ", expected " + expecting<S>() + " with " +
                  std::to_string(n) + (n == 1 ? " element" : " elements"));
}

template <typename S, std::size_t I>
bool seq_field(Reader& r, S& out, std::uint32_t len, const std::uint8_t* bytes) {
    constexpr auto f = std::get<I>(Schema<S>::fields);
    using K = typename decltype(f)::Kind;
    if (I < len) {
        if (bytes) return K::from_byte(r, bytes[I], out.*(f.member));
        return K::decode(r, out.*(f.member));
    }
    // Only the flag excuses a missing position. An optional member without it must be sent as nil
    // here, although the map form lets it be absent.
    if (f.omittable) return true;
    return fail_short<S>(r, I);
}

template <typename S, std::size_t... I>
bool seq_fields(Reader& r, S& out, std::uint32_t len, const std::uint8_t* bytes, std::index_sequence<I...>) {
    // The fold runs from left to right and stops at the first failure. The order matters because
    // each field consumes its own part of the input.
    return (seq_field<S, I>(r, out, len, bytes) && ...);
}

// Reads the value that follows a map key into the member with index I.
template <typename S, std::size_t I>
bool map_field_at(Reader& r, S& out) {
    constexpr auto f = std::get<I>(Schema<S>::fields);
    using K = typename decltype(f)::Kind;
    return K::decode(r, out.*(f.member));
}

template <typename S, std::size_t... I>
bool map_field(Reader& r, S& out, std::size_t idx, std::index_sequence<I...>) {
    // Turns a run-time index into a compile-time one. The comma expression stores the result of
    // the matching field and then yields true, which ends the search even if the decode failed;
    // `ok` keeps the real outcome.
    bool ok = false;
    (void)((idx == I && (ok = map_field_at<S, I>(r, out), true)) || ...);
    return ok;
}

template <typename S, std::size_t I>
bool check_present(Reader& r, std::uint32_t seen) {
    constexpr auto f = std::get<I>(Schema<S>::fields);
    using K = typename decltype(f)::Kind;
    if ((seen >> I) & 1u) return true;
    // In the map form an optional field may be absent as well, and then it keeps its initial
    // value.
    if (f.omittable || is_opt_kind<K>) return true;
    return r.fail("missing field `" + std::string(f.name) + "`");
}

template <typename S, std::size_t... I>
bool check_all_present(Reader& r, std::uint32_t seen, std::index_sequence<I...>) {
    return (check_present<S, I>(r, seen) && ...);
}

// A map key naming a field: its name or its index; -1 for an entry to skip.
template <typename S>
bool read_field_id(Reader& r, int& idx) {
    constexpr auto& names = k_field_names<S>;
    Head h;
    if (!r.read_head(h)) return false;
    switch (h.type) {
        case Head::Type::Str:
        case Head::Type::Bin:
            // Names are not checked for UTF-8: a malformed key simply matches nothing and its
            // entry is skipped.
            idx = find_name(names, h.bytes);
            return true;
        case Head::Type::Uint:
            // An index past the table is treated as an unknown field and not as an error, unlike
            // an unknown variant index.
            idx = h.u < names.size() ? static_cast<int>(h.u) : -1;
            return true;
        default:
            return fail_other(r, h, "field identifier");
    }
}

// A variant body or record: an array of the fields, a map of them, or a binary whose
// bytes are the fields.
template <typename S>
bool decode_body(Reader& r, S& out) {
    constexpr std::size_t n = field_count<S>;
    // `seen` below has one bit per field in 32 bits, which sets the upper limit. Types without
    // fields never get here because they have no body.
    static_assert(n > 0 && n <= 32);
    using Seq = std::make_index_sequence<n>;
    Head h;
    if (!r.read_head(h)) return false;
    switch (h.type) {
        case Head::Type::Array: {
            if (!r.enter()) return false;
            // The null pointer makes seq_fields read the elements from the reader.
            if (!seq_fields(r, out, h.len, nullptr, Seq{})) return false;
            // Tested after the known fields, so an error inside one of them is reported first.
            // Extra elements are refused, so a field added at the end of a table breaks the array
            // form for a peer that still has the shorter table.
            if (h.len > n) return r.fail("array had incorrect length, expected " + std::to_string(n));
            r.leave();
            return true;
        }
        case Head::Type::Bin: {
            // Limiting the length to n keeps every byte index inside the binary. Bytes beyond the
            // last field are ignored, and a short binary is handled like a short array.
            const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(h.bytes.size(), n));
            return seq_fields(r, out, len, h.bytes.data(), Seq{});
        }
        case Head::Type::Map: {
            if (!r.enter()) return false;
            std::uint32_t seen = 0;
            for (std::uint32_t e = 0; e < h.len; ++e) {
                int idx = -1;
                if (!read_field_id<S>(r, idx)) return false;
                if (idx < 0) {
                    // The value of an unknown key must be consumed whole, or the next key would be
                    // read from the middle of it.
                    if (!r.skip_value()) return false;
                    continue;
                }
                // A name and an index can point at the same field, so for Ping the keys "seq" and
                // 0 together count as a duplicate.
                if ((seen >> idx) & 1u) {
                    return r.fail("duplicate field `" + std::string(k_field_names<S>[static_cast<std::size_t>(idx)]) + "`");
                }
                seen |= 1u << idx;
                if (!map_field(r, out, static_cast<std::size_t>(idx), Seq{})) return false;
            }
            // Absent fields can be judged only once all entries are read, since keys may come in
            // any order.
            if (!check_all_present<S>(r, seen, Seq{})) return false;
            r.leave();
            return true;
        }
        default:
            return fail_other(r, h, expecting<S>());
    }
}

template <typename S, std::size_t... I>
void encode_fields(Writer& w, const S& s, std::index_sequence<I...>) {
    // The array form is the one written, with every field in table order, including those a peer
    // may leave out. The map and binary forms are accepted on input only.
    w.array_header(sizeof...(I));
    (std::tuple_element_t<I, std::remove_const_t<decltype(Schema<S>::fields)>>::Kind::encode(
         w, s.*(std::get<I>(Schema<S>::fields).member)),
     ...);
}

template <typename S>
void encode_body(Writer& w, const S& s) {
    encode_fields(w, s, std::make_index_sequence<field_count<S>>{});
}

template <typename S, std::size_t... I>
void debug_fields(std::string& out, const S& s, std::index_sequence<I...>) {
    // Builds " { w: 1920, h: 1080 }", with the separator placed before each field except the
    // first.
    out += " { ";
    ((out += (I ? ", " : ""), out += std::get<I>(Schema<S>::fields).name, out += ": ",
      std::tuple_element_t<I, std::remove_const_t<decltype(Schema<S>::fields)>>::Kind::debug(
          out, s.*(std::get<I>(Schema<S>::fields).member))),
     ...);
    out += " }";
}

// A type without fields shows just its name, with no braces.
template <typename S>
void debug_struct(std::string& out, const S& s) {
    out += Schema<S>::name;
    if constexpr (!is_unit<S>) debug_fields(out, s, std::make_index_sequence<field_count<S>>{});
}

// A nested record is written as its body alone, without its name, because the member's type
// already fixes it: a DesktopSize of 1920 by 1080 is [1920, 1080].
template <typename S>
struct RecordK {
    using Value = S;
    static void encode(Writer& w, const S& v) { encode_body(w, v); }
    static bool decode(Reader& r, S& out) { return decode_body(r, out); }
    static bool from_byte(Reader& r, std::uint8_t b, S&) { return fail_byte_type(r, b, expecting<S>()); }
    static void debug(std::string& out, const S& v) { debug_struct(out, v); }
};

// ---- enums ----------------------------------------------------------------------

template <typename E>
struct EnumNames;

// Both arrays are indexed by the enum's numeric value, so their order must follow the enumerators.
// `wire` is what peers exchange and `debug` is for display, so changing a wire string breaks
// compatibility.
template <>
struct EnumNames<StreamRole> {
    static constexpr std::string_view name = "StreamRole";
    static constexpr std::array<std::string_view, 2> wire = {"control", "video"};
    static constexpr std::array<std::string_view, 2> debug = {"Control", "Video"};
};
template <>
struct EnumNames<DialIntent> {
    static constexpr std::string_view name = "DialIntent";
    static constexpr std::array<std::string_view, 3> wire = {"manual", "auto", "recover"};
    static constexpr std::array<std::string_view, 3> debug = {"Manual", "Auto", "Recover"};
};
template <>
struct EnumNames<ByeReason> {
    static constexpr std::string_view name = "ByeReason";
    static constexpr std::array<std::string_view, 2> wire = {"user_disconnected", "auto_connect_off"};
    static constexpr std::array<std::string_view, 2> debug = {"UserDisconnected", "AutoConnectOff"};
};
template <>
struct EnumNames<Edge> {
    static constexpr std::string_view name = "Edge";
    static constexpr std::array<std::string_view, 4> wire = {"Left", "Right", "Top", "Bottom"};
    // The wire names already have the display form, so one list serves both.
    static constexpr std::array<std::string_view, 4> debug = wire;
};

// Enums whose values all carry no data.
template <typename E>
struct UnitEnumK {
    using Value = E;
    using Names = EnumNames<E>;
    static void encode(Writer& w, E v) { w.str(Names::wire[static_cast<std::size_t>(v)]); }
    static bool decode(Reader& r, E& out) {
        std::size_t idx = 0;
        bool in_map = false;
        if (!read_enum_head(r, Names::wire, idx, in_map)) return false;
        // The map form, such as {"video": nil}, is accepted next to the bare name, and its nil has
        // to be consumed.
        if (in_map && !read_unit_data(r)) return false;
        // The name's position becomes the enum value, and `out` is written only after the whole
        // value has been read.
        out = static_cast<E>(idx);
        return true;
    }
    static bool from_byte(Reader& r, std::uint8_t b, E&) {
        return fail_byte_type(r, b, "enum " + std::string(Names::name));
    }
    static void debug(std::string& out, E v) { out += Names::debug[static_cast<std::size_t>(v)]; }
};

struct ButtonK {
    using Value = PointerButton;
    // Indexed by PointerButton::Kind, so the order must match that enum. The same names serve the
    // wire and the debug text.
    static constexpr std::array<std::string_view, 6> names = {"Left", "Right", "Middle", "Back", "Forward", "Other"};
    static void encode(Writer& w, const PointerButton& v) {
        const auto idx = static_cast<std::size_t>(v.kind);
        // This kind carries a number, so it needs the map form: number 8 becomes {"Other": 8}. The
        // number stands directly as the map's value, not inside an array.
        if (v.kind == PointerButton::Kind::Other) {
            w.map_header(1);
            w.str(names[idx]);
            w.uint(v.number);
        } else {
            w.str(names[idx]);
        }
    }
    static bool decode(Reader& r, PointerButton& out) {
        std::size_t idx = 0;
        bool in_map = false;
        if (!read_enum_head(r, names, idx, in_map)) return false;
        // Resets the number to 0, so a named button never keeps one from an earlier value.
        out = PointerButton{static_cast<PointerButton::Kind>(idx), 0};
        if (out.kind == PointerButton::Kind::Other) {
            // Without the map there is no number to read, so a bare "Other" is refused.
            if (!in_map) return r.fail("invalid type: unit variant, expected newtype variant");
            return UIntK<std::uint8_t>::decode(r, out.number);
        }
        return !in_map || read_unit_data(r);
    }
    static bool from_byte(Reader& r, std::uint8_t b, PointerButton&) { return fail_byte_type(r, b, "enum MouseButton"); }
    static void debug(std::string& out, const PointerButton& v) {
        out += names[static_cast<std::size_t>(v.kind)];
        if (v.kind == PointerButton::Kind::Other) out += "(" + std::to_string(v.number) + ")";
    }
};

// Enums whose values are unit values or records: the alternatives of a std::variant,
// each with a Schema (no fields for a unit value).
template <typename V, typename Tag>
struct RecordEnumK {
    using Value = V;
    static constexpr std::size_t n = std::variant_size_v<V>;
    template <std::size_t... I>
    static constexpr std::array<std::string_view, n> names_of(std::index_sequence<I...>) {
        return {Schema<std::variant_alternative_t<I, V>>::name...};
    }
    // In the order of the alternatives, so a position found in this table is also the variant
    // index that decode_idx needs.
    static constexpr std::array<std::string_view, n> names = names_of(std::make_index_sequence<n>{});

    // Writes the same two shapes as a packet: a bare name for a unit value, otherwise a one-entry
    // map from the name to the array of fields.
    static void encode(Writer& w, const V& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::decay_t<decltype(alt)>;
                if constexpr (is_unit<A>) {
                    w.str(Schema<A>::name);
                } else {
                    w.map_header(1);
                    w.str(Schema<A>::name);
                    encode_body(w, alt);
                }
            },
            v);
    }
    template <std::size_t I>
    static bool decode_alt(Reader& r, bool in_map, V& out) {
        using A = std::variant_alternative_t<I, V>;
        // Switches the variant before decoding, so omitted fields start from their initial values.
        // After a failure the variant already holds the new alternative.
        auto& alt = out.template emplace<I>();
        if constexpr (is_unit<A>) {
            return !in_map || read_unit_data(r);
        } else {
            if (!in_map) return r.fail("invalid type: unit variant, expected struct variant");
            return decode_body(r, alt);
        }
    }
    template <std::size_t... I>
    static bool decode_idx(Reader& r, std::size_t idx, bool in_map, V& out, std::index_sequence<I...>) {
        // Finds the alternative whose index equals idx with the same folding method as map_field;
        // read_enum_head has already made sure that one matches.
        bool ok = false;
        (void)((idx == I && (ok = decode_alt<I>(r, in_map, out), true)) || ...);
        return ok;
    }
    static bool decode(Reader& r, V& out) {
        std::size_t idx = 0;
        bool in_map = false;
        if (!read_enum_head(r, names, idx, in_map)) return false;
        return decode_idx(r, idx, in_map, out, std::make_index_sequence<n>{});
    }
    static bool from_byte(Reader& r, std::uint8_t b, V&) { return fail_byte_type(r, b, "enum " + std::string(Tag::name)); }
    static void debug(std::string& out, const V& v) {
        std::visit([&](const auto& alt) { debug_struct(out, alt); }, v);
    }
};

// Supplies the enum's name for the error in from_byte, because a std::variant has no name of its
// own.
struct TransferKindTag {
    static constexpr std::string_view name = "TransferKind";
};

// TransferKind wraps its variant; the kind works on the wrapper's member.
struct TransferKindK {
    using Value = TransferKind;
    using Inner = RecordEnumK<TransferKind::Value, TransferKindTag>;
    // The wrapper leaves no trace on the wire: a TransferKind is encoded exactly like the variant
    // inside it.
    static void encode(Writer& w, const TransferKind& v) { Inner::encode(w, v.value); }
    static bool decode(Reader& r, TransferKind& out) { return Inner::decode(r, out.value); }
    static bool from_byte(Reader& r, std::uint8_t b, TransferKind& out) { return Inner::from_byte(r, b, out.value); }
    static void debug(std::string& out, const TransferKind& v) { Inner::debug(out, v.value); }
};

// ---- C++ type to wire kind ------------------------------------------------------

template <> struct DefaultKind<std::uint8_t> { using type = UIntK<std::uint8_t>; };
// All unsigned widths share one kind. The member's type sets the limit that decoding enforces, so
// narrowing a member makes larger values from peers fail.
template <> struct DefaultKind<std::uint16_t> { using type = UIntK<std::uint16_t>; };
template <> struct DefaultKind<std::uint32_t> { using type = UIntK<std::uint32_t>; };
template <> struct DefaultKind<std::uint64_t> { using type = UIntK<std::uint64_t>; };
template <> struct DefaultKind<float> { using type = FloatK<float>; };
template <> struct DefaultKind<double> { using type = FloatK<double>; };
template <> struct DefaultKind<bool> { using type = BoolK; };
template <> struct DefaultKind<std::string> { using type = TextK; };
template <> struct DefaultKind<Uuid> { using type = UuidK; };
template <> struct DefaultKind<StreamRole> { using type = UnitEnumK<StreamRole>; };
template <> struct DefaultKind<DialIntent> { using type = UnitEnumK<DialIntent>; };
template <> struct DefaultKind<ByeReason> { using type = UnitEnumK<ByeReason>; };
template <> struct DefaultKind<Edge> { using type = UnitEnumK<Edge>; };
template <> struct DefaultKind<PointerButton> { using type = ButtonK; };
template <> struct DefaultKind<TransferKind> { using type = TransferKindK; };
// A struct used as a member needs an entry here as well as a Schema; packets themselves need just
// the Schema.
template <> struct DefaultKind<DesktopSize> { using type = RecordK<DesktopSize>; };
template <> struct DefaultKind<LayoutPlace> { using type = RecordK<LayoutPlace>; };
// Resolves the inner type recursively, so an optional list of strings becomes OptK<ListK<TextK>>.
template <typename T> struct DefaultKind<std::optional<T>> { using type = OptK<default_kind_t<T>>; };
// This also matches vectors of std::uint8_t, which is why binary members name BytesK in their
// descriptor.
template <typename T> struct DefaultKind<std::vector<T>> { using type = ListK<default_kind_t<T>>; };

// ---- the descriptor tables ------------------------------------------------------

#define P k_packet_prefix

// The last three fields may be missing, so a peer that sends just the first four is still
// understood. Omittable fields belong at the end, since the array form can only be cut short
// there.
TD_SCHEMA(Hello, "Hello", P,
          field("device_name", &Hello::device_name),
          field("os", &Hello::os),
          field("version", &Hello::version),
          field("uuid", &Hello::uuid),
          field("features", &Hello::features, may_omit),
          field("role", &Hello::role, may_omit),
          field("intent", &Hello::intent, may_omit));
// Starts with the same six fields as Hello but has no intent, so a seven-element array is refused.
TD_SCHEMA(Welcome, "Welcome", P,
          field("device_name", &Welcome::device_name),
          field("os", &Welcome::os),
          field("version", &Welcome::version),
          field("uuid", &Welcome::uuid),
          field("features", &Welcome::features, may_omit),
          field("role", &Welcome::role, may_omit));
TD_SCHEMA(Features, "Features", P, field("features", &Features::features));
TD_SCHEMA(Ping, "Ping", P, field("seq", &Ping::seq), field("sent_at_ms", &Ping::sent_at_ms));
TD_SCHEMA(Pong, "Pong", P, field("seq", &Pong::seq), field("sent_at_ms", &Pong::sent_at_ms));
// Has no fields and travels as the plain string "Goodbye". decode_packet also uses it as its
// starting value.
TD_UNIT_SCHEMA(Goodbye, "Goodbye", P);
TD_SCHEMA(Bye, "Bye", P, field("reason", &Bye::reason));

TD_SCHEMA(MouseMove, "MouseMove", P, field("seq", &MouseMove::seq), field("dx", &MouseMove::dx), field("dy", &MouseMove::dy));
TD_SCHEMA(MouseWarp, "MouseWarp", P, field("seq", &MouseWarp::seq), field("x", &MouseWarp::x), field("y", &MouseWarp::y));
TD_SCHEMA(MouseButton, "MouseButton", P,
          field("seq", &MouseButton::seq),
          field("button", &MouseButton::button),
          field("pressed", &MouseButton::pressed),
          field("modifiers", &MouseButton::modifiers));
TD_SCHEMA(Scroll, "Scroll", P, field("seq", &Scroll::seq), field("dx", &Scroll::dx), field("dy", &Scroll::dy));
TD_SCHEMA(KeyDown, "KeyDown", P,
          field("seq", &KeyDown::seq), field("keycode", &KeyDown::keycode), field("modifiers", &KeyDown::modifiers));
TD_SCHEMA(KeyUp, "KeyUp", P,
          field("seq", &KeyUp::seq), field("keycode", &KeyUp::keycode), field("modifiers", &KeyUp::modifiers));
TD_SCHEMA(KeyText, "KeyText", P,
          field("seq", &KeyText::seq), field("keycode", &KeyText::keycode), field("text", &KeyText::text));
TD_SCHEMA(InputHeld, "InputHeld", P, field("seq", &InputHeld::seq), field("keys", &InputHeld::keys));

TD_SCHEMA(ClipboardText, "ClipboardText", P,
          field("seq", &ClipboardText::seq), field("hash", &ClipboardText::hash), field("text", &ClipboardText::text));

TD_SCHEMA(TransferOffer, "TransferOffer", P,
          field("id", &TransferOffer::id),
          field("kind", &TransferOffer::kind),
          field("total_bytes", &TransferOffer::total_bytes),
          field("hash", &TransferOffer::hash));
TD_SCHEMA(TransferAccept, "TransferAccept", P, field("id", &TransferAccept::id));
TD_SCHEMA(TransferReject, "TransferReject", P, field("id", &TransferReject::id), field("reason", &TransferReject::reason));
// The explicit kind sends the data as one binary block; as a list, every byte would be a separate
// integer.
TD_SCHEMA(TransferChunk, "TransferChunk", P,
          field("id", &TransferChunk::id), field("seq", &TransferChunk::seq), field<BytesK>("data", &TransferChunk::data));
TD_SCHEMA(TransferAck, "TransferAck", P, field("id", &TransferAck::id), field("seq", &TransferAck::seq));
// sha256 may be missing, and then the member keeps its initial value. Code that reads it has to
// allow for that.
TD_SCHEMA(TransferDone, "TransferDone", P,
          field("id", &TransferDone::id), field<BytesK>("sha256", &TransferDone::sha256, may_omit));
TD_SCHEMA(TransferCancel, "TransferCancel", P, field("id", &TransferCancel::id), field("reason", &TransferCancel::reason));
TD_SCHEMA(FileDragStart, "FileDragStart", P, field("id", &FileDragStart::id));

// dirs may be left out here, unlike in ClipFilesOfferPart, where a missing dirs field is an error.
TD_SCHEMA(ClipFilesOffer, "ClipFilesOffer", P,
          field("seq", &ClipFilesOffer::seq),
          field("clip_seq", &ClipFilesOffer::clip_seq),
          field("names", &ClipFilesOffer::names),
          field("sizes", &ClipFilesOffer::sizes),
          field("hash", &ClipFilesOffer::hash),
          field("dirs", &ClipFilesOffer::dirs, may_omit));
// Carries the same lists as ClipFilesOffer but no hash, so dirs is the fifth field here and the
// sixth there. The two arrays are not interchangeable.
TD_SCHEMA(ClipFilesOfferPart, "ClipFilesOfferPart", P,
          field("seq", &ClipFilesOfferPart::seq),
          field("clip_seq", &ClipFilesOfferPart::clip_seq),
          field("names", &ClipFilesOfferPart::names),
          field("sizes", &ClipFilesOfferPart::sizes),
          field("dirs", &ClipFilesOfferPart::dirs));
TD_SCHEMA(ClipFilesPull, "ClipFilesPull", P, field("clip_seq", &ClipFilesPull::clip_seq));
TD_SCHEMA(ClipFilesPullNack, "ClipFilesPullNack", P,
          field("clip_seq", &ClipFilesPullNack::clip_seq), field("reason", &ClipFilesPullNack::reason));

TD_SCHEMA(EdgeEnter, "EdgeEnter", P,
          field("seq", &EdgeEnter::seq), field("edge", &EdgeEnter::edge), field("position", &EdgeEnter::position));
TD_SCHEMA(EdgeLeave, "EdgeLeave", P, field("seq", &EdgeLeave::seq), field("position", &EdgeLeave::position));
TD_SCHEMA(EdgeHandoff, "EdgeHandoff", P,
          field("seq", &EdgeHandoff::seq),
          field("to", &EdgeHandoff::to),
          field("edge", &EdgeHandoff::edge),
          field("position", &EdgeHandoff::position));
// The desktop member's type decides its wire form: a DesktopSize, for example, adds a nested array
// inside the field array.
TD_SCHEMA(DesktopChanged, "DesktopChanged", P, field("desktop", &DesktopChanged::desktop));
TD_SCHEMA(LayoutSync, "LayoutSync", P,
          field("revision", &LayoutSync::revision),
          field("edited_by", &LayoutSync::edited_by),
          field("places", &LayoutSync::places));
TD_SCHEMA(InputLockToggle, "InputLockToggle", P, field("seq", &InputLockToggle::seq));
TD_SCHEMA(Focus, "Focus", P, field("seq", &Focus::seq), field("held", &Focus::held));
TD_SCHEMA(PointerHeld, "PointerHeld", P, field("seq", &PointerHeld::seq), field("by", &PointerHeld::by));
TD_SCHEMA(DiagRequest, "DiagRequest", P, field("id", &DiagRequest::id));
TD_SCHEMA(DiagReply, "DiagReply", P, field("id", &DiagReply::id), field("report", &DiagReply::report));

TD_UNIT_SCHEMA(ExtendStart, "ExtendStart", P);
TD_SCHEMA(ExtendStop, "ExtendStop", P, field("reason", &ExtendStop::reason));
TD_SCHEMA(ExtendState, "ExtendState", P, field("active", &ExtendState::active), field("reason", &ExtendState::reason));
// cut_video_frame fills these fields. chunk counts from 0 up to chunks minus 1, and the data goes
// out as binary.
TD_SCHEMA(VideoFrame, "VideoFrame", P,
          field("frame_seq", &VideoFrame::frame_seq),
          field("flags", &VideoFrame::flags),
          field("chunk", &VideoFrame::chunk),
          field("chunks", &VideoFrame::chunks),
          field("stamp_ms", &VideoFrame::stamp_ms),
          field<BytesK>("data", &VideoFrame::data));
TD_SCHEMA(VideoConfig, "VideoConfig", P,
          field("codec", &VideoConfig::codec),
          field("width_px", &VideoConfig::width_px),
          field("height_px", &VideoConfig::height_px));
TD_SCHEMA(VideoNack, "VideoNack", P, field("frame_seq", &VideoNack::frame_seq));
TD_SCHEMA(CursorPos, "CursorPos", P, field("x", &CursorPos::x), field("y", &CursorPos::y));
// The pixels use BytesK for the same reason as other binary data, while the four numbers before
// them are separate array elements.
TD_SCHEMA(CursorSprite, "CursorSprite", P,
          field("width", &CursorSprite::width),
          field("height", &CursorSprite::height),
          field("hot_x", &CursorSprite::hot_x),
          field("hot_y", &CursorSprite::hot_y),
          field<BytesK>("rgba", &CursorSprite::rgba));
// codecs comes last and may be left out, so a four-element array is accepted.
TD_SCHEMA(DisplayCatalog, "DisplayCatalog", P,
          field("width_px", &DisplayCatalog::width_px),
          field("height_px", &DisplayCatalog::height_px),
          field("scale_milli", &DisplayCatalog::scale_milli),
          field("refresh_mhz", &DisplayCatalog::refresh_mhz),
          field("codecs", &DisplayCatalog::codecs, may_omit));

#undef P

// Records.
TD_SCHEMA(DesktopSize, "DesktopSize", k_record_prefix, field("w", &DesktopSize::w), field("h", &DesktopSize::h));
// Travels as a five-element array inside LayoutSync's places. layout_sync_from fills the members
// in this same order.
TD_SCHEMA(LayoutPlace, "LayoutPlace", k_record_prefix,
          field("uuid", &LayoutPlace::uuid),
          field("x", &LayoutPlace::x),
          field("y", &LayoutPlace::y),
          field("w", &LayoutPlace::w),
          field("h", &LayoutPlace::h));

// TransferKind's values.
TD_UNIT_SCHEMA(TransferKind::Text, "Text", k_transfer_kind_prefix);
// As a transfer kind this is {"ImagePng": [width, height]}, nested in the kind field of
// TransferOffer.
TD_SCHEMA(TransferKind::ImagePng, "ImagePng", k_transfer_kind_prefix,
          field("width", &TransferKind::ImagePng::width), field("height", &TransferKind::ImagePng::height));
// dirs may be omitted here and in DragFiles. The positions still differ, because this body begins
// with clip_seq.
TD_SCHEMA(TransferKind::PulledFiles, "PulledFiles", k_transfer_kind_prefix,
          field("clip_seq", &TransferKind::PulledFiles::clip_seq),
          field("names", &TransferKind::PulledFiles::names),
          field("sizes", &TransferKind::PulledFiles::sizes),
          field("dirs", &TransferKind::PulledFiles::dirs, may_omit));
TD_SCHEMA(TransferKind::DragFiles, "DragFiles", k_transfer_kind_prefix,
          field("names", &TransferKind::DragFiles::names),
          field("sizes", &TransferKind::DragFiles::sizes),
          field("dirs", &TransferKind::DragFiles::dirs, may_omit));

#undef TD_SCHEMA
#undef TD_UNIT_SCHEMA

// The packet's own names in tag order.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> packet_names_of(std::index_sequence<I...>) {
    return {Schema<std::variant_alternative_t<I, Packet>>::name...};
}
// Follows the order of Packet's alternatives, so reordering them changes the numeric tags that
// decoding accepts; the encoder writes names and is not affected.
inline constexpr auto k_packet_names = packet_names_of(std::make_index_sequence<k_packet_variants>{});

}  // namespace tandemdesk::core::schema
