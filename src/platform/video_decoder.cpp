// Which decoders this run has: none until the video library installs its own.
#include "platform/video_decoder.hpp"

#include <atomic>

namespace tandemdesk::platform {

namespace {
std::atomic<VideoDecoderFactory> g_factory{nullptr};
}

void install_video_decoders(VideoDecoderFactory factory) { g_factory.store(factory, std::memory_order_release); }

DecoderMade make_video_decoder(DecoderOptions options) {
    const auto factory = g_factory.load(std::memory_order_acquire);
    if (factory == nullptr) return std::unexpected(std::string("this run has no video decoder"));
    return factory(std::move(options));
}

}  // namespace tandemdesk::platform
