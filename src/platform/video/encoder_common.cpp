// The encoder choice (VA-API first, else libx264), what both backends configure alike, and
// the rewriting of their output into the Annex-B form the wire carries.

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/video/encoders.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {

namespace {
constexpr std::string_view k_target = "tandemdesk_platform::linux::video::host";
// Larger pictures would overflow the ring arithmetic long before any level allows them.
constexpr std::uint32_t k_max_side = 16384;
}  // namespace

std::uint32_t h264_level(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t area = std::uint64_t{width} * height;
    if (area <= 2'100'000) return 42;
    if (area <= 3'700'000) return 51;
    return 52;
}

std::optional<AnnexBUnit> normalise_annex_b(std::span<const std::uint8_t> output) {
    // A 4-byte start code is a 3-byte one after a zero, and that zero goes with the
    // trailing zeros of the unit before it.
    std::vector<std::pair<std::size_t, std::size_t>> units;  // [begin, end) of each payload
    std::size_t open = 0;
    bool have_open = false;
    for (std::size_t i = 0; i + 2 < output.size();) {
        if (output[i] == 0 && output[i + 1] == 0 && output[i + 2] == 1) {
            if (have_open) units.emplace_back(open, i);
            open = i + 3;
            have_open = true;
            i += 3;
        } else {
            ++i;
        }
    }
    if (have_open) units.emplace_back(open, output.size());

    AnnexBUnit out;
    out.bytes.reserve(output.size() + 4 * units.size());
    for (auto [begin, end] : units) {
        while (end > begin && output[end - 1] == 0) --end;
        if (end == begin) continue;
        out.bytes.insert(out.bytes.end(), {0, 0, 0, 1});
        out.bytes.insert(out.bytes.end(), output.begin() + static_cast<std::ptrdiff_t>(begin),
                         output.begin() + static_cast<std::ptrdiff_t>(end));
        if ((output[begin] & 0x1F) == 5) out.keyframe = true;
    }
    if (out.bytes.empty()) return std::nullopt;
    return out;
}

std::string bitrate_refusal(std::uint32_t bps) {
    if (bps == 0) return "a constant bitrate of 0 bps";
    return {};
}

void set_constant_bitrate(AVCodecContext& context, std::uint32_t bps) {
    context.bit_rate = bps;
    context.rc_max_rate = bps;
    // Half a second of the rate: room for an IDR of a busy desktop without a long queue
    // behind it.
    context.rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(bps / 2, INT32_MAX));
}

void configure_h264(AVCodecContext& context, std::uint32_t width, std::uint32_t height, std::uint32_t bps) {
    context.width = static_cast<int>(width);
    context.height = static_cast<int>(height);
    context.time_base = AVRational{1, k_frame_rate};
    context.framerate = AVRational{k_frame_rate, 1};
    context.gop_size = k_idr_period;
    context.max_b_frames = 0;
    context.profile = FF_PROFILE_H264_MAIN;
    context.level = static_cast<int>(h264_level(width, height));
    context.flags |= AV_CODEC_FLAG_LOW_DELAY;
    set_constant_bitrate(context, bps);
}

std::expected<void, std::string> open_with_settings(AVCodecContext& context, const AVCodec& codec,
                                                    std::initializer_list<std::pair<const char*, const char*>> settings) {
    AVDictionary* dictionary = nullptr;
    for (const auto& [key, value] : settings) av_dict_set(&dictionary, key, value, 0);
    const int opened = avcodec_open2(&context, &codec, &dictionary);
    const AVDictionaryEntry* left = av_dict_get(dictionary, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unused = left != nullptr ? left->key : "";
    av_dict_free(&dictionary);
    if (opened < 0) return std::unexpected(av_error_text(opened));
    if (!unused.empty()) return std::unexpected(fmt::format("no setting {}", unused));
    return {};
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> receive_packets(AVCodecContext& context,
                                                                                  AVPacket& packet) {
    std::vector<std::vector<std::uint8_t>> outputs;
    for (;;) {
        const int got = avcodec_receive_packet(&context, &packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return outputs;
        if (got < 0) return std::unexpected(av_error_text(got));
        if (packet.size > 0) outputs.emplace_back(packet.data, packet.data + packet.size);
        av_packet_unref(&packet);
    }
}

EncoderMade make_video_encoder(const EncoderOptions& options) {
    // The codec library chats at INFO on every encoder it opens and closes (its CPU flags, its
    // per-frame statistics) straight onto the program's stderr: only its warnings go there.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    });
    const std::string forced = options.forced.value_or("");
    if (!forced.empty() && forced != "vaapi" && forced != "software") {
        return std::unexpected(fmt::format("unknown video encoder \"{}\" (vaapi or software)", forced));
    }
    if (options.width < 2 || options.height < 2 || options.width % 2 != 0 || options.height % 2 != 0 ||
        options.width > k_max_side || options.height > k_max_side) {
        return std::unexpected(fmt::format("no H.264 encoding at {}x{} (even sides from 2 to {})", options.width,
                                           options.height, k_max_side));
    }
    if (auto refused = bitrate_refusal(options.bitrate_bps); !refused.empty()) {
        return std::unexpected(fmt::format("no H.264 encoding at {}", refused));
    }
    if (forced != "software") {
        auto vaapi = make_vaapi_encoder(options);
        if (vaapi || forced == "vaapi") return vaapi;
        rt::log::info(k_target, fmt::format("no VA-API encoder ({}) — encoding in software", vaapi.error()));
    }
    return make_software_encoder(options);
}

}  // namespace tandemdesk::platform::video
