// H.264 in software: libx264 through libavcodec, ultrafast and zero latency (slice threads,
// no lookahead, no B-frames), so each picture comes out in the call that submits it. The
// ring is CPU memory in reference-counted buffers, which libavcodec takes without a copy.

#include <array>

#include <fmt/format.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
}

#include "platform/video/encoders.hpp"

namespace tandemdesk::platform::video {

namespace {

struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

class SoftwareEncoder final : public VideoEncoder {
public:
    SoftwareEncoder(CodecContextPtr context, PacketPtr packet, FramePtr frame, std::array<BufferPtr, 2> ring,
                    std::size_t pitch)
        : context_(std::move(context)), packet_(std::move(packet)), frame_(std::move(frame)), ring_(std::move(ring)),
          pitch_(pitch), width_(static_cast<std::uint32_t>(context_->width)),
          height_(static_cast<std::uint32_t>(context_->height)), aligned_(aligned_rows(height_)) {}

    std::string_view name() const override { return "software"; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    std::expected<Nv12Target, std::string> begin_picture() override {
        open_ = next_;
        next_ ^= 1;
        std::uint8_t* base = ring_[open_]->data;
        return Nv12Target{base, base + pitch_ * aligned_, pitch_, width_, height_, aligned_};
    }

    void end_picture() override {
        if (open_ < ring_.size()) last_ = open_;
        open_ = ring_.size();
    }

    std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode(bool force_idr) override {
        AVFrame& f = *frame_;
        f.format = AV_PIX_FMT_NV12;
        f.width = static_cast<int>(width_);
        f.height = static_cast<int>(height_);
        f.buf[0] = av_buffer_ref(ring_[last_].get());
        if (f.buf[0] == nullptr) return std::unexpected(std::string("out of memory"));
        f.data[0] = f.buf[0]->data;
        f.data[1] = f.buf[0]->data + pitch_ * aligned_;
        f.linesize[0] = static_cast<int>(pitch_);
        f.linesize[1] = static_cast<int>(pitch_);
        f.pts = static_cast<std::int64_t>(counter_++);
        // With forced-idr an I picture asked for is an IDR.
        f.pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int sent = avcodec_send_frame(context_.get(), &f);
        av_frame_unref(&f);
        if (sent < 0) return std::unexpected(fmt::format("x264 encode: {}", av_error_text(sent)));
        auto outputs = receive_packets(*context_, *packet_);
        if (!outputs) return std::unexpected(fmt::format("encoder poll: {}", outputs.error()));
        return outputs;
    }

    // libavcodec's x264 wrapper hands a changed rate to x264_encoder_reconfig on the next
    // picture: the stream goes on, no IDR.
    std::expected<void, std::string> retarget(std::uint32_t bits_per_second) override {
        if (auto refused = bitrate_refusal(bits_per_second); !refused.empty()) return std::unexpected(refused);
        set_constant_bitrate(*context_, bits_per_second);
        return {};
    }

private:
    CodecContextPtr context_;
    PacketPtr packet_;
    FramePtr frame_;
    std::array<BufferPtr, 2> ring_;
    std::size_t pitch_;
    std::uint32_t width_, height_, aligned_;
    std::size_t next_ = 0;  // the buffer begin_picture hands out
    std::size_t last_ = 0;  // the picture encode submits
    std::size_t open_ = 2;  // begun, not ended (2: none)
    std::uint64_t counter_ = 0;
};

}  // namespace

EncoderMade make_software_encoder(const EncoderOptions& options) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return std::unexpected(std::string("no libx264 encoder in libavcodec"));
    CodecContextPtr context(avcodec_alloc_context3(codec));
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!context || !packet || !frame) return std::unexpected(std::string("out of memory"));
    configure_h264(*context, options.width, options.height, options.bitrate_bps);
    context->pix_fmt = AV_PIX_FMT_NV12;
    // Slice threads only (zerolatency's choice, said outright): each frame thread would
    // hold a picture back.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;

    if (auto opened = open_with_settings(
            *context, *codec,
            {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"profile", "main"}, {"forced-idr", "1"}});
        !opened) {
        return std::unexpected(fmt::format("x264 refused {}x{}: {}", options.width, options.height, opened.error()));
    }

    // The chroma plane starts at pitch x aligned rows, as in the GPU ring.
    const std::size_t pitch = (std::size_t{options.width} + 63) & ~std::size_t{63};
    const std::uint32_t rows = aligned_rows(options.height);
    std::array<BufferPtr, 2> ring;
    for (auto& buffer : ring) {
        buffer.reset(av_buffer_allocz(pitch * (rows + rows / 2)));
        if (!buffer) return std::unexpected(std::string("out of memory"));
    }
    return std::make_unique<SoftwareEncoder>(std::move(context), std::move(packet), std::move(frame), std::move(ring),
                                             pitch);
}

}  // namespace tandemdesk::platform::video
