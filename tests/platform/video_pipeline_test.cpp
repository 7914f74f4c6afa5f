// The decode pipeline around a scripted backend: the in-flight limit, dead decoders,
// the newest-picture hand-off, RGBA buffers, band conversion and the teardown; and the
// converter itself on small pictures whose planes end exactly where they must.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/video/decode_pipeline.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {
namespace {

using namespace std::chrono_literals;

// Planes of exactly the size a w x h 4:2:0 picture needs (ASan sees a read past them).
struct Planes {
    std::vector<std::uint8_t> y, u, v;  // NV12: u holds the pairs
    // The view holds raw pointers into the vectors above. Moving a Planes keeps them valid, since
    // a moved vector hands over its heap block; copying one would leave the copy's view pointing
    // into the original.
    PictureView view;
};

// Fills the planes with fixed patterns, luma in 16..235 and chroma in 16..240, so two calls with
// the same arguments give the same bytes. A nonzero `rows` takes the place of `h` for the planes
// and for the view's height.
Planes make_planes(ChromaLayout layout, std::uint32_t w, std::uint32_t h, std::uint32_t rows = 0) {
    rows = rows == 0 ? h : rows;
    // Chroma sizes round up, so an odd last column or row still has a sample of its own: 5 x 3
    // gives 3 pairs in 2 rows.
    const std::size_t pairs = (w + 1) / 2, chroma_rows = (rows + 1) / 2;
    Planes p;
    p.y.resize(std::size_t{w} * rows);
    for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint8_t>(16 + (i * 7) % 220);
    if (layout == ChromaLayout::Nv12) {
        p.u.resize(pairs * 2 * chroma_rows);
        for (std::size_t i = 0; i < p.u.size(); ++i) p.u[i] = static_cast<std::uint8_t>(16 + (i * 13) % 225);
    } else {
        p.u.resize(pairs * chroma_rows);
        p.v.resize(pairs * chroma_rows);
        for (std::size_t i = 0; i < p.u.size(); ++i) p.u[i] = static_cast<std::uint8_t>(16 + (i * 13) % 225);
        for (std::size_t i = 0; i < p.v.size(); ++i) p.v[i] = static_cast<std::uint8_t>(240 - (i * 11) % 225);
    }
    p.view.width = w;
    p.view.height = rows;
    p.view.layout = layout;
    p.view.luma = {p.y.data(), p.y.size(), w};
    // With an odd width the NV12 chroma line is one byte longer than the luma line: width 5 has a
    // luma stride of 5 and a chroma stride of 6, so the two strides can't be swapped.
    p.view.chroma = {p.u.data(), p.u.size(), layout == ChromaLayout::Nv12 ? pairs * 2 : pairs};
    // For NV12 `chroma_v` stays as default-constructed, because V sits in the second byte of each
    // pair.
    if (layout == ChromaLayout::I420) p.view.chroma_v = {p.v.data(), p.v.size(), pairs};
    return p;
}

// BT.709 limited range in floating point, independent of the fixed-point code.
std::array<double, 3> reference_rgb(int y, int u, int v) {
    // Luma spans 219 steps and chroma 224 around 128, each stretched to 255. Luma 126, for
    // example, gives 110 x 255 / 219, about 128.1.
    const double yy = (y - 16) * 255.0 / 219.0, cb = (u - 128) * 255.0 / 224.0, cr = (v - 128) * 255.0 / 224.0;
    auto c = [](double x) { return std::clamp(x, 0.0, 255.0); };
    // Clamping comes last, on the finished channel. Clamping `yy` or the chroma terms first would
    // change the colours of samples outside the limited range.
    return {c(yy + 1.5748 * cr), c(yy - 0.1873 * cb - 0.4681 * cr), c(yy + 1.8556 * cb)};
}

TEST(VideoConvert, ColoursMatchBt709LimitedRange) {
    struct Case {
        std::uint8_t y, u, v;
    };
    // The first three are black, white and a mid grey with neutral chroma. 0,0,0 and 255,255,255
    // lie outside the limited range and exercise the clamps: for all zeros red and blue fall below
    // 0, while green comes to about 77.
    const Case cases[] = {{16, 128, 128}, {235, 128, 128}, {126, 128, 128}, {81, 90, 240},  {145, 54, 34},
                          {41, 240, 110}, {170, 166, 16},  {0, 0, 0},       {255, 255, 255}, {60, 200, 60}};
    for (const Case& c : cases) {
        for (ChromaLayout layout : {ChromaLayout::Nv12, ChromaLayout::I420}) {
            Planes p = make_planes(layout, 2, 2);
            std::fill(p.y.begin(), p.y.end(), c.y);
            // A 2 x 2 picture has a single chroma block, so NV12 needs one pair and I420 one byte
            // in each chroma plane. These assignments keep the sizes, so the lengths and strides
            // already in the view still hold.
            if (layout == ChromaLayout::Nv12) {
                p.u = {c.u, c.v};
            } else {
                p.u = {c.u};
                p.v = {c.v};
            }
            // Assigning to a vector may move its storage, so the view's pointers are taken again
            // before the conversion reads through them.
            p.view.chroma.data = p.u.data();
            p.view.chroma_v.data = p.v.data();
            std::vector<std::uint8_t> out(2 * 2 * 4);
            convert_rows_to_rgba(p.view, 2, 0, 2, out);
            const auto ref = reference_rgb(c.y, c.u, c.v);
            // All four pixels share one luma value and one chroma block, so each must give the
            // same colour. The margin of 2 leaves room for the rounding of the fixed-point
            // coefficients against the floating-point reference.
            for (int px = 0; px < 4; ++px) {
                SCOPED_TRACE(testing::Message() << "yuv " << int(c.y) << "," << int(c.u) << "," << int(c.v));
                for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[px * 4 + ch], ref[ch], 2.0) << "channel " << ch;
                EXPECT_EQ(out[px * 4 + 3], 255);
            }
        }
    }
    // The two ends of the range are exact.
    Planes p = make_planes(ChromaLayout::Nv12, 2, 2);
    // With neutral chroma the red sum for luma 16 is 298 x 16 + 459 x 128 - 63,392 = 128, which
    // shifts down to 0; for 235 it is 65,390, which gives 255. Green and blue reach the same two
    // sums, so no tolerance is needed here.
    p.y = {16, 235, 16, 235};
    p.u = {128, 128};
    p.view.luma.data = p.y.data();
    p.view.chroma.data = p.u.data();
    std::vector<std::uint8_t> out(16);
    convert_rows_to_rgba(p.view, 2, 0, 2, out);
    EXPECT_THAT(out, testing::ElementsAre(0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255));
}

// Every pixel of an odd-sized picture takes the chroma of its own 2x2 block, and the
// converter never reads past planes of exactly ⌈w/2⌉ pairs and ⌈h/2⌉ rows.
TEST(VideoConvert, OddSizesUseTheirOwnChromaBlock) {
    for (ChromaLayout layout : {ChromaLayout::Nv12, ChromaLayout::I420}) {
        // The sizes cover a lone pixel, both sides odd, and an odd width with an even height. In 7
        // x 9 the last pixel (6, 8) reads pair 3 of chroma row 4, the very last of its 4 pairs and
        // 5 rows.
        for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {3, 3}, {5, 2}, {7, 9}}) {
            Planes p = make_planes(layout, w, h);
            ASSERT_TRUE(picture_covers(p.view, w, h));
            std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
            convert_rows_to_rgba(p.view, w, 0, h, out);
            for (std::uint32_t row = 0; row < h; ++row) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::size_t pair = x / 2, crow = row / 2;
                    int u = 0, v = 0;
                    if (layout == ChromaLayout::Nv12) {
                        u = p.u[crow * p.view.chroma.stride + pair * 2];
                        v = p.u[crow * p.view.chroma.stride + pair * 2 + 1];
                    } else {
                        u = p.u[crow * p.view.chroma.stride + pair];
                        v = p.v[crow * p.view.chroma_v.stride + pair];
                    }
                    // The luma index uses `w` as the stride, which holds because make_planes packs
                    // luma lines without padding.
                    const auto ref = reference_rgb(p.y[row * w + x], u, v);
                    const std::uint8_t* o = &out[(std::size_t{row} * w + x) * 4];
                    for (int ch = 0; ch < 3; ++ch) {
                        ASSERT_NEAR(o[ch], ref[ch], 2.0) << w << "x" << h << " at " << x << "," << row;
                    }
                }
            }
        }
    }
}

// Rows long enough for the vector path give exactly the integer formula, tail included.
TEST(VideoConvert, WideRowsMatchTheFixedPointFormulaExactly) {
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    std::uint32_t seed = 12345;
    // Takes bits 16 to 23 of a linear congruential generator, whose low bits repeat after short
    // periods. The fixed seed makes a failure repeatable, and as `seed` is captured by reference
    // the sequence runs on from plane to plane although std::generate copies the lambda.
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1'103'515'245u + 12'345u) >> 16); };
    for (ChromaLayout layout : {ChromaLayout::Nv12, ChromaLayout::I420}) {
        for (std::uint32_t w : {8u, 16u, 37u, 1921u}) {
            // Three rows leave the last one alone in its chroma block, so the second chroma row is
            // read for one luma row.
            const std::uint32_t h = 3;
            Planes p = make_planes(layout, w, h);
            // For NV12 `p.v` is empty and generating into it does nothing, so the same loop serves
            // both layouts.
            for (auto* plane : {&p.y, &p.u, &p.v}) std::generate(plane->begin(), plane->end(), next);
            std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
            convert_rows_to_rgba(p.view, w, 0, h, out);
            for (std::uint32_t row = 0; row < h; ++row) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const int y = p.y[row * w + x];
                    const std::size_t c = (row / 2) * p.view.chroma.stride;
                    // In NV12 clearing the low bit of x gives the U byte of its pair and setting
                    // it gives V: x = 4 and x = 5 both read bytes 4 and 5. I420 halves x instead.
                    const int u = layout == ChromaLayout::Nv12 ? p.u[c + (x & ~1u)] : p.u[c + x / 2];
                    const int v = layout == ChromaLayout::Nv12 ? p.u[c + (x | 1u)] : p.v[c + x / 2];
                    const std::uint8_t* o = &out[(std::size_t{row} * w + x) * 4];
                    // The coefficients are scaled by 256, so 298 stands for 255/219. Each constant
                    // folds in the offsets of 16 and 128 plus a half for rounding; for red, 298 x
                    // 16 + 459 x 128 - 128 = 63,392. A negative sum stays negative through the
                    // shift, and the clamp makes it 0.
                    const std::array<int, 4> want = {clamp((298 * y + 459 * v - 63'392) >> 8),
                                                     clamp((298 * y - 55 * u - 136 * v + 19'808) >> 8),
                                                     clamp((298 * y + 541 * u - 73'888) >> 8), 255};
                    ASSERT_EQ((std::array<int, 4>{o[0], o[1], o[2], o[3]}), want)
                        << w << " wide, at " << x << "," << row;
                }
            }
        }
    }
}

const char* path_name(ConvertPath path) {
    switch (path) {
        case ConvertPath::Portable:
            return "portable";
        case ConvertPath::Sse2:
            return "sse2";
        case ConvertPath::Avx2:
            return "avx2";
    }
    // Reached just for a value outside the enumerators. With no default label in the switch,
    // compilers that check switches can point out an enumerator that was added and not named here.
    return "?";
}

// The portable path is last, so that every processor has one to fall back on; the
// conversion without a path named takes the first.
TEST(VideoConvert, PathsEndWithThePortableOneAndTheFirstIsTheDefault) {
    const auto paths = convert_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), ConvertPath::Portable);
    std::string names;
    for (ConvertPath path : paths) names += std::string(names.empty() ? "" : ",") + path_name(path);
    // Puts the paths this processor offers into the test report, so a reader can tell which ones a
    // run really covered.
    testing::Test::RecordProperty("convert_paths", names);
    for (ChromaLayout layout : {ChromaLayout::Nv12, ChromaLayout::I420}) {
        Planes p = make_planes(layout, 67, 5);
        // The two buffers start with different bytes, 0 and 1, so a byte that both conversions
        // left unwritten would show as a difference rather than pass as equal.
        std::vector<std::uint8_t> by_default(67 * 5 * 4), first(67 * 5 * 4, 1);
        convert_rows_to_rgba(p.view, 67, 0, 5, by_default);
        convert_rows_to_rgba(p.view, 67, 0, 5, first, paths.front());
        EXPECT_EQ(by_default, first) << names;
    }
}

// Every path gives the portable path's bytes: widths around each vector step, rows that
// start on an odd line (the second row of a chroma block), lines padded past the picture,
// and planes that end exactly where the pixels do (ASan sees a read past them).
TEST(VideoConvert, EveryPathGivesThePortableBytes) {
    struct Case {
        // `first_row` and `rows` select the part to convert, while width and height describe the
        // whole picture. `padding` is the count of extra bytes between lines, added to the luma
        // and chroma strides alike.
        std::uint32_t width, height, first_row, rows, padding;
    };
    const Case cases[] = {{1, 1, 0, 1, 0},     {2, 3, 1, 2, 0},    {7, 4, 0, 4, 3},     {8, 2, 0, 2, 0},
                          {15, 5, 1, 3, 1},    {16, 4, 0, 4, 0},   {17, 3, 0, 3, 16},   {31, 2, 1, 1, 0},
                          {32, 6, 2, 4, 0},    {33, 5, 0, 5, 31},  {47, 7, 3, 4, 0},    {48, 2, 0, 2, 64},
                          {1921, 3, 1, 2, 0},  {1920, 9, 4, 5, 64}};
    std::uint32_t seed = 99;
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1'103'515'245u + 12'345u) >> 16); };
    for (ChromaLayout layout : {ChromaLayout::Nv12, ChromaLayout::I420}) {
        for (const Case& c : cases) {
            // Planes of `padding` bytes more per line, each ending at its last needed byte.
            const std::size_t pairs = (c.width + 1) / 2, chroma_rows = (c.height + 1) / 2;
            const std::size_t luma_stride = c.width + c.padding;
            const std::size_t chroma_bytes = layout == ChromaLayout::Nv12 ? pairs * 2 : pairs;
            const std::size_t chroma_stride = chroma_bytes + c.padding;
            // The last line carries no padding, so the buffer ends with the last pixel. For 7 x 4
            // with 3 bytes of padding the luma stride is 10 and the plane holds 10 x 3 + 7 = 37
            // bytes, not 40.
            std::vector<std::uint8_t> y(luma_stride * (c.height - 1) + c.width);
            std::vector<std::uint8_t> u(chroma_stride * (chroma_rows - 1) + chroma_bytes);
            std::vector<std::uint8_t> v(layout == ChromaLayout::I420 ? u.size() : 0);
            for (auto* plane : {&y, &u, &v}) std::generate(plane->begin(), plane->end(), next);
            PictureView view;
            view.width = c.width;
            view.height = c.height;
            view.layout = layout;
            view.luma = {y.data(), y.size(), luma_stride};
            view.chroma = {u.data(), u.size(), chroma_stride};
            if (layout == ChromaLayout::I420) view.chroma_v = {v.data(), v.size(), chroma_stride};
            // The check has to accept planes whose last line stops short of a full stride; a rule
            // of stride times rows would refuse the padded cases here.
            ASSERT_TRUE(picture_covers(view, c.width, c.height));
            // The output holds just the requested rows: `first_row` moves the place read in the
            // planes, not the place written, so row `first_row` lands at the start of the buffer.
            std::vector<std::uint8_t> want(std::size_t{c.width} * c.rows * 4);
            convert_rows_to_rgba(view, c.width, c.first_row, c.rows, want, ConvertPath::Portable);
            for (ConvertPath path : convert_paths()) {
                // Filled with 7 while `want` started at 0, so pixels that a path skips, such as a
                // tail after its last full vector, don't pass by both being untouched.
                std::vector<std::uint8_t> got(want.size(), 7);
                convert_rows_to_rgba(view, c.width, c.first_row, c.rows, got, path);
                ASSERT_EQ(got, want) << path_name(path) << (layout == ChromaLayout::Nv12 ? " NV12 " : " I420 ")
                                     << c.width << " wide, rows " << c.first_row << "+" << c.rows;
            }
        }
    }
}

// Every (y, u, v) there is, through every path, against the integer formula: the vector
// paths regroup the arithmetic to fit 16-bit lanes, which must hold at every extreme.
TEST(VideoConvert, EveryPathMatchesTheFormulaForEverySample) {
    // 64 pictures of 512 x 512: the chroma sample in column i, row k has u = i, v = k, and
    // the four luma samples of its block in picture b are 4b .. 4b + 3.
    constexpr std::uint32_t w = 512, chroma_rows_per_chunk = 256, rows_per_chunk = chroma_rows_per_chunk * 2;
    auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    std::vector<std::uint8_t> want(std::size_t{w} * rows_per_chunk * 4);
    // 64 pictures of 512 x 512 pixels make 16,777,216 samples, which is 256 cubed, so each
    // combination of y, u and v occurs exactly once. The expected bytes are computed once per
    // picture and serve both layouts and all paths.
    for (std::uint32_t block = 0; block < 64; ++block) {
        for (std::uint32_t row = 0; row < rows_per_chunk; ++row) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Block 3, row 5, x 10 gives y = 12 + 2 + 0 = 14, u = 5 and v = 2. The plane
                // filling below must place its samples by this same rule, or the comparison would
                // report differences that aren't the converter's.
                const int y = static_cast<int>(4 * block + 2 * (row % 2) + x % 2);
                const int u = static_cast<int>(x / 2), v = static_cast<int>(row / 2);
                std::uint8_t* o = &want[(std::size_t{row} * w + x) * 4];
                o[0] = clamp((298 * y + 459 * v - 63'392) >> 8);
                o[1] = clamp((298 * y - 55 * u - 136 * v + 19'808) >> 8);
                o[2] = clamp((298 * y + 541 * u - 73'888) >> 8);
                o[3] = 255;
            }
        }
        for (ChromaLayout layout : {ChromaLayout::Nv12, ChromaLayout::I420}) {
            Planes p = make_planes(layout, w, rows_per_chunk);
            for (std::uint32_t k = 0; k < chroma_rows_per_chunk; ++k) {
                for (std::uint32_t i = 0; i < w / 2; ++i) {
                    // `d` numbers the four luma samples of a block: d / 2 picks the row and d % 2
                    // the column. d = 3 is the lower right one and holds 4 x block + 3, as the
                    // expected picture has it.
                    for (std::uint32_t d = 0; d < 4; ++d) {
                        p.y[(2 * k + d / 2) * w + 2 * i + d % 2] = static_cast<std::uint8_t>(4 * block + d);
                    }
                    if (layout == ChromaLayout::Nv12) {
                        // An NV12 chroma line has 256 pairs, so its stride is `w` bytes; the I420
                        // planes below have one byte per sample and a stride of w / 2.
                        p.u[k * w + 2 * i] = static_cast<std::uint8_t>(i);
                        p.u[k * w + 2 * i + 1] = static_cast<std::uint8_t>(k);
                    } else {
                        p.u[k * (w / 2) + i] = static_cast<std::uint8_t>(i);
                        p.v[k * (w / 2) + i] = static_cast<std::uint8_t>(k);
                    }
                }
            }
            for (ConvertPath path : convert_paths()) {
                std::vector<std::uint8_t> got(want.size());
                convert_rows_to_rgba(p.view, w, 0, rows_per_chunk, got, path);
                if (got == want) continue;
                // The byte offset of the first difference, divided by 4, is the pixel. The buffers
                // have equal sizes and are known to differ, so std::mismatch can't return the end.
                const auto at = static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin()).first -
                                                         got.begin()) / 4;
                const std::uint32_t row = static_cast<std::uint32_t>(at / w), x = static_cast<std::uint32_t>(at % w);
                // Stops at the first wrong pixel, since one bad coefficient could otherwise report
                // millions. u and v are read back from the pixel's position, which is how the
                // picture was laid out.
                FAIL() << path_name(path) << (layout == ChromaLayout::Nv12 ? " NV12" : " I420") << ": y "
                       << int(p.y[row * w + x]) << ", u " << x / 2 << ", v " << row / 2 << " gives "
                       << int(got[at * 4]) << "," << int(got[at * 4 + 1]) << "," << int(got[at * 4 + 2])
                       << " instead of " << int(want[at * 4]) << "," << int(want[at * 4 + 1]) << ","
                       << int(want[at * 4 + 2]);
            }
        }
    }
}

TEST(VideoConvert, PlanesTooShortAreNotCovered) {
    struct Case {
        const char* what;
        ChromaLayout layout;
        // Bytes taken off the length recorded in the view. The vectors keep their full size, so
        // what is tested is the arithmetic of the check and not a real short read.
        int luma_cut, chroma_cut, v_cut;
        bool covered;
    };
    const Case cases[] = {
        {"exact NV12", ChromaLayout::Nv12, 0, 0, 0, true},
        {"NV12 luma one byte short", ChromaLayout::Nv12, 1, 0, 0, false},
        {"NV12 last pair one byte short", ChromaLayout::Nv12, 0, 1, 0, false},
        {"exact I420", ChromaLayout::I420, 0, 0, 0, true},
        {"I420 U one byte short", ChromaLayout::I420, 0, 1, 0, false},
        {"I420 V one byte short", ChromaLayout::I420, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        // At 5 x 5 an exact luma plane has 25 bytes, NV12 chroma has 6 x 3 = 18 and each I420
        // chroma plane 3 x 3 = 9. One byte less in any of them must be noticed.
        Planes p = make_planes(c.layout, 5, 5);
        p.view.luma.length -= c.luma_cut;
        p.view.chroma.length -= c.chroma_cut;
        // The NV12 cases have a `v_cut` of 0, so the length of their unused V plane is left as it
        // was.
        p.view.chroma_v.length -= c.v_cut;
        EXPECT_EQ(picture_covers(p.view, 5, 5), c.covered) << c.what;
    }
    Planes p = make_planes(ChromaLayout::Nv12, 4, 4);
    EXPECT_FALSE(picture_covers(p.view, 5, 4)) << "wider than the picture";
    EXPECT_FALSE(picture_covers(p.view, 4, 5)) << "taller than the picture";
}

TEST(VideoConvert, BandsAndStreamSizes) {
    struct Band {
        std::uint32_t height;
        unsigned processors, rows;
    };
    // The height is divided among at most 8 bands and rounded up to an even count, so no chroma
    // block is split between two bands. 1080 on 8 gives 135, then 136; 7 on 3 gives 3, then 4. 16
    // processors give the same as 8, and 0 counts as 1.
    for (const Band& b : {Band{1080, 8, 136}, Band{1080, 1, 1080}, Band{1080, 0, 1080}, Band{1080, 16, 136},
                          Band{3, 8, 2}, Band{7, 3, 4}, Band{2160, 8, 270}}) {
        EXPECT_EQ(band_rows(b.height, b.processors), b.rows) << b.height << " rows on " << b.processors;
    }
    struct Size {
        std::uint32_t w, h;
        bool ok;
    };
    // Width, height and area are limited separately: 4097 x 64 and 64 x 2305 have small areas and
    // still fail, while 4096 x 904 fails by its area alone. For the last size a 32-bit product
    // would wrap to 1, so an area computed that way would look tiny.
    for (const Size& s : {Size{1920, 1080, true}, Size{1921, 1081, true}, Size{2560, 1440, true}, Size{1, 1, true},
                          Size{0, 0, false}, Size{0, 10, false}, Size{4097, 64, false}, Size{64, 2305, false},
                          Size{4096, 904, false} /* 3,702,784 pixels */, Size{4096, 903, true},
                          Size{0xFFFFFFFF, 0xFFFFFFFF, false}}) {
        // An empty string means the size is accepted; otherwise the text is the full message with
        // the refused size.
        const std::string text = check_stream_size(s.w, s.h);
        if (s.ok) {
            EXPECT_EQ(text, "") << s.w << "x" << s.h;
        } else {
            EXPECT_EQ(text, fmt::format("unsupported stream size {}x{}", s.w, s.h));
        }
    }
}

// --- the pipeline ---

class FakePicture final : public DecodedPicture {
public:
    // The planes are shared with the test, so one set can back several pictures and outlive them.
    // A visible size of 0 stands for no crop, and null planes make a picture that can't be mapped.
    FakePicture(std::shared_ptr<Planes> planes, std::uint32_t visible_w, std::uint32_t visible_h)
        : planes_(std::move(planes)), w_(visible_w), h_(visible_h) {}
    std::uint32_t visible_width() const override { return w_; }
    std::uint32_t visible_height() const override { return h_; }
    std::expected<PictureView, std::string> map() override {
        // This is how a test provokes a map failure: the picture arrives through the sink like any
        // other and fails when the pipeline asks for its pixels.
        if (!planes_) return std::unexpected(std::string("gone"));
        return planes_->view;
    }

private:
    std::shared_ptr<Planes> planes_;
    std::uint32_t w_, h_;
};

using Script = std::function<std::expected<void, BackendFailure>(std::span<const std::uint8_t>, const PictureSink&)>;

class FakeBackend final : public DecodeBackend {
public:
    explicit FakeBackend(Script script) : script_(std::move(script)) {}
    // The script runs on the pipeline's thread, not on the one that called decode on the decoder.
    // State that a script shares with the test therefore has to be atomic or locked.
    std::expected<void, BackendFailure> decode(std::span<const std::uint8_t> unit, const PictureSink& sink) override {
        return script_(unit, sink);
    }
    // The pipeline builds its messages from this name; the tests below expect "the fake decoder
    // errored" and "fake decoder error".
    std::string_view name() const override { return "fake"; }

private:
    Script script_;
};

// A gate the scripted backend or publisher waits on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Counts arrivals and is not lowered when a waiter leaves, so wait_for_waiter also succeeds
    // for one that has already gone through.
    int waiting = 0;
    void wait() {
        std::unique_lock lock(m);
        ++waiting;
        // One condition variable serves both directions: this wakes a test in wait_for_waiter, and
        // release wakes the threads held below. Hence notify_all on both sides, as waking a single
        // thread could pick the wrong kind.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(m);
        // The gate stays open once released, so later units pass straight through and the backlog
        // can drain.
        open = true;
        cv.notify_all();
    }
    // The time limit turns a pipeline that doesn't reach the gate into a failed assertion instead
    // of a hanging test.
    bool wait_for_waiter(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return waiting > 0; });
    }
};

struct Published {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>> pictures;
    // The returned function keeps a pointer to this object, so a Published has to outlive the
    // decoder it is given to. The tests declare it first, which destroys it last.
    FramePublisher publisher() {
        return [this](std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
            std::lock_guard lock(m);
            pictures.emplace_back(w, h, std::move(rgba));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return pictures.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return pictures.size();
    }
};

std::unique_ptr<VideoDecoder> make(Script script, DecoderOptions options, unsigned processors = 2) {
    auto made = make_decode_pipeline(std::make_unique<FakeBackend>(std::move(script)), std::move(options),
                                     PipelineTuning{processors});
    // ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here
    // and the caller gets null.
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The scripts ignore the bytes they are given, so one small unit serves all these tests and their
// behaviour depends on the count of calls alone.
const std::vector<std::uint8_t> k_unit = {0, 0, 0, 1, 9, 0xF0};

TEST(VideoPipeline, SixteenUnitsInFlightThenRetryLoggedAtFirstAndEveryThirtieth) {
    rt::log::ScopedCapture capture;
    Gate gate;
    auto decoder = make([&](auto, auto&) -> std::expected<void, BackendFailure> { gate.wait(); return {}; }, {});
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(decoder->decode(k_unit).has_value()) << "unit " << i;
    // From here the worker holds the first unit inside the backend, so the limit of 16 includes
    // the unit being decoded and not just those still queued. No place can come free during the
    // refusals below.
    ASSERT_TRUE(gate.wait_for_waiter());
    std::vector<int> logged;
    for (int refusal = 1; refusal <= 60; ++refusal) {
        auto r = decoder->decode(k_unit);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), DecodeFailure::retry("decode queue overflow — need an IDR"));
        std::size_t lines = 0;
        for (const auto& rec : capture.sink().records()) lines += rec.message.starts_with("decode queue overflow");
        // The count of matching lines grows when this refusal was logged, so `logged` collects the
        // numbers of the refusals that left a line.
        if (lines > logged.size()) logged.push_back(refusal);
    }
    EXPECT_THAT(logged, testing::ElementsAre(1, 30, 60));
    const auto records = capture.sink().records();
    auto it = std::find_if(records.begin(), records.end(),
                           [](auto& r) { return r.message.starts_with("decode queue overflow — IDR resync"); });
    ASSERT_NE(it, records.end());
    // The first line is written at the first refusal, so its running total is 1.
    EXPECT_EQ(it->get("total"), "1");
    gate.release();
    // Once the backlog drains, units are taken again.
    for (int i = 0; i < 500 && !decoder->decode(k_unit).has_value(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(decoder->decode(k_unit).has_value());
}

TEST(VideoPipeline, AFailedUnitMakesEveryLaterDecodeDead) {
    struct Case {
        // The second string is a text meant for the caller. When it is empty the pipeline makes up
        // a general one from the backend's name; otherwise the caller gets it word for word.
        BackendFailure failure;
        std::string dead_text;
    };
    for (const Case& c : {Case{{"invalid data", ""}, "the fake decoder errored"},
                          Case{{"unsupported stream size 5120x2880", "unsupported stream size 5120x2880"},
                               "unsupported stream size 5120x2880"}}) {
        rt::log::ScopedCapture capture;
        std::atomic<int> calls = 0;
        auto decoder = make(
            [&](auto, auto&) -> std::expected<void, BackendFailure> {
                ++calls;
                return std::unexpected(c.failure);
            },
            {});
        // The first unit is accepted although it is going to fail, since decoding happens later on
        // the worker. The failure shows up in a later call, which is why the loop below polls.
        ASSERT_TRUE(decoder->decode(k_unit).has_value());
        DecodeResult r;
        for (int i = 0; i < 1000 && (r = decoder->decode(k_unit)).has_value(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), DecodeFailure::dead(c.dead_text));
        EXPECT_EQ(decoder->decode(k_unit).error(), DecodeFailure::dead(c.dead_text)) << "sticky";
        EXPECT_TRUE(capture->contains(rt::log::Level::Warn, "fake decoder error"));
        // Dropping the decoder waits for its worker, so the count read next is final. Units that
        // were accepted while the loop was polling must not have reached the script.
        decoder.reset();
        EXPECT_EQ(calls.load(), 1) << "units after the failure are not decoded";
    }
}

// Pictures that arrive while the publisher is busy: only the newest is converted.
TEST(VideoPipeline, OnlyTheNewestPictureIsConverted) {
    rt::log::ScopedCapture capture;
    Gate publishing;
    Published seen;
    auto first = std::make_shared<Planes>(make_planes(ChromaLayout::I420, 4, 2));
    auto second = std::make_shared<Planes>(make_planes(ChromaLayout::I420, 6, 2));
    auto third = std::make_shared<Planes>(make_planes(ChromaLayout::I420, 8, 2));
    std::atomic<int> unit_no = 0;
    DecoderOptions options;
    options.publish = [&](std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
        // Holds the publisher on the 4-pixel-wide first picture, so the next two arrive while it
        // is busy. The widths 4, 6 and 8 tell the pictures apart in the results.
        if (w == 4) publishing.wait();
        seen.publisher()(std::move(rgba), w, h);
    };
    auto decoder = make(
        [&](auto, const PictureSink& sink) -> std::expected<void, BackendFailure> {
            switch (unit_no++) {
                case 0: sink(std::make_unique<FakePicture>(first, 0, 0)); break;
                default:
                    sink(std::make_unique<FakePicture>(second, 0, 0));
                    sink(std::make_unique<FakePicture>(third, 0, 0));
            }
            return {};
        },
        std::move(options));
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    ASSERT_TRUE(publishing.wait_for_waiter());
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    while (unit_no.load() < 2) std::this_thread::sleep_for(1ms);
    // The script raises `unit_no` before it calls the sink, so reaching 2 shows that the second
    // unit has started, not that its pictures have been handed over.
    std::this_thread::sleep_for(20ms);  // the worker hands both pictures off
    publishing.release();
    ASSERT_TRUE(seen.wait_for(2));
    // Gives a third picture, if one were wrongly kept, time to appear before the count is checked.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(seen.m);
    ASSERT_EQ(seen.pictures.size(), 2u);
    EXPECT_EQ(std::get<0>(seen.pictures[0]), 4u);
    EXPECT_EQ(std::get<0>(seen.pictures[1]), 8u);
}

// Large pictures take their buffer from the source (exactly w x h x 4 bytes); small
// ones never ask it.
TEST(VideoPipeline, LargeBuffersComeFromTheSource) {
    std::mutex m;
    std::vector<std::size_t> asked;
    std::vector<const std::uint8_t*> given;
    Published seen;
    DecoderOptions options;
    options.publish = seen.publisher();
    // Returning the local vector keeps its heap block, so the address noted here can be compared
    // with the one that reaches the publisher.
    options.buffers = [&](std::size_t bytes) {
        std::vector<std::uint8_t> b(bytes, 0xEE);
        std::lock_guard lock(m);
        asked.push_back(bytes);
        given.push_back(b.data());
        return b;
    };
    // The large picture needs 1000 x 500 x 4 = 2,000,000 bytes and the small one 300 x 400 x 4 =
    // 480,000; the size from which the source is asked lies between them.
    auto big = std::make_shared<Planes>(make_planes(ChromaLayout::Nv12, 1000, 500));
    auto small = std::make_shared<Planes>(make_planes(ChromaLayout::Nv12, 300, 400));
    std::atomic<int> unit_no = 0;
    auto decoder = make(
        [&](auto, const PictureSink& sink) -> std::expected<void, BackendFailure> {
            sink(std::make_unique<FakePicture>(unit_no++ == 0 ? big : small, 0, 0));
            return {};
        },
        std::move(options));
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    // The first picture must be out before the second unit goes in, or the newer picture could
    // take its place in the hand-off and the large buffer would not be asked for.
    ASSERT_TRUE(seen.wait_for(1));
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    ASSERT_TRUE(seen.wait_for(2));
    std::lock_guard lock(m);
    EXPECT_THAT(asked, testing::ElementsAre(2'000'000u));
    std::lock_guard lock2(seen.m);
    EXPECT_EQ(std::get<2>(seen.pictures[0]).size(), 2'000'000u);
    // Equal addresses show that the pixels were moved all the way to the publisher and not copied
    // into another buffer.
    EXPECT_EQ(std::get<2>(seen.pictures[0]).data(), given[0]) << "the source's buffer itself";
    EXPECT_EQ(std::get<2>(seen.pictures[1]).size(), 480'000u);
}

// A 1,920 x 1,088 decoded picture showing 1,080 rows is cropped; eight band workers
// give the same bytes as one thread; small and odd pictures split safely.
TEST(VideoPipeline, CropsAndSplitsIntoBandsLikeOneThread) {
    struct Case {
        ChromaLayout layout;
        std::uint32_t w, rows, visible_h;
        // The size after cropping: 1920 x 1080 x 4 = 8,294,400, where all 1,088 decoded rows would
        // give 8,355,840.
        std::size_t bytes;
    };
    // A visible height of 0 shows all decoded rows. The 3-row and 1-row pictures have fewer rows
    // than there are workers, so most workers have nothing to convert and the split must still
    // cover each row once.
    for (const Case& c : {Case{ChromaLayout::Nv12, 1920, 1088, 1080, 8'294'400},
                          Case{ChromaLayout::I420, 1921, 1081, 0, 8'306'404},
                          Case{ChromaLayout::Nv12, 1921, 1081, 1081, 8'306'404}, Case{ChromaLayout::I420, 5, 3, 0, 60},
                          Case{ChromaLayout::Nv12, 1, 1, 0, 4}}) {
        auto planes = std::make_shared<Planes>(make_planes(c.layout, c.w, c.rows));
        std::vector<std::uint8_t> results[2];
        int slot = 0;
        for (unsigned processors : {1u, 8u}) {
            Published seen;
            auto decoder = make(
                [&](auto, const PictureSink& sink) -> std::expected<void, BackendFailure> {
                    sink(std::make_unique<FakePicture>(planes, c.w, c.visible_h));
                    return {};
                },
                {.publish = seen.publisher()}, processors);
            ASSERT_TRUE(decoder->decode(k_unit).has_value());
            ASSERT_TRUE(seen.wait_for(1));
            std::lock_guard lock(seen.m);
            auto& [w, h, rgba] = seen.pictures[0];
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.visible_h == 0 ? c.rows : c.visible_h);
            EXPECT_EQ(rgba.size(), c.bytes);
            results[slot++] = rgba;
        }
        // Compared as a plain condition, so a difference prints the size of the picture and not
        // parts of two buffers of 8 MB.
        EXPECT_TRUE(results[0] == results[1]) << c.w << "x" << c.rows << ": bands differ from one thread";
    }
}

// Dropping the decoder while the backend is still decoding: the drop waits for it, the
// picture it finishes late is never published, and no thread is left behind.
TEST(VideoPipeline, DropJoinsEveryThreadAndLatePicturesGoNowhere) {
    // Counted before the decoder exists, as the baseline for the check at the end.
    const std::size_t before = thread_count();
    Gate decoding;
    Published seen;
    auto planes = std::make_shared<Planes>(make_planes(ChromaLayout::Nv12, 64, 64));
    auto decoder = make(
        [&](auto, const PictureSink& sink) -> std::expected<void, BackendFailure> {
            decoding.wait();
            sink(std::make_unique<FakePicture>(planes, 0, 0));
            return {};
        },
        {.publish = seen.publisher()}, 8);
    EXPECT_GT(thread_count(), before);
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    // The second unit waits in the queue behind the one held at the gate, so the drop has both a
    // running and a pending unit to deal with.
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    ASSERT_TRUE(decoding.wait_for_waiter());
    // The drop runs on a thread of its own, because it blocks until the gate opens and this thread
    // has to open it.
    auto dropped = std::async(std::launch::async, [&] { decoder.reset(); });
    EXPECT_EQ(dropped.wait_for(100ms), std::future_status::timeout) << "the drop waits for the worker";
    decoding.release();
    ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
    // The script calls the sink after the drop has begun, so its picture arrives during the
    // teardown and must be discarded there.
    EXPECT_EQ(seen.count(), 0u);
    EXPECT_EQ(thread_count(), before);
}

TEST(VideoPipeline, MapFailureDropsOnePictureAndGoesOn) {
    rt::log::ScopedCapture capture;
    Published seen;
    auto good = std::make_shared<Planes>(make_planes(ChromaLayout::Nv12, 8, 8));
    std::atomic<int> unit_no = 0;
    auto decoder = make(
        [&](auto, const PictureSink& sink) -> std::expected<void, BackendFailure> {
            sink(std::make_unique<FakePicture>(unit_no++ == 0 ? nullptr : good, 0, 0));
            return {};
        },
        {.publish = seen.publisher()});
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    // Waits until the failure has been logged before sending the good picture. Sent earlier, it
    // could replace the bad one in the newest-picture hand-off, and the map failure would not take
    // place.
    for (int i = 0; i < 500 && !capture->contains(rt::log::Level::Warn, "decoded frame map failed"); ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(capture->contains(rt::log::Level::Warn, "decoded frame map failed"));
    ASSERT_TRUE(decoder->decode(k_unit).has_value());
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.count(), 1u);
}

}  // namespace
}  // namespace tandemdesk::platform::video
