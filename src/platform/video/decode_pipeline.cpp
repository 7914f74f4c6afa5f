/*
 * Turns encoded units into RGBA pictures for a publish callback, on two threads joined by a
 * one-picture slot. decode() queues a copy of each unit; the worker feeds it to the backend, whose
 * pictures go into the slot; the converter maps the newest one, converts it in bands with helper
 * threads and publishes the pixels. A picture still waiting is replaced by a newer one, so slow
 * conversion skips pictures instead of holding up decoding. The first backend error is kept, and
 * from then on decode() answers with it. Shutdown closes the slot before it joins the threads.
 */
#include "platform/video/decode_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sched.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The AVX2 code is enabled per function by a target attribute, not for the whole build, so having
// it compiled says nothing about the CPU; convert_paths asks at run time.
#define TD_CONVERT_AVX2 1
#else
#define TD_CONVERT_AVX2 0
#endif

#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform::video {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::video::decode";

inline std::uint8_t clamp_byte(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Fixed point with 8 fraction bits, for luma starting at 16 and chroma centred on 128. Each bias
// folds in those offsets and a rounding half: for red, 298 * 16 + 459 * 128 - 128 = 63,392. So y =
// 16 with u = v = 128 gives 128 >> 8 = 0, and y = 235 gives 65,390 >> 8 = 255.
inline void put_pixel(std::uint8_t* out, std::int32_t y, std::int32_t u, std::int32_t v) {
    const std::int32_t c = 298 * y;
    out[0] = clamp_byte((c + 459 * v - 63'392) >> 8);
    out[1] = clamp_byte((c - 55 * u - 136 * v + 19'808) >> 8);
    out[2] = clamp_byte((c + 541 * u - 73'888) >> 8);
    out[3] = 255;
}

// Readable bytes a plane needs for `rows` rows of `row_bytes` each.
inline bool plane_covers(const PlaneView& plane, std::uint64_t row_bytes, std::uint64_t rows) {
    if (rows == 0 || row_bytes == 0) return true;
    if (plane.data == nullptr || plane.stride < row_bytes) return false;
    // The last row needs its own bytes but not the full stride. For 1920 bytes by 1080 rows at
    // stride 2048 that is 2048 * 1079 + 1920 = 2,211,712 bytes. The sum is done in 64 bits.
    return static_cast<std::uint64_t>(plane.stride) * (rows - 1) + row_bytes <= plane.length;
}

// Milliseconds per frame, to the microsecond: a 1080p conversion takes well under one.
std::string per_frame_ms(std::chrono::nanoseconds total, std::uint64_t frames) {
    return fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(frames));
}

}  // namespace

// The row converters do no bounds checks, so this has to hold before they are called on a picture.
bool picture_covers(const PictureView& p, std::uint32_t width, std::uint32_t height) {
    if (width > p.width || height > p.height) return false;
    // Odd sizes round up, because the last column or row still has chroma of its own. A 5 x 3
    // picture needs 3 pairs and 2 chroma rows: 6 bytes per row in NV12, or 3 in each of the two
    // I420 planes.
    const std::uint64_t pairs = (std::uint64_t{width} + 1) / 2;
    const std::uint64_t chroma_rows = (std::uint64_t{height} + 1) / 2;
    if (!plane_covers(p.luma, width, height)) return false;
    if (p.layout == ChromaLayout::Nv12) return plane_covers(p.chroma, pairs * 2, chroma_rows);
    return plane_covers(p.chroma, pairs, chroma_rows) && plane_covers(p.chroma_v, pairs, chroma_rows);
}

namespace {

#if defined(__SSE2__)
// Eight pixels at once with the same integer arithmetic as put_pixel: each term is a
// 16-bit multiply-add into 32 bits, shifted and then clamped by saturating packs.
// `u` and `v` hold the chroma of each pixel's pair, 16-bit, duplicated per pixel.
inline void put_eight(std::uint8_t* out, __m128i y8, __m128i u, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y16 = _mm_unpacklo_epi8(y8, zero);
    auto term = [&](__m128i a, __m128i b, std::int16_t ka, std::int16_t kb, std::int32_t bias, __m128i& lo,
                    __m128i& hi) {
        // Each 32-bit lane holds ka in its low half and kb in its high half, so the multiply-add
        // yields a * ka + b * kb. ka goes through an unsigned type because the sign bits of a
        // negative factor such as -55 would otherwise spill into kb's half.
        const __m128i k = _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint16_t>(ka)) |
                                         (static_cast<std::int32_t>(kb) << 16));
        const __m128i b32 = _mm_set1_epi32(bias);
        lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), b32);
        hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k), b32);
    };
    __m128i ylo, yhi, rlo, rhi, glo, ghi, blo, bhi;
    // The luma term is the same for the three channels, so it is computed once and added in
    // `channel`. Terms with a single factor are paired with zero.
    term(y16, zero, 298, 0, 0, ylo, yhi);
    term(v, zero, 459, 0, -63'392, rlo, rhi);
    term(u, v, -55, -136, 19'808, glo, ghi);
    term(u, zero, 541, 0, -73'888, blo, bhi);
    auto channel = [&](__m128i lo, __m128i hi) {
        lo = _mm_srai_epi32(_mm_add_epi32(lo, ylo), 8);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, yhi), 8);
        // Results before clamping lie between -289 and 547, so the first pack to 16 bits loses
        // nothing and the second one does the clamping to 0..255.
        const __m128i w = _mm_packs_epi32(lo, hi);
        return _mm_packus_epi16(w, w);
    };
    const __m128i r = channel(rlo, rhi), g = channel(glo, ghi), b = channel(blo, bhi);
    // Red with green and blue with 255 are interleaved by bytes, then both by 16-bit units, which
    // gives R, G, B, 255 per pixel: pixels 0 to 3 in the first store and 4 to 7 in the second.
    const __m128i rg = _mm_unpacklo_epi8(r, g);
    const __m128i ba = _mm_unpacklo_epi8(b, _mm_set1_epi8(static_cast<char>(0xFF)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rg, ba));
}

// Four 32-bit lanes, each one chroma value in its low 16 bits, to eight 16-bit lanes.
inline __m128i duplicate_pairs(__m128i lanes) { return _mm_or_si128(lanes, _mm_slli_epi32(lanes, 16)); }
#endif

// The pixels from `x` to the end of the row one at a time: all of a row on the portable
// path, the tail after the vector paths' last whole step.
template <ChromaLayout Layout>
inline void row_tail(const PictureView& p, std::uint32_t x, std::uint32_t width, std::size_t row, std::uint8_t* o) {
    // Rows 2k and 2k + 1 share chroma row k, hence row / 2 for chroma and the full row for luma.
    const std::uint8_t* y = p.luma.data + row * p.luma.stride;
    const std::uint8_t* c = p.chroma.data + (row / 2) * p.chroma.stride;
    if constexpr (Layout == ChromaLayout::Nv12) {
        // Clearing or setting the lowest bit of x finds the pair: x = 4 and x = 5 both read bytes
        // 4 and 5. With an odd width the last pixel therefore reads one byte past x, which
        // picture_covers has counted.
        for (; x < width; ++x) put_pixel(o + std::size_t{x} * 4, y[x], c[x & ~1u], c[x | 1u]);
    } else {
        const std::uint8_t* v = p.chroma_v.data + (row / 2) * p.chroma_v.stride;
        for (; x < width; ++x) put_pixel(o + std::size_t{x} * 4, y[x], c[x / 2], v[x / 2]);
    }
}

template <ChromaLayout Layout>
void rows_portable(const PictureView& p, std::uint32_t width, std::size_t first_row, std::uint32_t rows,
                   std::uint8_t* out) {
    // Output rows are packed with no padding, so `out` needs width * 4 bytes for each row.
    const std::size_t row_out = std::size_t{width} * 4;
    for (std::uint32_t r = 0; r < rows; ++r) row_tail<Layout>(p, 0, width, first_row + r, out + r * row_out);
}

#if defined(__SSE2__)
template <ChromaLayout Layout>
void rows_sse2(const PictureView& p, std::uint32_t width, std::size_t first_row, std::uint32_t rows,
               std::uint8_t* out) {
    const std::size_t row_out = std::size_t{width} * 4;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t row = first_row + r;
        const std::uint8_t* y = p.luma.data + row * p.luma.stride;
        std::uint8_t* o = out + std::size_t{r} * row_out;
        std::uint32_t x = 0;
        if constexpr (Layout == ChromaLayout::Nv12) {
            const std::uint8_t* uv = p.chroma.data + (row / 2) * p.chroma.stride;
            const __m128i low16 = _mm_set1_epi32(0xFFFF);
            // A step is taken while eight whole pixels remain, so the 8-byte loads stay inside the
            // row. At width 1366 that is 170 steps up to x = 1360, and row_tail does the last 6.
            for (; x + 8 <= width; x += 8) {
                // Widened to 16 bits, each 32-bit lane holds one pair with u low and v high. The
                // mask keeps u, the shift brings v down, and duplicate_pairs repeats each for the
                // pair's two pixels.
                const __m128i pairs = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv + x)), _mm_setzero_si128());
                put_eight(o + std::size_t{x} * 4, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)),
                          duplicate_pairs(_mm_and_si128(pairs, low16)), duplicate_pairs(_mm_srli_epi32(pairs, 16)));
            }
        } else {
            const std::uint8_t* u = p.chroma.data + (row / 2) * p.chroma.stride;
            const std::uint8_t* v = p.chroma_v.data + (row / 2) * p.chroma_v.stride;
            // Eight pixels use four bytes of each I420 chroma plane. Loading just those four
            // avoids reading past the plane's end, and memcpy makes the address's alignment
            // irrelevant.
            auto four = [](const std::uint8_t* at) {
                std::int32_t bytes = 0;
                std::memcpy(&bytes, at, 4);
                const __m128i zero = _mm_setzero_si128();
                return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
            };
            for (; x + 8 <= width; x += 8) {
                put_eight(o + std::size_t{x} * 4, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)),
                          duplicate_pairs(four(u + x / 2)), duplicate_pairs(four(v + x / 2)));
            }
        }
        row_tail<Layout>(p, x, width, row, o);
    }
}
#endif

#if TD_CONVERT_AVX2
// Sixteen pixels at once, all in 16-bit lanes, with results equal to put_pixel's: for a
// chroma term T, (298y + T) >> 8 == y + q + ((42y + r) >> 8) whenever T == 256q + r, and q
// and r are picked so that 42y + r stays within 16 bits over every y, u and v (products
// that wrap do so in sums that end in range, which 16-bit lanes then hold exactly):
//   R: q = 2v - 248,  r = 96 - 53v
//   G: q = 2,         r = 19296 - 55u - 136v
//   B: q = 2u - 289,  r = 96 + 29u
// The sums are clamped by the saturating pack to bytes.
template <ChromaLayout Layout>
__attribute__((target("avx2"))) void rows_avx2(const PictureView& p, std::uint32_t width, std::size_t first_row,
                                               std::uint32_t rows, std::uint8_t* out) {
    const std::size_t row_out = std::size_t{width} * 4;
    // The factors are held as positive numbers, and the signs of the formulas above come from
    // using add or subtract below.
    const __m256i k42 = _mm256_set1_epi16(42), k53 = _mm256_set1_epi16(53), k29 = _mm256_set1_epi16(29);
    const __m256i k55 = _mm256_set1_epi16(55), k136 = _mm256_set1_epi16(136);
    const __m256i r_rb = _mm256_set1_epi16(96), r_g = _mm256_set1_epi16(19'296);
    const __m256i q_r = _mm256_set1_epi16(248), q_b = _mm256_set1_epi16(289), q_g = _mm256_set1_epi16(2);
    const __m256i opaque = _mm256_set1_epi16(255);
    // Within each 128-bit lane: the first eight bytes with the next eight, byte by byte.
    const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11,
                                         4, 12, 5, 13, 6, 14, 7, 15);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t row = first_row + r;
        const std::uint8_t* y = p.luma.data + row * p.luma.stride;
        const std::uint8_t* c = p.chroma.data + (row / 2) * p.chroma.stride;
        const std::uint8_t* cv =
            Layout == ChromaLayout::I420 ? p.chroma_v.data + (row / 2) * p.chroma_v.stride : nullptr;
        std::uint8_t* o = out + std::size_t{r} * row_out;
        std::uint32_t x = 0;
        // Sixteen whole pixels must remain: a step loads 16 luma bytes and either 16 NV12 chroma
        // bytes or 8 from each I420 plane.
        for (; x + 16 <= width; x += 16) {
            // Each pair's chroma in both 16-bit halves of a 32-bit lane: one per pixel.
            __m256i u, v;
            if constexpr (Layout == ChromaLayout::Nv12) {
                // Each 16-bit unit is one pair, with u in its low byte and v in its high byte;
                // widening gives it a 32-bit lane of its own.
                const __m256i pairs = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x)));
                u = _mm256_and_si256(pairs, _mm256_set1_epi32(0xFF));
                v = _mm256_srli_epi32(pairs, 8);
            } else {
                u = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + x / 2)));
                v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cv + x / 2)));
            }
            u = _mm256_or_si256(u, _mm256_slli_epi32(u, 16));
            v = _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
            const __m256i y16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
            const __m256i y42 = _mm256_mullo_epi16(y16, k42);
            // For y = 235 and v = 128: q = 8 and r = 96 - 6,784 = -6,688, so (9,870 - 6,688) >> 8
            // = 12 and 235 + 8 + 12 = 255, the same as put_pixel gives.
            const __m256i red = _mm256_add_epi16(
                _mm256_add_epi16(y16, _mm256_sub_epi16(_mm256_add_epi16(v, v), q_r)),
                _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(y42, r_rb), _mm256_mullo_epi16(v, k53)), 8));
            // This sum may wrap: u = v = 255 gives 48,705, above the signed 16-bit limit. The
            // subtraction below wraps back, since with y = 0 the true result, 19,296 - 48,705 =
            // -29,409, fits.
            const __m256i uv_g = _mm256_add_epi16(_mm256_mullo_epi16(u, k55), _mm256_mullo_epi16(v, k136));
            const __m256i green = _mm256_add_epi16(
                _mm256_add_epi16(y16, q_g), _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(y42, r_g), uv_g), 8));
            const __m256i blue = _mm256_add_epi16(
                _mm256_add_epi16(y16, _mm256_sub_epi16(_mm256_add_epi16(u, u), q_b)),
                _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(y42, r_rb), _mm256_mullo_epi16(u, k29)), 8));
            // The pack works within each 128-bit lane and leaves eight reds followed by eight
            // greens there; `zip` turns that into red-green pairs.
            const __m256i rg = _mm256_shuffle_epi8(_mm256_packus_epi16(red, green), zip);
            const __m256i ba = _mm256_shuffle_epi8(_mm256_packus_epi16(blue, opaque), zip);
            const __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
            auto* at = reinterpret_cast<__m256i*>(o + std::size_t{x} * 4);
            // The unpacks also stay within lanes, so `lo` holds pixels 0-3 and 8-11 and `hi` holds
            // 4-7 and 12-15. Joining the two low halves gives pixels 0-7, and the two high halves
            // give 8-15.
            _mm256_storeu_si256(at, _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_storeu_si256(at + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
        row_tail<Layout>(p, x, width, row, o);
    }
}
#endif

using RowsFn = void (*)(const PictureView&, std::uint32_t, std::size_t, std::uint32_t, std::uint8_t*);

// A path that was not compiled in falls back to the portable one. The CPU is not checked here, so
// Avx2 may be asked for just where convert_paths lists it.
template <ChromaLayout Layout>
RowsFn rows_for(ConvertPath path) {
    switch (path) {
#if TD_CONVERT_AVX2
        case ConvertPath::Avx2:
            return &rows_avx2<Layout>;
#endif
#if defined(__SSE2__)
        case ConvertPath::Sse2:
            return &rows_sse2<Layout>;
#endif
        default:
            return &rows_portable<Layout>;
    }
}

}  // namespace

// Ordered from fastest to slowest. The portable path is added unconditionally, so the list is not
// empty and front() is valid.
std::vector<ConvertPath> convert_paths() {
    std::vector<ConvertPath> paths;
#if TD_CONVERT_AVX2
    if (__builtin_cpu_supports("avx2")) paths.push_back(ConvertPath::Avx2);
#endif
#if defined(__SSE2__)
    paths.push_back(ConvertPath::Sse2);
#endif
    paths.push_back(ConvertPath::Portable);
    return paths;
}

void convert_rows_to_rgba(const PictureView& p, std::uint32_t width, std::uint32_t first_row, std::uint32_t rows,
                          std::span<std::uint8_t> out, ConvertPath path) {
    const std::size_t row_out = std::size_t{width} * 4;
    if (row_out == 0) return;
    // Cuts the request to the whole rows that fit in `out`: with width 4 and 40 bytes, rows take
    // 16 bytes each and 2 are written. The source planes are not checked. Row first_row lands at
    // the start of `out`, not at its own offset.
    rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, out.size() / row_out));
    if (rows == 0) return;
    const RowsFn fn = p.layout == ChromaLayout::Nv12 ? rows_for<ChromaLayout::Nv12>(path)
                                                     : rows_for<ChromaLayout::I420>(path);
    fn(p, width, first_row, rows, out.data());
}

void convert_rows_to_rgba(const PictureView& p, std::uint32_t width, std::uint32_t first_row, std::uint32_t rows,
                          std::span<std::uint8_t> out) {
    // Chosen once. Band workers may arrive here at the same time, and initialisation of a local
    // static is thread-safe.
    static const ConvertPath fastest = convert_paths().front();
    convert_rows_to_rgba(p, width, first_row, rows, out, fastest);
}

unsigned usable_processors() {
    // A pinned process that spawns a thread per machine core only oversubscribes its own.
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask is larger than cpu_set_t; the machine's thread
    // count then stands in, and 0, meaning unknown, becomes 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

std::uint32_t band_rows(std::uint32_t height, unsigned processors) {
    const std::uint32_t n = std::clamp(processors, 1u, 8u);
    // Rounds up so that the bands number at most n, then up to an even count so that two rows
    // sharing chroma stay in one band. For 1080 rows and 8 processors, 135 becomes 136: seven
    // bands of 136 rows and a last one of 128.
    std::uint32_t band = (height + n - 1) / n;
    if (band % 2 == 1) ++band;
    return band;
}

namespace {

// Band workers made once: each converts its band of the current picture when the
// generation moves on, and the caller converts band 0 itself.
class BandWorkers {
public:
    // Helper i takes band i + 1 in every picture. Band 0 belongs to the caller, so n processors
    // need n - 1 helpers.
    explicit BandWorkers(unsigned helpers) {
        threads_.reserve(helpers);
        for (unsigned i = 0; i < helpers; ++i) {
            threads_.push_back(rt::spawn_thread(fmt::format("extend-band-{}", i + 1), [this, i] { run(i + 1); }));
        }
    }
    ~BandWorkers() {
        {
            // Set under the mutex, so a helper that has just tested its condition cannot go to
            // sleep and miss the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        threads_.clear();  // joins
    }
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

    // Blocks until the whole picture is converted, which is why the job can hold plain references
    // to `picture` and `out`. `band` must not be zero, and there may be at most helpers() + 1
    // bands, or pending_ would not reach zero. One caller at a time.
    void convert(const PictureView& picture, std::uint32_t width, std::uint32_t height, std::uint32_t band,
                 std::span<std::uint8_t> out) {
        const std::uint32_t bands = (height + band - 1) / band;
        {
            std::lock_guard lock(mutex_);
            job_ = Job{&picture, width, height, band, bands, out};
            // Counts the helpers' bands; band 0 is done by the time the wait below starts.
            pending_ = bands - 1;
            ++generation_;
        }
        start_.notify_all();
        run_band(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
    }

private:
    struct Job {
        const PictureView* picture = nullptr;
        std::uint32_t width = 0, height = 0, band = 0, bands = 0;
        std::span<std::uint8_t> out;
    };

    void run_band(std::uint32_t index) {
        // Reads job_ without the lock. That works because convert does not write a new job until
        // every band of this one is finished.
        const std::uint32_t first = index * job_.band;
        const std::uint32_t rows = std::min(job_.band, job_.height - first);
        const std::size_t row_out = std::size_t{job_.width} * 4;
        convert_rows_to_rgba(*job_.picture, job_.width, first, rows,
                             job_.out.subspan(std::size_t{first} * row_out, std::size_t{rows} * row_out));
    }

    void run(unsigned index) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // Comparing generations makes spurious wakes harmless and lets a helper that
                // starts late still see a job posted before it began to wait.
                start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                // A low picture can have fewer bands than there are threads: 10 rows on 8
                // processors make 5 bands of 2, so helpers 5 to 7 go back to waiting. They were
                // not counted in pending_, so they leave it alone.
                if (index >= job_.bands) continue;
            }
            run_band(index);
            std::lock_guard lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable start_, done_;
    Job job_;
    std::uint64_t generation_ = 0;
    std::uint32_t pending_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

// The newest decoded picture, waiting for the converter.
struct Handoff {
    std::mutex mutex;
    std::condition_variable wake;
    // Null while no picture waits.
    std::unique_ptr<DecodedPicture> slot;
    bool closed = false;
};

// Totals since the last log line, touched by the converter thread alone. `frames` counts pictures
// that got through the whole of convert_one.
struct ConvertStats {
    std::uint32_t frames = 0;
    std::chrono::nanoseconds wait{0}, map{0}, convert{0}, post{0};
};

// Calls to decode() come from one thread, which overflow_total_ relies on. State shared with the
// worker sits behind jobs_mutex_ or in atomics, and the picture slot has a mutex of its own, so
// queuing units and handing over pictures do not block each other.
class DecodePipeline final : public VideoDecoder {
public:
    DecodePipeline(std::unique_ptr<DecodeBackend> backend, DecoderOptions options, PipelineTuning tuning)
        : backend_(std::move(backend)), options_(std::move(options)) {
        unsigned n = tuning.processors != 0 ? tuning.processors : usable_processors();
        processors_ = std::clamp(n, 1u, 8u);
        // Made before the converter thread starts, because that thread uses it without a check.
        bands_ = std::make_unique<BandWorkers>(processors_ - 1);
        converter_ = rt::spawn_thread("extend-convert", [this] { run_converter(); });
        worker_ = rt::spawn_thread("extend-avcodec", [this] { run_worker(); });
    }

    ~DecodePipeline() override {
        // Closing first makes a picture the worker finishes now go nowhere; then both
        // threads are joined, so nothing reaches the publisher once this returns.
        {
            std::lock_guard lock(handoff_.mutex);
            handoff_.closed = true;
            // A waiting picture is released here, while the backend that produced it still exists.
            handoff_.slot.reset();
        }
        handoff_.wake.notify_all();
        {
            std::lock_guard lock(jobs_mutex_);
            stopping_ = true;
        }
        jobs_wake_.notify_all();
        // The worker leaves at its next check of stopping_, so units still queued are dropped
        // undecoded. The band workers and the backend go after both joins, when no thread can use
        // them.
        if (worker_.joinable()) worker_.join();
        if (converter_.joinable()) converter_.join();
        bands_.reset();
        jobs_.clear();
        backend_.reset();
    }

    DecodeResult decode(std::span<const std::uint8_t> unit) override {
        // Checked before worker_exited_ so that the stored error text is preferred over the
        // general message.
        if (errored_.load(std::memory_order_acquire)) {
            std::lock_guard lock(jobs_mutex_);
            return std::unexpected(DecodeFailure::dead(error_text_));
        }
        if (worker_exited_.load(std::memory_order_acquire)) {
            return std::unexpected(DecodeFailure::dead(fmt::format("the {} decoder thread exited", backend_->name())));
        }
        // Counts the unit being decoded as well as those queued. The refused unit is lost and
        // later ones may depend on it, so the caller is asked to retry from an IDR. The log gets
        // refusals 1, 30, 60 and so on.
        if (in_flight_.load(std::memory_order_acquire) >= k_max_in_flight) {
            ++overflow_total_;
            if (overflow_total_ == 1 || overflow_total_ % 30 == 0) {
                rt::log::info(k_target,
                              "decode queue overflow — IDR resync (repeats = the decoder is being starved, check the "
                              "frame pool)",
                              {rt::log::field("total", overflow_total_)});
            }
            return std::unexpected(DecodeFailure::retry("decode queue overflow — need an IDR"));
        }
        // The worker reads the bytes after this call has returned, so it needs its own copy.
        std::vector<std::uint8_t> copy(unit.begin(), unit.end());
        // Raised before the unit is visible to the worker, so the worker's decrement cannot come
        // first.
        in_flight_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(std::move(copy));
        }
        jobs_wake_.notify_one();
        return {};
    }

    // For the start check: true once the worker runs.
    bool wait_worker_started(std::chrono::milliseconds limit) {
        std::unique_lock lock(jobs_mutex_);
        return jobs_wake_.wait_for(lock, limit, [&] { return worker_started_; });
    }

private:
    void fail(std::string text) {
        {
            std::lock_guard lock(jobs_mutex_);
            // The first error wins; later ones do not overwrite its text.
            if (errored_.load(std::memory_order_relaxed)) return;
            error_text_ = std::move(text);
        }
        // Set after the text is written, so a decode() that sees the flag finds the text complete.
        errored_.store(true, std::memory_order_release);
    }

    void run_worker() {
        {
            std::lock_guard lock(jobs_mutex_);
            worker_started_ = true;
        }
        // The start check and the worker share this condition variable, hence notify_all.
        jobs_wake_.notify_all();
        const PictureSink sink = [this](std::unique_ptr<DecodedPicture> picture) { hand_off(std::move(picture)); };
        for (;;) {
            std::vector<std::uint8_t> unit;
            {
                std::unique_lock lock(jobs_mutex_);
                jobs_wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) break;
                unit = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // After an error the loop keeps taking units without decoding them, so in_flight_
            // still goes down for each one.
            if (!errored_.load(std::memory_order_acquire)) {
                if (auto done = backend_->decode(unit, sink); !done) {
                    rt::log::warn(k_target, fmt::format("{} decoder error", backend_->name()),
                                  {rt::log::field("status", done.error().status)});
                    fail(done.error().text.empty() ? fmt::format("the {} decoder errored", backend_->name())
                                                   : std::move(done.error().text));
                }
            }
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        }
        worker_exited_.store(true, std::memory_order_release);
    }

    // Runs while the backend decodes and does not wait for the converter: a picture still in the
    // slot is swapped out and counted as skipped.
    void hand_off(std::unique_ptr<DecodedPicture> picture) {
        if (!picture) return;
        std::unique_ptr<DecodedPicture> replaced;
        {
            std::lock_guard lock(handoff_.mutex);
            if (handoff_.closed) return;
            replaced = std::exchange(handoff_.slot, std::move(picture));
        }
        if (replaced) skipped_.fetch_add(1, std::memory_order_relaxed);
        handoff_.wake.notify_one();
        // `replaced` goes back to its decoder here, outside the lock.
    }

    std::vector<std::uint8_t> take_buffer(std::size_t bytes) {
        std::vector<std::uint8_t> buffer;
        // Small pictures get a fresh vector. Larger ones ask the buffer source if one is set, and
        // the resize below makes the length right whatever size came back.
        if (bytes > k_pool_threshold && options_.buffers) buffer = options_.buffers(bytes);
        buffer.resize(bytes);
        return buffer;
    }

    void run_converter() {
        using clock = std::chrono::steady_clock;
        ConvertStats stats;
        auto window = clock::now();
        for (;;) {
            auto t0 = clock::now();
            std::unique_ptr<DecodedPicture> picture;
            {
                std::unique_lock lock(handoff_.mutex);
                handoff_.wake.wait(lock, [&] { return handoff_.closed || handoff_.slot != nullptr; });
                // Closing wins over a waiting picture, so nothing new is converted during
                // shutdown.
                if (handoff_.closed) return;
                picture = std::move(handoff_.slot);
            }
            auto t1 = clock::now();
            stats.wait += t1 - t0;
            convert_one(*picture, stats);
            // Gives the picture back before the next wait, which may be long.
            picture.reset();

            const auto now = clock::now();
            // Requiring at least one frame keeps the per-frame averages from dividing by zero; the
            // window then stays open until a picture has been converted.
            if (now - window >= std::chrono::seconds(5) && stats.frames > 0) {
                const std::uint64_t n = stats.frames;
                rt::log::info(k_target, "extend convert stage times (per frame)",
                              {rt::log::field("frames", n), rt::log::field("skipped", skipped_.exchange(0)),
                               rt::log::field("wait_ms", per_frame_ms(stats.wait, n)),
                               rt::log::field("map_ms", per_frame_ms(stats.map, n)),
                               rt::log::field("convert_ms", per_frame_ms(stats.convert, n)),
                               rt::log::field("post_ms", per_frame_ms(stats.post, n))});
                stats = {};
                window = now;
            }
        }
    }

    // Once map() has succeeded, each way out unmaps the picture. A picture that cannot be used is
    // dropped, and the thread carries on with the next one.
    void convert_one(DecodedPicture& picture, ConvertStats& stats) {
        using clock = std::chrono::steady_clock;
        auto t0 = clock::now();
        auto mapped = picture.map();
        if (!mapped) {
            rt::log::warn(k_target, "decoded frame map failed", {rt::log::field("error", mapped.error())});
            return;
        }
        const PictureView& view = *mapped;
        auto t1 = clock::now();
        stats.map += t1 - t0;
        const std::uint32_t visible_w = picture.visible_width(), visible_h = picture.visible_height();
        // A visible size of 0 means the full size of the view; otherwise the smaller one counts. A
        // view 1088 rows high with 1080 visible is converted as 1080 rows.
        const std::uint32_t width = visible_w == 0 ? view.width : std::min(visible_w, view.width);
        const std::uint32_t height = visible_h == 0 ? view.height : std::min(visible_h, view.height);
        if (width == 0 || height == 0) {
            picture.unmap();
            return;
        }
        if (!picture_covers(view, width, height)) {
            picture.unmap();
            rt::log::warn(k_target, "decoded frame smaller than its size — dropped",
                          {rt::log::field("width", width), rt::log::field("height", height)});
            return;
        }
        auto rgba = take_buffer(std::size_t{width} * height * 4);
        const std::uint32_t band = band_rows(height, processors_);
        // With a single band or no helpers there is nothing to share out, so the picture is
        // converted on this thread.
        if (band >= height || bands_->helpers() == 0) {
            convert_rows_to_rgba(view, width, 0, height, rgba);
        } else {
            bands_->convert(view, width, height, band, rgba);
        }
        auto t2 = clock::now();
        stats.convert += t2 - t1;
        // The pixels are in `rgba` now, so the picture is unmapped before the publisher runs.
        picture.unmap();
        {
            // A picture finished while the decoder is being dropped stays here.
            std::lock_guard lock(handoff_.mutex);
            // The lock is released before publishing, so a slow publisher does not hold up
            // hand_off. If closing comes right after this check, the destructor's join waits for
            // the publish call to end.
            if (handoff_.closed) return;
        }
        if (options_.publish) options_.publish(std::move(rgba), width, height);
        stats.post += clock::now() - t2;
        ++stats.frames;
    }

    std::unique_ptr<DecodeBackend> backend_;
    DecoderOptions options_;
    unsigned processors_ = 1;

    std::atomic<std::int64_t> in_flight_{0};
    std::atomic<bool> errored_{false};
    std::atomic<bool> worker_exited_{false};
    std::atomic<std::uint64_t> skipped_{0};
    std::uint64_t overflow_total_ = 0;  // decode's caller only

    // Guards jobs_, error_text_, stopping_ and worker_started_.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_wake_;
    std::deque<std::vector<std::uint8_t>> jobs_;
    std::string error_text_;
    bool stopping_ = false;
    bool worker_started_ = false;

    Handoff handoff_;
    std::unique_ptr<BandWorkers> bands_;
    std::jthread converter_;
    std::jthread worker_;
};

}  // namespace

DecoderMade make_decode_pipeline(std::unique_ptr<DecodeBackend> backend, DecoderOptions options,
                                 PipelineTuning tuning) {
    if (!backend) return std::unexpected(std::string("no decoder backend"));
    // Copied because the backend is moved into the pipeline on the next line and the failure text
    // still needs its name.
    const std::string name(backend->name());
    auto pipeline = std::make_unique<DecodePipeline>(std::move(backend), std::move(options), tuning);
    // On a time-out the pipeline is destroyed on return, and its destructor stops and joins both
    // threads.
    if (!pipeline->wait_worker_started(std::chrono::milliseconds(100))) {
        return std::unexpected(fmt::format("the {} decoder failed to start (see the log)", name));
    }
    return pipeline;
}

}  // namespace tandemdesk::platform::video
