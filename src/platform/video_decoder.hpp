#pragma once

// The receiver side of screen extension: decodes the host's H.264 access units and hands
// each picture, converted to RGBA, to the FramePublisher it was built with. VA-API on a
// GPU render node and a software decoder sit behind the same interface.
//
//   if (auto r = decoder->decode(unit); !r && r.error().kind == DecodeFailure::Kind::Retry)
//       ask_for_keyframe();
//
// `decode` is called from one thread at a time (the receiver's "extend-decode") and never
// blocks on the decoding: a decoder that falls behind refuses the unit with Retry, and
// the caller asks the host for a keyframe. Dead means the decoder is unusable from then
// on and stays so; the receiver drops it and ends the session. Only the newest decoded
// picture is converted; older ones that were not taken yet are skipped. The publisher
// runs on the decoder's own conversion thread, one picture at a time. Dropping the
// decoder joins all its threads: once the drop returns, no picture reaches the publisher.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tandemdesk::platform {

// A converted picture: width × height × 4 bytes of RGBA, rows tightly packed.
using FramePublisher = std::function<void(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)>;

struct DecodeFailure {
    enum class Kind { Dead, Retry };
    Kind kind = Kind::Dead;
    std::string text;

    static DecodeFailure dead(std::string text) { return {Kind::Dead, std::move(text)}; }
    static DecodeFailure retry(std::string text) { return {Kind::Retry, std::move(text)}; }
    friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

using DecodeResult = std::expected<void, DecodeFailure>;

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // Queues one access unit (Annex-B); the bytes are copied before it returns.
    virtual DecodeResult decode(std::span<const std::uint8_t> access_unit) = 0;
};

// The largest stream a receiver takes: beyond what any host of this program sends.
inline constexpr std::uint32_t k_max_stream_width = 4'096;
inline constexpr std::uint32_t k_max_stream_height = 2'304;
inline constexpr std::uint64_t k_max_stream_pixels = 3'700'000;

// Empty when a stream of this size can be decoded, else "unsupported stream size {}x{}".
std::string check_stream_size(std::uint32_t width, std::uint32_t height);

// Where converted pictures get their buffers: one of exactly `bytes` bytes, reused when
// the source has one spare. Asked only for pictures over 524,287 bytes; smaller ones get
// a buffer of their own.
using RgbaBufferSource = std::function<std::vector<std::uint8_t>(std::size_t bytes)>;

struct DecoderOptions {
    FramePublisher publish;
    RgbaBufferSource buffers;  // none: a new buffer per picture
    // "vaapi" or "software" forces one backend (TANDEMDESK_VIDEO); none: VA-API first.
    std::optional<std::string> forced;
};

// The decoder, or the text of why none could be built. Blocks (a GPU probe, a start
// check): call it off the runtime's threads.
using DecoderMade = std::expected<std::unique_ptr<VideoDecoder>, std::string>;
DecoderMade make_video_decoder(DecoderOptions options);

// The decoders themselves live in the video library, which only the desktop module and the
// tests link: a headless run never maps the codec libraries. Until one is installed,
// `make_video_decoder` refuses.
using VideoDecoderFactory = DecoderMade (*)(DecoderOptions);
void install_video_decoders(VideoDecoderFactory factory);
// The video library's own factory: VA-API where a render node takes it, else software.
DecoderMade open_video_decoder(DecoderOptions options);

}  // namespace tandemdesk::platform
