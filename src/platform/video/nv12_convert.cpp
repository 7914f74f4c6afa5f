#include "platform/video/nv12_convert.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TD_NV12_X86 1
#endif

#include "platform/video/decode_pipeline.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform::video {

namespace {

// Source pixels are B, G, R, x. The SIMD paths fold each "+ 16" or "+ 128" after the
// shift into the rounding term (a multiple of 256 commutes with >> 8), so they match
// these three to the bit.
inline std::uint8_t luma_of(const std::uint8_t* p) {
    const std::int32_t b = p[0], g = p[1], r = p[2];
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

inline void chroma_of(const std::uint8_t* p, std::uint8_t* uv) {
    const std::int32_t b = p[0], g = p[1], r = p[2];
    uv[0] = static_cast<std::uint8_t>(((112 * b - 87 * g - 26 * r + 128) >> 8) + 128);
    uv[1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}

// Pixels [from, width) of one row; `uv` is null on odd rows.
void row_scalar(const std::uint8_t* src, std::uint32_t from, std::uint32_t width, std::uint8_t* y,
                std::uint8_t* uv) {
    for (std::uint32_t x = from; x < width; ++x) y[x] = luma_of(src + std::size_t{x} * 4);
    if (uv == nullptr) return;
    for (std::uint32_t x = from & ~1u; x < width; x += 2) chroma_of(src + std::size_t{x} * 4, uv + x);
}

#if defined(TD_NV12_X86)
// Two 16-bit multipliers for _mm_madd_epi16: `lo` for the even word, `hi` for the odd one.
constexpr std::int32_t pair(std::int16_t lo, std::int16_t hi) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo)) |
                                     (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16));
}

// A BGRx pixel read as two 16-bit words is (B | G << 8, R | x << 8): masking gives (B, R),
// shifting gives (G, x), and x always meets a zero multiplier.
constexpr std::int32_t k_luma_br = pair(16, 47), k_luma_g = pair(157, 0), k_luma_bias = 128 + (16 << 8);
// Chroma lanes alternate U, V over a pixel doubled in place (the left pixel of its pair).
constexpr std::int32_t k_u_br = pair(112, -26), k_u_g = pair(-87, 0);
constexpr std::int32_t k_v_br = pair(-10, 112), k_v_g = pair(-102, 0);
constexpr std::int32_t k_chroma_bias = 128 + (128 << 8);

inline __m128i luma_four(__m128i px) {
    const __m128i br = _mm_and_si128(px, _mm_set1_epi16(0x00FF));
    const __m128i gx = _mm_srli_epi16(px, 8);
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(k_luma_br)),
                                      _mm_madd_epi16(gx, _mm_set1_epi32(k_luma_g)));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(k_luma_bias)), 8);
}

// Four pixels give two pairs: U, V, U, V of pixels 0 and 2.
inline __m128i chroma_four(__m128i px) {
    const __m128i left = _mm_shuffle_epi32(px, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i br = _mm_and_si128(left, _mm_set1_epi16(0x00FF));
    const __m128i gx = _mm_srli_epi16(left, 8);
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set_epi32(k_v_br, k_u_br, k_v_br, k_u_br)),
                                      _mm_madd_epi16(gx, _mm_set_epi32(k_v_g, k_u_g, k_v_g, k_u_g)));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(k_chroma_bias)), 8);
}

// Whole blocks of 16 pixels from `from`; returns where it stopped. Loads stay inside the
// row's 4 x width bytes, so the last row of a tight source is never overrun.
std::uint32_t row_sse2(const std::uint8_t* src, std::uint32_t from, std::uint32_t width, std::uint8_t* y,
                       std::uint8_t* uv) {
    std::uint32_t x = from;
    for (; x + 16 <= width; x += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(src + std::size_t{x} * 4);
        const __m128i p0 = _mm_loadu_si128(in), p1 = _mm_loadu_si128(in + 1);
        const __m128i p2 = _mm_loadu_si128(in + 2), p3 = _mm_loadu_si128(in + 3);
        // Every value is 15..240 by now, so the saturating packs only narrow.
        const __m128i luma = _mm_packus_epi16(_mm_packs_epi32(luma_four(p0), luma_four(p1)),
                                              _mm_packs_epi32(luma_four(p2), luma_four(p3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), luma);
        if (uv != nullptr) {
            const __m128i chroma = _mm_packus_epi16(_mm_packs_epi32(chroma_four(p0), chroma_four(p1)),
                                                    _mm_packs_epi32(chroma_four(p2), chroma_four(p3)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), chroma);
        }
    }
    return x;
}

#define TD_AVX2 __attribute__((target("avx2")))

TD_AVX2 inline __m256i luma_eight(__m256i px) {
    const __m256i br = _mm256_and_si256(px, _mm256_set1_epi16(0x00FF));
    const __m256i gx = _mm256_srli_epi16(px, 8);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(k_luma_br)),
                                         _mm256_madd_epi16(gx, _mm256_set1_epi32(k_luma_g)));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(k_luma_bias)), 8);
}

TD_AVX2 inline __m256i chroma_eight(__m256i px) {
    const __m256i left = _mm256_shuffle_epi32(px, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256i br = _mm256_and_si256(left, _mm256_set1_epi16(0x00FF));
    const __m256i gx = _mm256_srli_epi16(left, 8);
    const __m256i kbr = _mm256_set_epi32(k_v_br, k_u_br, k_v_br, k_u_br, k_v_br, k_u_br, k_v_br, k_u_br);
    const __m256i kg = _mm256_set_epi32(k_v_g, k_u_g, k_v_g, k_u_g, k_v_g, k_u_g, k_v_g, k_u_g);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, kbr), _mm256_madd_epi16(gx, kg));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(k_chroma_bias)), 8);
}

// Packs four vectors of eight 32-bit results into 32 bytes in pixel order (the packs
// work per 128-bit lane and leave the 4-byte groups interleaved).
TD_AVX2 inline __m256i narrow_eight(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

TD_AVX2 std::uint32_t row_avx2(const std::uint8_t* src, std::uint32_t width, std::uint8_t* y, std::uint8_t* uv) {
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const auto* in = reinterpret_cast<const __m256i*>(src + std::size_t{x} * 4);
        const __m256i p0 = _mm256_loadu_si256(in), p1 = _mm256_loadu_si256(in + 1);
        const __m256i p2 = _mm256_loadu_si256(in + 2), p3 = _mm256_loadu_si256(in + 3);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x),
                            narrow_eight(luma_eight(p0), luma_eight(p1), luma_eight(p2), luma_eight(p3)));
        if (uv != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), narrow_eight(chroma_eight(p0), chroma_eight(p1),
                                                                                 chroma_eight(p2), chroma_eight(p3)));
        }
    }
    return x;
}

const bool k_have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void convert_row(const std::uint8_t* src, std::uint32_t width, std::uint8_t* y, std::uint8_t* uv) {
    std::uint32_t x = 0;
#if defined(TD_NV12_X86)
    if (k_have_avx2) x = row_avx2(src, width, y, uv);
    x = row_sse2(src, x, width, y, uv);
#endif
    row_scalar(src, x, width, y, uv);
}

}  // namespace

void convert_bgrx_rows_to_nv12(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                               std::uint32_t first_row, std::uint32_t rows, std::uint8_t* luma, std::uint8_t* chroma,
                               std::size_t pitch) {
    if (width == 0) return;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t row = std::size_t{first_row} + r;
        std::uint8_t* uv = row % 2 == 0 ? chroma + (row / 2) * pitch : nullptr;
        convert_row(source + row * stride, width, luma + row * pitch, uv);
    }
}

void pad_plane_rows(std::span<std::uint8_t> plane, std::size_t pitch, std::uint32_t rows) {
    if (rows == 0 || pitch == 0) return;
    const std::size_t filled = std::size_t{rows} * pitch;
    if (filled >= plane.size()) return;
    const std::uint8_t* last = plane.data() + filled - pitch;
    for (std::size_t at = filled; at < plane.size(); at += pitch) {
        std::memcpy(plane.data() + at, last, std::min(pitch, plane.size() - at));
    }
}

// Band workers made once: each converts its band of the current picture when the
// generation moves on, and the caller converts band 0 itself (a thread per picture
// cost more than the bands saved).
struct Nv12Converter::Workers {
    struct Job {
        const std::uint8_t* source = nullptr;
        std::size_t stride = 0;
        const Nv12Target* target = nullptr;
        std::uint32_t band = 0, bands = 0;
    };

    explicit Workers(unsigned count) : processors(count) {
        threads.reserve(processors - 1);
        for (unsigned i = 1; i < processors; ++i) {
            threads.push_back(rt::spawn_thread(fmt::format("nv12-band-{}", i), [this, i] { run(i); }));
        }
    }

    ~Workers() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        start.notify_all();
        threads.clear();  // joins
    }

    void convert(const std::uint8_t* source, std::size_t stride, const Nv12Target& target) {
        const std::uint32_t band = band_rows(target.height, processors);
        if (band >= target.height) {
            convert_bgrx_rows_to_nv12(source, stride, target.width, 0, target.height, target.luma, target.chroma,
                                      target.pitch);
            return;
        }
        {
            std::lock_guard lock(mutex);
            job = Job{source, stride, &target, band, (target.height + band - 1) / band};
            pending = job.bands - 1;
            ++generation;
        }
        start.notify_all();
        run_band(0);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return pending == 0; });
    }

    void run_band(std::uint32_t index) {
        const Nv12Target& t = *job.target;
        const std::uint32_t first = index * job.band;
        const std::uint32_t rows = std::min(job.band, t.height - first);
        convert_bgrx_rows_to_nv12(job.source, job.stride, t.width, first, rows, t.luma, t.chroma, t.pitch);
    }

    void run(unsigned index) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                start.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                if (index >= job.bands) continue;
            }
            run_band(index);
            std::lock_guard lock(mutex);
            if (--pending == 0) done.notify_one();
        }
    }

    const unsigned processors;
    std::mutex mutex;
    std::condition_variable start, done;
    Job job;
    std::uint64_t generation = 0;
    std::uint32_t pending = 0;
    bool stopping = false;
    std::vector<std::jthread> threads;
};

Nv12Converter::Nv12Converter(unsigned processors)
    : workers_(std::make_unique<Workers>(std::clamp(processors != 0 ? processors : usable_processors(), 1u, 8u))) {}

Nv12Converter::~Nv12Converter() = default;

void Nv12Converter::convert(const std::uint8_t* source, std::size_t stride, const Nv12Target& target) {
    if (target.width == 0 || target.height == 0) return;
    workers_->convert(source, stride, target);
    const std::size_t pitch = target.pitch;
    const std::uint32_t aligned = std::max(target.aligned_height, target.height);
    pad_plane_rows({target.luma, std::size_t{aligned} * pitch}, pitch, target.height);
    pad_plane_rows({target.chroma, std::size_t{aligned / 2} * pitch}, pitch, (target.height + 1) / 2);
}

}  // namespace tandemdesk::platform::video
