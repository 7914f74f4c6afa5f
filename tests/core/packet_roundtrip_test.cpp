// Every variant survives encode -> decode, with values at the edges of their kinds;
// and the debug text that log lines show.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/packet.hpp"

namespace tandemdesk::core {
namespace {

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t k_u32_max = std::numeric_limits<std::uint32_t>::max();

// The bytes count up from the given start and the cast wraps them: 0xf0 gives f0 to ff, while 0xfa
// gives fa to ff and then 00 to 09.
Uuid uuid_of(std::uint8_t first) {
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(first + i);
    return u;
}

// Holds at least one sample of each packet type, which the count at the end of the round-trip test
// enforces: a newly added type needs a row here or that test fails. NaN cannot be used as a
// sample, because it is not equal to itself and the comparison after decoding would fail.
std::vector<Packet> edge_samples() {
    // Characters of two, three and four bytes, then quotes, a backslash and a newline. They must
    // pass through as raw bytes, since the encoding escapes nothing.
    const std::string unicode = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \"q\" \\ \n";
    // Longer than 65,535 bytes, so the length needs its four-byte form.
    const std::string long_text(70'000, 'z');
    std::vector<LayoutPlace> many_places;
    // With 300 entries the list needs a two-byte count. The cast wraps the start value, so entry
    // 256 has the same UUID as entry 0; the list must carry such repeats through unchanged and in
    // order.
    for (int i = 0; i < 300; ++i) many_places.push_back({uuid_of(static_cast<std::uint8_t>(i)), -1.5 * i, 1e300, 0.1, 1920});
    // Named initialisers have to follow the order of the fields in the struct, so reordering
    // fields there stops this from compiling until the rows are changed to match. Where a field
    // has a natural limit, a row often sits on it: the largest integer, the smallest positive
    // double, an empty string or an empty list.
    return {
        Hello{.device_name = unicode, .os = "linux", .version = "0.1.0", .uuid = uuid_of(0xf0),
              .features = {"pref:hide-stats-overlay", ""}, .role = StreamRole::Video, .intent = DialIntent::Recover},
        Welcome{.device_name = "", .os = "unknown", .version = "9", .uuid = uuid_of(0), .features = {}, .role = StreamRole::Control},
        Features{.features = {"a", "b", "c"}},
        Ping{.seq = k_u64_max, .sent_at_ms = 0},
        Pong{.seq = 128, .sent_at_ms = 1700000000000},
        Goodbye{},
        Bye{.reason = ByeReason::UserDisconnected},
        MouseMove{.seq = 1, .dx = -0.0, .dy = std::numeric_limits<double>::max()},
        MouseWarp{.seq = 2, .x = std::numeric_limits<double>::denorm_min(), .y = -1e-300},
        MouseButton{.seq = 3, .button = PointerButton::other(255), .pressed = true, .modifiers = 255},
        Scroll{.seq = 4, .dx = 15, .dy = -15},
        KeyDown{.seq = 5, .keycode = k_u32_max, .modifiers = 128},
        KeyUp{.seq = 6, .keycode = 224, .modifiers = 0},
        KeyText{.seq = 7, .keycode = 4, .text = unicode},
        InputHeld{.seq = 8, .keys = std::vector<std::uint32_t>(17, 70000)},
        ClipboardText{.seq = 9, .hash = k_u64_max, .text = long_text},
        TransferOffer{.id = 10, .kind = TransferKind::PulledFiles{.clip_seq = k_u64_max, .names = {"a/b", unicode}, .sizes = {0, k_u64_max}, .dirs = {"a"}},
                      .total_bytes = 1, .hash = 0},
        TransferAccept{.id = 0},
        TransferReject{.id = 11, .reason = "no"},
        TransferChunk{.id = 12, .seq = k_u32_max, .data = Bytes(70'000, 0xab)},
        TransferAck{.id = 13, .seq = 0},
        TransferDone{.id = 14, .sha256 = Bytes(32, 0x11)},
        TransferCancel{.id = 15, .reason = ""},
        FileDragStart{.id = k_u64_max},
        ClipFilesOffer{.seq = 16, .clip_seq = 17, .names = {"x"}, .sizes = {3}, .hash = 18, .dirs = {"d", "e"}},
        ClipFilesOfferPart{.seq = 19, .clip_seq = 20, .names = {}, .sizes = {}, .dirs = {}},
        ClipFilesPull{.clip_seq = 21},
        ClipFilesPullNack{.clip_seq = 22, .reason = "clipboard changed on the copying machine"},
        EdgeEnter{.seq = 23, .edge = Edge::Bottom, .position = 1.0},
        EdgeLeave{.seq = 24, .position = 0.0},
        EdgeHandoff{.seq = 25, .to = uuid_of(0x80), .edge = Edge::Top, .position = 0.75},
        DesktopChanged{.desktop = {.w = k_u32_max, .h = 0}},
        LayoutSync{.revision = k_u64_max, .edited_by = uuid_of(1), .places = many_places},
        InputLockToggle{.seq = 26},
        Focus{.seq = 27, .held = false},
        PointerHeld{.seq = 28, .by = uuid_of(0xaa)},
        DiagRequest{.id = 29},
        DiagReply{.id = 30, .report = std::string(300, 'r')},
        ExtendStart{},
        ExtendStop{.reason = "video connection closed"},
        ExtendState{.active = false, .reason = "this build cannot present an extend session"},
        VideoFrame{.frame_seq = k_u64_max, .flags = 255, .chunk = 65535, .chunks = 65535, .stamp_ms = k_u64_max, .data = Bytes(49'152, 7)},
        VideoConfig{.codec = 2, .width_px = k_u32_max, .height_px = 1},
        VideoNack{.frame_seq = 0},
        CursorPos{.x = -1, .y = -1},
        CursorSprite{.width = 256, .height = 256, .hot_x = 0.5f, .hot_y = std::numeric_limits<float>::max(), .rgba = Bytes(57'344, 0xff)},
        DisplayCatalog{.width_px = 1920, .height_px = 1080, .scale_milli = 1000, .refresh_mhz = 240000, .codecs = {1, 2, 255}},
    };
}

// Each sample is encoded, decoded, compared and encoded again. One buffer is reused for the first
// encoding, and the decoded value must not depend on anything but its current bytes.
TEST(PacketRoundTrip, EveryVariantComesBackEqual) {
    const auto samples = edge_samples();
    // A set keeps one entry per type, so several samples of the same type count once.
    std::set<std::size_t> tags;
    std::vector<std::uint8_t> buf;
    for (const auto& p : samples) {
        tags.insert(p.index());
        ASSERT_TRUE(encode_packet(p, buf)) << packet_name(p);
        auto back = decode_packet(buf);
        // Stops before the result is dereferenced below, and reports the decoder's own error text.
        ASSERT_TRUE(back) << packet_name(p) << ": " << back.error().text();
        EXPECT_EQ(*back, p) << packet_name(p);
        // Re-encoding what was decoded gives the same bytes.
        std::vector<std::uint8_t> again;
        ASSERT_TRUE(encode_packet(*back, again));
        // Comparing bytes is stricter than comparing values. The MouseMove sample has -0.0, which
        // equals 0.0, so a decoder that lost the sign would pass the check above but give
        // different bytes here.
        EXPECT_EQ(again, buf) << packet_name(p);
    }
    // Fewer distinct tags than packet types means that some type has no sample.
    EXPECT_EQ(tags.size(), k_packet_variants);
}

// Takes the choices inside a packet that a single sample per type cannot cover: the named buttons,
// the remaining transfer kinds, the four edges, the other reason in Bye and an absent pointer
// holder.
TEST(PacketRoundTrip, AllButtonsAndKinds) {
    std::vector<Packet> samples;
    // A numbered button of 0 must come back as a numbered one, not as one of the named buttons.
    for (auto b : {PointerButton::left(), PointerButton::right(), PointerButton::middle(), PointerButton::back(),
                   PointerButton::forward(), PointerButton::other(0)}) {
        samples.push_back(MouseButton{.seq = 1, .button = b, .pressed = false, .modifiers = 0});
    }
    // The entries are wrapped in TransferKind because a braced list in a range loop needs elements
    // of one type, and Text, ImagePng and DragFiles are different types.
    for (TransferKind k : {TransferKind{TransferKind::Text{}}, TransferKind{TransferKind::ImagePng{1, 2}},
                           TransferKind{TransferKind::DragFiles{{"n"}, {1}, {}}}}) {
        samples.push_back(TransferOffer{.id = 1, .kind = k, .total_bytes = 0, .hash = 0});
    }
    for (Edge e : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) samples.push_back(EdgeEnter{1, e, 0.5});
    samples.push_back(Bye{ByeReason::AutoConnectOff});
    samples.push_back(PointerHeld{1, std::nullopt});
    std::vector<std::uint8_t> buf;
    for (const auto& p : samples) {
        ASSERT_TRUE(encode_packet(p, buf));
        auto back = decode_packet(buf);
        ASSERT_TRUE(back) << back.error().text();
        // On a failure the message shows the value that went in, which identifies the choice that
        // did not survive.
        EXPECT_EQ(*back, p) << debug_text(p);
    }
}

// The text follows one scheme: the name, then each field with its value inside braces, or the name
// alone when there are no fields. Nested structs and kinds repeat the scheme, as in the
// DesktopChanged row.
TEST(PacketDebugText, ShowsNamesAndValuesInDeclarationOrder) {
    // Starting at 0 makes the grouping of the UUID text easy to see: four bytes, three groups of
    // two, then six.
    const Uuid u = uuid_of(0);
    // Details that are easy to break: whole floating-point values keep a decimal part, so 1920
    // prints as 1920.0 while an integer field prints 1920. Bytes appear as decimal numbers, with
    // 0xde as 222. Strings are quoted and escaped, so a tab becomes a backslash and a t. An
    // optional value reads None or Some(...).
    const std::vector<std::pair<Packet, std::string>> cases = {
        {Ping{1, 1700000000000}, "Ping { seq: 1, sent_at_ms: 1700000000000 }"},
        {Goodbye{}, "Goodbye"},
        {ExtendStart{}, "ExtendStart"},
        {Hello{"De\"sk", "linux", "0.1.0", u, {"f"}, StreamRole::Video, DialIntent::Auto},
         "Hello { device_name: \"De\\\"sk\", os: \"linux\", version: \"0.1.0\", uuid: 00010203-0405-0607-0809-0a0b0c0d0e0f, "
         "features: [\"f\"], role: Video, intent: Auto }"},
        {Bye{ByeReason::AutoConnectOff}, "Bye { reason: AutoConnectOff }"},
        {Welcome{"", "", "", u, {}, StreamRole::Control}, "Welcome { device_name: \"\", os: \"\", version: \"\", "
                                                           "uuid: 00010203-0405-0607-0809-0a0b0c0d0e0f, features: [], role: Control }"},
        {MouseMove{1, 1.5, -2.0}, "MouseMove { seq: 1, dx: 1.5, dy: -2.0 }"},
        {MouseButton{2, PointerButton::other(21), true, 0}, "MouseButton { seq: 2, button: Other(21), pressed: true, modifiers: 0 }"},
        {MouseButton{2, PointerButton::forward(), false, 3}, "MouseButton { seq: 2, button: Forward, pressed: false, modifiers: 3 }"},
        {DesktopChanged{{1920, 1080}}, "DesktopChanged { desktop: DesktopSize { w: 1920, h: 1080 } }"},
        {TransferOffer{1, TransferKind::ImagePng{2, 3}, 4, 5},
         "TransferOffer { id: 1, kind: ImagePng { width: 2, height: 3 }, total_bytes: 4, hash: 5 }"},
        {TransferOffer{1, TransferKind::Text{}, 4, 5}, "TransferOffer { id: 1, kind: Text, total_bytes: 4, hash: 5 }"},
        {TransferChunk{1, 0, {0xde, 0xad}}, "TransferChunk { id: 1, seq: 0, data: [222, 173] }"},
        {PointerHeld{3, std::nullopt}, "PointerHeld { seq: 3, by: None }"},
        {PointerHeld{3, u}, "PointerHeld { seq: 3, by: Some(00010203-0405-0607-0809-0a0b0c0d0e0f) }"},
        {EdgeEnter{7, Edge::Right, 0.25}, "EdgeEnter { seq: 7, edge: Right, position: 0.25 }"},
        {LayoutSync{3, u, {LayoutPlace{u, 0, 0, 1920, 1080}}},
         "LayoutSync { revision: 3, edited_by: 00010203-0405-0607-0809-0a0b0c0d0e0f, places: [LayoutPlace { uuid: "
         "00010203-0405-0607-0809-0a0b0c0d0e0f, x: 0.0, y: 0.0, w: 1920.0, h: 1080.0 }] }"},
        {CursorSprite{1, 1, 0.5f, 3.0f, {}}, "CursorSprite { width: 1, height: 1, hot_x: 0.5, hot_y: 3.0, rgba: [] }"},
        {KeyText{1, 4, "a\tb"}, "KeyText { seq: 1, keycode: 4, text: \"a\\tb\" }"},
    };
    for (const auto& [p, text] : cases) {
        EXPECT_EQ(debug_text(p), text);
        // Formatting a packet directly has to give the same text as calling debug_text.
        EXPECT_EQ(fmt::format("{}", p), text);
    }
}

}  // namespace
}  // namespace tandemdesk::core
