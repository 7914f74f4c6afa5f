// The helpers that fill packets, the OS kind and the core error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/os.hpp"
#include "core/packet_helpers.hpp"

namespace tandemdesk::core {
namespace {

// Pins the hash to a fixed number, so a change to the algorithm, its keys or the terminator is
// noticed. In hex the number is ca23b62e9a832359, the same eight bytes that the ClipboardText row
// of the encoding tests expects.
TEST(ContentHash, MatchesTheKnownValue) {
    EXPECT_EQ(content_hash("hi"), 14565685931123352409ULL);
    // The terminating 0xFF is part of the hash: it is not the hash of the bare bytes.
    SipHasher13 bare;
    // Only the two letters are fed in, without the closing byte, so the result has to differ.
    bare.write(std::string_view("hi"));
    EXPECT_NE(bare.finish(), content_hash("hi"));
}

// SipHash consumes its input in words of eight bytes, so a write may end in the middle of a word
// and the rest must wait for the next write. Lengths from 0 to 40 with a cut at each third byte
// cover partial words, whole words and empty writes.
TEST(ContentHash, FeedingInPiecesGivesTheSameValue) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += static_cast<char>('a' + i % 26);
    for (std::size_t len = 0; len <= text.size(); ++len) {
        const std::string_view s(text.data(), len);
        // The first cut is 0, which makes the first write empty. For length 7 the cuts are 0, 3
        // and 6.
        for (std::size_t cut = 0; cut <= len; cut += 3) {
            SipHasher13 h;
            h.write(s.substr(0, cut));
            h.write(s.substr(cut));
            // content_hash adds this byte itself; a hasher fed by hand needs it written explicitly
            // to reach the same value.
            h.write_u8(0xff);
            ASSERT_EQ(h.finish(), content_hash(s)) << "len " << len << " cut " << cut;
        }
    }
}

// The two smaller writes fill six bytes, so the 64-bit one starts inside the first eight-byte word
// and runs over into the second.
TEST(ContentHash, FixedWidthWritesAreLittleEndianBytes) {
    SipHasher13 words;
    words.write_u16_le(0x0102);
    words.write_u32_le(0x03040506);
    words.write_u64_le(0x0708090a0b0c0d0eULL);
    SipHasher13 bytes;
    const std::uint8_t raw[] = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07};
    bytes.write(raw);
    EXPECT_EQ(words.finish(), bytes.finish());
}

// A piece holds at most 49,152 bytes. The cases take that size exactly, one byte more, and
// 120,000, which is two full pieces and 21,696 left over. An empty frame still gives one piece,
// with no data.
TEST(VideoFramePieces, CutsAtThePieceSize) {
    struct Case {
        std::size_t len;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {0, {0}},
        {1, {1}},
        {49'152, {49'152}},
        {49'153, {49'152, 1}},
        {120'000, {49'152, 49'152, 21'696}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> frame(c.len);
        // The bytes count up and start again after 255, so content changed around a cut shows when
        // the pieces are joined.
        std::iota(frame.begin(), frame.end(), std::uint8_t{0});
        const auto pieces = cut_video_frame(9, 1, 1234, frame);
        // The loop below indexes the expected lengths by piece number, so the counts have to agree
        // before it runs.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.len;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto& p = pieces[i];
            EXPECT_EQ(p.data.size(), c.pieces[i]);
            // Pieces are numbered from zero, and each carries the same total, the sequence number,
            // the flags and the time stamp of its frame.
            EXPECT_EQ(p.chunk, i);
            EXPECT_EQ(p.chunks, pieces.size());
            EXPECT_EQ(p.frame_seq, 9u);
            EXPECT_EQ(p.flags, 1u);
            EXPECT_EQ(p.stamp_ms, 1234u);
            joined.insert(joined.end(), p.data.begin(), p.data.end());
        }
        EXPECT_EQ(joined, frame) << c.len;
    }
}

// A part is closed when one more entry would break a limit on either the number of entries or the
// bytes of their names.
TEST(ManifestSplit, KeepsEachPartWithinItsLimits) {
    struct Case {
        const char* what;
        std::size_t files;
        std::size_t name_len;
        std::size_t dirs;
        std::vector<std::pair<std::size_t, std::size_t>> parts;  // (files, dirs) per part
    };
    // Files and folders share the limit of 1000 entries: 999 files leave room for one folder, and
    // the other two go into a part without files. For name bytes, 266 names of 150 make 39,900;
    // one more would reach 40,050, so the remaining 134 start a new part. An empty manifest still
    // yields one empty part.
    const std::vector<Case> cases = {
        {"empty manifest", 0, 1, 0, {{0, 0}}},
        {"small manifest", 10, 5, 3, {{10, 3}}},
        {"by entry count", 2500, 5, 0, {{1000, 0}, {1000, 0}, {500, 0}}},
        {"by name bytes", 400, 150, 0, {{266, 0}, {134, 0}}},
        {"folders count too", 999, 5, 3, {{999, 1}, {0, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names(c.files, std::string(c.name_len, 'f'));
        std::vector<std::uint64_t> sizes(c.files, 7);
        std::vector<std::string> dirs(c.dirs, "d");
        const auto parts = split_manifest(names, sizes, dirs);
        ASSERT_EQ(parts.size(), c.parts.size()) << c.what;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].names.size(), c.parts[i].first) << c.what << " part " << i;
            EXPECT_EQ(parts[i].sizes.size(), c.parts[i].first) << c.what << " part " << i;
            EXPECT_EQ(parts[i].dirs.size(), c.parts[i].second) << c.what << " part " << i;
        }
    }
}

TEST(ManifestSplit, PairsNamesWithSizesAndKeepsOrder) {
    const std::vector<std::string> names = {"a", "b/c", "orphan"};
    const std::vector<std::uint64_t> sizes = {1, 2};  // one short: the unpaired name is left out
    const std::vector<std::string> dirs = {"b", "e"};
    const auto parts = split_manifest(names, sizes, dirs);
    ASSERT_EQ(parts.size(), 1u);
    // The extra round brackets keep the macro from splitting its arguments at the commas inside
    // the braces.
    EXPECT_EQ(parts[0], (ManifestPart{{"a", "b/c"}, {1, 2}, {"b", "e"}}));
}

// The first name is over the byte limit by itself. It still gets a part of its own, with no empty
// part before it, and "y" then opens the second.
TEST(ManifestSplit, AnOversizedNameDoesNotLeaveAnEmptyPart) {
    const std::vector<std::string> names = {std::string(40'001, 'x'), "y"};
    const std::vector<std::uint64_t> sizes = {1, 2};
    const auto parts = split_manifest(names, sizes, {});
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].names.size(), 1u);
    EXPECT_EQ(parts[1].names, std::vector<std::string>{"y"});
}

// Converting a double outside the range of the target is undefined in C++, so the value must be
// limited before the cast. Too large gives the maximum, negative gives 0, and a fraction is cut
// off, not rounded: 1080.9 becomes 1080.
TEST(DesktopSize, DimensionsSaturateIntoU32) {
    // NaN compares false with everything, so it can slip past ordinary range checks; the expected
    // result for it is 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(desktop_size_from(1e10, -5), (DesktopSize{4294967295u, 0}));
    EXPECT_EQ(desktop_size_from(nan, 1080.9), (DesktopSize{0, 1080}));
    EXPECT_EQ(desktop_dimension(4294967295.0), 4294967295u);
    EXPECT_EQ(desktop_dimension(4294967294.5), 4294967294u);
    EXPECT_EQ(desktop_dimension(-std::numeric_limits<double>::infinity()), 0u);
}

// The larger UUID is inserted first, yet the smaller must come out first. The bytes have to be
// compared as unsigned: read as signed, 0x80 would be negative and sort before 0x01.
TEST(LayoutSyncFrom, ListsPlacesInUuidByteOrder) {
    Uuid hi, lo, editor;
    hi.bytes[0] = 0x80;
    lo.bytes[0] = 0x01;
    editor.bytes[15] = 9;
    Layout layout;
    layout.revision = 3;
    layout.edited_by = editor;
    layout.places[hi] = Place{1, 2, 3, 4};
    layout.places[lo] = Place{5, 6, 7, 8};
    const LayoutSync sync = layout_sync_from(layout);
    EXPECT_EQ(sync.revision, 3u);
    EXPECT_EQ(sync.edited_by, editor);
    ASSERT_EQ(sync.places.size(), 2u);
    EXPECT_EQ(sync.places[0], (LayoutPlace{lo, 5, 6, 7, 8}));
    EXPECT_EQ(sync.places[1], (LayoutPlace{hi, 1, 2, 3, 4}));
}

// Each kind must return from its own text, Unknown included. Matching is exact: a capital letter
// or a trailing space already makes the result Unknown.
TEST(OsKind, TextFormsAreExact) {
    for (OsKind k : {OsKind::MacOs, OsKind::Windows, OsKind::Linux, OsKind::Unknown}) {
        EXPECT_EQ(os_from_str(os_name(k)), k) << os_name(k);
    }
    EXPECT_EQ(os_name(OsKind::MacOs), "macos");
    EXPECT_EQ(os_name(OsKind::Windows), "windows");
    EXPECT_EQ(os_from_str("Linux"), OsKind::Unknown);
    EXPECT_EQ(os_from_str(""), OsKind::Unknown);
    EXPECT_EQ(os_from_str("linux "), OsKind::Unknown);
    // Expects the build to run on Linux; on another system this line fails.
    EXPECT_EQ(os_name(current_os()), "linux");
}

TEST(CoreError, DisplayAndDebugTexts) {
    struct Case {
        CoreError e;
        const char* text;
        const char* debug;
    };
    // The display text puts the message after a prefix unchanged. The debug text wraps it in
    // quotes and escapes the quotes within, as the config row shows.
    const std::vector<Case> cases = {
        {CoreError::encode("x"), "encode error: x", "Encode(\"x\")"},
        {CoreError::decode("depth limit exceeded"), "decode error: depth limit exceeded", "Decode(\"depth limit exceeded\")"},
        {CoreError::config("bad \"key\""), "config error: bad \"key\"", "Config(\"bad \\\"key\\\"\")"},
        {CoreError::protocol("late Hello"), "protocol violation: late Hello", "Protocol(\"late Hello\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.e), c.text);
        EXPECT_EQ(c.e.debug_text(), c.debug);
    }
}

}  // namespace
}  // namespace tandemdesk::core
