// H.264 in software: libavcodec's decoder with slice threads and low delay; its 4:2:0
// planes go to the converter as they are, in picture memory of our own pool.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/video/av_support.hpp"
#include "platform/video/decode_pipeline.hpp"

namespace tandemdesk::platform::video {

namespace {

// Picture memory for the decoder: one mapping per picture for its three planes, reused as
// pictures come back and never cleared (the decoder writes what it shows; a reused mapping
// only ever held this decoder's own pictures). Fresh pages are what a new decoder pays
// most for (libavcodec's own pool zeroes each new buffer, and on some machines the first
// touch of a page costs more than decoding into it), so mappings of 2 MiB or more are
// asked for as transparent huge pages. Every buffer handed out shares the pool: a picture
// that outlives the decoder keeps its memory, and the last one back frees the pool.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    ~PicturePool() {
        for (const Mapping& m : spare_) unmap(m);
    }

    // get_buffer2 for 8-bit 4:2:0; libavcodec's own allocator for anything else.
    int get(AVCodecContext* context, AVFrame* frame, int flags) {
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
            return avcodec_default_get_buffer2(context, frame, flags);
        }
        Layout layout;
        Mapping memory;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (frame->width != layout_.width || frame->height != layout_.height || frame->format != layout_.format) {
                Layout next;
                if (int bad = plan(context, *frame, next); bad < 0) return bad;
                // Mappings of the old size are unmapped as they come back.
                for (const Mapping& m : spare_) unmap(m);
                spare_.clear();
                layout_ = next;
                ++generation_;
            }
            layout = layout_;
            generation = generation_;
            if (!spare_.empty()) {
                memory = spare_.back();
                spare_.pop_back();
            }
        }
        if (memory.data == nullptr) memory = map(layout.bytes);
        if (memory.data == nullptr) return AVERROR(ENOMEM);
        auto* lease = new (std::nothrow) Lease{shared_from_this(), memory, generation};
        AVBufferRef* buffer =
            lease ? av_buffer_create(memory.data, layout.bytes, &PicturePool::give_back, lease, 0) : nullptr;
        if (buffer == nullptr) {
            delete lease;
            unmap(memory);
            return AVERROR(ENOMEM);
        }
        frame->buf[0] = buffer;
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = memory.data + layout.offset[i];
            frame->linesize[i] = layout.linesize[i];
        }
        frame->extended_data = frame->data;
        return 0;
    }

private:
    struct Layout {
        int width = 0, height = 0, format = AV_PIX_FMT_NONE;
        std::array<int, 3> linesize{};
        std::array<std::size_t, 3> offset{};
        std::size_t bytes = 0;
    };
    struct Mapping {
        std::uint8_t* data = nullptr;
        std::size_t length = 0;
    };
    struct Lease {
        std::shared_ptr<PicturePool> pool;
        Mapping memory;
        std::uint64_t generation = 0;
    };

    static constexpr std::size_t k_huge = std::size_t{2} << 20;

    // The planes as libavcodec's own allocator lays them out: dimensions rounded up by
    // avcodec_align_dimensions2, the width widened until every line size is a multiple of
    // its alignment, and each plane followed by 16 + alignment - 1 bytes that its
    // vector code may read past the end.
    static int plan(AVCodecContext* context, const AVFrame& frame, Layout& out) {
        const auto format = static_cast<AVPixelFormat>(frame.format);
        int w = frame.width, h = frame.height;
        if (w <= 0 || h <= 0) return AVERROR(EINVAL);
        int align[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(context, &w, &h, align);
        int linesize[4] = {};
        for (;;) {
            if (int bad = av_image_fill_linesizes(linesize, format, w); bad < 0) return bad;
            bool aligned = true;
            for (int i = 0; i < 3; ++i) aligned = aligned && (align[i] <= 0 || linesize[i] % align[i] == 0);
            if (aligned) break;
            w += w & ~(w - 1);
        }
        std::size_t sizes[4] = {};
        const std::ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
        if (int bad = av_image_fill_plane_sizes(sizes, format, h, strides); bad < 0) return bad;
        const std::size_t stride_align = static_cast<std::size_t>(std::max({align[0], align[1], align[2], 1}));
        const std::size_t start_align = std::max<std::size_t>(stride_align, 64);
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            out.offset[i] = at;
            out.linesize[i] = linesize[i];
            at += (sizes[i] + 16 + stride_align - 1 + start_align - 1) / start_align * start_align;
        }
        out.width = frame.width;
        out.height = frame.height;
        out.format = frame.format;
        out.bytes = at;
        return 0;
    }

    static Mapping map(std::size_t bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const bool huge = bytes >= k_huge;
        const std::size_t length = huge ? (bytes + k_huge - 1) / k_huge * k_huge : (bytes + page - 1) / page * page;
        // A huge mapping is cut to a 2 MiB boundary out of a larger one.
        const std::size_t reserve = huge ? length + k_huge : length;
        void* at = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return {};
        auto* base = static_cast<std::uint8_t*>(at);
        if (!huge) return {base, length};
        const auto address = reinterpret_cast<std::uintptr_t>(base);
        auto* aligned = reinterpret_cast<std::uint8_t*>((address + k_huge - 1) / k_huge * k_huge);
        if (aligned > base) ::munmap(base, static_cast<std::size_t>(aligned - base));
        if (auto* end = aligned + length; end < base + reserve) {
            ::munmap(end, static_cast<std::size_t>(base + reserve - end));
        }
        // Advice only: where the kernel has none to give, small pages serve the same.
        ::madvise(aligned, length, MADV_HUGEPAGE);
        return {aligned, length};
    }

    static void unmap(const Mapping& m) {
        if (m.data != nullptr) ::munmap(m.data, m.length);
    }

    // A buffer's last reference went, on whichever thread dropped it.
    static void give_back(void* opaque, std::uint8_t*) {
        std::unique_ptr<Lease> lease(static_cast<Lease*>(opaque));
        PicturePool& pool = *lease->pool;
        {
            std::lock_guard lock(pool.mutex_);
            if (lease->generation == pool.generation_) {
                pool.spare_.push_back(lease->memory);
                return;
            }
        }
        unmap(lease->memory);
    }

    std::mutex mutex_;
    Layout layout_;
    std::uint64_t generation_ = 0;
    std::vector<Mapping> spare_;
};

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
        : context_(std::move(context)), packet_(std::move(packet)), frame_(std::move(frame)),
          pool_(std::make_shared<PicturePool>()) {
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
        return self->pool_->get(context, frame, flags);
    }

private:
    CodecContextPtr context_;
    PacketPtr packet_;
    FramePtr frame_;
    std::vector<std::uint8_t> scratch_;
    std::string size_error_;
    // The buffers it lent hold it too: the context may free its pictures after this goes.
    std::shared_ptr<PicturePool> pool_;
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
