/*
 * Checks the MessagePack writer and reader and the text helpers that turn bad input into messages.
 * The writer appends to a byte vector owned by the caller, and the tests compare its output as
 * hex. The reader walks over a byte buffer one head at a time, and a failed call leaves its
 * message in error(), which the tests read afterwards. Heads of numbers carry the value, while
 * heads of containers carry a length and leave the contents to the next calls. The last tests
 * cover UTF-8 errors, lossy decoding and float formatting.
 */
#include "core/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/packet_text.hpp"

namespace tandemdesk::core {
namespace {

using msgpack::Head;
using msgpack::Reader;
using msgpack::Writer;

// Writes two lower-case digits per byte, high half first, so 0xc1 becomes "c1" and expected bytes
// can be written as plain text.
std::string hex(const std::vector<std::uint8_t>& b) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// The writer keeps the type it was asked for: a float of 0 stays a four-byte float and is not
// shrunk to an integer. A map header takes the shortest form for its count, so 1 fits in the
// marker itself (81), 16 needs two length bytes and 65536 needs four.
TEST(MsgpackWriter, ScalarForms) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*write)(Writer&);
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {"nil", [](Writer& w) { w.nil(); }, "c0"},
        {"false", [](Writer& w) { w.boolean(false); }, "c2"},
        {"true", [](Writer& w) { w.boolean(true); }, "c3"},
        {"f32 zero stays f32", [](Writer& w) { w.f32(0.0f); }, "ca00000000"},
        {"f32 value", [](Writer& w) { w.f32(-15.0f); }, "cac1700000"},
        {"f64 integral stays f64", [](Writer& w) { w.f64(1.0); }, "cb3ff0000000000000"},
        {"f64 nan keeps its bits", [](Writer& w) { w.f64(std::numeric_limits<double>::quiet_NaN()); }, "cb7ff8000000000000"},
        {"u64 max", [](Writer& w) { w.uint(std::numeric_limits<std::uint64_t>::max()); }, "cfffffffffffffffff"},
        {"map header 16", [](Writer& w) { w.map_header(16); }, "de0010"},
        {"map header 65536", [](Writer& w) { w.map_header(65536); }, "df00010000"},
        {"fixmap header", [](Writer& w) { w.map_header(1); }, "81"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh vector, since the writer appends and old bytes would show up in
        // the comparison.
        std::vector<std::uint8_t> out;
        Writer w(out);
        c.write(w);
        EXPECT_FALSE(w.failed()) << c.what;
        EXPECT_EQ(hex(out), c.bytes) << c.what;
    }
}

// Pairs sit at the ends of the marker ranges. The small forms carry their value in the low bits:
// 0x93 holds 3, 0xbf holds 31, and 0xe0 read as a signed byte is -32.
TEST(MsgpackReader, MarkerNames) {
    const std::vector<std::pair<std::uint8_t, const char*>> cases = {
        {0x00, "FixPos(0)"},  {0x7f, "FixPos(127)"}, {0x80, "FixMap(0)"},   {0x8f, "FixMap(15)"},
        {0x93, "FixArray(3)"}, {0xa3, "FixStr(3)"},  {0xbf, "FixStr(31)"},  {0xc0, "Null"},
        {0xc1, "Reserved"},   {0xc2, "False"},       {0xc3, "True"},        {0xc4, "Bin8"},
        {0xc6, "Bin32"},      {0xc7, "Ext8"},        {0xc9, "Ext32"},       {0xca, "F32"},
        {0xcb, "F64"},        {0xcc, "U8"},          {0xcf, "U64"},         {0xd0, "I8"},
        {0xd3, "I64"},        {0xd4, "FixExt1"},     {0xd8, "FixExt16"},    {0xd9, "Str8"},
        {0xdb, "Str32"},      {0xdc, "Array16"},     {0xdd, "Array32"},     {0xde, "Map16"},
        {0xdf, "Map32"},      {0xe0, "FixNeg(-32)"}, {0xfe, "FixNeg(-2)"},  {0xff, "FixNeg(-1)"},
    };
    // The cast makes the stream print the marker as a number instead of a character.
    for (const auto& [m, name] : cases) EXPECT_EQ(msgpack::marker_name(m), name) << int(m);
}

// Empty input fails on the marker. Once a marker has been read, anything short counts as missing
// data, whether it is the number (cd with one of two bytes), a length (d9 alone) or the contents
// (c4 promising two bytes and holding one).
TEST(MsgpackReader, TellsAMissingMarkerFromAValueCutShort) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{}, "IO error while reading marker: failed to fill whole buffer"},
        {{0xcd, 0x01}, "IO error while reading data: failed to fill whole buffer"},
        {{0xd9}, "IO error while reading data: failed to fill whole buffer"},
        {{0xc4, 0x02, 0x01}, "IO error while reading data: failed to fill whole buffer"},
        {{0xdd, 0x00, 0x00}, "IO error while reading data: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        Head h;
        EXPECT_FALSE(r.read_head(h));
        EXPECT_EQ(r.error(), c.error) << hex(c.in);
    }
}

// Integers are big-endian and signed forms are widened: 0x85 is 133, less 256 gives -123. One
// reader goes through the whole buffer, so a head that consumed too much or too little would break
// every check after it.
TEST(MsgpackReader, HeadsCarryTheirValues) {
    const std::vector<std::uint8_t> in = {0xd0, 0x85, 0xd1, 0x7f, 0xff, 0xca, 0x3f, 0xc0, 0x00, 0x00,
                                          0xa2, 'h',  'i',  0xdc, 0x00, 0x03, 0xd6, 0x01, 0x02, 0x03};
    Reader r(in);
    Head h;
    ASSERT_TRUE(r.read_head(h));
    EXPECT_EQ(h.type, Head::Type::Int);
    EXPECT_EQ(h.i, -123);
    ASSERT_TRUE(r.read_head(h));
    EXPECT_EQ(h.i, 32767);
    ASSERT_TRUE(r.read_head(h));
    EXPECT_EQ(h.type, Head::Type::F32);
    EXPECT_EQ(h.f, 1.5);
    ASSERT_TRUE(r.read_head(h));
    EXPECT_EQ(h.type, Head::Type::Str);
    // The string's bytes are consumed along with its head, so the next head starts right after the
    // "i".
    EXPECT_EQ(h.bytes.size(), 2u);
    ASSERT_TRUE(r.read_head(h));
    EXPECT_EQ(h.type, Head::Type::Array);
    // Only the length is consumed for an array. The following read therefore sees the first byte
    // after the header, here an extension marker.
    EXPECT_EQ(h.len, 3u);
    // An extension's head ends before its type byte.
    ASSERT_TRUE(r.read_head(h));
    EXPECT_EQ(h.type, Head::Type::Ext);
    EXPECT_EQ(h.len, 4u);
    // The three bytes left are the type byte and two of the four data bytes, so a head can be read
    // even when the data behind it is incomplete.
    EXPECT_EQ(r.remaining(), 3u);
}

TEST(MsgpackReader, NumberHeadsRefuseOtherFormatsWithoutReadingThem) {
    // A str8 whose length byte is missing is still reported by its marker.
    const std::vector<std::uint8_t> in = {0xd9};
    Reader r(in);
    Head h;
    // The general read_head fails on this same byte with the missing data text, as an earlier test
    // shows. Here the marker is refused before the length is looked at.
    EXPECT_FALSE(r.read_num_head(h));
    EXPECT_EQ(r.error(), "wrong msgpack marker Str8");
}

TEST(MsgpackReader, SkipsNestedValuesWithinTheBudget) {
    // [ {"a": [1, nil]}, ext(1, 3 bytes), "xyz", bin 1 ] then a marker that must remain.
    const std::vector<std::uint8_t> in = {0x94, 0x81, 0xa1, 'a', 0x92, 0x01, 0xc0, 0xc7, 0x03, 0x01, 0x00,
                                          0x00, 0x00, 0xa3, 'x', 'y',  'z',  0xc4, 0x01, 0x09, 0xc3};
    Reader r(in);
    ASSERT_TRUE(r.skip_value()) << r.error();
    // The single byte left is the final c3, which shows that skipping stops exactly at the end of
    // the outer array.
    EXPECT_EQ(r.remaining(), 1u);

    // That makes 1,023 arrays of one element around one empty array, so 1,024 levels, which is one
    // too many.
    std::vector<std::uint8_t> deep(1023, 0x91);
    deep.push_back(0x90);
    Reader too_deep(deep);
    EXPECT_FALSE(too_deep.skip_value());
    EXPECT_EQ(too_deep.error(), "depth limit exceeded");

    // Dropping one marker leaves 1,023 levels, the deepest nesting that can still be skipped.
    deep.erase(deep.begin());
    Reader fits(deep);
    EXPECT_TRUE(fits.skip_value()) << fits.error();
}

TEST(MsgpackReader, DescribesUnexpectedValues) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{0xc0}, "unit value"},
        {{0xc2}, "boolean `false`"},
        {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "integer `18446744073709551615`"},
        {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, "integer `-9223372036854775808`"},
        {{0xcb, 0x40, 0x00, 0, 0, 0, 0, 0, 0}, "floating point `2.0`"},
        {{0xcb, 0x80, 0x00, 0, 0, 0, 0, 0, 0}, "floating point `-0.0`"},
        {{0xcb, 0x44, 0x4b, 0x1a, 0xe4, 0xd6, 0xe2, 0xef, 0x50}, "floating point `1000000000000000000000.0`"},
        {{0xcb, 0x3e, 0x7a, 0xd7, 0xf2, 0x9a, 0xbc, 0xaf, 0x48}, "floating point `0.0000001`"},
        {{0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}, "floating point `inf`"},
        {{0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, "floating point `NaN`"},
        {{0xa3, 'a', '\n', '"'}, "string \"a\\n\\\"\""},
        {{0xa2, 0x1b, '\''}, "string \"\\u{1b}'\""},
        {{0xa3, 0xc3, 0xa9, '\\'}, "string \"\xc3\xa9\\\\\""},
        {{0xc4, 0x00}, "byte array"},
        {{0x90}, "sequence"},
        {{0x80}, "map"},
        {{0xd4, 0x00, 0x00}, "newtype struct"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        Head h;
        ASSERT_TRUE(r.read_head(h)) << hex(c.in);
        EXPECT_EQ(msgpack::unexpected_text(h), c.text) << hex(c.in);
    }
}

// The length in a message covers the bytes that were still a possible start of a character. In e2
// 82 'x' two bytes fit before the third fails. In e0 80 the second byte is already impossible, so
// the count is 1. Input that simply ends too early is called incomplete instead.
TEST(PacketText, Utf8ErrorsNameTheBadSequence) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* error;  // nullptr: valid
    };
    const std::vector<Case> cases = {
        {{'a', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80}, nullptr},
        {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'a', 0xc0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{0xe0, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xe2, 0x82, 'x'}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xf4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xf0, 0x9f, 0x98, 'x'}, "invalid utf-8 sequence of 3 bytes from index 0"},
        {{0xf5}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'a', 'b', 0xf0, 0x9f}, "incomplete utf-8 byte sequence from index 2"},
        {{0xc3}, "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto e = text::utf8_error(c.in);
        if (c.error) {
            // Asserted because the next line follows the optional.
            ASSERT_TRUE(e) << hex(c.in);
            EXPECT_EQ(*e, c.error) << hex(c.in);
        } else {
            EXPECT_FALSE(e) << hex(c.in) << ": " << *e;
        }
    }
}

TEST(PacketText, LossyReplacesEachBadSequence) {
    const std::vector<std::uint8_t> in = {'a', 0xff, 0xe2, 0x82, 'b', 0xf0, 0x9f};
    // One replacement mark stands for a whole bad sequence: one for ff, one for e2 82 together and
    // one for the cut-off f0 9f. The literal is split before the "b" because it would otherwise be
    // read as part of the hex escape.
    EXPECT_EQ(text::lossy_utf8(in), "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// Unlike the error phrases above, this form switches to an exponent for very large and very small
// values: 1e15 is written out but 1e16 is not, and 0.0001 is written out but 1.5e-5 is not.
TEST(PacketText, FloatDebugForms) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0.0"},         {-0.0, "-0.0"},        {1.5, "1.5"},         {-2.0, "-2.0"},
        {0.1, "0.1"},         {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e-5, "1.5e-5"},
        {0.0001, "0.0001"},   {1e300, "1e300"},      {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [v, s] : cases) EXPECT_EQ(text::float_debug(v), s) << v;
    // A float is printed with the digits a float needs. Widened to double first, it would show as
    // 0.10000000149011612.
    EXPECT_EQ(text::float_debug(0.1f), "0.1");
    EXPECT_EQ(text::float_debug(3.0f), "3.0");
}

}  // namespace
}  // namespace tandemdesk::core
