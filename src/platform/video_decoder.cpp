// Which decoders this run has (none until the video library installs its own), and the
// stream sizes any of them takes.
#include "platform/video_decoder.hpp"

#include <atomic>

#include <fmt/format.h>

namespace tandemdesk::platform {

namespace {
std::atomic<VideoDecoderFactory> g_factory{nullptr};
}

std::string check_stream_size(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (width == 0 || height == 0 || width > k_max_stream_width || height > k_max_stream_height ||
        pixels > k_max_stream_pixels) {
        return fmt::format("unsupported stream size {}x{}", width, height);
    }
    return {};
}

void install_video_decoders(VideoDecoderFactory factory) { g_factory.store(factory, std::memory_order_release); }

DecoderMade make_video_decoder(DecoderOptions options) {
    const auto factory = g_factory.load(std::memory_order_acquire);
    if (factory == nullptr) return std::unexpected(std::string("this run has no video decoder"));
    return factory(std::move(options));
}

}  // namespace tandemdesk::platform
