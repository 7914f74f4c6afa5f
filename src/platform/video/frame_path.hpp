#pragma once

// What the capture thread does with each PipeWire buffer, kept apart from PipeWire so a
// test can feed it plain buffer views: the cursor metadata, the stage counters, the frame
// decision, the NV12 conversion and the encoding, and the events for the host sink. It
// also takes the negotiated formats. One thread (the capture thread) makes every call.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/extend_host.hpp"
#include "platform/video/capture_stream.hpp"
#include "platform/video/nv12_convert.hpp"
#include "platform/video/video_encoder.hpp"

namespace tandemdesk::platform::video {

// Video format numbers as the stream's metadata carries them.
namespace pixel_format {
inline constexpr std::uint32_t rgbx = 7;
inline constexpr std::uint32_t bgrx = 8;
inline constexpr std::uint32_t xrgb = 9;
inline constexpr std::uint32_t xbgr = 10;
inline constexpr std::uint32_t rgba = 11;
inline constexpr std::uint32_t bgra = 12;
inline constexpr std::uint32_t argb = 13;
}  // namespace pixel_format

inline constexpr std::uint32_t k_header_flag_corrupted = 1u << 1;
inline constexpr std::uint32_t k_chunk_flag_corrupted = 1u << 0;
// The cursor metadata's own record and the bitmap record that may follow it.
inline constexpr std::size_t k_cursor_meta_bytes = 28;
inline constexpr std::size_t k_bitmap_meta_bytes = 20;

struct HeaderMetaView {
    std::uint32_t flags = 0;
    std::uint64_t seq = 0;
};

// One dequeued buffer as the frame path sees it. `cursor` is the whole cursor metadata
// region (record, bitmap record and pixels); empty when the buffer has none.
struct BufferView {
    std::optional<HeaderMetaView> header;
    bool damage = false;
    std::span<const std::uint8_t> cursor;
    bool has_data = false;                // the buffer has a data block
    const std::uint8_t* data = nullptr;   // its mapping; null when not mapped
    std::uint64_t maxsize = 0;            // bytes readable from `data`
    std::uint32_t chunk_offset = 0;
    std::uint32_t chunk_size = 0;
    std::int32_t chunk_stride = 0;
    std::int32_t chunk_flags = 0;
};

struct CaptureStats {
    std::uint64_t delivered = 0;
    std::uint64_t encoded = 0;
    std::uint64_t stale = 0;
    std::uint64_t lagged = 0;
    std::uint64_t wire_held = 0;
    std::uint64_t cursor_metas = 0;
    std::uint64_t cursor_valid = 0;
    std::uint64_t sprites = 0;
    std::uint64_t sprite_dupes = 0;
    std::uint64_t paint_gap_max_ms = 0;
    std::uint64_t paint_stalls = 0;
    std::uint64_t seq_gap = 0;
    double enc_total_ms = 0;
    double enc_max_ms = 0;
    std::optional<std::chrono::steady_clock::time_point> window_start;
};

// SipHash with c compression and d finalisation rounds over a byte string.
std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes);
// SipHash-1-3, keys 0, over width, height (16-bit), the hotspot's float bits, the pixel
// byte count (64-bit) and the pixels, all little-endian.
std::uint64_t sprite_hash(const host_event::CursorSprite& sprite);

// The cursor image of a cursor metadata region, packed RGBA; none when the bitmap is
// absent, breaks a rule or does not lie wholly inside the region.
std::optional<host_event::CursorSprite> sprite_from_cursor_meta(std::span<const std::uint8_t> region);

class FramePath {
public:
    using Clock = std::chrono::steady_clock;
    using EncoderFactory = std::function<EncoderMade(const EncoderOptions&)>;

    struct Options {
        std::uint32_t offered_width = 0;  // the size offered in the format
        std::uint32_t offered_height = 0;
        std::uint32_t start_bitrate = 0;
        std::uint32_t serial = 0;
        bool no_encode = false;
        HostSink sink;
        HostCells cells;
        HandoffSender<NegotiatedSize> size_reply;
        // Default: make_video_encoder with TANDEMDESK_VIDEO as the forced backend.
        EncoderFactory make_encoder;
        std::function<Clock::time_point()> clock;  // default: steady_clock::now
        unsigned processors = 0;                   // conversion bands; 0 asks the system
    };

    enum class Flow { Go, Quit };

    explicit FramePath(Options options);
    ~FramePath();
    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

    // The `stop` cell: once set, a process call dequeues nothing.
    bool stopped() const;
    // One buffer of a process call; `newer_waiting` when another one is already dequeued.
    Flow handle(const BufferView& buffer, bool newer_waiting);
    // A keyframe asked while no frame comes: the last picture again, as an IDR. Called
    // periodically from the loop.
    Flow idle_check();
    // A negotiated format (unrounded); true when it was taken, so the metadata is
    // announced again.
    bool take_format(std::uint32_t width, std::uint32_t height, std::uint32_t format);
    // Reports the pipeline's end through the sink; only the first report goes out.
    void fail(std::string reason);

    bool negotiated() const { return negotiated_; }
    std::optional<NegotiatedSize> format() const { return format_; }
    bool dead() const { return dead_; }
    bool has_encoder() const { return encoder_ != nullptr; }
    const CaptureStats& stats() const { return stats_; }

private:
    void emit(HostEvent event);
    void handle_cursor(std::span<const std::uint8_t> region);
    void count_window(Clock::time_point now);
    Flow build_encoder();
    Flow encode(const BufferView& buffer);
    Flow encoder_died(std::string reason);
    void emit_units(const std::vector<std::vector<std::uint8_t>>& outputs, Clock::time_point started);
    void apply_bitrate();

    Options options_;
    Nv12Converter converter_;
    std::unique_ptr<VideoEncoder> encoder_;
    std::optional<NegotiatedSize> format_;
    CaptureStats stats_;
    std::optional<Clock::time_point> last_paint_;
    std::optional<std::uint64_t> last_seq_;
    bool have_sprite_ = false;
    std::uint64_t sprite_hash_ = 0;
    Clock::time_point sprite_time_{};
    std::uint32_t applied_bitrate_ = 0;
    bool negotiated_ = false;
    bool dead_ = false;
    bool failed_ = false;
    bool cursor_visible_ = false;
    bool have_picture_ = false;  // the encoder holds a picture to encode again
    bool surveyed_ = false;
    bool logged_cursor_ = false;
    bool logged_sprite_ = false;
};

}  // namespace tandemdesk::platform::video
