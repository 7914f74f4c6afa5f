/*
 * Checks the codec for discovery announcements, the parser for beacon datagrams, the list of
 * broadcast targets and the gate that limits how many received beacons get through. Encoding tests
 * compare the encoder's output with bytes written out by hand; decoding tests feed records built
 * with a small MessagePack writer, so that forms other than the encoder's own can be tried. One
 * reference announcement ties the two together: a lenient record counts as read correctly when it
 * equals that reference. The gate tests hand in their own time points, so a minute of beacons
 * takes no waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "net/announcement.hpp"
#include "net/beacon.hpp"

namespace tandemdesk::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Its sixteen bytes are spelled out again in the byte-exact datagram below, and as text in two of
// the lenient records, so a change here has to be made there too.
const core::Uuid k_uuid = *core::Uuid::parse("0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");

// The default port 41000 is 0xa028, which Mp::port() and the byte-exact test write by hand. The
// other fields are repeated as literals in the hand-made records, so all of them must change
// together.
Announcement sample(std::uint16_t port = 41000) {
    return Announcement{k_uuid, "Desk", "linux", "0.1.0", port};
}

// Minimal MessagePack writer for hand-made records.
struct Mp {
    // What has been written so far. The writers return a reference to the same object, so a chain
    // ending in `.b` copies these bytes into the case before the temporary writer goes away.
    Bytes b;
    // Appends bytes unchecked, which lets a case use markers the other helpers lack, such as 0xce
    // for a uint32, or a deliberately broken value.
    Mp& raw(std::initializer_list<std::uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    // Up to 31 bytes the length sits in the marker itself, so "Desk" starts with a4. Longer texts
    // get d9 and one length byte: the 32 digits of a UUID without hyphens start with d9 20. The
    // single length byte limits a text to 255 bytes.
    Mp& str(std::string_view s) {
        if (s.size() < 32) {
            b.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
        } else {
            b.push_back(0xd9);
            b.push_back(static_cast<std::uint8_t>(s.size()));
        }
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Uses the form with one length byte, so the data may have at most 255 bytes. The UUID becomes
    // c4 10 and its sixteen bytes.
    Mp& bin(std::span<const std::uint8_t> s) {
        b.push_back(0xc4);
        b.push_back(static_cast<std::uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Mp& uuid() { return bin(k_uuid.bytes); }
    // The count goes into the marker's low four bits and so must stay below 16. It counts pairs:
    // map(6) has to be followed by six keys and six values, which this writer does not check.
    Mp& map(std::uint8_t n) { return raw({static_cast<std::uint8_t>(0x80 | n)}); }
    Mp& arr(std::uint8_t n) { return raw({static_cast<std::uint8_t>(0x90 | n)}); }
    // A uint16 in big-endian order: 0xa0 * 256 + 0x28 = 40960 + 40 = 41000, the port of sample().
    Mp& port() { return raw({0xcd, 0xa0, 0x28}); }
};

// Reads two digits at a time, so a byte's digits must stand together. Neighbouring literals join
// without a blank, and that works because each literal holds whole bytes.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        // Stepping back one makes the loop's step of two land on the next character: in "54 44"
        // the blank is at 2, i becomes 1 and then 3, where "44" begins.
        if (h[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Pins the wire format: four magic bytes, then an array of five without field names, so the order
// UUID, name, system, version, port is itself part of the format.
TEST(AnnouncementEncoding, DatagramIsByteExact) {
    const Bytes expected = hex(
        "54 44 58 31"                                      // TDX1
        "95 c4 10 0c 6f 9a 3e 1b 2d 4e 5f 8a 9b 0c 1d 2e 3f 4a 5b"
        "a4 44 65 73 6b"                                   // "Desk"
        "a5 6c 69 6e 75 78"                                // "linux"
        "a5 30 2e 31 2e 30"                                // "0.1.0"
        "cd a0 28");                                       // 41000
    EXPECT_EQ(encode_beacon_datagram(sample()), expected);
}

TEST(AnnouncementEncoding, PortAndStringsUseShortestForms) {
    struct Case {
        std::uint16_t port;
        Bytes tail;
    };
    // The ports sit on both sides of each change of width: 127 is the last that fits in one byte,
    // 128 needs cc and a byte, 256 needs cd and two bytes. The port is the last field, so
    // comparing the datagram's end is enough.
    for (const auto& c : {Case{0, {0x00}}, Case{80, {0x50}}, Case{127, {0x7f}}, Case{128, {0xcc, 0x80}},
                          Case{255, {0xcc, 0xff}}, Case{256, {0xcd, 0x01, 0x00}},
                          Case{65535, {0xcd, 0xff, 0xff}}}) {
        auto d = encode_beacon_datagram(sample(c.port));
        Bytes tail(d.end() - static_cast<std::ptrdiff_t>(c.tail.size()), d.end());
        EXPECT_EQ(tail, c.tail) << c.port;
    }

    struct StrCase {
        std::size_t len;
        Bytes header;
    };
    // Same idea for text lengths: 31 and 32, then 255 and 256. The last one, 70000, is 0x00011170
    // and takes the header with four length bytes.
    for (const auto& c : {StrCase{0, {0xa0}}, StrCase{31, {0xbf}}, StrCase{32, {0xd9, 0x20}},
                          StrCase{255, {0xd9, 0xff}}, StrCase{256, {0xda, 0x01, 0x00}},
                          StrCase{70000, {0xdb, 0x00, 0x01, 0x11, 0x70}}}) {
        auto a = sample();
        a.device_name = std::string(c.len, 'n');
        auto d = encode_beacon_datagram(a);
        // The name's header starts at 23: 4 bytes of magic, 1 array marker, 2 bytes of binary
        // header and 16 of UUID.
        Bytes header(d.begin() + 23, d.begin() + 23 + static_cast<std::ptrdiff_t>(c.header.size()));
        EXPECT_EQ(header, c.header) << c.len;
        // The decoder takes the record alone, so the four magic bytes are cut off first.
        auto back = decode_announcement(std::span(d).subspan(4));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, a);
    }
}

TEST(AnnouncementDecoding, AcceptsLenientForms) {
    const auto want = sample();
    struct Case {
        const char* what;
        Bytes record;
    };
    // The value under "extra" is an array of two, so skipping an unknown key has to consume the
    // whole nested value; otherwise its second element would be taken for the next key. Numeric
    // keys are field positions, and 7 lies beyond the last position, 4, so its value is skipped as
    // well.
    std::vector<Case> cases = {
        {"array", Mp{}.arr(5).uuid().str("Desk").str("linux").str("0.1.0").port().b},
        {"map by names, shuffled, unknown key",
         Mp{}.map(6)
             .str("session_port").port()
             .str("os").str("linux")
             .str("extra").arr(2).raw({0x01, 0xc0})
             .str("device_name").str("Desk")
             .str("uuid").uuid()
             .str("app_version").str("0.1.0")
             .b},
        {"map by positions with an out-of-range index",
         Mp{}.map(6).raw({0x04}).port().raw({0x03}).str("0.1.0").raw({0x07}).str("x").raw({0x00}).uuid()
             .raw({0x01}).str("Desk").raw({0x02}).str("linux").b},
        {"uuid as text, upper case, no hyphens",
         Mp{}.arr(5).str("0C6F9A3E1B2D4E5F8A9B0C1D2E3F4A5B").str("Desk").str("linux").str("0.1.0").port().b},
        {"uuid as braced text", Mp{}.arr(5).str("{0c6f9a3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}").str("Desk")
                                    .str("linux").str("0.1.0").port().b},
        {"texts as binaries, port as uint32",
         Mp{}.arr(5).uuid().raw({0xc4, 4, 'D', 'e', 's', 'k'}).raw({0xc4, 5, 'l', 'i', 'n', 'u', 'x'})
             .str("0.1.0").raw({0xce, 0, 0, 0xa0, 0x28}).b},
        {"port as signed int32",
         Mp{}.arr(5).uuid().str("Desk").str("linux").str("0.1.0").raw({0xd2, 0, 0, 0xa0, 0x28}).b},
        {"trailing bytes", [] {
             // The byte 0xc1 is not assigned in MessagePack, so the case would fail if the decoder
             // tried to read on after the fifth element.
             auto b = Mp{}.arr(5).uuid().str("Desk").str("linux").str("0.1.0").port().b;
             b.push_back(0xc1);
             b.push_back(0xff);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        auto got = decode_announcement(c.record);
        ASSERT_TRUE(got) << c.what << ": " << got.error().text();
        EXPECT_EQ(*got, want) << c.what;
    }
}

TEST(AnnouncementDecoding, RefusesWrongShapes) {
    const Bytes u = Bytes(k_uuid.bytes.begin(), k_uuid.bytes.end());
    struct Case {
        const char* what;
        Bytes record;
        // Part of the error text that must appear, which makes the wording of these messages
        // something the test holds fixed.
        const char* text;
    };
    // The signed key is a zero written as int8: its value would name the first field, yet only the
    // unsigned form is taken as a position. The port 0x00010000 is 65536, the first value too
    // large for a u16, and ff is the integer -1. In the bad name, c3 opens a two-byte character
    // that 28 cannot continue.
    std::vector<Case> cases = {
        {"empty", {}, "IO error while reading marker"},
        {"four elements", Mp{}.arr(4).uuid().str("Desk").str("linux").str("0.1.0").b, "invalid length 4"},
        {"six elements", Mp{}.arr(6).uuid().str("Desk").str("linux").str("0.1.0").port().raw({0x01}).b,
         "array had incorrect length, expected 5"},
        {"map without session_port",
         Mp{}.map(4).str("uuid").uuid().str("device_name").str("Desk").str("os").str("linux")
             .str("app_version").str("0.1.0").b,
         "missing field `session_port`"},
        {"duplicate field",
         Mp{}.map(6).str("uuid").uuid().str("uuid").uuid().str("device_name").str("Desk").str("os")
             .str("linux").str("app_version").str("0.1.0").str("session_port").port().b,
         "duplicate field `uuid`"},
        {"signed key", Mp{}.map(1).raw({0xd0, 0x00}).uuid().b, "expected field identifier"},
        {"port above u16", Mp{}.arr(5).uuid().str("Desk").str("linux").str("0.1.0").raw({0xce, 0, 1, 0, 0}).b,
         "expected u16"},
        {"negative port", Mp{}.arr(5).uuid().str("Desk").str("linux").str("0.1.0").raw({0xff}).b, "expected u16"},
        {"port as float", Mp{}.arr(5).uuid().str("Desk").str("linux").str("0.1.0").raw({0xca, 0, 0, 0, 0}).b,
         "expected u16"},
        {"uuid of 15 bytes", Mp{}.arr(5).bin(std::span(u).first(15)).str("D").str("l").str("v").port().b,
         "found 15"},
        {"uuid text that is no uuid", Mp{}.arr(5).str("not-a-uuid").str("D").str("l").str("v").port().b,
         "UUID parsing failed"},
        {"name invalid utf-8", Mp{}.arr(5).uuid().raw({0xa2, 0xc3, 0x28}).str("l").str("v").port().b,
         "invalid utf8"},
        {"name is an integer", Mp{}.arr(5).uuid().raw({0x05}).str("l").str("v").port().b, "expected a string"},
        {"a string as the record", Mp{}.str("Desk").b, "expected struct Announcement"},
        {"nil as the record", Mp{}.raw({0xc0}).b, "expected struct Announcement"},
    };
    for (const auto& c : cases) {
        auto got = decode_announcement(c.record);
        ASSERT_FALSE(got) << c.what;
        EXPECT_THAT(got.error().text(), ::testing::HasSubstr(c.text)) << c.what;
        EXPECT_EQ(got.error().kind(), core::CoreError::Kind::Decode);
    }
}

TEST(AnnouncementDecoding, EveryTruncationFails) {
    const auto d = encode_beacon_datagram(sample());
    const std::span<const std::uint8_t> record = std::span(d).subspan(4);
    // Tries each length from nothing up to one byte short. The whole record is decoded at the end
    // to show that the cut alone caused the refusals.
    for (std::size_t n = 0; n < record.size(); ++n) {
        EXPECT_FALSE(decode_announcement(record.first(n))) << n;
    }
    EXPECT_TRUE(decode_announcement(record));
}

TEST(AnnouncementDecoding, DepthLimitOnSkippedValues) {
    auto nested = [](std::size_t depth) {
        Mp m;
        // Six pairs: the unknown key and the five real fields. The unknown one comes first, so the
        // decoder must get through the nesting before it finds anything it needs.
        m.map(6).str("skip");
        // Each array holds the next one and the innermost is empty: a depth of 3 gives 91 91 90.
        for (std::size_t i = 0; i < depth; ++i) m.arr(i + 1 < depth ? 1 : 0);
        m.str("uuid").uuid().str("device_name").str("Desk").str("os").str("linux").str("app_version")
            .str("0.1.0").str("session_port").port();
        return m.b;
    };
    // With the map around them, 1022 arrays make 1023 levels, which still pass; one more array
    // makes 1024 and is refused.
    EXPECT_TRUE(decode_announcement(nested(1022)));
    auto deep = decode_announcement(nested(1023));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "decode error: depth limit exceeded");
}

TEST(BeaconDatagram, IgnoresShortForeignAndOwn) {
    const auto good = encode_beacon_datagram(sample());
    const core::Uuid other = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");

    auto heard = parse_beacon_datagram(good, other);
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, sample());

    EXPECT_FALSE(parse_beacon_datagram(good, k_uuid)) << "own announcement";
    EXPECT_FALSE(parse_beacon_datagram(Bytes{}, other));
    EXPECT_FALSE(parse_beacon_datagram(Bytes{'T', 'D', 'X'}, other));
    EXPECT_FALSE(parse_beacon_datagram(Bytes{'T', 'D', 'X', '1'}, other)) << "magic alone";
    for (std::size_t i = 0; i < 4; ++i) {
        auto bad = good;
        // Flipping this bit turns 'T' into 't', so a comparison that ignored letter case would be
        // caught as well.
        bad[i] ^= 0x20;
        EXPECT_FALSE(parse_beacon_datagram(bad, other)) << "magic byte " << i;
    }
    // Cut off as by a too-small receive buffer.
    auto cut = good;
    // Removes the low byte of the port, leaving cd a0, a uint16 with only half its value.
    cut.pop_back();
    EXPECT_FALSE(parse_beacon_datagram(cut, other));
}

TEST(BeaconTargets, LimitedBroadcastThenEachDirectedBroadcastOnce) {
    auto v4 = [](const char* a) { return asio::ip::make_address_v4(a); };
    auto iface = [&](const char* a, const char* m) { return InterfaceV4{v4(a), v4(m)}; };
    struct Case {
        const char* what;
        std::vector<InterfaceV4> interfaces;
        std::vector<const char*> targets;
    };
    const std::vector<Case> cases = {
        {"none", {}, {"255.255.255.255"}},
        {"a /24 and a /8",
         {iface("192.168.1.20", "255.255.255.0"), iface("10.0.0.5", "255.0.0.0")},
         {"255.255.255.255", "192.168.1.255", "10.255.255.255"}},
        {"loopback, /32, /31 and /0 add nothing",
         {iface("127.0.0.1", "255.0.0.0"), iface("192.168.7.9", "255.255.255.255"),
          iface("10.1.1.0", "255.255.255.254"), iface("172.16.0.1", "0.0.0.0")},
         {"255.255.255.255"}},
        {"two addresses on one /24",
         {iface("192.168.1.20", "255.255.255.0"), iface("192.168.1.21", "255.255.255.0")},
         {"255.255.255.255", "192.168.1.255"}},
        {"a /30", {iface("10.214.0.1", "255.255.255.252")}, {"255.255.255.255", "10.214.0.3"}},
    };
    for (const auto& c : cases) {
        std::vector<asio::ip::address_v4> want;
        for (const char* t : c.targets) want.push_back(v4(t));
        EXPECT_EQ(beacon_targets(c.interfaces), want) << c.what;
    }
}

}  // namespace
}  // namespace tandemdesk::net

namespace tandemdesk::net {
namespace {

TEST(BeaconGate, AFloodingAddressIsHeldToOneASecondAndCannotStarveTheOthers) {
    using namespace std::chrono_literals;
    BeaconGate gate;
    const auto t0 = rt::Clock::time_point{} + 1000s;
    const auto flooder = asio::ip::make_address("192.0.2.7");
    const auto honest = asio::ip::make_address("192.0.2.8");
    // 1,000 beacons in one second from one address: its burst of two and what refilled.
    int passed = 0;
    // The beacons come at 0 to 999 ms. At one a second the refill stays just short of a whole
    // beacon, so only the burst of two passes and the other 998 are counted as refused.
    for (int i = 0; i < 1000; ++i) passed += gate.admit(flooder, t0 + std::chrono::milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(gate.take_refused(), 998u);
    // Another computer's beacon every 3 s still passes meanwhile.
    EXPECT_TRUE(gate.admit(honest, t0 + 500ms));
    EXPECT_TRUE(gate.admit(honest, t0 + 3500ms));
    // Kept up for ten more seconds, the flood gets one a second through.
    passed = 0;
    // These run from 1 s to 10.999 s after the start, so ten whole beacons are regained; the bound
    // of 11 leaves room for rounding.
    for (int i = 0; i < 10'000; ++i) passed += gate.admit(flooder, t0 + 1s + std::chrono::milliseconds(i)) ? 1 : 0;
    EXPECT_GE(passed, 10);
    EXPECT_LE(passed, 11);
    EXPECT_TRUE(gate.admit(honest, t0 + 11500ms));
}

TEST(BeaconGate, ManyForgedAddressesShareFiftyASecond) {
    using namespace std::chrono_literals;
    BeaconGate gate;
    const auto t0 = rt::Clock::time_point{} + 1000s;
    int passed = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto source = asio::ip::make_address_v4(0xC0000200u + static_cast<std::uint32_t>(i));
        passed += gate.admit(source, t0 + std::chrono::microseconds(i * 100)) ? 1 : 0;
    }
    // The burst of 50 and what refilled over the 0.1 s.
    EXPECT_GE(passed, 54);
    // The last beacon comes at 99.9 ms, when 50 a second have given back 4.995: the burst of 50
    // plus four whole ones makes 54, and 55 allows for rounding.
    EXPECT_LE(passed, 55);
    // A minute later the flood's addresses are forgotten but for 256, and beacons pass again.
    EXPECT_TRUE(gate.admit(asio::ip::make_address("198.51.100.1"), t0 + 60s));
}

}  // namespace
}  // namespace tandemdesk::net
