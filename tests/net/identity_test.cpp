/*
 * Checks how a device's identity is derived from its X25519 key pair and how it is written as
 * text. Hex conversion comes first, since later tests build keys and compare results through it.
 * The public key then feeds two separate derivations, a short fingerprint for display and a
 * version 5 UUID used as the device id, both compared with fixed vectors. The last tests tie
 * generated identities to those same functions and check that secret keys copy by value and can be
 * cleared.
 */
#include <gtest/gtest.h>

#include <set>

#include "net/identity.hpp"

namespace {

using namespace tandemdesk;

// The argument must be valid hex, as the optional is dereferenced without a check; use it for
// literals only.
std::vector<std::uint8_t> bytes_of(std::string_view hex) { return *net::hex_decode(hex); }

TEST(Hex, EncodeIsLowercaseAndDecodeTakesEitherCase) {
    EXPECT_EQ(net::hex_encode({}), "");
    const std::vector<std::uint8_t> all = [] {
        std::vector<std::uint8_t> v;
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
        return v;
    }();
    auto text = net::hex_encode(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "feff");
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(net::hex_decode(text), all);

    struct Case {
        const char* text;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    // Empty text succeeds with no bytes, which differs from the nullopt of a failure. Signs,
    // spaces and "0x" are listed because general number parsers accept some of them, and "abc"
    // because half a byte is left over.
    const std::vector<Case> cases = {
        {"", std::vector<std::uint8_t>{}},
        {"0aFf", std::vector<std::uint8_t>{0x0a, 0xff}},
        {"DEADbeef", std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0 ", std::nullopt},
        {" 00", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"0x", std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(net::hex_decode(c.text), c.expected) << c.text;
}

TEST(Hex, DecodeIntoNeedsTheExactLengthAndClearsOnFailure) {
    std::array<std::uint8_t, 2> out{0x11, 0x22};
    EXPECT_TRUE(net::hex_decode_into("a0b1", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xa0, 0xb1}));
    EXPECT_FALSE(net::hex_decode_into("a0b1c2", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0, 0}));
    // Filled with non-zero bytes again so that the zeros below can only come from the failed call.
    // In "a0zz" the first byte is good, and even that one must not be left behind.
    out = {0x11, 0x22};
    EXPECT_FALSE(net::hex_decode_into("a0zz", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0, 0}));
}

// A fingerprint is the first 12 bytes of the digest as six groups of four digits: 24 digits and 5
// dashes, 29 characters.
TEST(Fingerprint, IsGroupedUppercaseSha256Prefix) {
    // SHA-256 of 32 zero bytes begins 66687aad f862bd77 6c8fc18b.
    std::array<std::uint8_t, 32> zeros{};
    EXPECT_EQ(net::key_fingerprint(zeros), "6668-7AAD-F862-BD77-6C8F-C18B");
    // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 …
    std::string abc = "abc";
    EXPECT_EQ(net::key_fingerprint({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "BA78-16BF-8F01-CFEA-4141-40DE");

    std::array<std::uint8_t, 32> digest{};
    // Multiplying by 17 gives 0x00, 0x11, 0x22 and so on, so each byte of the expected text shows
    // its own index. digest_fingerprint only formats; it does not hash again.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(net::digest_fingerprint(digest), "0011-2233-4455-6677-8899-AABB");
    for (std::uint8_t fill : {0x00, 0x0f, 0xff}) {
        std::array<std::uint8_t, 32> key{};
        key.fill(fill);
        EXPECT_EQ(net::key_fingerprint(key).size(), net::k_fingerprint_length);
    }
}

TEST(DeviceUuid, IsAStableVersion5UuidOfTheKey) {
    // Fixed forever: peers compute each other's ids with the same namespace.
    auto pub = bytes_of("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto id = net::device_uuid_from_key(pub);
    EXPECT_EQ(id.to_string(), "7a70b605-3dcf-520e-9683-0c3d71644e54");
    EXPECT_EQ(net::device_uuid_from_key(pub), id);

    std::set<core::DeviceId> seen;
    for (std::uint8_t fill = 0; fill < 32; ++fill) {
        std::vector<std::uint8_t> key(32, fill);
        auto u = net::device_uuid_from_key(key);
        auto text = u.to_string();
        // Index 14 is the version digit and index 19 the variant digit, whose top bits 10 allow
        // only 8, 9, a or b. In the fixed id above they are 5 and 9.
        EXPECT_EQ(text[14], '5') << text;
        EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b') << text;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(Identity, GeneratedPairsAreX25519AndDistinct) {
    // RFC 7748 section 6.1 vector for the public-key derivation.
    auto priv = bytes_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // The fixed-size span needs priv to hold at least 32 bytes, which the 64 hex digits above
    // provide.
    net::SecretKey alice(std::span<const std::uint8_t, 32>(priv.data(), 32));
    auto pub = net::x25519_public_key(alice);
    ASSERT_TRUE(pub);
    EXPECT_EQ(net::hex_encode(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

    auto a = net::DeviceIdentity::generate();
    auto b = net::DeviceIdentity::generate();
    EXPECT_NE(a.private_key().bytes(), b.private_key().bytes());
    EXPECT_EQ(net::x25519_public_key(a.private_key()), a.public_key());
    EXPECT_EQ(a.device_id(), net::device_uuid_from_key(a.public_key()));
    EXPECT_EQ(a.fingerprint(), net::key_fingerprint(a.public_key()));
}

TEST(Identity, SecretKeyCopiesAreIndependentAndWipeClears) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x5a);
    net::SecretKey k(raw);
    net::SecretKey copy = k;
    k.wipe();
    EXPECT_EQ(k.bytes(), (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(copy.bytes(), raw);
    // Assigning a wiped key must overwrite the old bytes of the target, so the 0x5a pattern
    // disappears from the copy too.
    copy = k;
    EXPECT_EQ(copy.bytes(), (std::array<std::uint8_t, 32>{}));
}

}  // namespace
