// H.264 through VA-API: libavcodec's h264_vaapi on the first render node libva opens. The
// ring is two linear R8 GBM buffers on that node, each holding one NV12 picture; the
// capture thread writes them through a mapping of their DMA-BUF, and each picture goes to
// the encoder as that DMA-BUF described as a DRM-PRIME frame and mapped to a VA surface.

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/mem.h>
}
#include <drm_fourcc.h>
#include <gbm.h>

#include "platform/video/encoders.hpp"

namespace tandemdesk::platform::video {

namespace {

// Both ends are tried, so make_vaapi_encoder looks at up to 64 nodes, lowest number first.
constexpr int k_first_node = 128;
constexpr int k_last_node = 191;

std::string errno_text(int e) { return std::strerror(e); }

struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

// Brackets CPU writes into a ring buffer. A failure here leaves the cache maintenance
// undone, nothing worse, so it is not reported.
void sync_dmabuf(int fd, std::uint64_t flags) {
    dma_buf_sync sync{};
    sync.flags = flags;
    // A signal can interrupt the ioctl, so EINTR is tried again. Success or any other error ends
    // the loop at once, and the limit keeps a stream of signals from holding up the caller.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) == 0 || errno != EINTR) return;
    }
}

struct GbmNode {
    int fd = -1;
    gbm_device* device = nullptr;
    GbmNode() = default;
    GbmNode(const GbmNode&) = delete;
    GbmNode& operator=(const GbmNode&) = delete;
    // The GBM device uses fd, so it is destroyed before the descriptor is closed.
    ~GbmNode() {
        if (device != nullptr) gbm_device_destroy(device);
        if (fd >= 0) ::close(fd);
    }
};

// One buffer with its DMA-BUF descriptor and CPU mapping. Each resource has a "not there" value,
// so a buffer that make_ring_buffer gave up halfway is freed correctly.
struct RingBuffer {
    gbm_bo* bo = nullptr;
    int fd = -1;
    std::uint8_t* map = nullptr;
    std::size_t length = 0;
    RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    ~RingBuffer() {
        // munmap needs the same length that was mapped, which is why it is stored next to the
        // pointer.
        if (map != nullptr) ::munmap(map, length);
        if (bo != nullptr) gbm_bo_destroy(bo);
        if (fd >= 0) ::close(fd);
    }
};

// The descriptor of one submitted picture owns its freshly exported DMA-BUF; it goes when
// libavcodec lets go of the VA surface made from it.
void free_descriptor(void*, std::uint8_t* data) {
    auto* desc = reinterpret_cast<AVDRMFrameDescriptor*>(data);
    // This is the descriptor exported for one picture, not the ring buffer's own, so closing it
    // leaves the ring usable.
    if (desc->objects[0].fd >= 0) ::close(desc->objects[0].fd);
    av_free(desc);
}

std::expected<CodecContextPtr, std::string> open_codec(AVBufferRef* frames, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t bps) {
    // Gives each refusal the same opening with the size in it, so the caller can pass the text on
    // as it is.
    auto refused = [&](const std::string& why) {
        return std::unexpected(fmt::format("VAAPI H.264 encoder refused {}x{}: {}", width, height, why));
    };
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (codec == nullptr) return refused("libavcodec has no h264_vaapi");
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return refused("out of memory");
    configure_h264(*context, width, height, bps);
    // The encoder takes GPU surfaces, and sw_pix_fmt names the layout of the pixels inside them.
    // Both must agree with the frames context made in make_vaapi_encoder.
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    context->sw_pix_fmt = AV_PIX_FMT_NV12;
    // A reference of its own, so the caller's stays valid and can be used again when retarget()
    // opens another encoder.
    context->hw_frames_ctx = av_buffer_ref(frames);
    if (context->hw_frames_ctx == nullptr) return refused("out of memory");

    // One picture in flight (async_depth 1): each submitted picture comes out before the call returns.
    if (auto opened = open_with_settings(*context, *codec, {{"rc_mode", "CBR"}, {"async_depth", "1"}}); !opened) {
        return refused(opened.error());
    }
    return context;
}

// A picture goes through begin_picture, the caller's writes, end_picture and then encode. The two
// buffers take turns, so the one handed out for writing is not the one that was ended last.
// encode() may be called again without a new picture and then submits the last one once more.
class VaapiEncoder final : public VideoEncoder {
public:
    VaapiEncoder(std::unique_ptr<GbmNode> gbm, std::array<std::unique_ptr<RingBuffer>, 2> ring, std::size_t pitch,
                 BufferPtr device, BufferPtr frames, CodecContextPtr context, PacketPtr packet, std::uint32_t width,
                 std::uint32_t height)
        : gbm_(std::move(gbm)), ring_(std::move(ring)), device_(std::move(device)), frames_(std::move(frames)),
          packet_(std::move(packet)), context_(std::move(context)), pitch_(pitch), width_(width), height_(height),
          aligned_(aligned_rows(height)) {}

    ~VaapiEncoder() override {
        // A picture that was begun but not ended still has an open CPU access, which is closed
        // while the descriptor exists.
        if (open_ < ring_.size()) sync_dmabuf(ring_[open_]->fd, DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE);
        // The encoder (and the VA surfaces it holds) before the buffers under them.
        context_.reset();
    }

    std::string_view name() const override { return "VA-API"; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    std::expected<Nv12Target, std::string> begin_picture() override {
        // Ends a picture the caller left open, so that each sync start gets its end; that picture
        // then counts as the last one.
        if (open_ < ring_.size()) end_picture();
        open_ = next_;
        // Flips between 0 and 1: the first call opens buffer 0 and leaves 1 for the next, the
        // second opens 1 and leaves 0. This works for a ring of exactly two.
        next_ ^= 1;
        RingBuffer& buffer = *ring_[open_];
        sync_dmabuf(buffer.fd, DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE);
        // Chroma lies behind the aligned luma rows: with a pitch of 1920 and 1088 aligned rows it
        // starts at byte 2088960. import_picture describes the same offset to the encoder, so the
        // two must change together.
        return Nv12Target{buffer.map, buffer.map + pitch_ * aligned_, pitch_, width_, height_, aligned_};
    }

    void end_picture() override {
        // Without a begun picture this does nothing, so a second call is harmless and last_ keeps
        // its value.
        if (open_ >= ring_.size()) return;
        sync_dmabuf(ring_[open_]->fd, DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE);
        // Set here and not in begin_picture, so encode() does not pick up a buffer that is still
        // being written.
        last_ = open_;
        open_ = ring_.size();
    }

    std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode(bool force_idr) override {
        // Before the first end_picture this is buffer 0, which make_ring_buffer filled with zeros.
        auto picture = import_picture(*ring_[last_]);
        if (!picture) return std::unexpected(std::move(picture.error()));
        AVFrame& f = **picture;
        // Counts up by one per submission, also when the same picture is sent again or the send
        // fails. retarget() does not reset it, so timestamps keep rising across encoders.
        f.pts = static_cast<std::int64_t>(counter_++);
        f.pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (int sent = avcodec_send_frame(context_.get(), &f); sent < 0) {
            return std::unexpected(fmt::format("VAAPI encode: {}", av_error_text(sent)));
        }
        auto outputs = receive_packets(*context_, *packet_);
        if (!outputs) return std::unexpected(fmt::format("encoder poll: {}", outputs.error()));
        return outputs;
    }

    // h264_vaapi takes no new rate once open: a fresh encoder at the new rate replaces it
    // (its first picture is an IDR). The old one stays when the new one is refused.
    std::expected<void, std::string> retarget(std::uint32_t bits_per_second) override {
        if (auto refused = bitrate_refusal(bits_per_second); !refused.empty()) return std::unexpected(refused);
        // The new encoder is opened on the same frames context, so the device, the ring and the
        // import path stay as they are. Both encoders exist until the assignment below frees the
        // old one.
        auto fresh = open_codec(frames_.get(), width_, height_, bits_per_second);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        context_ = std::move(*fresh);
        return {};
    }

private:
    // A fresh DMA-BUF of the buffer, described as NV12 in one object, mapped to a VA surface.
    std::expected<FramePtr, std::string> import_picture(RingBuffer& buffer) {
        // Each call exports a new descriptor, so a picture the encoder still holds does not depend
        // on when the ring's own descriptor is closed.
        const int fd = gbm_bo_get_fd(buffer.bo);
        if (fd < 0) return std::unexpected(fmt::format("dmabuf re-export: {}", errno_text(errno)));
        auto* desc = static_cast<AVDRMFrameDescriptor*>(av_mallocz(sizeof(AVDRMFrameDescriptor)));
        // Nothing owns fd yet at this point, so it is closed by hand.
        if (desc == nullptr) {
            ::close(fd);
            return std::unexpected(std::string("dma frame import: out of memory"));
        }
        desc->nb_objects = 1;
        desc->objects[0].fd = fd;
        desc->objects[0].size = buffer.length;
        // The buffer was made with GBM_BO_USE_LINEAR, and the driver has to be told so to read its
        // rows in plain order.
        desc->objects[0].format_modifier = DRM_FORMAT_MOD_LINEAR;
        desc->nb_layers = 1;
        desc->layers[0].format = DRM_FORMAT_NV12;
        desc->layers[0].nb_planes = 2;
        // The values are object index, offset and pitch. Both planes name object 0 and differ in
        // their offset alone.
        desc->layers[0].planes[0] = {0, 0, static_cast<std::ptrdiff_t>(pitch_)};
        desc->layers[0].planes[1] = {0, static_cast<std::ptrdiff_t>(pitch_ * aligned_),
                                     static_cast<std::ptrdiff_t>(pitch_)};
        AVBufferRef* owner =
            av_buffer_create(reinterpret_cast<std::uint8_t*>(desc), sizeof(AVDRMFrameDescriptor), &free_descriptor,
                             nullptr, 0);
        // Once the buffer exists it frees the descriptor and its fd. When creating it fails nobody
        // owns them, so the same function is called directly.
        if (owner == nullptr) {
            free_descriptor(nullptr, reinterpret_cast<std::uint8_t*>(desc));
            return std::unexpected(std::string("dma frame import: out of memory"));
        }
        FramePtr source(av_frame_alloc());
        FramePtr mapped(av_frame_alloc());
        if (!source || !mapped) {
            // The frames do not hold the buffer yet, so it is released here; that closes the fd as
            // well.
            av_buffer_unref(&owner);
            return std::unexpected(std::string("dma frame import: out of memory"));
        }
        source->format = AV_PIX_FMT_DRM_PRIME;
        source->width = static_cast<int>(width_);
        source->height = static_cast<int>(height_);
        // From here `source` owns the descriptor, and the returns below need no cleanup of their
        // own.
        source->buf[0] = owner;
        source->data[0] = owner->data;
        mapped->format = AV_PIX_FMT_VAAPI;
        // The target's format and frames context must be set before the mapping call, which uses
        // them to decide where the surface is made.
        mapped->hw_frames_ctx = av_buffer_ref(frames_.get());
        if (mapped->hw_frames_ctx == nullptr) return std::unexpected(std::string("dma frame import: out of memory"));
        // The mapped frame keeps a reference to its source, so the descriptor lives on after
        // `source` goes out of scope. Read access is enough because the encoder does not write its
        // input.
        if (int e = av_hwframe_map(mapped.get(), source.get(), AV_HWFRAME_MAP_READ); e < 0) {
            return std::unexpected(fmt::format("dma frame import: {}", av_error_text(e)));
        }
        mapped->width = static_cast<int>(width_);
        mapped->height = static_cast<int>(height_);
        return mapped;
    }

    // Declared before the ring so that it is destroyed after it: the buffer objects need their GBM
    // device to be freed.
    std::unique_ptr<GbmNode> gbm_;
    std::array<std::unique_ptr<RingBuffer>, 2> ring_;
    BufferPtr device_;
    BufferPtr frames_;
    PacketPtr packet_;
    CodecContextPtr context_;
    std::size_t pitch_;
    std::uint32_t width_, height_, aligned_;
    std::size_t next_ = 0;  // the buffer begin_picture hands out
    std::size_t last_ = 0;  // the picture encode submits
    std::size_t open_ = 2;  // begun, not ended (2: none)
    std::uint64_t counter_ = 0;
};

std::expected<std::unique_ptr<RingBuffer>, std::string> make_ring_buffer(gbm_device* device, std::uint32_t width,
                                                                         std::uint32_t rows) {
    auto buffer = std::make_unique<RingBuffer>();
    // With one byte per pixel, `width` is the row length in bytes, and `rows` covers luma and
    // chroma together.
    buffer->bo = gbm_bo_create(device, width, rows, GBM_FORMAT_R8, GBM_BO_USE_LINEAR);
    if (buffer->bo == nullptr) {
        return std::unexpected(fmt::format("GBM linear R8 alloc ({}x{}): {}", width, rows, errno_text(errno)));
    }
    const std::uint32_t stride = gbm_bo_get_stride(buffer->bo);
    // A longer stride is accepted, because the pitch used everywhere else is worked out from the
    // real length. A shorter one could not hold a row.
    if (stride < width) {
        return std::unexpected(fmt::format("bo stride: {} bytes for rows of {}", stride, width));
    }
    buffer->fd = gbm_bo_get_fd(buffer->bo);
    if (buffer->fd < 0) return std::unexpected(fmt::format("dmabuf export: {}", errno_text(errno)));
    const std::size_t length = std::size_t{stride} * rows;
    // The mapping must be shared: a private one would keep the writes in the process and the GPU
    // would not see them.
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd, 0);
    if (map == MAP_FAILED) return std::unexpected(std::string("mmap of the encode ring dmabuf failed"));
    // MAP_FAILED is not null, so both are checked; null is also the mark RingBuffer uses for "not
    // mapped".
    if (map == nullptr) return std::unexpected(std::string("mmap returned null"));
    buffer->map = static_cast<std::uint8_t*>(map);
    buffer->length = length;
    // Clears the buffer inside a write bracket like any other CPU write, so a picture encoded
    // before the first capture has defined contents.
    sync_dmabuf(buffer->fd, DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE);
    std::memset(buffer->map, 0, length);
    sync_dmabuf(buffer->fd, DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE);
    return buffer;
}

}  // namespace

EncoderMade make_vaapi_encoder(const EncoderOptions& options) {
    const std::uint32_t width = options.width, height = options.height;
    BufferPtr device;
    std::string node;
    // Stops at the first node where libva opens a device. A node that exists but cannot be opened
    // is passed over, and its error is not reported.
    for (int n = k_first_node; n <= k_last_node && !device; ++n) {
        const std::string path = fmt::format("/dev/dri/renderD{}", n);
        // libva is not asked about nodes that are not there (it would log each one).
        if (::access(path.c_str(), R_OK | W_OK) != 0) continue;
        AVBufferRef* raw = nullptr;
        if (av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_VAAPI, path.c_str(), nullptr, 0) >= 0) {
            device.reset(raw);
            node = path;
        }
    }
    if (!device) return std::unexpected(std::string("no VA-API display (libva)"));

    BufferPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) return std::unexpected(fmt::format("VAAPI H.264 encoder refused {}x{}: out of memory", width, height));
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    // Set before the init call, which checks the formats and size against the device.
    fc->width = static_cast<int>(width);
    fc->height = static_cast<int>(height);
    // No pool: every input surface is one of our buffers, mapped per picture.
    fc->initial_pool_size = 0;
    if (int e = av_hwframe_ctx_init(frames.get()); e < 0) {
        return std::unexpected(fmt::format("VAAPI H.264 encoder refused {}x{}: {}", width, height, av_error_text(e)));
    }
    // Opened before any ring buffer is allocated, so a refused size or rate returns early and
    // costs no GPU memory.
    auto context = open_codec(frames.get(), width, height, options.bitrate_bps);
    if (!context) return std::unexpected(std::move(context.error()));

    // The buffers live on the node the encoder runs on, so the import stays on one device.
    auto gbm = std::make_unique<GbmNode>();
    gbm->fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (gbm->fd < 0) return std::unexpected(std::string("no GPU render node (/dev/dri/renderD12x)"));
    gbm->device = gbm_create_device(gbm->fd);
    if (gbm->device == nullptr) return std::unexpected(fmt::format("GBM device: {}", errno_text(errno)));

    const std::uint32_t aligned = aligned_rows(height);
    std::array<std::unique_ptr<RingBuffer>, 2> ring;
    // If the second buffer fails, the first is freed with the array, ahead of `gbm`, which was
    // declared earlier.
    for (auto& buffer : ring) {
        // NV12 needs half as many chroma rows as luma rows: 1088 aligned rows give 1088 + 544 =
        // 1632.
        auto made = make_ring_buffer(gbm->device, width, aligned + aligned / 2);
        if (!made) return std::unexpected(std::move(made.error()));
        buffer = std::move(*made);
    }
    // Gets the stride back out of the length, which was stride times rows, so the division is
    // exact: 3133440 / 1632 = 1920.
    const std::size_t pitch = ring[0]->length / (aligned + aligned / 2);
    // The encoder keeps a single pitch for both buffers, so a ring with two different strides
    // cannot be described and is refused.
    if (ring[1]->length != ring[0]->length) {
        return std::unexpected(fmt::format("bo stride: {} and {} in one ring", pitch,
                                           ring[1]->length / (aligned + aligned / 2)));
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet) return std::unexpected(std::string("out of memory"));
    return std::make_unique<VaapiEncoder>(std::move(gbm), std::move(ring), pitch, std::move(device), std::move(frames),
                                          std::move(*context), std::move(packet), width, height);
}

}  // namespace tandemdesk::platform::video
