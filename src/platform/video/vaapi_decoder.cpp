// H.264 through VA-API: libavcodec's decoder with the VA-API hwaccel, decoding into our
// own pool of linear NV12 buffers made with GBM on the render node, so the converter
// reads the pictures straight from those buffers.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/mem.h>
}
#include <drm_fourcc.h>
#include <gbm.h>
#include <va/va.h>
#include <va/va_drmcommon.h>

#include "platform/video/av_support.hpp"
#include "platform/video/decode_pipeline.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::video::decode";
constexpr std::string_view k_start_failed = "the VAAPI decoder failed to start (see the log)";
constexpr std::array<const char*, 2> k_render_nodes = {"/dev/dri/renderD128", "/dev/dri/renderD129"};

// Rounds up to a multiple of `to`, which must not be zero: round_up(1080, 32) is 1111 / 32 * 32 =
// 1088, and a value already on a multiple stays as it is. The sum must fit in 32 bits, which the
// size limit in allocate_nv12_gbm_frame takes care of.
std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }

struct GbmDevice {
    int fd = -1;
    gbm_device* device = nullptr;
    std::string path;
    // The GBM device works through fd, so it has to be destroyed before the descriptor is closed.
    ~GbmDevice() {
        if (device != nullptr) gbm_device_destroy(device);
        if (fd >= 0) ::close(fd);
    }
};

// One decoder frame: a linear R8 buffer object holding NV12 (luma rows, then chroma
// rows), its DMA-BUF descriptor and the VA surface made from it.
struct GbmFrame {
    gbm_bo* bo = nullptr;
    int fd = -1;
    std::uint32_t width = 0, height = 0, pitch = 0, luma_rows = 0, chroma_rows = 0;
    VASurfaceID surface = VA_INVALID_SURFACE;

    GbmFrame() = default;
    GbmFrame(const GbmFrame&) = delete;
    GbmFrame& operator=(const GbmFrame&) = delete;
    // The VA surface is not destroyed here, because that needs the display; SurfacePool does it
    // before its frames go.
    ~GbmFrame() {
        if (fd >= 0) ::close(fd);
        if (bo != nullptr) gbm_bo_destroy(bo);
    }
};

// Returns null on any failure, and the half-built frame then frees what it already holds. For
// 1280x720 the pitch is 1280, the luma takes 736 rows and the chroma round_up(360, 32) = 384, so
// the buffer has 1120 rows.
std::unique_ptr<GbmFrame> allocate_nv12_gbm_frame(gbm_device* device, std::uint32_t w, std::uint32_t h) {
    if (w < 1 || w > 8192 || h < 1 || h > 8192) return nullptr;
    auto frame = std::make_unique<GbmFrame>();
    frame->width = w;
    frame->height = h;
    frame->pitch = round_up(w, 128);
    frame->luma_rows = round_up(h, 32);
    // Chroma has half the rows of luma; adding one first keeps the last chroma row of an odd
    // height.
    frame->chroma_rows = round_up((h + 1) / 2, 32);
    // R8 is one byte per pixel, so the width given to GBM is the pitch in bytes and both planes
    // fit in one plain buffer.
    frame->bo = gbm_bo_create(device, frame->pitch, frame->luma_rows + frame->chroma_rows, GBM_FORMAT_R8,
                              GBM_BO_USE_LINEAR);
    if (frame->bo == nullptr) return nullptr;
    const std::uint32_t stride = gbm_bo_get_stride(frame->bo);
    // import_surface derives plane offsets and the object size from our own pitch. With another
    // stride the driver and the GPU would disagree about where each row starts, so such a buffer
    // is turned down.
    if (stride != frame->pitch) {
        rt::log::warn(k_target, "GBM R8 stride mismatch",
                      {rt::log::field("stride", stride), rt::log::field("pitch", frame->pitch)});
        return nullptr;
    }
    // This descriptor belongs to the frame and is closed by its destructor, separately from the
    // buffer object.
    frame->fd = gbm_bo_get_fd(frame->bo);
    if (frame->fd < 0) return nullptr;
    return frame;
}

// Makes a VA surface over the frame's buffer: NV12, both planes in object 0, linear.
bool import_surface(VADisplay display, GbmFrame& frame) {
    VADRMPRIMESurfaceDescriptor desc{};
    desc.fourcc = VA_FOURCC_NV12;
    desc.width = frame.width;
    desc.height = frame.height;
    desc.num_objects = 1;
    desc.objects[0].fd = frame.fd;
    // Cannot overflow 32 bits: the largest frame allowed is 8192 * (8192 + 4096) = 100663296
    // bytes.
    desc.objects[0].size = frame.pitch * (frame.luma_rows + frame.chroma_rows);
    desc.objects[0].drm_format_modifier = DRM_FORMAT_MOD_LINEAR;
    desc.num_layers = 1;
    desc.layers[0].drm_format = DRM_FORMAT_NV12;
    desc.layers[0].num_planes = 2;
    desc.layers[0].object_index[0] = 0;
    desc.layers[0].offset[0] = 0;
    desc.layers[0].pitch[0] = frame.pitch;
    desc.layers[0].object_index[1] = 0;
    // Chroma starts after the padded luma rows, not after the visible ones: for 1920x1088 that is
    // 1088 * 1920 = 2088960. VaapiPicture::map relies on the same row count to find the chroma.
    desc.layers[0].offset[1] = frame.luma_rows * frame.pitch;
    desc.layers[0].pitch[1] = frame.pitch;

    // Two attributes are needed together: the first says the memory comes as a DRM PRIME
    // descriptor, the second points at it. The pointer refers to the local desc, so it is good for
    // this call alone.
    VASurfaceAttrib attribs[2]{};
    attribs[0].type = VASurfaceAttribMemoryType;
    attribs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribs[0].value.type = VAGenericValueTypeInteger;
    attribs[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2;
    attribs[1].type = VASurfaceAttribExternalBufferDescriptor;
    attribs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribs[1].value.type = VAGenericValueTypePointer;
    attribs[1].value.value.p = &desc;
    VAStatus status = vaCreateSurfaces(display, VA_RT_FORMAT_YUV420, frame.width, frame.height, &frame.surface, 1,
                                       attribs, 2);
    if (status != VA_STATUS_SUCCESS) {
        rt::log::warn(k_target, "VA surface import failed", {rt::log::field("status", vaErrorStr(status))});
        // Puts back the "no surface" mark, so that a failed import leaves no id that could be
        // taken for a live surface.
        frame.surface = VA_INVALID_SURFACE;
        return false;
    }
    return true;
}

// The decoder frames of one stream description. libavcodec's frame pool hands them out;
// the whole set goes when the frames context that owns it is freed (after every picture
// made in it was released).
struct SurfacePool {
    // Declared before the frames so that it is destroyed after them: the buffer objects need their
    // GBM device until the last one is gone. Sharing it lets a pool outlive the backend while
    // pictures are still held.
    std::shared_ptr<GbmDevice> gbm;
    // Borrowed from the VA device context. The frames context holds a reference to that device,
    // which keeps the display open until this pool has been deleted.
    VADisplay display = nullptr;
    std::vector<std::unique_ptr<GbmFrame>> frames;
    // Guards `free`, since buffers may be taken and given back on different threads. `frames` is
    // filled before libavutil gets the pool and does not change afterwards, so find() reads it
    // without the lock.
    std::mutex mutex;
    std::deque<std::size_t> free;  // indices into `frames`

    // The destructor body runs before the members are destroyed, so each surface goes while the
    // buffer under it and the display still exist.
    ~SurfacePool() {
        for (auto& f : frames) {
            if (f->surface != VA_INVALID_SURFACE) vaDestroySurfaces(display, &f->surface, 1);
        }
    }

    // Null means the id does not belong to this pool. map() uses that as its check before it
    // touches a buffer.
    GbmFrame* find(VASurfaceID surface) {
        for (auto& f : frames) {
            if (f->surface == surface) return f.get();
        }
        return nullptr;
    }

    // The free callback of the buffers made in take(). `data` is not memory but the surface id
    // itself, cast to a pointer, so it must not be dereferenced; the search turns the id back into
    // an index.
    static void give_back(void* opaque, std::uint8_t* data) {
        auto* pool = static_cast<SurfacePool*>(opaque);
        const auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(data));
        std::lock_guard lock(pool->mutex);
        for (std::size_t i = 0; i < pool->frames.size(); ++i) {
            if (pool->frames[i]->surface == surface) pool->free.push_back(i);
        }
    }

    // take_pool_frame: the oldest free frame, or none.
    static AVBufferRef* take(void* opaque, size_t) {
        auto* pool = static_cast<SurfacePool*>(opaque);
        std::lock_guard lock(pool->mutex);
        // No frame is added after setup, so an empty list yields null and libavutil reports the
        // request as a failed allocation.
        if (pool->free.empty()) return nullptr;
        const std::size_t i = pool->free.front();
        pool->free.pop_front();
        // VA-API frames in libavutil carry the surface id in the pointer value, which is why the
        // id is cast and no storage is allocated for it.
        auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(pool->frames[i]->surface));
        return av_buffer_create(data, sizeof(VASurfaceID), &SurfacePool::give_back, pool, 0);
    }

    // Installed as the frames context's free callback; user_opaque is the pool that
    // size_frame_pool released to it.
    static void release(AVHWFramesContext* context) { delete static_cast<SurfacePool*>(context->user_opaque); }
};

// Holds a reference to the decoded frame, and through it to the frames context and its
// SurfacePool. The buffer therefore stays valid and is not decoded into again while the picture
// lives, even after the stream has moved to a new pool.
class VaapiPicture final : public DecodedPicture {
public:
    explicit VaapiPicture(FramePtr frame) : frame_(std::move(frame)) {}
    // Unmaps in the body, before frame_ drops its reference, because the buffer object must still
    // exist for that. The qualified name makes the call in a destructor explicit.
    ~VaapiPicture() override { VaapiPicture::unmap(); }

    // The size to show, taken from the frame. map() reports the size of the buffer, which can be
    // larger: a 1080-line stream is coded as 1088 lines.
    std::uint32_t visible_width() const override { return static_cast<std::uint32_t>(frame_->width); }
    std::uint32_t visible_height() const override { return static_cast<std::uint32_t>(frame_->height); }

    // Goes from the frame to its pool, from the surface id to our buffer, waits for the GPU and
    // then maps for reading. The view points into the mapping, so it is valid until unmap(). One
    // mapping is recorded at a time, so a caller must unmap before mapping again.
    std::expected<PictureView, std::string> map() override {
        if (frame_->hw_frames_ctx == nullptr) return std::unexpected(std::string("no frames context"));
        auto* frames = reinterpret_cast<AVHWFramesContext*>(frame_->hw_frames_ctx->data);
        auto* pool = static_cast<SurfacePool*>(frames->user_opaque);
        // data[3] is where a VA-API frame keeps its surface id.
        const auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(frame_->data[3]));
        GbmFrame* gbm = pool != nullptr ? pool->find(surface) : nullptr;
        if (gbm == nullptr) return std::unexpected(std::string("surface not in the frame pool"));
        // Decoding runs on the GPU after libavcodec has returned the frame. Without this wait the
        // CPU could read a picture that is only partly written.
        if (VAStatus s = vaSyncSurface(pool->display, surface); s != VA_STATUS_SUCCESS) {
            return std::unexpected(fmt::format("vaSyncSurface: {}", vaErrorStr(s)));
        }
        // The mapping reports its own stride, which may differ from the buffer's pitch, so the
        // plane addresses below use this one. With a stride of 2048 and 1088 luma rows, chroma
        // starts at byte 2228224.
        std::uint32_t stride = 0;
        void* base = gbm_bo_map(gbm->bo, 0, 0, gbm->pitch, gbm->luma_rows + gbm->chroma_rows, GBM_BO_TRANSFER_READ,
                                &stride, &map_data_);
        if (base == nullptr || stride < gbm->width) {
            // A mapping whose rows are too short is undone right here, because mapped_ is not set
            // yet and unmap() would skip it.
            if (base != nullptr) gbm_bo_unmap(gbm->bo, map_data_);
            map_data_ = nullptr;
            return std::unexpected(std::string("gbm_bo_map failed"));
        }
        mapped_ = gbm->bo;
        const auto* bytes = static_cast<const std::uint8_t*>(base);
        PictureView view;
        view.width = gbm->width;
        view.height = gbm->height;
        view.layout = ChromaLayout::Nv12;
        view.luma = {bytes, std::size_t{stride} * gbm->luma_rows, stride};
        view.chroma = {bytes + std::size_t{stride} * gbm->luma_rows, std::size_t{stride} * gbm->chroma_rows, stride};
        return view;
    }

    // Does nothing when there is no mapping, so it may be called twice, or by the destructor after
    // an explicit call.
    void unmap() override {
        if (mapped_ != nullptr) gbm_bo_unmap(mapped_, map_data_);
        mapped_ = nullptr;
        map_data_ = nullptr;
    }

private:
    FramePtr frame_;
    gbm_bo* mapped_ = nullptr;
    void* map_data_ = nullptr;
};

struct BufferUnref {
    // av_buffer_unref wants the address of the pointer and clears it; here that is the by-value
    // copy, and unique_ptr drops its own.
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

// decode() feeds libavcodec, which calls back into pick_format when it meets a stream description,
// and that builds the frame pool. The callback can return no more than a pixel format, so its
// reason for failing is left in failure_ for decode() to report.
class VaapiBackend final : public DecodeBackend {
public:
    VaapiBackend(std::shared_ptr<GbmDevice> gbm, BufferPtr device, CodecContextPtr context, PacketPtr packet,
                 FramePtr frame)
        : gbm_(std::move(gbm)), device_(std::move(device)), context_(std::move(context)), packet_(std::move(packet)),
          frame_(std::move(frame)) {
        // The callback finds the backend through this pointer, so the object must stay at one
        // address. Both fields are set before open() runs.
        context_->opaque = this;
        context_->get_format = &VaapiBackend::pick_format;
    }

    std::string_view name() const override { return "VAAPI"; }

    int open(const AVCodec* codec) { return avcodec_open2(context_.get(), codec, nullptr); }

    std::expected<void, BackendFailure> decode(std::span<const std::uint8_t> unit, const PictureSink& sink) override {
        // A unit that fill_packet turns down counts as success without a picture.
        if (!fill_packet(*packet_, scratch_, unit)) return {};
        int sent = avcodec_send_packet(context_.get(), packet_.get());
        // The packet is used again for the next unit, so it must not keep pointing at the bytes of
        // this one.
        packet_->data = nullptr;
        packet_->size = 0;
        // Looked at before `sent`, because the callback's reason says more than libavcodec's
        // general error. failure_ is not cleared again, so later units that reach this point fail
        // too.
        if (failure_) return std::unexpected(*failure_);
        if (sent < 0) return std::unexpected(BackendFailure{av_error_text(sent), {}});
        // One unit can yield no picture or several, so the loop drains the decoder until it asks
        // for more input, which is the normal way out.
        for (;;) {
            int got = avcodec_receive_frame(context_.get(), frame_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
            if (failure_) return std::unexpected(*failure_);
            if (got < 0) return std::unexpected(BackendFailure{av_error_text(got), {}});
            // VaapiPicture needs a surface id in the frame, which a picture in system memory does
            // not have.
            if (frame_->format != AV_PIX_FMT_VAAPI) {
                av_frame_unref(frame_.get());
                return std::unexpected(BackendFailure{"a picture outside the GPU frame pool", {}});
            }
            auto picture = take_checked_picture(*frame_);
            if (!picture) return std::unexpected(std::move(picture.error()));
            sink(std::make_unique<VaapiPicture>(std::move(*picture)));
        }
    }

private:
    // libavcodec offers a list ended by AV_PIX_FMT_NONE. Software formats in it are passed over,
    // so there is no quiet fall back to CPU decoding; answering NONE makes the decode call fail.
    static AVPixelFormat pick_format(AVCodecContext* context, const AVPixelFormat* formats) {
        auto* self = static_cast<VaapiBackend*>(context->opaque);
        for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == AV_PIX_FMT_VAAPI) return self->size_frame_pool(context) ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_NONE;
        }
        self->fail({"the stream has no VA-API decoding path", {}});
        return AV_PIX_FMT_NONE;
    }

    void fail(BackendFailure failure) {
        // The first failure is kept, since later ones tend to follow from it.
        if (!failure_) failure_ = std::move(failure);
    }

    // size_frame_pool: a new stream description; the decoder's minimum frames plus 6
    // (the presenter pad), allocated at the coded size.
    bool size_frame_pool(AVCodecContext* context) {
        // Negative sizes become 0 before the cast; otherwise -1 would turn into 4294967295.
        auto bad = check_stream_size(static_cast<std::uint32_t>(std::max(context->width, 0)),
                                     static_cast<std::uint32_t>(std::max(context->height, 0)));
        if (!bad.empty()) {
            fail({bad, bad});
            return false;
        }
        AVBufferRef* raw = nullptr;
        // Returns a frames context that is filled in for this stream but not yet initialised,
        // which leaves room to put our own pool into it. libavcodec allows this call from within
        // get_format.
        if (int e = avcodec_get_hw_frames_parameters(context, device_.get(), AV_PIX_FMT_VAAPI, &raw); e < 0) {
            fail({fmt::format("hw frames parameters: {}", av_error_text(e)), {}});
            return false;
        }
        BufferPtr frames_ref(raw);
        auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_ref->data);
        auto* device = reinterpret_cast<AVHWDeviceContext*>(device_->data);
        auto* va = static_cast<AVVAAPIDeviceContext*>(device->hwctx);
        // With a suggested pool of 20 this makes 26 frames; with 0 it makes 7. The extra ones
        // cover pictures that are still held outside while the decoder needs its reference frames.
        const int n = std::max(frames->initial_pool_size, 1) + 6;
        rt::log::info(k_target, "decoder frame pool sized (incl. presenter pad)", {rt::log::field("frames", n)});

        // Owned locally until the release below, so each early return before it destroys the
        // frames and surfaces made so far.
        auto pool = std::make_unique<SurfacePool>();
        pool->gbm = gbm_;
        pool->display = va->display;
        const auto w = static_cast<std::uint32_t>(frames->width), h = static_cast<std::uint32_t>(frames->height);
        for (int i = 0; i < n; ++i) {
            auto frame = allocate_nv12_gbm_frame(gbm_->device, w, h);
            if (!frame || !import_surface(va->display, *frame)) {
                rt::log::warn(k_target, "GBM frame allocation failed mid-stream",
                              {rt::log::field("info.coded_resolution", fmt::format("{}x{}", w, h))});
                fail({"GBM frame allocation failed mid-stream", {}});
                return false;
            }
            // The index is queued before the frame is added, while size() still equals the
            // position that frame will get. Swapping the two lines would shift each index by one.
            pool->free.push_back(pool->frames.size());
            pool->frames.push_back(std::move(frame));
        }
        // The decoder gets the full list of surfaces up front, because the VA context is created
        // with them as its render targets.
        auto* ids = static_cast<VASurfaceID*>(av_malloc_array(static_cast<size_t>(n), sizeof(VASurfaceID)));
        if (ids == nullptr) {
            fail({"out of memory", {}});
            return false;
        }
        for (int i = 0; i < n; ++i) ids[i] = pool->frames[static_cast<std::size_t>(i)]->surface;
        auto* va_frames = static_cast<AVVAAPIFramesContext*>(frames->hwctx);
        va_frames->surface_ids = ids;
        va_frames->nb_surfaces = n;
        frames->initial_pool_size = n;
        // take() gets the raw pool address, which stays the same when ownership moves below. There
        // is no callback for the pool's own end, as release() deletes the set.
        frames->pool = av_buffer_pool_init2(sizeof(VASurfaceID), pool.get(), &SurfacePool::take, nullptr);
        if (frames->pool == nullptr) {
            fail({"out of memory", {}});
            return false;
        }
        // From here the frames context owns the set and frees it last.
        frames->user_opaque = pool.release();
        // Set before the init call, so that if it fails, dropping frames_ref also deletes the
        // surface set.
        frames->free = &SurfacePool::release;
        if (int e = av_hwframe_ctx_init(frames_ref.get()); e < 0) {
            fail({fmt::format("hw frames init: {}", av_error_text(e)), {}});
            return false;
        }
        // Drops the context's reference to the frames of an earlier description before the new one
        // is stored. Pictures still held elsewhere keep the old set alive through their own
        // references.
        av_buffer_unref(&context->hw_frames_ctx);
        context->hw_frames_ctx = frames_ref.release();
        return true;
    }

    // Members are destroyed from the bottom up: the frame and the codec context go before the VA
    // device, and the GBM device goes last.
    std::shared_ptr<GbmDevice> gbm_;
    BufferPtr device_;
    CodecContextPtr context_;
    PacketPtr packet_;
    FramePtr frame_;
    std::vector<std::uint8_t> scratch_;
    std::optional<BackendFailure> failure_;
};

// Takes the first node that both opens and accepts a GBM device. A node that fails halfway is
// cleaned up by GbmDevice as the loop moves on. The path is kept so that VA-API can be opened on
// the same node as the buffers.
std::shared_ptr<GbmDevice> open_render_node() {
    for (const char* path : k_render_nodes) {
        auto gbm = std::make_shared<GbmDevice>();
        gbm->fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (gbm->fd < 0) continue;
        gbm->device = gbm_create_device(gbm->fd);
        if (gbm->device == nullptr) continue;
        gbm->path = path;
        return gbm;
    }
    return nullptr;
}

bool has_h264_decode(VADisplay display) {
    // libva fills the array without being told its length, so it must have room for the maximum
    // the driver states; at least 1 keeps data() usable.
    std::vector<VAProfile> profiles(static_cast<std::size_t>(std::max(vaMaxNumProfiles(display), 1)));
    int count = 0;
    if (vaQueryConfigProfiles(display, profiles.data(), &count) != VA_STATUS_SUCCESS) return false;
    for (int i = 0; i < count; ++i) {
        const VAProfile p = profiles[static_cast<std::size_t>(i)];
        if (p != VAProfileH264High && p != VAProfileH264Main && p != VAProfileH264ConstrainedBaseline) continue;
        std::vector<VAEntrypoint> entries(static_cast<std::size_t>(std::max(vaMaxNumEntrypoints(display), 1)));
        int n = 0;
        if (vaQueryConfigEntrypoints(display, p, entries.data(), &n) != VA_STATUS_SUCCESS) continue;
        for (int j = 0; j < n; ++j) {
            // VLD is the entry point that takes the coded bitstream itself. One of the three
            // profiles offering it is enough.
            if (entries[static_cast<std::size_t>(j)] == VAEntrypointVLD) return true;
        }
    }
    return false;
}

}  // namespace

std::expected<std::unique_ptr<DecodeBackend>, std::string> open_vaapi_backend() {
    auto gbm = open_render_node();
    if (!gbm) return std::unexpected(std::string("no GPU render node (/dev/dri/renderD12x) for VAAPI decode"));
    // A trial allocation, freed at once: a 1920 by 1632 byte buffer. It lets a node without usable
    // linear buffers fail here instead of after the stream has started.
    if (!allocate_nv12_gbm_frame(gbm->device, 1920, 1088)) {
        return std::unexpected(std::string("GPU buffer allocation failed (GBM linear NV12 probe)"));
    }
    AVBufferRef* raw = nullptr;
    if (int e = av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_VAAPI, gbm->path.c_str(), nullptr, 0); e < 0) {
        rt::log::warn(k_target, "VAAPI device open failed",
                      {rt::log::field("node", gbm->path), rt::log::field("error", av_error_text(e))});
        return std::unexpected(std::string(k_start_failed));
    }
    BufferPtr device(raw);
    auto* va = static_cast<AVVAAPIDeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(device->data)->hwctx);
    if (!has_h264_decode(va->display)) {
        rt::log::warn(k_target, "the VA-API driver has no H.264 decoding", {rt::log::field("node", gbm->path)});
        return std::unexpected(std::string(k_start_failed));
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // A missing codec leaves the context null, so the single check below covers it and open() does
    // not see a null codec.
    CodecContextPtr context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!context || !packet || !frame) return std::unexpected(std::string(k_start_failed));
    // The context gets a reference of its own, because `device` itself moves into the backend.
    context->hw_device_ctx = av_buffer_ref(device.get());
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // With one thread get_format runs on the thread that calls decode(), so failure_ needs no
    // lock. It also avoids the delay that frame threading would add.
    context->thread_count = 1;
    auto backend = std::make_unique<VaapiBackend>(std::move(gbm), std::move(device), std::move(context),
                                                  std::move(packet), std::move(frame));
    if (int opened = backend->open(codec); opened < 0) {
        rt::log::warn(k_target, "VAAPI decoder open failed", {rt::log::field("error", av_error_text(opened))});
        return std::unexpected(std::string(k_start_failed));
    }
    return backend;
}

}  // namespace tandemdesk::platform::video
