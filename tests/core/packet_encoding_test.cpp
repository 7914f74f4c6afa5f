// Exact bytes of encoded packets, and that those bytes decode back to the same value.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/packet.hpp"
#include "core/packet_helpers.hpp"

namespace tandemdesk::core {
namespace {

// Each byte gives exactly two lower-case digits, high half first, with nothing between them: 0xa4
// becomes "a4". The length test depends on that when it halves the size of a hex string to get a
// byte count.
std::string to_hex(const std::vector<std::uint8_t>& b) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// Normalises hand-written hex: drops spaces, lower-cases.
std::string hx(std::string_view s) {
    std::string out;
    for (char c : s) {
        // The cast to unsigned char is needed because isxdigit is undefined for negative values,
        // which a plain char can hold. Whatever is not a hex digit is dropped without a complaint,
        // so "A7 4B" turns into "a74b" and a mistyped letter such as 'g' would simply vanish from
        // the expected text.
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// A short string as fixstr: header and its bytes, in hex.
std::string fs(std::string_view s) {
    // The length shares one byte with the 0xa0 marker, which leaves five bits for it: "Ping" gives
    // a4. The argument must therefore stay at 31 bytes or less. A length of 32 would fall on a bit
    // the marker already has set and come out as a0, the header of an empty string.
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0xa0 | s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return to_hex(b);
}

// The bytes run 00, 01 up to 0f, all different, so a swapped or reversed byte order shows in the
// hex at once.
Uuid counting_uuid() {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return u;
}

// Hello and Welcome begin with the same four fields: three strings, then the UUID as a byte block,
// where c4 is the block marker and 10 its length of 16. The Welcome row uses this constant, while
// the Hello row spells the same bytes out in full.
const std::string k_intro_head = fs("Desk") + fs("linux") + fs("0.1.0") + "c410" + "000102030405060708090a0b0c0d0e0f";

// One row of the table: a label for failure messages, the value to encode, and the bytes it must
// give.
struct Worked {
    const char* what;
    Packet packet;
    // Compared as plain text with the result of to_hex, so it has to be lower-case and without
    // spaces. Rows written with spaces or capitals go through hx first.
    std::string hex;
};

// The rows show the MessagePack shape of a packet. One with fields is a map with a single entry
// (81) from its name to an array of its field values, and the low digit of the array header counts
// them: Ping has 92, Hello 97. A packet without fields, such as Goodbye or ExtendStart, is its
// bare name. The kinds inside TransferOffer follow the same pattern: Text is a string, ImagePng a
// map holding an array.
std::vector<Worked> worked_examples() {
    const Uuid u = counting_uuid();
    // Integers shrink to fit, but floating-point values do not: 3.0 still takes cb and eight
    // bytes, and the float fields of CursorSprite take ca and four. An absent value is c0, as in
    // the first PointerHeld row. A nested struct is an array of its own, so DesktopChanged reads
    // 91 for its one field, then 92 for width and height.
    return {
        {"Goodbye", Goodbye{}, hx("a7 47 6f 6f 64 62 79 65")},
        {"Ping", Ping{1, 1700000000000}, hx("81 a4 50 69 6e 67 92 01 cf 00 00 01 8b cf e5 68 00")},
        {"Pong", Pong{200, 70000}, hx("81 a4 50 6f 6e 67 92 cc c8 ce 00 01 11 70")},
        {"Ping max seq", Ping{18446744073709551615ULL, 0}, "81" + fs("Ping") + "92cfffffffffffffffff00"},
        {"Hello", Hello{"Desk", "linux", "0.1.0", u, {}, StreamRole::Control, DialIntent::Manual},
         hx("81 a5 48 65 6c 6c 6f 97 a4 44 65 73 6b a5 6c 69 6e 75 78 a5 30 2e 31 2e 30 c4 10 00 01 02 03 04 05 06 07 "
            "08 09 0a 0b 0c 0d 0e 0f 90 a7 63 6f 6e 74 72 6f 6c a6 6d 61 6e 75 61 6c")},
        {"Welcome", Welcome{"Desk", "linux", "0.1.0", u, {"pref:hide-stats-overlay"}, StreamRole::Video},
         hx("81 a7 57 65 6c 63 6f 6d 65 96") + k_intro_head +
             hx("91 b7 70 72 65 66 3a 68 69 64 65 2d 73 74 61 74 73 2d 6f 76 65 72 6c 61 79 a5 76 69 64 65 6f")},
        {"Bye", Bye{ByeReason::AutoConnectOff},
         hx("81 a3 42 79 65 91 b0 61 75 74 6f 5f 63 6f 6e 6e 65 63 74 5f 6f 66 66")},
        {"KeyDown", KeyDown{5, 4, 2}, hx("81 A7 4B 65 79 44 6F 77 6E 93 05 04 02")},
        {"MouseButton Left", MouseButton{7, PointerButton::left(), false, 130},
         hx("81 AB 4D 6F 75 73 65 42 75 74 74 6F 6E 94 07 A4 4C 65 66 74 C2 CC 82")},
        {"MouseButton Other", MouseButton{300, PointerButton::other(21), true, 0},
         hx("81 AB 4D 6F 75 73 65 42 75 74 74 6F 6E 94 CD 01 2C 81 A5 4F 74 68 65 72 15 C3 00")},
        {"MouseMove", MouseMove{1, 1.5, -2.0},
         hx("81 A9 4D 6F 75 73 65 4D 6F 76 65 93 01 CB 3F F8 00 00 00 00 00 00 CB C0 00 00 00 00 00 00 00")},
        {"MouseMove integral floats", MouseMove{1, 0.0, 3.0},
         "81" + fs("MouseMove") + hx("93 01 cb 0000000000000000 cb 4008000000000000")},
        {"InputHeld", InputHeld{9, {4, 22}}, hx("81 A9 49 6E 70 75 74 48 65 6C 64 92 09 92 04 16")},
        {"InputHeld empty", InputHeld{3, {}}, "81" + fs("InputHeld") + "920390"},
        {"KeyText empty", KeyText{1, 4, ""}, "81" + fs("KeyText") + "930104a0"},
        {"KeyDown widest", KeyDown{1, 4294967295u, 255}, "81" + fs("KeyDown") + "9301ceffffffffccff"},
        {"TransferAccept", TransferAccept{7}, "81" + fs("TransferAccept") + "9107"},
        {"TransferOffer Text", TransferOffer{1, TransferKind::Text{}, 70000, 0},
         "81" + fs("TransferOffer") + "9401" + fs("Text") + "ce0001117000"},
        {"TransferOffer ImagePng", TransferOffer{2, TransferKind::ImagePng{1920, 1080}, 5, 9},
         "81" + fs("TransferOffer") + "9402" + "81" + fs("ImagePng") + "92cd0780cd0438" + "0509"},
        {"TransferOffer PulledFiles", TransferOffer{3, TransferKind::PulledFiles{5, {}, {}, {}}, 0, 0},
         "81" + fs("TransferOffer") + "9403" + "81" + fs("PulledFiles") + "9405909090" + "0000"},
        {"TransferOffer DragFiles", TransferOffer{4, TransferKind::DragFiles{{"a"}, {2}, {"d"}}, 2, 0},
         "81" + fs("TransferOffer") + "9404" + "81" + fs("DragFiles") + "9391" + fs("a") + "9102" + "91" + fs("d") +
             "0200"},
        {"TransferChunk", TransferChunk{1, 0, {0xde, 0xad}}, "81" + fs("TransferChunk") + "930100c402dead"},
        {"TransferDone", TransferDone{1, {}}, "81" + fs("TransferDone") + "9201c400"},
        {"EdgeEnter", EdgeEnter{7, Edge::Right, 0.25},
         hx("81 a9 45 64 67 65 45 6e 74 65 72 93 07 a5 52 69 67 68 74 cb 3f d0 00 00 00 00 00 00")},
        {"EdgeEnter position 1", EdgeEnter{1, Edge::Top, 1.0},
         "81" + fs("EdgeEnter") + "9301" + fs("Top") + hx("cb 3f f0 00 00 00 00 00 00")},
        {"EdgeLeave", EdgeLeave{8, 0.5}, hx("81 a9 45 64 67 65 4c 65 61 76 65 92 08 cb 3f e0 00 00 00 00 00 00")},
        {"DesktopChanged", DesktopChanged{{2560, 1440}},
         hx("81 ae 44 65 73 6b 74 6f 70 43 68 61 6e 67 65 64 91 92 cd 0a 00 cd 05 a0")},
        {"InputLockToggle", InputLockToggle{42}, hx("81 af 49 6e 70 75 74 4c 6f 63 6b 54 6f 67 67 6c 65 91 2a")},
        {"Focus", Focus{1, true}, hx("81 a5 46 6f 63 75 73 92 01 c3")},
        {"PointerHeld absent", PointerHeld{300, std::nullopt},
         hx("81 ab 50 6f 69 6e 74 65 72 48 65 6c 64 92 cd 01 2c c0")},
        {"PointerHeld by", PointerHeld{1, u}, "81" + fs("PointerHeld") + "9201c410000102030405060708090a0b0c0d0e0f"},
        {"DiagRequest", DiagRequest{1}, hx("81 ab 44 69 61 67 52 65 71 75 65 73 74 91 01")},
        {"DiagReply", DiagReply{1, "abc"}, hx("81 a9 44 69 61 67 52 65 70 6c 79 92 01 a3 61 62 63")},
        {"LayoutSync", LayoutSync{3, u, {LayoutPlace{u, 0, 0, 1920, 1080}}},
         "81" + fs("LayoutSync") + "9303c410000102030405060708090a0b0c0d0e0f" + "9195c410000102030405060708090a0b0c0d0e0f" +
             hx("cb 00 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 00 cb 40 9e 00 00 00 00 00 00 cb 40 90 e0 00 00 00 "
                "00 00")},
        {"ExtendStart", ExtendStart{}, hx("ab 45 78 74 65 6e 64 53 74 61 72 74")},
        {"VideoNack", VideoNack{7}, hx("81 a9 56 69 64 65 6f 4e 61 63 6b 91 07")},
        {"VideoConfig", VideoConfig{1, 1920, 1080}, hx("81 ab 56 69 64 65 6f 43 6f 6e 66 69 67 93 01 cd 07 80 cd 04 38")},
        {"CursorPos", CursorPos{10.0, -1.0},
         hx("81 a9 43 75 72 73 6f 72 50 6f 73 92 cb 40 24 00 00 00 00 00 00 cb bf f0 00 00 00 00 00 00")},
        {"DisplayCatalog", DisplayCatalog{1920, 1080, 1000, 60000, {1}},
         hx("81 ae 44 69 73 70 6c 61 79 43 61 74 61 6c 6f 67 95 cd 07 80 cd 04 38 cd 03 e8 cd ea 60 91 01")},
        {"ExtendState", ExtendState{true, ""}, hx("81 ab 45 78 74 65 6e 64 53 74 61 74 65 92 c3 a0")},
        {"ExtendStop", ExtendStop{"stopped"}, hx("81 aa 45 78 74 65 6e 64 53 74 6f 70 91 a7 73 74 6f 70 70 65 64")},
        {"VideoFrame", VideoFrame{1, 1, 0, 1, 1700000000000, {0, 0, 1}},
         hx("81 aa 56 69 64 65 6f 46 72 61 6d 65 96 01 01 00 01 cf 00 00 01 8b cf e5 68 00 c4 03 00 00 01")},
        {"CursorSprite", CursorSprite{1, 1, 0.0f, 0.0f, {0xff, 0, 0, 0xff}},
         hx("81 ac 43 75 72 73 6f 72 53 70 72 69 74 65 95 01 01 ca 00 00 00 00 ca 00 00 00 00 c4 04 ff 00 00 ff")},
        {"ClipFilesPull", ClipFilesPull{5}, hx("81 ad 43 6c 69 70 46 69 6c 65 73 50 75 6c 6c 91 05")},
        {"ClipFilesPullNack", ClipFilesPullNack{5, "x"},
         hx("81 b1 43 6c 69 70 46 69 6c 65 73 50 75 6c 6c 4e 61 63 6b 92 05 a1 78")},
        {"ClipboardText", ClipboardText{1, content_hash("hi"), "hi"},
         hx("81 ad 43 6c 69 70 62 6f 61 72 64 54 65 78 74 93 01 cf ca 23 b6 2e 9a 83 23 59 a2 68 69")},
    };
}

TEST(PacketEncoding, WorkedExamplesEncodeExactlyAndDecodeBack) {
    // One buffer serves all rows, so each row also relies on encode_packet discarding what the row
    // before left in it.
    std::vector<std::uint8_t> buf;
    for (const auto& w : worked_examples()) {
        // Without encoded bytes the checks below mean nothing, so a failed encode ends the test
        // here. The hex comparison that follows only records its failure, and the decode is still
        // tried.
        ASSERT_TRUE(encode_packet(w.packet, buf)) << w.what;
        EXPECT_EQ(to_hex(buf), w.hex) << w.what;
        // Decoding starts from the bytes just produced, not from the expected hex, so it tells
        // whether the two directions agree even when the hex check has failed.
        auto back = decode_packet(buf);
        ASSERT_TRUE(back) << w.what << ": " << back.error().text();
        EXPECT_EQ(*back, w.packet) << w.what << ": " << debug_text(*back);
    }
}

// Three packets whose last field is a string, a byte block or a list are encoded at lengths on
// both sides of each change of header. The three kinds change at different points: a string keeps
// its one-byte header up to 31 and a list up to 15, while a byte block has a separate length byte
// from the start.
TEST(PacketEncoding, LengthFormsFollowTheSizeOfTheValue) {
    // The three heads are the hex of the length header alone, for the same length in each kind of
    // field.
    struct Case {
        std::size_t len;
        std::string str_head;
        std::string bin_head;
        std::string list_head;
    };
    // At 32 a string moves to d9 with one length byte, whereas a list, which has no such form, is
    // already at dc with two: d920 against dc0020. From 65536 on, all three use four length bytes.
    const std::vector<Case> cases = {
        {0, "a0", "c400", "90"},
        {15, "af", "c40f", "9f"},
        {16, "b0", "c410", "dc0010"},
        {31, "bf", "c41f", "dc001f"},
        {32, "d920", "c420", "dc0020"},
        {255, "d9ff", "c4ff", "dc00ff"},
        {256, "da0100", "c50100", "dc0100"},
        {65535, "daffff", "c5ffff", "dcffff"},
        {65536, "db00010000", "c600010000", "dd00010000"},
    };
    std::vector<std::uint8_t> buf;
    for (const auto& c : cases) {
        // The bytes ahead of the tested field: the map, the packet name, an array of two and the
        // id 1.
        const std::string prefix_report = "81" + fs("DiagReply") + "9201";
        ASSERT_TRUE(encode_packet(DiagReply{1, std::string(c.len, 'a')}, buf));
        // Only the front of the buffer is compared, which covers the header without having to
        // build up to 65536 bytes of expected content.
        EXPECT_EQ(to_hex(buf).substr(0, prefix_report.size() + c.str_head.size()), prefix_report + c.str_head) << c.len;
        // The total size catches bytes lost or added after the header. The prefix has 26 digits,
        // so 13 bytes; at length 32 the header d920 adds 2 and the text 32, which makes 47.
        EXPECT_EQ(buf.size(), prefix_report.size() / 2 + c.str_head.size() / 2 + c.len);

        const std::string prefix_chunk = "81" + fs("TransferChunk") + "930100";
        ASSERT_TRUE(encode_packet(TransferChunk{1, 0, Bytes(c.len, 7)}, buf));
        EXPECT_EQ(to_hex(buf).substr(0, prefix_chunk.size() + c.bin_head.size()), prefix_chunk + c.bin_head) << c.len;

        const std::string prefix_held = "81" + fs("InputHeld") + "9201";
        // Round brackets select the constructor that takes a count and a value, giving c.len keys
        // of 1. Braces would make a list of the two numbers instead.
        ASSERT_TRUE(encode_packet(InputHeld{1, std::vector<std::uint32_t>(c.len, 1)}, buf));
        EXPECT_EQ(to_hex(buf).substr(0, prefix_held.size() + c.list_head.size()), prefix_held + c.list_head) << c.len;
    }
}

// The values sit on either side of each change in width. Up to 127 the number is its own byte;
// after that a marker comes first, followed by one, two, four or eight bytes with the highest
// first.
TEST(PacketEncoding, UnsignedIntegersTakeTheSmallestForm) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "00"},
        {127, "7f"},
        {128, "cc80"},
        {255, "ccff"},
        {256, "cd0100"},
        {65535, "cdffff"},
        {65536, "ce00010000"},
        {4294967295ULL, "ceffffffff"},
        {4294967296ULL, "cf0000000100000000"},
    };
    std::vector<std::uint8_t> buf;
    for (const auto& [v, form] : cases) {
        ASSERT_TRUE(encode_packet(DiagRequest{v}, buf));
        // The whole buffer is compared, so nothing may follow the number. For 256 the end must be
        // 91 for the single field and then cd0100.
        EXPECT_EQ(to_hex(buf), "81" + fs("DiagRequest") + "91" + form) << v;
    }
}

TEST(PacketEncoding, EncodeEmptiesTheBufferFirst) {
    // Leftover content that must not survive. If encoding appended to it, the hex would start with
    // 010203.
    std::vector<std::uint8_t> buf = {1, 2, 3};
    ASSERT_TRUE(encode_packet(Goodbye{}, buf));
    EXPECT_EQ(to_hex(buf), fs("Goodbye"));
}

// A tag is the zero-based place of a type in the packet list. Adding or moving a type in the
// middle shifts each tag behind it, and these samples, spread from the first to the last, would
// then fail.
TEST(PacketEncoding, TagsAndNamesFollowDeclarationOrder) {
    EXPECT_EQ(packet_tag_of<Hello>(), 0u);
    EXPECT_EQ(packet_tag_of<Goodbye>(), 5u);
    EXPECT_EQ(packet_tag_of<MouseMove>(), 7u);
    EXPECT_EQ(packet_tag_of<ClipboardText>(), 15u);
    EXPECT_EQ(packet_tag_of<ClipFilesOffer>(), 24u);
    EXPECT_EQ(packet_tag_of<EdgeEnter>(), 28u);
    EXPECT_EQ(packet_tag_of<ExtendStart>(), 38u);
    EXPECT_EQ(packet_tag_of<DisplayCatalog>(), 46u);
    EXPECT_EQ(packet_name(0), "Hello");
    EXPECT_EQ(packet_name(46), "DisplayCatalog");
    // One past the last tag: the lookup answers with an empty name.
    EXPECT_EQ(packet_name(47), "");
    // The overload that takes a packet finds the name from the type the packet currently holds.
    EXPECT_EQ(packet_name(Packet{VideoNack{}}), "VideoNack");
}

}  // namespace
}  // namespace tandemdesk::core
