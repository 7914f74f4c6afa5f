#pragma once

// What the two H.264 encoders share (not for wide inclusion: it brings libavcodec in).

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/av_support.hpp"
#include "platform/video/video_encoder.hpp"

namespace tandemdesk::platform::video {

inline constexpr int k_frame_rate = 60;
// An IDR at least this often, so a receiver that lost the stream recovers unasked.
inline constexpr int k_idr_period = 2048;

// The configuration both backends open with: size, 60 frames a second, Main profile at the
// level of the picture area, no B-frames, low delay, constant bitrate at `bps`.
void configure_h264(AVCodecContext& context, std::uint32_t width, std::uint32_t height, std::uint32_t bps);
// The constant-bitrate settings alone, for opening and for retuning in place.
void set_constant_bitrate(AVCodecContext& context, std::uint32_t bps);

// Opens `context` with the codec's own settings. A setting the codec does not know is a
// refusal too (libavcodec only leaves it behind): "no setting NAME". Else the libavcodec text.
std::expected<void, std::string> open_with_settings(AVCodecContext& context, const AVCodec& codec,
                                                    std::initializer_list<std::pair<const char*, const char*>> settings);

// Every packet the encoder has finished, in order; a failure is the libavcodec text.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> receive_packets(AVCodecContext& context,
                                                                                  AVPacket& packet);

// Refusals that do not depend on the backend.
std::string bitrate_refusal(std::uint32_t bps);

EncoderMade make_vaapi_encoder(const EncoderOptions& options);
EncoderMade make_software_encoder(const EncoderOptions& options);

}  // namespace tandemdesk::platform::video
