// The capture thread's PipeWire side: the connection over the portal's descriptor, the
// stream and its parameters, the listeners, the timers and the loop stop. Each buffer is
// handed to the frame path as a plain view.

#include "platform/video/capture_stream.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

// PipeWire's and SPA's call macros expand to GNU statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

#include "platform/video/frame_path.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::video::host";
constexpr auto k_idle_period = std::chrono::milliseconds(50);

// The frame path gets the negotiated format as a plain number from info.format, so its own
// constants must equal SPA's. A mismatch stops the build here instead of showing up as swapped
// colour channels.
static_assert(pixel_format::rgbx == SPA_VIDEO_FORMAT_RGBx && pixel_format::bgrx == SPA_VIDEO_FORMAT_BGRx &&
              pixel_format::xrgb == SPA_VIDEO_FORMAT_xRGB && pixel_format::xbgr == SPA_VIDEO_FORMAT_xBGR &&
              pixel_format::rgba == SPA_VIDEO_FORMAT_RGBA && pixel_format::bgra == SPA_VIDEO_FORMAT_BGRA &&
              pixel_format::argb == SPA_VIDEO_FORMAT_ARGB);
// view_of copies the header and chunk flags unchanged, so the constants kept outside SPA must name
// the same bits.
static_assert(k_header_flag_corrupted == SPA_META_HEADER_FLAG_CORRUPTED);
static_assert(k_chunk_flag_corrupted == SPA_CHUNK_FLAG_CORRUPTED);
static_assert(k_cursor_meta_bytes == sizeof(spa_meta_cursor) && k_bitmap_meta_bytes == sizeof(spa_meta_bitmap));

// Takes a positive errno value. PipeWire calls return it negated, which is why callers pass -rc.
std::string errno_text(int code) { return std::generic_category().message(code); }

// 48 bytes of cursor and bitmap records plus the pixels.
constexpr std::int32_t cursor_meta_size(std::int32_t w, std::int32_t h) {
    // Four bytes per pixel follow the records: 384 x 384 gives 48 + 589,824 = 589,872 bytes, and
    // the largest size asked for, 1024 x 1024, gives 4,194,352, well inside 32 bits.
    return static_cast<std::int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
}

// A stop message bumps the count and wakes the loop through the eventfd.
class EventFdLoopStop final : public LoopStop {
public:
    // Takes ownership of the descriptor. The object is shared with the thread that stops the
    // capture, so the descriptor stays open until the last holder lets go, and a late send() still
    // writes to this eventfd rather than to a reused number.
    explicit EventFdLoopStop(int fd) : fd_(fd) {}
    ~EventFdLoopStop() override { ::close(fd_); }
    EventFdLoopStop(const EventFdLoopStop&) = delete;
    EventFdLoopStop& operator=(const EventFdLoopStop&) = delete;

    void send() override {
        // The count and the wake change under one lock, so take() cannot drain the eventfd without
        // also getting the count that belongs to it.
        std::lock_guard lock(mutex_);
        ++queued_;
        const std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    std::uint64_t take() {
        std::lock_guard lock(mutex_);
        std::uint64_t value = 0;
        // The read sets the eventfd back to zero, so the loop does not wake again for the same
        // messages; the value read is dropped. After three sends before one wake, a single read
        // clears them and queued_ yields 3. The descriptor is non-blocking, so an empty one ends
        // this loop at once.
        while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
        }
        return std::exchange(queued_, 0);
    }
    int fd() const { return fd_; }

private:
    std::mutex mutex_;
    std::uint64_t queued_ = 0;
    int fd_;
};

// A serialised parameter object in storage of its own.
struct Pod {
    // 512 bytes, held as 64-bit words because pods need 8-byte alignment. `pod` points into this
    // array, so a copied or moved Pod would still refer to the old object's storage.
    std::array<std::uint64_t, 64> storage{};
    const spa_pod* pod = nullptr;
};

// Offers exactly one format, BGRx at the given size, with no ranges to choose from. The frame rate
// of 0/1 stands for a variable rate.
void build_format(Pod& out, std::uint32_t width, std::uint32_t height) {
    spa_pod_builder b{};
    spa_pod_builder_init(&b, out.storage.data(), sizeof out.storage);
    spa_pod_frame f{};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, width, height);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, 0, 1);
    out.pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    // The pop gives null when the object outgrew its storage. Its size does not depend on width or
    // height, so that would be an error in this code and not in the input, hence the abort.
    if (out.pod == nullptr) {
        rt::log::error(k_target, "serialize format pod");
        std::abort();
    }
}

void build_header_meta(Pod& out) {
    spa_pod_builder b{};
    spa_pod_builder_init(&b, out.storage.data(), sizeof out.storage);
    spa_pod_frame f{};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_Header);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, static_cast<std::int32_t>(sizeof(spa_meta_header)));
    out.pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    if (out.pod == nullptr) {
        rt::log::error(k_target, "serialize header meta pod");
        std::abort();
    }
}

void build_cursor_meta(Pod& out) {
    spa_pod_builder b{};
    spa_pod_builder_init(&b, out.storage.data(), sizeof out.storage);
    spa_pod_frame f{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_Cursor);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    // A range choice lists default, minimum and maximum in that order: 589,872, 52 and 4,194,352
    // bytes. The choice is nested in the object, so it has to be popped first.
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, cursor_meta_size(384, 384));
    spa_pod_builder_int(&b, cursor_meta_size(1, 1));
    spa_pod_builder_int(&b, cursor_meta_size(1024, 1024));
    spa_pod_builder_pop(&b, &choice);
    out.pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    if (out.pod == nullptr) {
        rt::log::error(k_target, "serialize meta pod");
        std::abort();
    }
}

// The user data of every callback below. They run on the loop's thread, so nothing here is locked.
// The pointers are borrowed from run_capture_thread, and the object must stay at one address until
// the listener and the sources are gone.
struct Capture {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    FramePath* path = nullptr;
    EventFdLoopStop* loop_stop = nullptr;
    bool cursor_as_meta = true;
    Pod header_meta;
    Pod cursor_meta;

    // The metadata objects: header, then cursor when it comes as metadata.
    std::size_t meta_params(std::array<const spa_pod*, 3>& params, std::size_t at) const {
        // `at` is the first free slot, and the result is the number of slots filled. Behind the
        // format, at = 1 gives 3 with the cursor or 2 without; alone, at = 0 gives 2 or 1. A start
        // above 1 would overrun the array when the cursor is included.
        params[at++] = header_meta.pod;
        if (cursor_as_meta) params[at++] = cursor_meta.pod;
        return at;
    }
};

// Copies no pixels: data and cursor point into the PipeWire buffer, so the view is good until that
// buffer is queued back. Absent parts keep the view's defaults.
BufferView view_of(pw_buffer* pw) {
    BufferView v;
    spa_buffer* b = pw->buffer;
    if (b == nullptr) return v;
    if (const auto* h = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
        v.header = HeaderMetaView{h->flags, h->seq};
    }
    v.damage = spa_buffer_find_meta(b, SPA_META_VideoDamage) != nullptr;
    // A block too short for the fixed cursor record counts as no cursor. The span covers the whole
    // block, so what follows that record can be reached too.
    if (const spa_meta* m = spa_buffer_find_meta(b, SPA_META_Cursor);
        m != nullptr && m->data != nullptr && m->size >= sizeof(spa_meta_cursor)) {
        v.cursor = {static_cast<const std::uint8_t*>(m->data), m->size};
    }
    if (b->n_datas > 0 && b->datas != nullptr) {
        // BGRx is packed, so the first data block holds the whole picture. has_data says that the
        // block exists; its pointer may still be null.
        const spa_data& d = b->datas[0];
        v.has_data = true;
        v.data = static_cast<const std::uint8_t*>(d.data);
        v.maxsize = d.maxsize;
        if (d.chunk != nullptr) {
            v.chunk_offset = d.chunk->offset;
            v.chunk_size = d.chunk->size;
            v.chunk_stride = d.chunk->stride;
            v.chunk_flags = d.chunk->flags;
        }
    }
    return v;
}

void on_process(void* data) {
    auto* c = static_cast<Capture*>(data);
    if (c->path->stopped()) return;
    bool quit = false;
    pw_buffer* cur = pw_stream_dequeue_buffer(c->stream);
    while (cur != nullptr) {
        // Looks one buffer ahead so that handle() learns whether a newer one is waiting. With A, B
        // and C queued it gets (A, true), (B, true) and (C, false).
        pw_buffer* next = pw_stream_dequeue_buffer(c->stream);
        if (!quit && c->path->handle(view_of(cur), next != nullptr) == FramePath::Flow::Quit) quit = true;
        // Every dequeued buffer goes back, even after Quit, when the remaining ones are no longer
        // handled. Keeping one would shrink the stream's pool.
        pw_stream_queue_buffer(c->stream, cur);
        cur = next;
    }
    if (quit) pw_main_loop_quit(c->loop);
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* c = static_cast<Capture*>(data);
    // A null parameter means the format was cleared, so there is nothing to parse.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    if (!c->path->take_format(info.size.width, info.size.height, info.format)) return;
    std::array<const spa_pod*, 3> params{};
    const std::size_t n = c->meta_params(params, 0);
    if (const int rc = pw_stream_update_params(c->stream, params.data(), static_cast<std::uint32_t>(n)); rc < 0) {
        rt::log::warn(k_target, "meta re-announce failed", {rt::log::field("error", errno_text(-rc))});
    }
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* c = static_cast<Capture*>(data);
    if (state != PW_STREAM_STATE_ERROR) return;
    // The reason is recorded before the quit, so it is in place when run_capture_thread leaves its
    // loop.
    c->path->fail(fmt::format("the capture stream failed: {}", error != nullptr ? error : "unknown error"));
    pw_main_loop_quit(c->loop);
}

void on_negotiation_timeout(void* data, std::uint64_t) {
    auto* c = static_cast<Capture*>(data);
    // The timer is not disarmed once a format is agreed; it fires once and ends here.
    if (c->path->negotiated()) return;
    c->path->fail("the virtual display never came up (no format negotiated)");
    pw_main_loop_quit(c->loop);
}

void on_idle_tick(void* data, std::uint64_t) {
    auto* c = static_cast<Capture*>(data);
    // on_process runs when buffers arrive. This tick gives the path a turn even while the stream
    // delivers none.
    if (c->path->idle_check() == FramePath::Flow::Quit) pw_main_loop_quit(c->loop);
}

void on_loop_stop(void* data, int, std::uint32_t) {
    auto* c = static_cast<Capture*>(data);
    for (std::uint64_t n = c->loop_stop->take(); n > 0; --n) pw_main_loop_quit(c->loop);
}

timespec to_timespec(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds(1);  // zero would disarm
    // Whole seconds first, then the rest in nanoseconds: 1,500 ms gives {1, 500,000,000}.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

}  // namespace

// A set-up step that fails answers through setup_reply, tears down what exists and returns. After
// success the thread stays in pw_main_loop_run until a callback quits it. The path, the event
// table and the hook live on this stack, so the stream must be gone before the function returns.
void run_capture_thread(CaptureConfig config) {
    pw_init(nullptr, nullptr);

    pw_main_loop* loop = pw_main_loop_new(nullptr);
    if (loop == nullptr) {
        // Saved first, because closing the descriptor on the next line may overwrite errno.
        const int e = errno;
        config.remote.reset();
        config.setup_reply.send(fmt::format("pipewire loop: {}", errno_text(e)));
        return;
    }
    pw_loop* inner = pw_main_loop_get_loop(loop);
    pw_context* context = pw_context_new(inner, nullptr, 0);
    if (context == nullptr) {
        const int e = errno;
        config.remote.reset();
        config.setup_reply.send(fmt::format("pipewire context: {}", errno_text(e)));
        pw_main_loop_destroy(loop);
        return;
    }
    // PipeWire takes the descriptor it is given, whatever the outcome: it gets a copy, and
    // ours is closed here.
    const int remote = ::fcntl(config.remote.get(), F_DUPFD_CLOEXEC, 0);
    const int dup_errno = errno;
    config.remote.reset();
    pw_core* core = remote < 0 ? nullptr : pw_context_connect_fd(context, remote, nullptr, 0);
    if (core == nullptr) {
        const int e = remote < 0 ? dup_errno : errno;
        config.setup_reply.send(fmt::format("pipewire connect over the portal fd: {}", errno_text(e)));
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
        return;
    }

    // Non-blocking, because take() reads it on the loop's thread with the mutex held and must not
    // hang there.
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        const int e = errno;
        config.setup_reply.send(fmt::format("pipewire loop: loop stop: {}", errno_text(e)));
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
        return;
    }
    auto loop_stop = std::make_shared<EventFdLoopStop>(efd);

    // The variable's presence counts, so a value of "0" turns encoding off too.
    const bool no_encode = std::getenv("TANDEMDESK_EXTEND_NO_ENCODE") != nullptr;

    FramePath path({.offered_width = config.host.width_px,
                    .offered_height = config.host.height_px,
                    .start_bitrate = config.host.bitrate_bps,
                    .serial = config.host.serial,
                    .no_encode = no_encode,
                    .sink = std::move(config.sink),
                    .cells = config.cells,
                    .size_reply = std::move(config.size_reply),
                    .make_encoder = {},
                    .clock = {},
                    .processors = 0});
    auto capture = std::make_unique<Capture>();
    capture->loop = loop;
    capture->path = &path;
    capture->loop_stop = loop_stop.get();
    capture->cursor_as_meta = config.cursor_as_meta;
    // The `false` leaves closing to EventFdLoopStop; otherwise destroying the source would close
    // the descriptor as well.
    spa_source* stop_source = pw_loop_add_io(inner, efd, SPA_IO_IN, false, on_loop_stop, capture.get());

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    pw_stream* stream = pw_stream_new(core, "tandemdesk-extend", props);
    const auto end_setup = [&](std::string text) {
        config.setup_reply.send(std::move(text));
        if (stream != nullptr) pw_stream_destroy(stream);
        if (stop_source != nullptr) pw_loop_destroy_source(inner, stop_source);
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
    };
    if (stream == nullptr) {
        end_setup(fmt::format("pipewire stream: {}", errno_text(errno)));
        return;
    }
    // Set before the stream connects, because on_process dequeues from it.
    capture->stream = stream;

    if (no_encode) {
        rt::log::warn(k_target,
                      "TANDEMDESK_EXTEND_NO_ENCODE is set — capturing and DISCARDING every frame (no convert, no "
                      "encode, no wire). Diagnostic only.");
    }

    // PipeWire keeps pointers to this table and to the hook, so both must stay in place until
    // spa_hook_remove.
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.param_changed = on_param_changed;
    events.process = on_process;
    spa_hook listener{};
    pw_stream_add_listener(stream, &listener, &events, capture.get());

    Pod format;
    build_format(format, config.host.width_px, config.host.height_px);
    build_header_meta(capture->header_meta);
    if (config.cursor_as_meta) build_cursor_meta(capture->cursor_meta);
    std::array<const spa_pod*, 3> params{format.pod};
    const std::size_t n_params = capture->meta_params(params, 1);

    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (const int rc = pw_stream_connect(stream, PW_DIRECTION_INPUT, config.node_id, flags, params.data(),
                                         static_cast<std::uint32_t>(n_params));
        rc < 0) {
        spa_hook_remove(&listener);
        end_setup(fmt::format("stream connect: {}", errno_text(-rc)));
        return;
    }

    // Success here means that connecting has begun, not that a format is agreed; later failures go
    // through the path. A stop sent before the loop runs is not lost: the eventfd stays readable
    // and ends the loop on its first pass.
    config.setup_reply.send(SetupResult{});
    config.stop_sender_reply.send(loop_stop);

    spa_source* timeout = pw_loop_add_timer(inner, on_negotiation_timeout, capture.get());
    timespec due = to_timespec(config.negotiation_timeout);
    // A zero interval makes the negotiation timer fire once, whereas the idle timer repeats with
    // its period.
    timespec never{0, 0};
    pw_loop_update_timer(inner, timeout, &due, &never, false);
    spa_source* idle = pw_loop_add_timer(inner, on_idle_tick, capture.get());
    timespec period = to_timespec(k_idle_period);
    pw_loop_update_timer(inner, idle, &period, &period, false);

    pw_main_loop_run(loop);

    rt::log::info(k_target, "extend capture loop ended");
    // The timers and the listener go first, while capture and path are still alive. The stream
    // then goes before its context, and the context before the loop it runs on.
    pw_loop_destroy_source(inner, timeout);
    pw_loop_destroy_source(inner, idle);
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
    pw_loop_destroy_source(inner, stop_source);
    pw_context_destroy(context);
    pw_main_loop_destroy(loop);
}

}  // namespace tandemdesk::platform::video
