#pragma once

// The H.264 encoders of screen extension's host: VA-API on a render node, libx264 in
// software, behind one interface. The caller writes each NV12 picture straight into the
// encoder's own ring (GPU buffers for VA-API, CPU memory for software), then encodes it.
// No codec headers here: the capture path and the tests include this file.
//
//   auto target = encoder->begin_picture();   // the ring's next buffer, mapped
//   convert(source, *target);                 // rows 0..height-1, then padding rows
//   encoder->end_picture();
//   auto units = encoder->encode(force_idr);  // the encoder's raw output for the picture
//
// One thread (the capture thread) makes every call. `encode` without a picture written
// since the last one encodes the last picture again (a keyframe for a still desktop).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::platform::video {

// One writable NV12 picture: `aligned_height` luma rows of `pitch` bytes, then the chroma
// plane of `aligned_height` / 2 rows at `chroma`. The caller fills rows below `height`
// with copies of the last picture row.
struct Nv12Target {
    std::uint8_t* luma = nullptr;
    std::uint8_t* chroma = nullptr;
    std::size_t pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t aligned_height = 0;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // "VA-API" or "software", for log lines.
    virtual std::string_view name() const = 0;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // The next ring buffer, ready for CPU writes until end_picture.
    virtual std::expected<Nv12Target, std::string> begin_picture() = 0;
    virtual void end_picture() = 0;
    // Encodes the picture written last (an IDR when asked) and returns every output the
    // encoder finished for it, in order; the texts of a failure are the caller's to report.
    virtual std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode(bool force_idr) = 0;
    // Constant bitrate at `bits_per_second`; refused: the old rate stands.
    virtual std::expected<void, std::string> retarget(std::uint32_t bits_per_second) = 0;
};

struct EncoderOptions {
    std::uint32_t width = 0;   // even, at least 2
    std::uint32_t height = 0;  // even, at least 2
    std::uint32_t bitrate_bps = 0;
    // "vaapi" or "software" forces one backend (TANDEMDESK_VIDEO); none: VA-API first.
    std::optional<std::string> forced;
};

using EncoderMade = std::expected<std::unique_ptr<VideoEncoder>, std::string>;
EncoderMade make_video_encoder(const EncoderOptions& options);

// Luma rows of a picture as the encoders lay it out: the height rounded up to 16.
inline std::uint32_t aligned_rows(std::uint32_t height) { return (height + 15) & ~std::uint32_t{15}; }

// level_idc for a picture of this area (x10: 42 is level 4.2).
std::uint32_t h264_level(std::uint32_t width, std::uint32_t height);

// One encoder output rewritten with 4-byte start codes, trailing zeros of each NAL unit
// removed, bytes before the first start code dropped. None when no NAL unit remains.
struct AnnexBUnit {
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;  // holds an IDR slice
};
std::optional<AnnexBUnit> normalise_annex_b(std::span<const std::uint8_t> output);

}  // namespace tandemdesk::platform::video
