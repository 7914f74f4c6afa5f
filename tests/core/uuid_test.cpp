/*
 * Pins down the text and ordering contract of Uuid: which spellings parse to the same sixteen
 * bytes, which are refused, that output is lower case with hyphens, and that comparison starts at
 * byte 0.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

namespace tandemdesk::core {
namespace {

TEST(Uuid, TextFormsParseToTheSameBytes) {
    const auto expected = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->bytes[0], 0x6b);
    EXPECT_EQ(expected->bytes[15], 0xc8);
    for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8",
                             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                             "URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8"}) {
        EXPECT_EQ(Uuid::parse(text), expected) << text;
    }
    EXPECT_EQ(expected->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, RejectsMalformedText) {
    // The fourth text has the right length, but its first hyphen sits one place late. The last two
    // show that hyphens may be left out only in the bare form, not inside braces or after the URN
    // prefix.
    for (const char* text : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
                             "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6ba7b8109dad11d180b400c04fd430c8}",
                             "urn:uuid:6ba7b8109dad11d180b400c04fd430c8"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(Uuid, OrdersByBytesFirstMostSignificant) {
    Uuid a, b;
    // Relies on a default Uuid being zero-filled: the 1 in byte 0 then outweighs 0xff in byte 15.
    a.bytes[0] = 1;
    b.bytes[15] = 0xff;
    EXPECT_LT(b, a);
    EXPECT_TRUE(Uuid::nil().is_nil());
    EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace tandemdesk::core
