// BGRx to NV12: the integer formulas on every colour, the left pixel of each pair, odd
// widths, bytes a pitch keeps, a source that ends at an unmapped page, the band workers
// against one thread, and the padding rows.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/video/nv12_convert.hpp"

namespace tandemdesk::platform::video {
namespace {

constexpr std::uint8_t k_untouched = 0xA5;

struct Yuv {
    int y, u, v;
    bool operator==(const Yuv&) const = default;
};

// The formulas written out once more, independent of the converter's code paths.
Yuv reference(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return {((47 * r + 157 * g + 16 * b + 128) >> 8) + 16, ((112 * b - 87 * g - 26 * r + 128) >> 8) + 128,
            ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128};
}

// A BGRx picture with `stride` bytes per row (the slack after 4 x width is noise).
struct Source {
    std::uint32_t width = 0, height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const { return bytes.data() + y * stride + x * 4; }
};

Source random_source(std::uint32_t w, std::uint32_t h, std::size_t slack, std::uint32_t seed) {
    Source s{w, h, std::size_t{w} * 4 + slack, {}};
    s.bytes.resize(s.stride * h);
    std::mt19937 rng(seed);
    for (auto& b : s.bytes) b = static_cast<std::uint8_t>(rng());
    return s;
}

// The whole NV12 buffer a picture should leave: planes of `aligned` rows, rows past the
// picture copies of its last row, every other byte left as it was.
struct Planes {
    std::size_t pitch = 0;
    std::uint32_t aligned = 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t* luma() { return bytes.data(); }
    std::uint8_t* chroma() { return bytes.data() + pitch * aligned; }
    Nv12Target target(std::uint32_t w, std::uint32_t h) { return {luma(), chroma(), pitch, w, h, aligned}; }
};

Planes blank_planes(std::size_t pitch, std::uint32_t aligned) {
    Planes p{pitch, aligned, {}};
    // An odd picture height without padding still has its last chroma row.
    p.bytes.assign(pitch * (aligned + (aligned + 1) / 2), k_untouched);
    return p;
}

Planes expected_planes(const Source& s, std::size_t pitch, std::uint32_t aligned) {
    Planes p = blank_planes(pitch, aligned);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::uint8_t* px = s.pixel(x, y);
            const Yuv c = reference(px[0], px[1], px[2]);
            p.luma()[y * pitch + x] = static_cast<std::uint8_t>(c.y);
            if (y % 2 == 0 && x % 2 == 0) {
                p.chroma()[(y / 2) * pitch + x] = static_cast<std::uint8_t>(c.u);
                p.chroma()[(y / 2) * pitch + x + 1] = static_cast<std::uint8_t>(c.v);
            }
        }
    }
    for (std::uint32_t y = s.height; y < aligned; ++y) {
        std::memcpy(p.luma() + y * pitch, p.luma() + (s.height - 1) * pitch, pitch);
    }
    for (std::uint32_t y = (s.height + 1) / 2; y < aligned / 2; ++y) {
        std::memcpy(p.chroma() + y * pitch, p.chroma() + ((s.height + 1) / 2 - 1) * pitch, pitch);
    }
    return p;
}

// Names the first differing byte, so a failure says which plane, row and column.
std::string first_difference(const Planes& got, const Planes& want) {
    for (std::size_t i = 0; i < want.bytes.size(); ++i) {
        if (got.bytes[i] == want.bytes[i]) continue;
        const std::size_t luma_bytes = want.pitch * want.aligned;
        const bool luma = i < luma_bytes;
        const std::size_t at = luma ? i : i - luma_bytes;
        return fmt::format("{} row {} byte {}: {} instead of {}", luma ? "luma" : "chroma", at / want.pitch,
                           at % want.pitch, got.bytes[i], want.bytes[i]);
    }
    return "";
}

Yuv convert_one_pixel(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    const std::uint8_t px[4] = {b, g, r, 0x5A};
    std::uint8_t luma = 0, uv[2] = {};
    convert_bgrx_rows_to_nv12(px, 4, 1, 0, 1, &luma, uv, 2);
    return {luma, uv[0], uv[1]};
}

TEST(Nv12Convert, Bt709LimitedRangeCorners) {
    struct Case {
        const char* what;
        std::uint8_t b, g, r;
        Yuv want;
    };
    // Worked by hand from the formulas (">> 8" floors negative sums).
    for (const Case& c : {Case{"black", 0, 0, 0, {16, 128, 128}}, Case{"white", 255, 255, 255, {235, 127, 128}},
                          Case{"red", 0, 0, 255, {63, 102, 240}}, Case{"green", 0, 255, 0, {172, 41, 26}},
                          Case{"blue", 255, 0, 0, {32, 240, 118}}, Case{"yellow", 0, 255, 255, {219, 15, 138}},
                          Case{"cyan", 255, 255, 0, {188, 153, 16}}}) {
        EXPECT_EQ(convert_one_pixel(c.b, c.g, c.r), c.want) << c.what;
    }
}

// Every colour once as the left pixel of an even row (so it yields luma and chroma),
// through the fast paths of a wide row; the levels stay inside the limited range.
TEST(Nv12Convert, EveryColourMatchesTheFormula) {
    constexpr std::uint32_t pairs = 1024, w = pairs * 2, h = 2048;
    constexpr std::uint32_t per_picture = pairs * (h / 2);
    Source s{w, h, std::size_t{w} * 4, std::vector<std::uint8_t>(std::size_t{w} * 4 * h)};
    std::vector<std::uint8_t> luma(std::size_t{w} * h), chroma(std::size_t{w} * h / 2);
    Yuv low{255, 255, 255}, high{0, 0, 0};
    std::size_t wrong = 0;
    for (std::uint32_t first = 0; first < (1u << 24); first += per_picture) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Left pixels of even rows walk the colours; the rest is another colour each.
                const std::uint32_t c = first + (y / 2) * pairs + x / 2;
                const std::uint32_t colour = (x % 2 == 0 && y % 2 == 0) ? c : (c * 2654435761u) >> 8;
                std::memcpy(s.bytes.data() + y * s.stride + x * 4, &colour, 4);
            }
        }
        convert_bgrx_rows_to_nv12(s.bytes.data(), s.stride, w, 0, h, luma.data(), chroma.data(), w);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* px = s.pixel(x, y);
                const Yuv want = reference(px[0], px[1], px[2]);
                const bool has_chroma = y % 2 == 0 && x % 2 == 0;
                const std::uint8_t* uv = chroma.data() + (y / 2) * w + x;
                // Only luma where the picture has no chroma sample.
                const Yuv got = has_chroma ? Yuv{luma[y * w + x], uv[0], uv[1]} : Yuv{luma[y * w + x], want.u, want.v};
                if (got != want && wrong++ < 5) {
                    ADD_FAILURE() << "BGR " << int{px[0]} << "," << int{px[1]} << "," << int{px[2]} << " gave "
                                  << got.y << "," << got.u << "," << got.v << " instead of " << want.y << ","
                                  << want.u << "," << want.v;
                }
                low.y = std::min(low.y, got.y);
                high.y = std::max(high.y, got.y);
                if (has_chroma) {
                    low = {low.y, std::min(low.u, got.u), std::min(low.v, got.v)};
                    high = {high.y, std::max(high.u, got.u), std::max(high.v, got.v)};
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Luma spans 16..235 and V 16..240; the integer U reaches 15 for yellow (see above).
    EXPECT_EQ(low, (Yuv{16, 15, 16}));
    EXPECT_EQ(high, (Yuv{235, 240, 240}));
}

TEST(Nv12Convert, ChromaComesFromTheLeftPixelOfEvenRowsOnly) {
    // 37 pixels: one fast block, a scalar tail and a last pair with no right pixel.
    constexpr std::uint32_t w = 37, h = 4;
    constexpr std::uint32_t red = 0x00FF0000, blue = 0x000000FF, green = 0x0000FF00;
    Source s{w, h, std::size_t{w} * 4, std::vector<std::uint8_t>(std::size_t{w} * 4 * h)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t colour = y % 2 == 1 ? green : (x % 2 == 0 ? red : blue);
            std::memcpy(s.bytes.data() + y * s.stride + x * 4, &colour, 4);
        }
    }
    const std::size_t pitch = 48;
    Planes p = blank_planes(pitch, h);
    convert_bgrx_rows_to_nv12(s.bytes.data(), s.stride, w, 0, h, p.luma(), p.chroma(), pitch);
    for (std::uint32_t row = 0; row < h / 2; ++row) {
        const std::uint8_t* uv = p.chroma() + row * pitch;
        for (std::uint32_t k = 0; k < (w + 1) / 2; ++k) {
            ASSERT_EQ(uv[2 * k], 102) << "U of pair " << k << ", chroma row " << row << " (red, not a blend)";
            ASSERT_EQ(uv[2 * k + 1], 240) << "V of pair " << k << ", chroma row " << row;
        }
        // ⌈37/2⌉ = 19 pairs: 38 bytes, then the pitch keeps its old bytes.
        for (std::size_t i = 2 * ((w + 1) / 2); i < pitch; ++i) ASSERT_EQ(uv[i], k_untouched) << "byte " << i;
    }
}

// Random pictures of widths around each fast block size, rows with slack after them,
// pitches wider than the row, and bands that start part-way down.
TEST(Nv12Convert, RowsMatchTheFormulaAtEveryWidth) {
    std::uint32_t seed = 1;
    for (std::uint32_t w : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u, 100u, 1921u}) {
        for (std::uint32_t h : {1u, 2u, 5u}) {
            const Source s = random_source(w, h, 12, seed++);
            const std::size_t pitch = w + 9;
            const Planes want = expected_planes(s, pitch, h);
            Planes got = blank_planes(pitch, h);
            convert_bgrx_rows_to_nv12(s.bytes.data(), s.stride, w, 0, h, got.luma(), got.chroma(), pitch);
            ASSERT_EQ(first_difference(got, want), "") << w << "x" << h;
        }
    }
    // Rows 2..4 alone leave rows 0-1 and chroma row 0 as they were.
    const Source s = random_source(50, 5, 4, 99);
    const std::size_t pitch = 64;
    Planes want = expected_planes(s, pitch, 5);
    std::memset(want.luma(), k_untouched, 2 * pitch);
    std::memset(want.chroma(), k_untouched, pitch);
    Planes got = blank_planes(pitch, 5);
    convert_bgrx_rows_to_nv12(s.bytes.data(), s.stride, 50, 2, 3, got.luma(), got.chroma(), pitch);
    EXPECT_EQ(first_difference(got, want), "");
}

// A source of exactly stride x (height - 1) + 4 x width bytes that ends where an
// unreadable page begins: a read past it faults.
TEST(Nv12Convert, NeverReadsPastTheLastPixel) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::uint32_t w : {1u, 16u, 45u, 64u, 77u}) {
        constexpr std::uint32_t h = 5;
        const std::size_t stride = std::size_t{w} * 4 + 28;
        const std::size_t length = stride * (h - 1) + std::size_t{w} * 4;
        const std::size_t mapped = (length + page - 1) / page * page + page;
        void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(base, MAP_FAILED);
        auto* end = static_cast<std::uint8_t*>(base) + mapped - page;
        ASSERT_EQ(::mprotect(end, page, PROT_NONE), 0);
        std::uint8_t* source = end - length;
        Source s = random_source(w, h, 28, w);
        std::memcpy(source, s.bytes.data(), length);

        const std::size_t pitch = w + 1;
        const Planes want = expected_planes(s, pitch, 16);
        Planes got = blank_planes(pitch, 16);
        Nv12Converter(3).convert(source, stride, got.target(w, h));
        EXPECT_EQ(first_difference(got, want), "") << "width " << w;
        ::munmap(base, mapped);
    }
}

// The same pictures on 1, 3 and 8 processors: band edges (odd heights, bands of uneven
// size, fewer rows than bands) change nothing, and the workers serve picture after picture.
TEST(Nv12Convert, BandsGiveTheSingleThreadResult) {
    struct Case {
        std::uint32_t w, h;
    };
    for (unsigned processors : {1u, 3u, 8u, 0u}) {
        Nv12Converter converter(processors);
        std::uint32_t seed = 7;
        for (const Case& c : {Case{67, 1}, Case{67, 2}, Case{40, 7}, Case{33, 9}, Case{96, 17}, Case{35, 61},
                              Case{64, 100}, Case{67, 9}}) {
            const Source s = random_source(c.w, c.h, 8, seed++);
            const std::size_t pitch = c.w + 5;
            const std::uint32_t aligned = aligned_rows(c.h);

            Planes single = blank_planes(pitch, aligned);
            Nv12Converter(1).convert(s.bytes.data(), s.stride, single.target(c.w, c.h));
            EXPECT_EQ(first_difference(single, expected_planes(s, pitch, aligned)), "") << c.w << "x" << c.h;

            Planes banded = blank_planes(pitch, aligned);
            converter.convert(s.bytes.data(), s.stride, banded.target(c.w, c.h));
            EXPECT_EQ(first_difference(banded, single), "")
                << c.w << "x" << c.h << " on " << processors << " processors";
        }
    }
}

TEST(Nv12Convert, PaddingRowsRepeatTheLastPictureRow) {
    // 1080 rows in 1088: luma rows 1080-1087 are row 1079, chroma rows 540-543 row 539,
    // whole pitches (the bytes past the width come along as they were).
    constexpr std::uint32_t w = 1920, h = 1080;
    const Source s = random_source(w, h, 0, 5);
    const std::size_t pitch = 2048;
    ASSERT_EQ(aligned_rows(h), 1088u);
    Planes got = blank_planes(pitch, 1088);
    Nv12Converter converter(8);
    converter.convert(s.bytes.data(), s.stride, got.target(w, h));
    for (std::uint32_t y = 1080; y < 1088; ++y) {
        ASSERT_EQ(std::memcmp(got.luma() + y * pitch, got.luma() + 1079 * pitch, pitch), 0) << "luma row " << y;
    }
    for (std::uint32_t y = 540; y < 544; ++y) {
        ASSERT_EQ(std::memcmp(got.chroma() + y * pitch, got.chroma() + 539 * pitch, pitch), 0) << "chroma row " << y;
    }
    EXPECT_EQ(got.luma()[1087 * pitch + w], k_untouched);
    EXPECT_EQ(first_difference(got, expected_planes(s, pitch, 1088)), "");

    // A plane that ends part-way through a row gets the start of the last row there.
    std::vector<std::uint8_t> plane = {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    pad_plane_rows(plane, 3, 2);
    EXPECT_EQ(plane, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 5}));
    // No picture rows, or a plane the picture already fills: nothing to copy.
    std::vector<std::uint8_t> same = {9, 8, 7, 6};
    pad_plane_rows(same, 2, 0);
    pad_plane_rows(same, 2, 2);
    EXPECT_EQ(same, (std::vector<std::uint8_t>{9, 8, 7, 6}));
}

}  // namespace
}  // namespace tandemdesk::platform::video
