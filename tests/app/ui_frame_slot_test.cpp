/*
 * Checks the size arithmetic for RGBA pictures and the one-place slot that hands the newest
 * picture to its reader. The slot is reached through free functions, so its content outlasts a
 * single test and is reset before use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "app/extend/frame_slot.hpp"

namespace tandemdesk::app::ui {
namespace {

TEST(RgbaSize, ProductIsCheckedIn64Bits) {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* what;
        std::size_t bytes;
        std::uint64_t w;
        std::uint64_t h;
        bool fits;
    };
    // The first row needs 2 × 3 × 4 = 24 bytes, and 23 is refused. The last row multiplies to 2^70
    // before the × 4, which wraps to 0 in 64 bits, so even the largest buffer must not pass.
    const Case cases[] = {
        {"exact", 2 * 3 * 4, 2, 3, true},
        {"spare bytes", 100, 2, 3, true},
        {"one byte short", 2 * 3 * 4 - 1, 2, 3, false},
        {"zero width", 100, 0, 3, false},
        {"zero height", 100, 3, 0, false},
        // 65536 × 65536 × 4 is 2^34: wraps to 0 in 32 bits, so a 32-bit check would let it through.
        {"wraps 32 bits", 16, 65536, 65536, false},
        {"near 2^64 before the × 4", 16, u32_max, u32_max, false},
        {"beyond 64 bits", std::numeric_limits<std::size_t>::max(), std::uint64_t{1} << 40, std::uint64_t{1} << 30,
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(rgba_fits(c.bytes, c.w, c.h), c.fits) << c.what;
    EXPECT_EQ(rgba_byte_count(65536, 65536), std::uint64_t{1} << 34);
    // The product of the sides still fits in 64 bits; only the × 4 overflows, and that gives no
    // value.
    EXPECT_FALSE(rgba_byte_count(u32_max, u32_max).has_value());
}

TEST(FrameSlotTest, KeepsOnlyTheNewestPictureAndGivesItOnce) {
    reset_frame_slot();
    EXPECT_FALSE(take_frame().has_value());
    // False means no waiting picture was replaced, not that publishing failed.
    EXPECT_FALSE(publish_frame(std::vector<std::uint8_t>(16, 1), 2, 2));
    EXPECT_TRUE(publish_frame(std::vector<std::uint8_t>(4, 2), 1, 1));  // the first was never taken
    auto frame = take_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1u);
    EXPECT_EQ(*frame->rgba, std::vector<std::uint8_t>(4, 2));
    EXPECT_FALSE(take_frame().has_value());  // a second frame-ready finds nothing

    // The slot was emptied by the take above, so nothing is replaced this time.
    EXPECT_FALSE(publish_frame(std::vector<std::uint8_t>(4, 3), 1, 1));
    reset_frame_slot();
    EXPECT_FALSE(take_frame().has_value());
}

}  // namespace
}  // namespace tandemdesk::app::ui
