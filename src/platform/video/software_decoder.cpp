// H.264 in software: libavcodec's decoder with slice threads and low delay; its 4:2:0
// planes go to the converter as they are.

#include <algorithm>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/video/av_support.hpp"
#include "platform/video/decode_pipeline.hpp"

namespace tandemdesk::platform::video {

namespace {

class SoftwarePicture final : public DecodedPicture {
public:
    explicit SoftwarePicture(FramePtr frame) : frame_(std::move(frame)) {}

    std::uint32_t visible_width() const override { return static_cast<std::uint32_t>(frame_->width); }
    std::uint32_t visible_height() const override { return static_cast<std::uint32_t>(frame_->height); }

    std::expected<PictureView, std::string> map() override {
        const AVFrame& f = *frame_;
        if (f.width <= 0 || f.height <= 0 || f.linesize[0] <= 0 || f.linesize[1] <= 0 || f.linesize[2] <= 0) {
            return std::unexpected(std::string("frame without planes"));
        }
        PictureView view;
        view.width = static_cast<std::uint32_t>(f.width);
        view.height = static_cast<std::uint32_t>(f.height);
        view.layout = ChromaLayout::I420;
        view.luma = {f.data[0], bytes_to_buffer_end(f, f.data[0]), static_cast<std::size_t>(f.linesize[0])};
        view.chroma = {f.data[1], bytes_to_buffer_end(f, f.data[1]), static_cast<std::size_t>(f.linesize[1])};
        view.chroma_v = {f.data[2], bytes_to_buffer_end(f, f.data[2]), static_cast<std::size_t>(f.linesize[2])};
        return view;
    }

private:
    FramePtr frame_;
};

class SoftwareBackend final : public DecodeBackend {
public:
    SoftwareBackend(CodecContextPtr context, PacketPtr packet, FramePtr frame)
        : context_(std::move(context)), packet_(std::move(packet)), frame_(std::move(frame)) {
        context_->opaque = this;
    }

    std::string_view name() const override { return "software"; }

    int open(const AVCodec* codec) { return avcodec_open2(context_.get(), codec, nullptr); }

    std::expected<void, BackendFailure> decode(std::span<const std::uint8_t> unit, const PictureSink& sink) override {
        if (!fill_packet(*packet_, scratch_, unit)) return {};
        int sent = avcodec_send_packet(context_.get(), packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
        if (!size_error_.empty()) return std::unexpected(BackendFailure{size_error_, size_error_});
        if (sent < 0) return std::unexpected(BackendFailure{av_error_text(sent), {}});
        for (;;) {
            int got = avcodec_receive_frame(context_.get(), frame_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
            if (got < 0) return std::unexpected(BackendFailure{av_error_text(got), {}});
            if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
                const char* fmt_name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format));
                std::string text = fmt::format("unsupported picture format {}", fmt_name ? fmt_name : "unknown");
                av_frame_unref(frame_.get());
                return std::unexpected(BackendFailure{text, text});
            }
            auto picture = take_checked_picture(*frame_);
            if (!picture) return std::unexpected(std::move(picture.error()));
            sink(std::make_unique<SoftwarePicture>(std::move(*picture)));
        }
    }

    // Refuses a picture buffer for a stream size the receiver does not take, before any
    // large allocation.
    static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
        auto* self = static_cast<SoftwareBackend*>(context->opaque);
        auto bad = check_stream_size(static_cast<std::uint32_t>(std::max(context->width, 0)),
                                     static_cast<std::uint32_t>(std::max(context->height, 0)));
        if (!bad.empty()) {
            if (self->size_error_.empty()) self->size_error_ = std::move(bad);
            return AVERROR(EINVAL);
        }
        return avcodec_default_get_buffer2(context, frame, flags);
    }

private:
    CodecContextPtr context_;
    PacketPtr packet_;
    FramePtr frame_;
    std::vector<std::uint8_t> scratch_;
    std::string size_error_;
};

}  // namespace

std::expected<std::unique_ptr<DecodeBackend>, std::string> open_software_backend() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return std::unexpected(std::string("no H.264 decoder in libavcodec"));
    CodecContextPtr context(avcodec_alloc_context3(codec));
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!context || !packet || !frame) return std::unexpected(std::string("out of memory"));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads decode one picture at a time (frame threads would add a picture of
    // delay per thread); they end with the context. One per usable core: more only
    // crowd the band workers.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = static_cast<int>(std::clamp(usable_processors(), 1u, 8u));
    context->get_buffer2 = &SoftwareBackend::get_buffer;
    auto backend = std::make_unique<SoftwareBackend>(std::move(context), std::move(packet), std::move(frame));
    if (int opened = backend->open(codec); opened < 0) {
        return std::unexpected(fmt::format("the software decoder failed to start ({})", av_error_text(opened)));
    }
    return backend;
}

}  // namespace tandemdesk::platform::video
