// Decoding: the lenient forms that peers may send, and the fixed error texts.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/packet.hpp"

namespace tandemdesk::core {
namespace {

// ---- a small hex builder for hand-made inputs -----------------------------------

std::string hexof(std::string_view raw) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    // Reading each character as unsigned matters for bytes from 0x80 up. A negative value shifted
    // right would stay negative and index in front of the digit table.
    for (unsigned char c : raw) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}
// The length shares one byte with the marker and has five bits, so the text may be at most 31
// bytes. "Ping" becomes a4 50 69 6e 67. Longer text needs its header written by hand, as the
// 36-character uuid case does.
std::string fs(std::string_view s) {  // fixstr
    return hexof(std::string(1, static_cast<char>(0xa0 | s.size()))) + hexof(s);
}
// The items are hex text that is already encoded, not values, so arr("01", "02") gives 92 01 02.
// The count has four bits, which limits this to 15 items; longer lists in the tests write their
// own header.
template <typename... T>
std::string arr(const T&... items) {  // fixarray
    return hexof(std::string(1, static_cast<char>(0x90 | sizeof...(items)))) + (std::string() + ... + std::string(items));
}
// Keys and values keep the order given and are not checked for repeats, which is what lets the
// tests build reversed maps and duplicate fields. The header counts pairs, so four arguments give
// 82.
template <typename... T>
std::string mp(const T&... kv) {  // fixmap of key, value, key, value...
    // An odd number of arguments would round the pair count down and leave one stray value behind
    // the map, so it is refused at compile time.
    static_assert(sizeof...(kv) % 2 == 0);
    return hexof(std::string(1, static_cast<char>(0x80 | (sizeof...(kv) / 2)))) + (std::string() + ... + std::string(kv));
}
// A packet with a body is a map of one entry from the variant name to that body: pkt("Ping",
// arr("01", "02")) gives 81, the name, then 92 01 02.
std::string pkt(std::string_view name, const std::string& body) { return mp(fs(name), body); }

// A binary value with a one-byte length (c4), the length 16 (10) and the bytes 00 to 0f. k_intro4
// copies this string while globals are being initialised, so it has to stay defined above it.
const std::string k_uuid_hex = "c410000102030405060708090a0b0c0d0e0f";

// Holds the same sixteen bytes as k_uuid_hex, so a decoded packet can be compared with a value
// built in code. The two must be changed together.
Uuid counting_uuid() {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return u;
}

// Anything that is not a hex digit is dropped, so the tables can space out bytes for reading. That
// also means a typing slip such as a "g" disappears silently and shifts the digits after it.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    // The bound i + 1 keeps substr on whole pairs, so a last digit without a partner is left out.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Input that unexpectedly decodes comes back as text starting with "decoded:", so the comparison
// in the caller fails and shows the packet. The error kind is checked here for each table row,
// which lets the rows hold just the message.
std::string decode_error(std::string_view hex) {
    auto r = decode_packet(bytes_of(hex));
    if (r) return "decoded: " + debug_text(*r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Decode);
    return r.error().detail();
}

// The names are listed in index order, which the index cases rely on: Ping is 3, Goodbye is 5 and
// ExtendStart is 38, written 26 in hex. There are 47 of them, hence the "0 <= i < 47" in other
// messages. Adding a variant changes this list, that bound and the case for index 47.
const char* const k_all_names =
    "one of `Hello`, `Welcome`, `Features`, `Ping`, `Pong`, `Goodbye`, `Bye`, `MouseMove`, `MouseWarp`, "
    "`MouseButton`, `Scroll`, `KeyDown`, `KeyUp`, `KeyText`, `InputHeld`, `ClipboardText`, `TransferOffer`, "
    "`TransferAccept`, `TransferReject`, `TransferChunk`, `TransferAck`, `TransferDone`, `TransferCancel`, "
    "`FileDragStart`, `ClipFilesOffer`, `ClipFilesOfferPart`, `ClipFilesPull`, `ClipFilesPullNack`, `EdgeEnter`, "
    "`EdgeLeave`, `EdgeHandoff`, `DesktopChanged`, `LayoutSync`, `InputLockToggle`, `Focus`, `PointerHeld`, "
    "`DiagRequest`, `DiagReply`, `ExtendStart`, `ExtendStop`, `ExtendState`, `VideoFrame`, `VideoConfig`, "
    "`VideoNack`, `CursorPos`, `CursorSprite`, `DisplayCatalog`";

// The error is the full message without the "decode error: " prefix, and it is compared word for
// word.
struct ErrorCase {
    const char* what;
    std::string hex;
    std::string error;
};

// The first text means the input ended where a value should have begun, the second that it ended
// inside a value whose marker had already been read. Many rows below turn on which of the two
// appears.
const std::string k_eof_marker = "IO error while reading marker: failed to fill whole buffer";
const std::string k_eof_data = "IO error while reading data: failed to fill whole buffer";

// A Hello body up to and including uuid.
const std::string k_intro4 = fs("Desk") + fs("linux") + fs("0.1.0") + k_uuid_hex;

// A packet is either a bare variant name or index, or a map with exactly one entry. The bare form
// works just for variants without fields, so "Ping" alone is refused. Variants without fields may
// also be written as a map, but then their value must be nil.
TEST(PacketDecode, OuterFormAndVariantIdentifierErrors) {
    // The outer map's count is checked before its contents, so df ff ff ff ff fails at once with
    // no entry behind it. The number after "expected" in that message is the count found: 0 for an
    // empty map, 2 for two entries. An index must use an unsigned form, so d0 05 is refused
    // although 5 is a valid index. A name sent as text must be valid UTF-8, but a binary name is
    // turned into text with replacement marks and then reported as unknown.
    const std::vector<ErrorCase> cases = {
        {"empty input", "", k_eof_marker},
        {"fixstr cut short", "a5 50 69 6e", k_eof_data},
        {"map16 length cut short", "de 00", k_eof_data},
        {"bare struct variant name", fs("Ping"), "invalid type: unit variant, expected struct variant"},
        {"bare struct variant index", "03", "invalid type: unit variant, expected struct variant"},
        {"index 47", "2f", "invalid value: integer `47`, expected variant index 0 <= i < 47"},
        {"index as u64", "cf 00 00 00 01 00 00 00 00", "invalid value: integer `4294967296`, expected variant index 0 <= i < 47"},
        {"unknown name", fs("Nope"), std::string("unknown variant `Nope`, expected ") + k_all_names},
        {"names are case-sensitive", pkt("ping", arr("01", "02")), std::string("unknown variant `ping`, expected ") + k_all_names},
        {"unknown binary name is shown lossily", "c4 02 ff 41", std::string("unknown variant `\xef\xbf\xbd" "A`, expected ") + k_all_names},
        {"name with invalid utf-8", "a2 c3 28", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"name ending mid-sequence", "a2 41 e2", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"two-entry outer map", mp(fs("Ping"), arr("01", "02"), fs("Pong"), arr("01", "02")), "array had incorrect length, expected 2"},
        {"empty outer map", "80", "array had incorrect length, expected 0"},
        {"map32 with a huge count", "df ff ff ff ff", "array had incorrect length, expected 4294967295"},
        {"negative fixint", "ff", "invalid type: integer `-1`, expected variant identifier"},
        {"signed form of a valid index", "d0 05", "invalid type: integer `5`, expected variant identifier"},
        {"nil", "c0", "invalid type: unit value, expected variant identifier"},
        {"boolean", "c3", "invalid type: boolean `true`, expected variant identifier"},
        {"float", "cb 3f f8 00 00 00 00 00 00", "invalid type: floating point `1.5`, expected variant identifier"},
        {"array", arr("01"), "invalid type: sequence, expected variant identifier"},
        {"map as key", mp(mp(), "c0"), "invalid type: map, expected variant identifier"},
        {"extension", "d4 01 00", "invalid type: newtype struct, expected variant identifier"},
        {"ext8 without its length", "c7", k_eof_data},
        {"reserved byte", "c1", "wrong msgpack marker Reserved"},
        {"unit variant with data", pkt("Goodbye", "01"), "wrong msgpack marker FixPos(1)"},
        {"unit variant with no data", "81" + fs("Goodbye"), k_eof_marker},
        {"unit variant with an array", pkt("ExtendStart", "90"), "wrong msgpack marker FixArray(0)"},
    };
    // Expectations instead of assertions, so one wrong message does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.error) << c.what;
}

// A body may be an array of the fields in order, a map from field name or index to value, or a
// binary value whose bytes are read as one small integer per field. Other kinds are refused with
// the name of the variant that was expected.
TEST(PacketDecode, BodyShapeErrors) {
    // Too few elements are reported as "invalid length" with the number found, while too many are
    // reported with the number wanted, so three elements for Ping say "expected 2". The element
    // count in "with 7 elements" includes fields that have defaults. In a map, the first missing
    // field in declaration order is named: KeyDown with modifiers alone reports seq, not keycode.
    // A field given once by name and once by index counts as a duplicate. Unknown entries are
    // skipped, yet damage inside them still fails the packet.
    const std::vector<ErrorCase> cases = {
        {"short array", pkt("Ping", arr("01")), "invalid length 1, expected struct variant Packet::Ping with 2 elements"},
        {"long array", pkt("Ping", arr("01", "02", "03")), "array had incorrect length, expected 2"},
        // The extra element is never read, so even garbage there gives the length error.
        {"long array with a bad tail", pkt("Ping", "93 01 02 c1"), "array had incorrect length, expected 2"},
        {"array declares more than there is", pkt("Ping", "92 01"), k_eof_marker},
        {"missing field", pkt("Ping", mp(fs("seq"), "01")), "missing field `sent_at_ms`"},
        {"first missing field is reported", pkt("KeyDown", mp(fs("modifiers"), "02")), "missing field `seq`"},
        {"duplicate field", pkt("Ping", mp(fs("seq"), "01", fs("seq"), "02", fs("sent_at_ms"), "03")), "duplicate field `seq`"},
        {"duplicate by name and index", pkt("Ping", mp(fs("seq"), "01", "00", "02")), "duplicate field `seq`"},
        {"string body", pkt("Ping", fs("x\"y")), "invalid type: string \"x\\\"y\", expected struct variant Packet::Ping"},
        {"string body with invalid utf-8", pkt("Ping", "a1 ff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"nil body", pkt("Ping", "c0"), "invalid type: unit value, expected struct variant Packet::Ping"},
        {"integer body", pkt("DiagRequest", "05"), "invalid type: integer `5`, expected struct variant Packet::DiagRequest"},
        {"boolean body", pkt("Focus", "c2"), "invalid type: boolean `false`, expected struct variant Packet::Focus"},
        {"extension body", pkt("Ping", "d4 01 00"), "invalid type: newtype struct, expected struct variant Packet::Ping"},
        {"reserved body", pkt("Ping", "c1"), "wrong msgpack marker Reserved"},
        {"nil key", pkt("Ping", mp("c0", "01")), "invalid type: unit value, expected field identifier"},
        {"negative key", pkt("Ping", mp("ff", "01")), "invalid type: integer `-1`, expected field identifier"},
        {"float key", pkt("Ping", mp("ca 3f c0 00 00", "01")), "invalid type: floating point `1.5`, expected field identifier"},
        {"array key", pkt("Ping", mp(arr(), "01")), "invalid type: sequence, expected field identifier"},
        {"map key", pkt("Ping", mp(mp(), "01")), "invalid type: map, expected field identifier"},
        {"unknown entry cut short", pkt("Ping", mp(fs("x"), "92 01")), k_eof_marker},
        {"reserved byte inside a skipped value", pkt("Ping", mp(fs("x"), arr("c1"))), "wrong msgpack marker Reserved"},
        {"skipped extension cut short", pkt("Ping", mp(fs("x"), "d6 01 00")), k_eof_data},
        // Family texts for short arrays, defaulted fields still counted.
        {"Hello of 3", pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"))), "invalid length 3, expected struct variant Packet::Hello with 7 elements"},
        {"Welcome of 0", pkt("Welcome", arr()), "invalid length 0, expected struct variant Packet::Welcome with 6 elements"},
        {"Features of 0", pkt("Features", arr()), "invalid length 0, expected struct variant Packet::Features with 1 element"},
        {"MouseButton of 3", pkt("MouseButton", arr("07", fs("Left"), "c2")), "invalid length 3, expected struct variant Packet::MouseButton with 4 elements"},
        {"TransferDone of 0", pkt("TransferDone", arr()), "invalid length 0, expected struct variant Packet::TransferDone with 2 elements"},
        {"ClipFilesOfferPart of 4", pkt("ClipFilesOfferPart", arr("01", "02", "90", "90")), "invalid length 4, expected struct variant Packet::ClipFilesOfferPart with 5 elements"},
        {"ClipFilesOfferPart map without dirs", pkt("ClipFilesOfferPart", mp(fs("seq"), "01", fs("clip_seq"), "02", fs("names"), "90", fs("sizes"), "90")), "missing field `dirs`"},
        {"DisplayCatalog of 3", pkt("DisplayCatalog", arr("01", "02", "03")), "invalid length 3, expected struct variant Packet::DisplayCatalog with 5 elements"},
        {"VideoNack of 0", pkt("VideoNack", arr()), "invalid length 0, expected struct variant Packet::VideoNack with 1 element"},
        {"PointerHeld of 1", pkt("PointerHeld", arr("05")), "invalid length 1, expected struct variant Packet::PointerHeld with 2 elements"},
        {"TransferOffer map without hash", pkt("TransferOffer", mp(fs("id"), "01", fs("kind"), fs("Text"), fs("total_bytes"), "02")), "missing field `hash`"},
        {"EdgeHandoff map without position", pkt("EdgeHandoff", mp(fs("edge"), fs("Left"), fs("to"), k_uuid_hex, fs("seq"), "01")), "missing field `position`"},
        {"KeyDown map without keycode", pkt("KeyDown", mp(fs("modifiers"), "02", fs("seq"), "05")), "missing field `keycode`"},
        {"short binary body", pkt("Ping", "c4 01 05"), "invalid length 1, expected struct variant Packet::Ping with 2 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.error) << c.what;
}

// Each row puts one bad value into an otherwise good packet, grouped by the type of the field it
// lands in.
TEST(PacketDecode, FieldKindErrors) {
    // The bad value goes into seq and is read first, so the good second element cannot influence
    // the message.
    auto ping = [](const std::string& seq) { return pkt("Ping", arr(seq, "00")); };
    auto reply = [](const std::string& report) { return pkt("DiagReply", arr("01", report)); };
    auto chunk = [](const std::string& data) { return pkt("TransferChunk", arr("01", "00", data)); };
    // Stops after the uuid. The remaining fields have defaults, so a Hello of four is complete and
    // the uuid is the one thing wrong with it.
    auto hello_uuid = [](const std::string& uuid) {
        return pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"), uuid));
    };
    // Number fields answer in two ways. Strings, arrays and extensions are refused by marker name,
    // while nil, booleans and floats are described by value. Floats are refused even when whole,
    // and a 32-bit 1.1 shows as 1.100000023841858 because it is widened before printing. A signed
    // form is accepted if its value fits, so the range error for d1 01 00 is about 256, not about
    // the sign. A uuid must be binary: sixteen bytes of readable text are refused as a string. A
    // binary value in place of a list is read byte by byte, so c4 01 07 offers the integer 7 where
    // text is wanted.
    const std::vector<ErrorCase> cases = {
        // unsigned integers
        {"negative u64", ping("ff"), "invalid value: integer `-1`, expected u64"},
        {"negative int64", ping("d3 ff ff ff ff ff ff ff fe"), "invalid value: integer `-2`, expected u64"},
        {"string for u64", ping(fs("1")), "wrong msgpack marker FixStr(1)"},
        {"array for u64", ping(arr("01")), "wrong msgpack marker FixArray(1)"},
        {"ext for u64", ping("d5 00 00 00"), "wrong msgpack marker FixExt2"},
        {"float for u64", ping("cb 3f f8 00 00 00 00 00 00"), "invalid type: floating point `1.5`, expected u64"},
        {"whole float for u64", ping("cb 40 00 00 00 00 00 00 00"), "invalid type: floating point `2.0`, expected u64"},
        {"f32 for u64 widens", ping("ca 3f 8c cc cd"), "invalid type: floating point `1.100000023841858`, expected u64"},
        {"nil for u64", ping("c0"), "invalid type: unit value, expected u64"},
        {"bool for u64", ping("c3"), "invalid type: boolean `true`, expected u64"},
        {"u64 cut short", ping("cf 00 00"), k_eof_data},
        {"u32 overflow", pkt("TransferAck", arr("01", "cf 00 00 00 01 00 00 00 00")), "invalid value: integer `4294967296`, expected u32"},
        {"u8 overflow", pkt("KeyDown", arr("01", "04", "cd 01 00")), "invalid value: integer `256`, expected u8"},
        {"signed u8 overflow", pkt("KeyDown", arr("01", "04", "d1 01 00")), "invalid value: integer `256`, expected u8"},
        {"negative u8", pkt("KeyDown", arr("01", "04", "d0 ff")), "invalid value: integer `-1`, expected u8"},
        {"u16 overflow", pkt("VideoFrame", arr("01", "00", "ce 00 01 00 00", "01", "00", "c400")), "invalid value: integer `65536`, expected u16"},
        {"flags 256", pkt("VideoFrame", arr("01", "cd 01 00", "00", "01", "00", "c400")), "invalid value: integer `256`, expected u8"},
        {"negative in a list", pkt("InputHeld", arr("01", arr("04", "ff"))), "invalid value: integer `-1`, expected u32"},
        {"float in sizes", pkt("ClipFilesOffer", arr("01", "02", arr(fs("a")), arr("ca 3f 80 00 00"), "00")), "invalid type: floating point `1.0`, expected u64"},
        // floats
        {"nil for f64", pkt("EdgeLeave", arr("01", "c0")), "invalid type: unit value, expected f64"},
        {"bool for f64", pkt("EdgeLeave", arr("01", "c2")), "invalid type: boolean `false`, expected f64"},
        {"string for f64", pkt("EdgeLeave", arr("01", fs("1"))), "wrong msgpack marker FixStr(1)"},
        {"nil for f32", pkt("CursorSprite", arr("01", "01", "c0", "00", "c400")), "invalid type: unit value, expected f32"},
        // booleans
        {"integer for bool", pkt("Focus", arr("01", "01")), "invalid type: integer `1`, expected a boolean"},
        {"nil for bool", pkt("Focus", arr("01", "c0")), "invalid type: unit value, expected a boolean"},
        {"float for bool", pkt("Focus", arr("01", "ca 00 00 00 00")), "invalid type: floating point `0.0`, expected a boolean"},
        {"string for bool", pkt("Focus", arr("01", fs("t"))), "wrong msgpack marker FixStr(1)"},
        {"binary for bool", pkt("Focus", arr("01", "c4 00")), "wrong msgpack marker Bin8"},
        // text
        {"integer for text", reply("05"), "invalid type: integer `5`, expected a string"},
        {"nil for text", reply("c0"), "invalid type: unit value, expected a string"},
        {"invalid utf-8 string", reply("a4 61 f0 9f 98"), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"surrogate in utf-8", reply("a4 61 ed a0 80"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"bad third byte", reply("a3 e2 82 41"), "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"bad fourth byte", reply("a4 f0 9f 98 41"), "string found to be invalid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
        {"invalid utf-8 binary", reply("c4 01 ff"), "invalid value: byte array, expected a string"},
        {"array for text", reply(arr("01")), "invalid type: sequence, expected a string"},
        {"map for text", reply(mp()), "invalid type: map, expected a string"},
        {"extension for text", reply("d4 01 00"), "invalid type: newtype struct, expected a string"},
        {"reserved for text", reply("c1"), "wrong msgpack marker Reserved"},
        {"str32 longer than the input", reply("db ff ff ff ff 61"), k_eof_data},
        // bytes
        {"map for bytes", chunk(mp()), "invalid type: map, expected byte array"},
        {"nil for bytes", chunk("c0"), "invalid type: unit value, expected byte array"},
        {"integer for bytes", chunk("05"), "invalid type: integer `5`, expected byte array"},
        {"byte list out of range", chunk(arr("cd 01 00")), "invalid value: integer `256`, expected u8"},
        {"bin32 longer than the input", chunk("c6 ff ff ff ff 00"), k_eof_data},
        // UUID
        {"uuid as text", hello_uuid(hexof(std::string(1, '\xd9')) + "24" + hexof("00010203-0405-0607-0809-0a0b0c0d0e0f")),
         "invalid type: string \"00010203-0405-0607-0809-0a0b0c0d0e0f\", expected a 16 byte array"},
        {"16 bytes of valid text", hello_uuid(fs("0123456789abcdef")), "invalid type: string \"0123456789abcdef\", expected a 16 byte array"},
        {"short uuid", hello_uuid("c4 0f 000102030405060708090a0b0c0d0e"), "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
        {"invalid text, not 16 bytes", hello_uuid("a2 ff ff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"array for uuid", hello_uuid(arr("01")), "invalid type: sequence, expected a 16 byte array"},
        {"nil for uuid", hello_uuid("c0"), "invalid type: unit value, expected a 16 byte array"},
        {"integer for by", pkt("PointerHeld", arr("01", "05")), "invalid type: integer `5`, expected a 16 byte array"},
        // lists
        {"string for list", pkt("Features", arr(fs("x"))), "invalid type: string \"x\", expected a sequence"},
        {"integer for list", pkt("Features", arr("05")), "invalid type: integer `5`, expected a sequence"},
        {"map for list", pkt("Features", arr(mp())), "invalid type: map, expected a sequence"},
        {"nil for list", pkt("Features", arr("c0")), "invalid type: unit value, expected a sequence"},
        {"bytes for a list of text", pkt("Features", arr("c4 01 07")), "invalid type: integer `7`, expected a string"},
        {"huge list in a short buffer", pkt("InputHeld", arr("01", "dd ff ff ff ff 01")), k_eof_marker},
        // records
        {"short DesktopSize", pkt("DesktopChanged", arr(arr("01"))), "invalid length 1, expected struct DesktopSize with 2 elements"},
        {"long DesktopSize", pkt("DesktopChanged", arr(arr("01", "02", "03"))), "array had incorrect length, expected 2"},
        {"DesktopSize w overflow", pkt("DesktopChanged", arr(arr("cf 00 00 00 01 00 00 00 00", "01"))), "invalid value: integer `4294967296`, expected u32"},
        {"string for DesktopSize", pkt("DesktopChanged", arr(fs("x"))), "invalid type: string \"x\", expected struct DesktopSize"},
        {"short LayoutPlace", pkt("LayoutSync", arr("01", k_uuid_hex, arr(arr(k_uuid_hex)))), "invalid length 1, expected struct LayoutPlace with 5 elements"},
        {"LayoutPlace map without h", pkt("LayoutSync", arr("01", k_uuid_hex, arr(mp(fs("uuid"), k_uuid_hex, fs("x"), "00", fs("y"), "00", fs("w"), "01")))), "missing field `h`"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.error) << c.what;
}

// Enum values follow the same rules as the outer packet: a name, an unsigned index, or a map with
// one entry. Names are matched with their exact case.
TEST(PacketDecode, EnumErrors) {
    // The role is the sixth field, so the empty feature list (90) has to be written out in front
    // of it.
    auto hello_role = [](const std::string& role) { return pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"), k_uuid_hex, "90", role)); };
    // The intent comes after the role, which therefore needs a valid value here to let decoding
    // get that far.
    auto hello_intent = [](const std::string& intent) {
        return pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"), k_uuid_hex, "90", fs("control"), intent));
    };
    // c3 and 00 fill the pressed flag and the last field with valid values.
    auto button = [](const std::string& b) { return pkt("MouseButton", arr("01", b, "c3", "00")); };
    // The nine bytes after the edge are the double 0.5.
    auto edge = [](const std::string& e) { return pkt("EdgeEnter", arr("01", e, "cb 3f e0 00 00 00 00 00 00")); };
    // The two zeros are total_bytes and hash, so the kind is the one thing under test.
    auto kind = [](const std::string& k) { return pkt("TransferOffer", arr("01", k, "00", "00")); };
    // Messages list two names joined by "or" and longer sets with "one of". What may follow a name
    // depends on the variant: Left takes nil or nothing, Other needs a number that fits in a byte
    // (012c is 300 and is refused), and ImagePng needs a body with its fields. Those inner bodies
    // give the same length and type messages as packet bodies, naming TransferKind in place of
    // Packet. As with the outer map, "expected 2" and "expected 0" state the number of entries
    // found.
    const std::vector<ErrorCase> cases = {
        {"StreamRole wrong case", hello_role(fs("Video")), "unknown variant `Video`, expected `control` or `video`"},
        {"StreamRole index 2", hello_role("02"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"StreamRole map with data", hello_role(mp(fs("video"), "01")), "wrong msgpack marker FixPos(1)"},
        {"DialIntent index 3", hello_intent("03"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"DialIntent unknown", hello_intent(fs("later")), "unknown variant `later`, expected one of `manual`, `auto`, `recover`"},
        {"ByeReason unknown", pkt("Bye", arr(fs("bored"))), "unknown variant `bored`, expected `user_disconnected` or `auto_connect_off`"},
        {"ByeReason index 2", pkt("Bye", arr("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"Edge lower case", edge(fs("right")), "unknown variant `right`, expected one of `Left`, `Right`, `Top`, `Bottom`"},
        {"Edge index 4", edge("04"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"Edge nil", edge("c0"), "invalid type: unit value, expected variant identifier"},
        {"Edge negative", edge("ff"), "invalid type: integer `-1`, expected variant identifier"},
        {"Edge float", edge("ca 3f 80 00 00"), "invalid type: floating point `1.0`, expected variant identifier"},
        {"Other without number", button(fs("Other")), "invalid type: unit variant, expected newtype variant"},
        {"Other 300", button(mp(fs("Other"), "cd 01 2c")), "invalid value: integer `300`, expected u8"},
        {"Other nil", button(mp(fs("Other"), "c0")), "invalid type: unit value, expected u8"},
        {"Left with data", button(mp(fs("Left"), "00")), "wrong msgpack marker FixPos(0)"},
        {"button two-entry map", button(mp(fs("Left"), "c0", fs("Right"), "c0")), "array had incorrect length, expected 2"},
        {"button empty map", button(mp()), "array had incorrect length, expected 0"},
        {"button signed index", button("d0 03"), "invalid type: integer `3`, expected variant identifier"},
        {"button index 6", button("06"), "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"button lower case", button(fs("left")), "unknown variant `left`, expected one of `Left`, `Right`, `Middle`, `Back`, `Forward`, `Other`"},
        {"button as array", button(arr()), "invalid type: sequence, expected variant identifier"},
        {"ImagePng without fields", kind(fs("ImagePng")), "invalid type: unit variant, expected struct variant"},
        {"Text with data", kind(mp(fs("Text"), "01")), "wrong msgpack marker FixPos(1)"},
        {"kind index 4", kind(mp("04", arr("01", "02"))), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"kind two-entry map", kind(mp(fs("Text"), "c0", fs("Text"), "c0")), "array had incorrect length, expected 2"},
        {"kind unknown", kind(fs("Video")), "unknown variant `Video`, expected one of `Text`, `ImagePng`, `PulledFiles`, `DragFiles`"},
        {"short ImagePng", kind(mp(fs("ImagePng"), arr("01"))), "invalid length 1, expected struct variant TransferKind::ImagePng with 2 elements"},
        {"short PulledFiles", kind(mp(fs("PulledFiles"), arr("05", "90"))), "invalid length 2, expected struct variant TransferKind::PulledFiles with 4 elements"},
        {"short DragFiles", kind(mp(fs("DragFiles"), arr("90"))), "invalid length 1, expected struct variant TransferKind::DragFiles with 3 elements"},
        {"string ImagePng body", kind(mp(fs("ImagePng"), fs("x"))), "invalid type: string \"x\", expected struct variant TransferKind::ImagePng"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.error) << c.what;
}

// Each byte of a binary body is handed to the next field as an integer, so decoding works until a
// field wants something else. MouseButton reads 07 as seq, then fails on 00, which is not accepted
// as a button here although 00 as an index would be. DisplayCatalog gets through four number
// fields and fails on the fifth byte, where a list is wanted. Bytes after the failing one play no
// part.
TEST(PacketDecode, BinaryBodiesFailAtTheFirstFieldThatIsNoNumber) {
    const std::vector<ErrorCase> cases = {
        {"MouseButton", pkt("MouseButton", "c4 04 07 00 01 00"), "invalid type: integer `0`, expected enum MouseButton"},
        {"KeyText", pkt("KeyText", "c4 03 01 02 03"), "invalid type: integer `3`, expected a string"},
        {"InputHeld", pkt("InputHeld", "c4 02 01 02"), "invalid type: integer `2`, expected a sequence"},
        {"Focus", pkt("Focus", "c4 02 05 01"), "invalid type: integer `1`, expected a boolean"},
        {"PointerHeld", pkt("PointerHeld", "c4 02 05 01"), "invalid type: integer `1`, expected option"},
        {"EdgeEnter", pkt("EdgeEnter", "c4 03 01 02 03"), "invalid type: integer `2`, expected enum Edge"},
        {"EdgeHandoff", pkt("EdgeHandoff", "c4 04 01 02 03 04"), "invalid type: integer `2`, expected a 16 byte array"},
        {"DesktopChanged", pkt("DesktopChanged", "c4 01 05"), "invalid type: integer `5`, expected struct DesktopSize"},
        {"TransferOffer", pkt("TransferOffer", "c4 04 01 00 00 00"), "invalid type: integer `0`, expected enum TransferKind"},
        {"TransferChunk", pkt("TransferChunk", "c4 03 01 00 05"), "invalid type: integer `5`, expected byte array"},
        {"Hello", pkt("Hello", "c4 04 01 02 03 04"), "invalid type: integer `1`, expected a string"},
        {"Bye", pkt("Bye", "c4 01 00"), "invalid type: integer `0`, expected enum ByeReason"},
        {"DisplayCatalog with a fifth byte", pkt("DisplayCatalog", "c4 05 01 02 03 04 05"), "invalid type: integer `5`, expected a sequence"},
        {"ExtendState", pkt("ExtendState", "c4 02 01 00"), "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.error) << c.what;
}

// The expected packet is compared as a whole, so a default that was filled in wrongly also fails
// the case.
struct LenientCase {
    const char* what;
    std::string hex;
    Packet expected;
};

// Lists the other spellings a peer may use for the same packet. They fall into groups: other ways
// to name a variant or field, wider or signed number forms, bodies as maps or binary values, and
// fields that may be left out.
TEST(PacketDecode, LenientFormsDecode) {
    const Uuid u = counting_uuid();
    // What a Hello without its last three fields must decode to: no features, the control role and
    // a manual intent. The two copies below change one field each, so a role case also proves that
    // the intent kept its default.
    const Hello hello_defaults{"Desk", "linux", "0.1.0", u, {}, StreamRole::Control, DialIntent::Manual};
    Hello hello_video = hello_defaults;
    hello_video.role = StreamRole::Video;
    Hello hello_recover = hello_defaults;
    hello_recover.intent = DialIntent::Recover;
    auto role = [&](const std::string& r) { return pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"), k_uuid_hex, "90", r)); };
    auto intent = [&](const std::string& i) {
        return pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"), k_uuid_hex, "90", fs("control"), i));
    };
    auto button = [](const std::string& b) { return pkt("MouseButton", arr("01", b, "c3", "00")); };
    auto kind = [](const std::string& k) { return pkt("TransferOffer", arr("01", k, "00", "00")); };
    // Uses the same id, size and hash as the kind helper above, so the two must stay in step. The
    // kind is moved in, since some kinds hold lists.
    auto offer = [](TransferKind k) { return TransferOffer{1, std::move(k), 0, 0}; };
    // b0 marks a text of 16 bytes, followed by ff and fifteen times ee. As this is not valid
    // UTF-8, it is taken as raw bytes for a uuid, whereas sixteen bytes of valid text are refused
    // in the error tests.
    const std::string invalid16 = "b0 ff" + std::string(30, 'e');  // 16 bytes, not UTF-8

    // Some rows mark where leniency ends. Extra bytes in a binary body are ignored, while an extra
    // array element is an error. PointerHeld may leave out "by" in a map, but as an array it needs
    // both elements. A map key that is not valid UTF-8 is skipped as unknown, though the same
    // bytes as a whole body are refused. Index 7 is unknown to Hello, whose seven fields run from
    // 0 to 6. The VideoFrame and CursorSprite rows show that values which do not fit together,
    // such as chunk 5 of 2, pass decoding unchanged, so whoever uses the packet has to check them.
    const std::vector<LenientCase> cases = {
        {"unit variant as map", pkt("Goodbye", "c0"), Goodbye{}},
        {"unit variant by index", "05", Goodbye{}},
        {"unit variant by index key", mp("05", "c0"), Goodbye{}},
        {"unit variant by u8 index", "cc 26", ExtendStart{}},
        {"variant name as binary", "c4 07" + hexof("Goodbye"), Goodbye{}},
        {"struct variant by index", mp("03", arr("01", "02")), Ping{1, 2}},
        {"outer map16", "de 00 01" + fs("Ping") + arr("01", "02"), Ping{1, 2}},
        {"trailing bytes are ignored", pkt("Ping", arr("01", "02")) + "c1 ff 00", Ping{1, 2}},
        {"map body in any order", pkt("Ping", mp(fs("sent_at_ms"), "02", fs("seq"), "01")), Ping{1, 2}},
        {"map body with index keys", pkt("Ping", mp("00", "01", "01", "02")), Ping{1, 2}},
        {"map body with binary keys", pkt("Ping", mp("c4 03" + hexof("seq"), "01", fs("sent_at_ms"), "02")), Ping{1, 2}},
        {"unknown entries are skipped",
         pkt("Ping", mp(fs("seq"), "01", fs("x"), arr(arr("01")), "07", mp(fs("k"), "d4 01 00"), "a1 ff", "c0",
                        fs("sent_at_ms"), "02")),
         Ping{1, 2}},
        {"map16 body", pkt("Ping", "de 00 02" + fs("seq") + "01" + fs("sent_at_ms") + "02"), Ping{1, 2}},
        {"array16 body", pkt("Ping", "dc 00 02 01 02"), Ping{1, 2}},
        {"signed forms of small integers", pkt("Ping", arr("d0 05", "d3 00 00 00 00 00 00 00 07")), Ping{5, 7}},
        {"largest u64", pkt("Ping", arr("cf ff ff ff ff ff ff ff ff", "00")), Ping{18446744073709551615ULL, 0}},
        {"keycode as int16", pkt("KeyDown", arr("01", "d1 00 04", "00")), KeyDown{1, 4, 0}},
        {"largest u32", pkt("TransferAck", arr("01", "ce ff ff ff ff")), TransferAck{1, 4294967295u}},
        {"binary body", pkt("KeyDown", "c4 03 05 04 02"), KeyDown{5, 4, 2}},
        {"binary body into floats", pkt("MouseMove", "c4 03 01 02 03"), MouseMove{1, 2.0, 3.0}},
        {"binary body, extra bytes ignored", pkt("VideoNack", "c4 02 07 09"), VideoNack{7}},
        {"binary body with a defaulted tail", pkt("TransferDone", "c4 01 07"), TransferDone{7, {}}},
        {"binary DisplayCatalog", pkt("DisplayCatalog", "c4 04 01 02 03 04"), DisplayCatalog{1, 2, 3, 4, {}}},
        {"binary InputLockToggle", pkt("InputLockToggle", "c4 01 05"), InputLockToggle{5}},
        {"Hello of four", pkt("Hello", arr(fs("Desk"), fs("linux"), fs("0.1.0"), k_uuid_hex)), hello_defaults},
        {"Hello map without defaulted fields",
         pkt("Hello", mp(fs("uuid"), k_uuid_hex, fs("version"), fs("0.1.0"), fs("os"), fs("linux"), fs("device_name"), fs("Desk"))),
         hello_defaults},
        {"Hello with unknown index key", pkt("Hello", mp("00", fs("Desk"), "01", fs("linux"), "02", fs("0.1.0"), "03", k_uuid_hex, "07", "c3")),
         hello_defaults},
        {"Welcome of five", pkt("Welcome", arr(fs("Desk"), fs("linux"), fs("0.1.0"), k_uuid_hex, arr(fs("f")))),
         Welcome{"Desk", "linux", "0.1.0", u, {"f"}, StreamRole::Control}},
        {"role by index", role("01"), hello_video},
        {"role by name", role(fs("video")), hello_video},
        {"role as map", role(mp(fs("video"), "c0")), hello_video},
        {"role as index map", role(mp("01", "c0")), hello_video},
        {"intent by name", intent(fs("recover")), hello_recover},
        {"intent by index", intent("02"), hello_recover},
        {"uuid from 16 non-UTF-8 string bytes", pkt("EdgeHandoff", arr("01", invalid16, fs("Top"), "00")),
         EdgeHandoff{1, Uuid{{0xff, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}}, Edge::Top, 0.0}},
        {"empty features", pkt("Features", arr("90")), Features{}},
        {"features as binary", pkt("InputHeld", arr("01", "c4 02 04 16")), InputHeld{1, {4, 22}}},
        {"KeyDown as map", pkt("KeyDown", mp(fs("modifiers"), "02", fs("keycode"), "04", fs("seq"), "05")), KeyDown{5, 4, 2}},
        {"text from binary", pkt("KeyText", arr("01", "04", "c4 02 c3 a9")), KeyText{1, 4, "\xc3\xa9"}},
        {"scroll integer", pkt("Scroll", arr("01", "00", "0f")), Scroll{1, 0.0, 15.0}},
        {"scroll f32", pkt("Scroll", arr("01", "00", "ca c1 70 00 00")), Scroll{1, 0.0, -15.0}},
        {"button by index", button("03"), MouseButton{1, PointerButton::back(), true, 0}},
        {"button by u8 index", button("cc 03"), MouseButton{1, PointerButton::back(), true, 0}},
        {"button Other map", button(mp(fs("Other"), "15")), MouseButton{1, PointerButton::other(21), true, 0}},
        {"button Left map", button(mp(fs("Left"), "c0")), MouseButton{1, PointerButton::left(), true, 0}},
        {"button binary name", button("c4 06" + hexof("Middle")), MouseButton{1, PointerButton::middle(), true, 0}},
        {"button Other by index map", button(mp("05", "cc ff")), MouseButton{1, PointerButton::other(255), true, 0}},
        {"kind Text by name", kind(fs("Text")), offer(TransferKind::Text{})},
        {"kind Text by index", kind("00"), offer(TransferKind::Text{})},
        {"kind Text map", kind(mp(fs("Text"), "c0")), offer(TransferKind::Text{})},
        {"kind ImagePng by index key", kind(mp("01", arr("cd 07 80", "cd 04 38"))), offer(TransferKind::ImagePng{1920, 1080})},
        {"kind ImagePng map body", kind(mp(fs("ImagePng"), mp(fs("height"), "02", fs("width"), "01"))), offer(TransferKind::ImagePng{1, 2})},
        {"kind PulledFiles of three", kind(mp(fs("PulledFiles"), arr("05", arr(fs("a")), arr("03")))),
         offer(TransferKind::PulledFiles{5, {"a"}, {3}, {}})},
        {"kind DragFiles of two", kind(mp(fs("DragFiles"), arr(arr(fs("a")), arr("03")))), offer(TransferKind::DragFiles{{"a"}, {3}, {}})},
        {"TransferOffer map with extra keys",
         pkt("TransferOffer", mp(fs("hash"), "04", fs("zzz"), arr(), fs("kind"), fs("Text"), fs("total_bytes"), "03", fs("id"), "01")),
         TransferOffer{1, TransferKind::Text{}, 3, 4}},
        {"TransferDone of one", pkt("TransferDone", arr("07")), TransferDone{7, {}}},
        {"bytes from string", pkt("TransferChunk", arr("01", "00", "a2 ff 61")), TransferChunk{1, 0, {0xff, 0x61}}},
        {"bytes from integer array", pkt("TransferChunk", arr("01", "00", arr("01", "cc ff"))), TransferChunk{1, 0, {1, 255}}},
        {"edge by index", pkt("EdgeEnter", arr("01", "03", "01")), EdgeEnter{1, Edge::Bottom, 1.0}},
        {"EdgeHandoff reversed map",
         pkt("EdgeHandoff", mp(fs("position"), "cb 3f e0 00 00 00 00 00 00", fs("edge"), fs("Left"), fs("to"), k_uuid_hex, fs("seq"), "09")),
         EdgeHandoff{9, u, Edge::Left, 0.5}},
        {"PointerHeld map without by", pkt("PointerHeld", mp(fs("seq"), "05")), PointerHeld{5, std::nullopt}},
        {"PointerHeld nil by", pkt("PointerHeld", arr("05", "c0")), PointerHeld{5, std::nullopt}},
        {"DesktopSize largest w", pkt("DesktopChanged", arr(arr("ce ff ff ff ff", "01"))), DesktopChanged{{4294967295u, 1}}},
        {"DesktopSize as map", pkt("DesktopChanged", arr(mp(fs("h"), "02", fs("w"), "01"))), DesktopChanged{{1, 2}}},
        {"LayoutPlace as map with extra key",
         pkt("LayoutSync", arr("03", k_uuid_hex, arr(mp(fs("h"), "04", fs("w"), "03", fs("y"), "02", fs("x"), "01", fs("uuid"), k_uuid_hex, fs("q"), "c0")))),
         LayoutSync{3, u, {LayoutPlace{u, 1, 2, 3, 4}}}},
        {"DisplayCatalog of four", pkt("DisplayCatalog", arr("cd 07 80", "cd 04 38", "cd 03 e8", "cd ea 60")), DisplayCatalog{1920, 1080, 1000, 60000, {}}},
        {"DisplayCatalog map without codecs",
         pkt("DisplayCatalog", mp(fs("width_px"), "01", fs("height_px"), "02", fs("scale_milli"), "03", fs("refresh_mhz"), "04")),
         DisplayCatalog{1, 2, 3, 4, {}}},
        {"codecs as binary", pkt("DisplayCatalog", arr("01", "02", "03", "04", "c4 01 01")), DisplayCatalog{1, 2, 3, 4, {1}}},
        {"hot_x from integer", pkt("CursorSprite", arr("01", "01", "03", "ca 40 00 00 00", "c4 00")), CursorSprite{1, 1, 3.0f, 2.0f, {}}},
        {"CursorPos from f32", pkt("CursorPos", arr("ca 3f c0 00 00", "ff")), CursorPos{1.5, -1.0}},
        {"VideoFrame chunk beyond chunks", pkt("VideoFrame", arr("01", "00", "05", "02", "00", "c4 00")), VideoFrame{1, 0, 5, 2, 0, {}}},
        {"ClipFilesOffer of five", pkt("ClipFilesOffer", arr("01", "02", arr(fs("a")), arr("07"), "09")), ClipFilesOffer{1, 2, {"a"}, {7}, 9, {}}},
        {"CursorSprite with a short rgba", pkt("CursorSprite", arr("02", "02", "00", "00", "c4 04 01 02 03 04")), CursorSprite{2, 2, 0, 0, {1, 2, 3, 4}}},
    };
    for (const auto& c : cases) {
        auto r = decode_packet(bytes_of(c.hex));
        // Stops the test on the first form that fails to decode, because the next line reads the
        // packet.
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_EQ(*r, c.expected) << c.what << ": got " << debug_text(*r);
    }
}

// Nested arrays as the value of an unknown entry inside a map body: the body map takes
// one step, so 1,022 arrays fit in the budget of 1,024 and one more does not.
std::string nested_in_ping(std::size_t depth) {
    // The map claims three entries. The nested arrays are the value of the unknown key "x", which
    // puts them on the path that skips values; both real fields come first, so the packet is
    // complete if the skip succeeds.
    std::string body = "83" + fs("seq") + "01" + fs("sent_at_ms") + "02" + fs("x");
    // Adds depth - 1 arrays of one element, and the empty array at the end makes up the full
    // depth. With depth 1 the loop adds nothing and "x" holds a single empty array.
    for (std::size_t i = 1; i < depth; ++i) body += "91";
    return "81" + fs("Ping") + body + "90";
}

TEST(PacketDecode, DepthLimitAllowsTheLastLevelAndRefusesOneMore) {
    // Builds and decodes one packet, so the two calls below differ in nothing but the number of
    // levels.
    auto at = [](std::size_t depth) { return decode_packet(bytes_of(nested_in_ping(depth))); };
    auto ok = at(1022);
    ASSERT_TRUE(ok) << ok.error().text();
    // Compares the whole packet to show that skipping a deep value leaves the fields around it
    // intact.
    EXPECT_EQ(*ok, (Packet{Ping{1, 2}}));
    auto deeper = at(1023);
    ASSERT_FALSE(deeper);
    // The refusal arrives as an ordinary decode error, with the same prefix as the others.
    EXPECT_EQ(deeper.error().text(), "decode error: depth limit exceeded");

    // The budget counts open containers, not containers seen: many siblings are fine.
    std::string wide = "81" + fs("Ping") + "83" + fs("seq") + "01" + fs("sent_at_ms") + "02" + fs("x") + "dc 07 d0";
    // The loop count must equal the declared length, as 07 d0 is 2000. Each element is an array
    // holding an empty array, so 4,000 arrays pass by while just a few are open at any moment. A
    // counter that was not given back when an array closes would run out here.
    for (int i = 0; i < 2000; ++i) wide += "91 90";
    EXPECT_TRUE(decode_packet(bytes_of(wide)));
}

// The length ff ff ff ff stands for 4,294,967,295. Lists and maps fail when the first or second
// element is missing, with the marker text. Binary, text and extension values are checked against
// the bytes that remain and fail with the data text.
TEST(PacketDecode, HugeDeclaredLengthsFailFastWithoutReserving) {
    // Each declares billions of elements or bytes in a buffer of a few bytes; none may
    // try to reserve or loop over the declared count.
    const std::vector<ErrorCase> cases = {
        {"list", pkt("InputHeld", arr("01", "dd ff ff ff ff")), k_eof_marker},
        {"list of records", pkt("LayoutSync", arr("01", k_uuid_hex, "dd ff ff ff ff")), k_eof_marker},
        {"bytes as array", pkt("TransferChunk", arr("01", "00", "dd ff ff ff ff 01")), k_eof_marker},
        {"skipped array", pkt("Ping", mp(fs("x"), "dd ff ff ff ff")), k_eof_marker},
        {"skipped map", pkt("Ping", mp(fs("x"), "df ff ff ff ff")), k_eof_marker},
        {"body map", pkt("Ping", "df ff ff ff ff"), k_eof_marker},
        {"binary", pkt("TransferChunk", arr("01", "00", "c6 ff ff ff ff")), k_eof_data},
        {"string", pkt("DiagReply", arr("01", "db ff ff ff ff")), k_eof_data},
        {"skipped extension", pkt("Ping", mp(fs("x"), "c9 ff ff ff ff 01")), k_eof_data},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.error) << c.what;
}

// The tables compare the bare detail, so this test pins the two forms around it: text() adds the
// "decode error: " prefix, and debug_text() wraps the detail in the kind's name and quotes.
TEST(PacketDecode, ErrorsReadThroughCoreError) {
    auto r = decode_packet(bytes_of(pkt("Ping", arr("01"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "decode error: invalid length 1, expected struct variant Packet::Ping with 2 elements");
    EXPECT_EQ(r.error().debug_text(), "Decode(\"invalid length 1, expected struct variant Packet::Ping with 2 elements\")");
}

}  // namespace
}  // namespace tandemdesk::core
