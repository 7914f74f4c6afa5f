#pragma once

// What the H.264 decoders share: a worker that runs the codec on queued access units
// (at most 16 in flight), a hand-off slot that keeps only the newest decoded picture, and
// the "extend-convert" thread that turns it into RGBA over a few band workers made once
// with the pipeline. A backend (VA-API, software) only decodes; it sees no threads but
// the worker's. No codec headers here: the tests and the bench include this file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/video_decoder.hpp"

namespace tandemdesk::platform::video {

inline constexpr std::int64_t k_max_in_flight = 16;
// RGBA buffers up to this size are plain allocations; larger ones come from the pool.
inline constexpr std::size_t k_pool_threshold = 524'287;


enum class ChromaLayout {
    Nv12,  // one plane of interleaved U,V pairs
    I420,  // separate U and V planes
};

struct PlaneView {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;  // readable bytes from `data`
    std::size_t stride = 0;
};

// A mapped picture of `width` x `height` luma samples (its coded size), 4:2:0.
struct PictureView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ChromaLayout layout = ChromaLayout::Nv12;
    PlaneView luma;
    PlaneView chroma;  // NV12: the U,V plane; I420: U
    PlaneView chroma_v;  // I420 only
};

// True when every byte the converter reads for `width` x `height` pixels lies inside
// the planes (NV12 reads ⌈width/2⌉ pairs per chroma row, I420 ⌈width/2⌉ bytes per plane
// row, ⌈height/2⌉ chroma rows).
bool picture_covers(const PictureView& picture, std::uint32_t width, std::uint32_t height);

// BT.709 limited range to full-range RGBA for output rows [first_row, first_row + rows)
// of a `width`-wide picture; `out` holds those rows, packed. Only whole rows that fit in
// `out` are written. The caller has checked picture_covers.
void convert_rows_to_rgba(const PictureView& picture, std::uint32_t width, std::uint32_t first_row,
                          std::uint32_t rows, std::span<std::uint8_t> out);

// The converter's code paths; every one gives the same bytes as Portable.
enum class ConvertPath {
    Portable,  // one pixel at a time
    Sse2,
    Avx2,
};
// The paths this processor runs, fastest first: convert_rows_to_rgba above takes the first.
std::vector<ConvertPath> convert_paths();
// The same conversion by `path` (one convert_paths gave), for the tests and the bench.
void convert_rows_to_rgba(const PictureView& picture, std::uint32_t width, std::uint32_t first_row,
                          std::uint32_t rows, std::span<std::uint8_t> out, ConvertPath path);

// Rows per conversion band for `processors` (1 when unknown, at most 8): ⌈height/n⌉,
// plus 1 when odd.
std::uint32_t band_rows(std::uint32_t height, unsigned processors);

// One decoded picture, owned by the pipeline until converted. It keeps its decoder
// buffer alive; dropping it returns the buffer.
class DecodedPicture {
public:
    virtual ~DecodedPicture() = default;
    // The size the stream shows (the decoder may hold more rows, such as 1,088 for 1,080).
    virtual std::uint32_t visible_width() const = 0;
    virtual std::uint32_t visible_height() const = 0;
    // Makes the picture readable; the view stays valid until unmap or destruction.
    virtual std::expected<PictureView, std::string> map() = 0;
    virtual void unmap() {}
};

// Pictures a backend hands out while decoding one unit; called on the worker thread.
using PictureSink = std::function<void(std::unique_ptr<DecodedPicture>)>;

// Why a backend gave up: `status` for the log; `text` is what `decode` answers from then
// on (empty: "the {name} decoder errored").
struct BackendFailure {
    std::string status;
    std::string text;
};

class DecodeBackend {
public:
    virtual ~DecodeBackend() = default;
    // Decodes one access unit on the worker thread. A failure makes the decoder dead.
    virtual std::expected<void, BackendFailure> decode(std::span<const std::uint8_t> unit, const PictureSink& sink) = 0;
    // "VAAPI" or "software": for the decoder's own texts.
    virtual std::string_view name() const = 0;
};

// Processors this process may run on (its affinity mask, else the machine's), at least 1.
unsigned usable_processors();

struct PipelineTuning {
    unsigned processors = 0;  // 0: usable_processors()
};

// Starts the worker, the converter and its band workers, and waits (at most 100 ms) for
// the worker to run: else "the {name} decoder failed to start (see the log)".
DecoderMade make_decode_pipeline(std::unique_ptr<DecodeBackend> backend, DecoderOptions options,
                                 PipelineTuning tuning = {});

// The backends. Each blocks while it opens its device and codec.
std::expected<std::unique_ptr<DecodeBackend>, std::string> open_vaapi_backend();
std::expected<std::unique_ptr<DecodeBackend>, std::string> open_software_backend();

}  // namespace tandemdesk::platform::video
