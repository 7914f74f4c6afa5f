/*
 * Turns captured screen buffers and their cursor metadata into events for one sink: Annex-B H.264
 * units, cursor sprites and positions, the negotiated size and a failure. take_format has to
 * accept a size before handle can build an encoder, which it does at the first usable buffer;
 * encode then converts the pixels into the encoder's own picture and emit_units sends what comes
 * out. idle_check serves a keyframe request while the screen is still, by encoding the last
 * picture again. Requests and load arrive through the shared cells in the options. An encoder
 * failure is final: dead_ blocks another build and the caller gets Flow::Quit.
 */
#include "platform/video/frame_path.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::platform::video {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::video::host";
// The shortest window: it closes at the first buffer with data that arrives 5 s or more after it
// opened, so a still screen stretches it.
constexpr auto k_stats_window = std::chrono::seconds(5);
// Counted from the last time the sprite was sent, not last seen: after a send at 0 s, repeats at
// 0.5 s and 1.5 s are dropped and one at 2 s goes out again.
constexpr auto k_sprite_repeat = std::chrono::seconds(2);
// A keyframe asked this long ago with no frame since is made from the last picture.
constexpr auto k_idle_keyframe = std::chrono::milliseconds(100);
constexpr std::uint64_t k_stall_ms = 100;
// A wire backlog of 3 or more holds new frames back before they are converted or encoded, so no
// encoder output is thrown away.
constexpr std::uint64_t k_backlog_hold = 3;
constexpr std::uint32_t k_max_sprite_side = 256;

// Copies through memcpy because the offset may be unaligned for a 32-bit load. The value is in the
// machine's byte order, and nothing is bounds-checked here: the caller has to know that four bytes
// exist at `at`.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}
std::int32_t read_i32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

// SipHash's state, fed in any pieces; the result is that of their concatenation.
class SipHasher {
public:
    // `c` is the number of rounds per 8-byte word and `d` the number of closing rounds, so one
    // class serves every SipHash-c-d variant.
    SipHasher(unsigned c, unsigned d, std::uint64_t k0, std::uint64_t k1)
        : c_(c), d_(d), v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL), v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) {
            // Bytes gather in tail_ lowest first until eight make a word. After 11 bytes one word
            // has been compressed and the other three sit in bits 0 to 23, ready for the next
            // write or for finish.
            tail_ |= std::uint64_t{b} << (8 * (length_ % 8));
            ++length_;
            if (length_ % 8 == 0) {
                compress(tail_);
                tail_ = 0;
            }
        }
    }
    template <class T>
    void write_le(T value) {
        // Shifting rather than copying memory puts the low byte first on any machine, so a hash
        // does not depend on the host's byte order.
        std::array<std::uint8_t, sizeof(T)> bytes{};
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        write(bytes);
    }
    std::uint64_t finish() {
        // The last word carries the leftover bytes below and the total length modulo 256 in its
        // top byte: for 11 bytes, three data bytes and the value 11. At most seven bytes are left
        // over, so the two never overlap. This changes the state, so finish may be called once per
        // hasher.
        compress(tail_ | (std::uint64_t{length_ & 0xff} << 56));
        v2_ ^= 0xff;
        for (unsigned i = 0; i < d_; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (unsigned i = 0; i < c_; ++i) round();
        v0_ ^= m;
    }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }

    unsigned c_;
    unsigned d_;
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

// Source byte for output R, G, B, A; none for formats we refuse.
std::optional<std::array<std::size_t, 4>> channel_order(std::uint32_t format) {
    switch (format) {
        case pixel_format::rgbx:
        case pixel_format::rgba:
            return std::array<std::size_t, 4>{0, 1, 2, 3};
        case pixel_format::bgrx:
        case pixel_format::bgra:
            return std::array<std::size_t, 4>{2, 1, 0, 3};
        case pixel_format::argb:
            return std::array<std::size_t, 4>{1, 2, 3, 0};
        default:
            return std::nullopt;
    }
}

double elapsed_ms(FramePath::Clock::time_point from, FramePath::Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes) {
    SipHasher h(c_rounds, d_rounds, k0, k1);
    h.write(bytes);
    return h.finish();
}

// Size, hotspot and pixel count go in ahead of the pixels, so a 2x8 and a 4x4 sprite with the same
// 64 bytes feed the hash different input. The floats enter by their bit patterns.
std::uint64_t sprite_hash(const host_event::CursorSprite& sprite) {
    SipHasher h(1, 3, 0, 0);
    h.write_le(sprite.width);
    h.write_le(sprite.height);
    h.write_le(std::bit_cast<std::uint32_t>(sprite.hotspot_x));
    h.write_le(std::bit_cast<std::uint32_t>(sprite.hotspot_y));
    h.write_le(static_cast<std::uint64_t>(sprite.rgba.size()));
    h.write(sprite.rgba);
    return h.finish();
}

// Reads a cursor record whose bitmap header lies at the offset stored at byte 24, with the pixels
// at a further offset counted from that header. Anything malformed, oversized or in a refused
// format gives nullopt, and no pixel is read before all the checks have passed.
std::optional<host_event::CursorSprite> sprite_from_cursor_meta(std::span<const std::uint8_t> region) {
    if (region.size() < k_cursor_meta_bytes) return std::nullopt;
    const std::uint64_t bitmap_at = read_u32(region, 24);
    // Everything in 64 bits: the offsets come from another process.
    if (bitmap_at < k_cursor_meta_bytes || bitmap_at + k_bitmap_meta_bytes > region.size()) return std::nullopt;
    const auto bitmap = region.subspan(static_cast<std::size_t>(bitmap_at));
    const std::uint32_t format = read_u32(bitmap, 0);
    const std::uint32_t width = read_u32(bitmap, 4);
    const std::uint32_t height = read_u32(bitmap, 8);
    const std::int32_t stride = read_i32(bitmap, 12);
    const std::uint64_t pixels_at = read_u32(bitmap, 16);
    if (format == 0 || width < 1 || width > k_max_sprite_side || height < 1 || height > k_max_sprite_side) {
        return std::nullopt;
    }
    // The stride has to be known non-negative before the unsigned casts below, where a negative
    // one would turn into a huge number.
    if (stride < 0 || pixels_at < k_bitmap_meta_bytes) return std::nullopt;
    const auto order = channel_order(format);
    if (!order) return std::nullopt;
    const std::uint64_t row_bytes = std::uint64_t{width} * 4;
    // For 24x24 pixels with a stride of 128, the extent is 3,072 bytes and the last row ends at 23
    // x 128 + 96 = 3,040, so it passes. A stride of 90 gives 2,166 against 2,160 and is refused,
    // since its rows would overlap.
    const std::uint64_t extent = std::uint64_t{height} * static_cast<std::uint64_t>(stride);
    // Each row within height x stride, and all of it within the region.
    if ((height - 1) * static_cast<std::uint64_t>(stride) + row_bytes > extent) return std::nullopt;
    // The whole extent is required, including the padding after the last row.
    if (pixels_at + extent > bitmap.size()) return std::nullopt;

    const std::uint8_t* pixels = bitmap.data() + pixels_at;
    host_event::CursorSprite sprite;
    sprite.width = static_cast<std::uint16_t>(width);
    sprite.height = static_cast<std::uint16_t>(height);
    sprite.hotspot_x = static_cast<float>(read_i32(region, 16));
    sprite.hotspot_y = static_cast<float>(read_i32(region, 20));
    sprite.rgba.resize(static_cast<std::size_t>(row_bytes * height));
    for (std::uint32_t y = 0; y < height; ++y) {
        // Source rows are `stride` apart while the output is packed, so any row padding is dropped
        // here.
        const std::uint8_t* src = pixels + std::size_t{y} * static_cast<std::size_t>(stride);
        std::uint8_t* dst = sprite.rgba.data() + std::size_t{y} * row_bytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 4; ++c) dst[4 * x + c] = src[4 * x + (*order)[c]];
        }
    }
    return sprite;
}

// Fills in what the options leave out: the steady clock source and the real encoder factory. Tests
// or callers that supply their own keep them, and then the environment variable is not consulted.
FramePath::FramePath(Options options) : options_(std::move(options)), converter_(options_.processors) {
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
    if (!options_.make_encoder) {
        options_.make_encoder = [](const EncoderOptions& o) {
            EncoderOptions with_env = o;
            if (const char* forced = std::getenv("TANDEMDESK_VIDEO")) with_env.forced = forced;
            return make_video_encoder(with_env);
        };
    }
    // Zero means that no target has been handled yet, so the first nonzero target goes to the
    // encoder even if it equals the starting rate.
    applied_bitrate_ = 0;
}

FramePath::~FramePath() = default;

bool FramePath::stopped() const { return options_.cells.stop && options_.cells.stop->load(); }

void FramePath::emit(HostEvent event) {
    if (options_.sink) options_.sink(std::move(event));
}

// Only the first reason reaches the sink; later calls do nothing.
void FramePath::fail(std::string reason) {
    if (std::exchange(failed_, true)) return;
    emit(host_event::Failed{std::move(reason)});
}

// Accepts or refuses a stream size. A refusal returns before any member changes, so the earlier
// size and encoder stay in use.
bool FramePath::take_format(std::uint32_t width, std::uint32_t height, std::uint32_t format) {
    // 4:2:0 chroma needs even sides, so an odd one loses a pixel: 1367 becomes 1366, and 1 becomes
    // 0, which is refused below.
    const std::uint32_t w = width & ~1u;
    const std::uint32_t h = height & ~1u;
    if (w == 0 || h == 0) {
        rt::log::error(k_target, "refusing degenerate stream mode (sub-2px after NV12 parity rounding)",
                       {rt::log::field("w", width), rt::log::field("h", height)});
        return false;
    }
    // Only the offered size was asked for; a larger one would outgrow what the receiver shows.
    if (w > options_.offered_width || h > options_.offered_height) {
        rt::log::error(k_target, "refusing stream mode over the offered size",
                       {rt::log::field("w", width), rt::log::field("h", height),
                        rt::log::field("offered", fmt::format("{}x{}", options_.offered_width, options_.offered_height))});
        return false;
    }
    rt::log::info(k_target, "extend host stream negotiated — the virtual monitor exists now",
                  {rt::log::field("format", format), rt::log::field("w", w), rt::log::field("h", h)});
    const NegotiatedSize size{w, h};
    // The encoder is fixed to the old size, so it is dropped here and handle builds the next one
    // at the next usable buffer. The stored picture goes with it, or idle_check would count on one
    // the new encoder never received. An unchanged size keeps both.
    if (format_ && *format_ != size && encoder_) {
        rt::log::info(k_target, "stream renegotiated — rebuilding the encoder", {rt::log::field("w", w), rt::log::field("h", h)});
        encoder_.reset();
        have_picture_ = false;
    }
    format_ = size;
    if (options_.size_reply) options_.size_reply.send(size);
    // Sent for the first accepted size only, whereas the size reply above goes out for each
    // accepted one.
    if (!std::exchange(negotiated_, true)) emit(host_event::Negotiated{options_.serial, w, h});
    return true;
}

// Takes one buffer through cursor, statistics, drop checks and encoding, in that order. Go means
// carry on, also when the frame was dropped; Quit comes back only after an encoder failure.
FramePath::Flow FramePath::handle(const BufferView& buffer, bool newer_waiting) {
    if (!std::exchange(surveyed_, true)) {
        rt::log::info(k_target, "buffer meta survey (first buffer)",
                      {rt::log::field("header", buffer.header.has_value()), rt::log::field("damage", buffer.damage),
                       rt::log::field("cursor", buffer.cursor.size() >= k_cursor_meta_bytes),
                       rt::log::field("stride", buffer.chunk_stride), rt::log::field("offset", buffer.chunk_offset),
                       rt::log::field("size", buffer.chunk_size), rt::log::field("maxsize", buffer.maxsize)});
    }
    // Done before the data check, as a buffer may bring cursor metadata without a picture.
    if (buffer.cursor.size() >= k_cursor_meta_bytes) handle_cursor(buffer.cursor);
    if (!buffer.has_data) return Flow::Go;

    const auto now = options_.clock();
    ++stats_.delivered;
    if (buffer.header && buffer.header->seq != 0) {
        const std::uint64_t seq = buffer.header->seq;
        // From 10 to 13 adds 2, the numbers 11 and 12. A number that repeats or goes back adds
        // nothing, which also keeps the unsigned subtraction from wrapping, and counting resumes
        // from it.
        if (last_seq_ && seq > *last_seq_) stats_.seq_gap += seq - *last_seq_ - 1;
        last_seq_ = seq;
    }
    count_window(now);

    const bool corrupted = (buffer.header && (buffer.header->flags & k_header_flag_corrupted) != 0) ||
                           buffer.chunk_size == 0 ||
                           (static_cast<std::uint32_t>(buffer.chunk_flags) & k_chunk_flag_corrupted) != 0;
    // Leaves before last_paint_ is touched, so a corrupted or empty chunk does not count as a
    // paint.
    if (corrupted) {
        ++stats_.stale;
        return Flow::Go;
    }
    if (last_paint_) {
        const auto gap = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_paint_).count());
        stats_.paint_gap_max_ms = std::max(stats_.paint_gap_max_ms, gap);
        if (gap > k_stall_ms) ++stats_.paint_stalls;
    }
    // Set ahead of the drops below: a lagged or held frame still shows that the screen is
    // changing, so the gaps measure the producer and idle_check stays back.
    last_paint_ = now;
    if (newer_waiting) {
        ++stats_.lagged;
        return Flow::Go;
    }
    if (options_.cells.wire_backlog && options_.cells.wire_backlog->load() >= k_backlog_hold) {
        ++stats_.wire_held;
        return Flow::Go;
    }
    if (options_.no_encode) {
        ++stats_.encoded;
        return Flow::Go;
    }
    if (buffer.data == nullptr) return Flow::Go;
    if (!encoder_) {
        if (dead_ || !format_) return Flow::Go;
        if (build_encoder() == Flow::Quit) return Flow::Quit;
    }
    return encode(buffer);
}

// The caller has checked that the region holds a full cursor record. Id 0 means no cursor to show,
// and the position -1, -1 is sent once, on the change from visible to hidden.
void FramePath::handle_cursor(std::span<const std::uint8_t> region) {
    ++stats_.cursor_metas;
    const std::uint32_t id = read_u32(region, 0);
    if (id == 0) {
        if (std::exchange(cursor_visible_, false)) emit(host_event::CursorPos{-1, -1});
        return;
    }
    ++stats_.cursor_valid;
    const std::int32_t x = read_i32(region, 8);
    const std::int32_t y = read_i32(region, 12);
    if (!std::exchange(logged_cursor_, true)) {
        rt::log::info(k_target, "first valid cursor meta from the compositor", {rt::log::field("x", x), rt::log::field("y", y)});
    }
    // A bitmap offset of 0 means that the shape has not come along, so only the position is sent.
    // An unreadable bitmap is skipped the same way, without losing the position.
    if (read_u32(region, 24) != 0) {
        if (auto sprite = sprite_from_cursor_meta(region)) {
            const auto now = options_.clock();
            const std::uint64_t hash = sprite_hash(*sprite);
            if (have_sprite_ && hash == sprite_hash_ && now - sprite_time_ < k_sprite_repeat) {
                ++stats_.sprite_dupes;
            } else {
                have_sprite_ = true;
                sprite_hash_ = hash;
                sprite_time_ = now;
                ++stats_.sprites;
                if (!std::exchange(logged_sprite_, true)) {
                    rt::log::info(k_target, "first cursor sprite forwarded",
                                  {rt::log::field("width", sprite->width), rt::log::field("height", sprite->height)});
                }
                emit(std::move(*sprite));
            }
        }
    }
    cursor_visible_ = true;
    emit(host_event::CursorPos{static_cast<double>(x), static_cast<double>(y)});
}

// Runs after the current buffer is counted as delivered but before its fate is known. The buffer
// that closes a window therefore counts there as delivered, while its encoded, stale or lagged
// count falls into the next one.
void FramePath::count_window(Clock::time_point now) {
    if (!stats_.window_start) {
        stats_.window_start = now;
        return;
    }
    const auto elapsed = now - *stats_.window_start;
    if (elapsed < k_stats_window) return;
    const auto& s = stats_;
    // Keeps the average defined when nothing was encoded in the window.
    const double divisor = s.encoded == 0 ? 1.0 : static_cast<double>(s.encoded);
    rt::log::info(k_target, "extend host stage counts",
                  {rt::log::field("window_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                   rt::log::field("delivered", s.delivered), rt::log::field("encoded", s.encoded),
                   rt::log::field("stale", s.stale), rt::log::field("lagged", s.lagged),
                   rt::log::field("wire_held", s.wire_held), rt::log::field("cursor_metas", s.cursor_metas),
                   rt::log::field("cursor_valid", s.cursor_valid), rt::log::field("sprites", s.sprites),
                   rt::log::field("sprite_dupes", s.sprite_dupes), rt::log::field("paint_gap_max_ms", s.paint_gap_max_ms),
                   rt::log::field("paint_stalls", s.paint_stalls), rt::log::field("seq_gap", s.seq_gap),
                   rt::log::field("enc_ms", s.enc_total_ms / divisor), rt::log::field("enc_max_ms", s.enc_max_ms)});
    stats_ = CaptureStats{};
    stats_.window_start = now;
}

// Needs format_ to be set, which handle checks first. A factory that succeeds with a null encoder
// is treated as a failure like any other.
FramePath::Flow FramePath::build_encoder() {
    EncoderOptions o;
    o.width = format_->width;
    o.height = format_->height;
    o.bitrate_bps = options_.start_bitrate;
    auto made = options_.make_encoder(o);
    if (!made || !*made) {
        dead_ = true;
        fail(made ? std::string("the encoder factory gave no encoder") : std::move(made.error()));
        return Flow::Quit;
    }
    encoder_ = std::move(*made);
    have_picture_ = false;
    return Flow::Go;
}

void FramePath::apply_bitrate() {
    if (!options_.cells.target_bitrate) return;
    const std::uint32_t bps = options_.cells.target_bitrate->load();
    if (bps == 0 || bps == applied_bitrate_) return;
    if (auto done = encoder_->retarget(bps)) {
        rt::log::info(k_target, "extend host encoder retargeted", {rt::log::field("bps", bps)});
    } else {
        rt::log::warn(k_target, "bitrate retarget refused — streaming on at the current rate",
                      {rt::log::field("reason", fmt::format("encoder refused the {} bps retarget: {}", bps, done.error()))});
    }
    // Remembered after a refusal too, so the same rate is not tried and logged again on each
    // frame; a different target is.
    applied_bitrate_ = bps;
}

FramePath::Flow FramePath::encode(const BufferView& buffer) {
    apply_bitrate();
    // The exchange claims the request, so one request forces one keyframe and one made after this
    // point waits for the next frame.
    const bool force = options_.cells.force_idr && options_.cells.force_idr->exchange(false);
    const auto started = options_.clock();

    // Every row read, from the chunk's offset on, must lie inside the mapping.
    const std::uint64_t width = encoder_->width();
    const std::uint64_t height = encoder_->height();
    // A producer that leaves the stride at 0 (GStreamer's sink does) packs its rows.
    const std::uint64_t stride = buffer.chunk_stride == 0
                                     ? 4 * width
                                     : static_cast<std::uint64_t>(std::abs(std::int64_t{buffer.chunk_stride}));
    // The last row needs only its pixels, not its padding: 1920x1080 with a stride of 8,192 and
    // offset 0 needs 8,192 x 1,079 + 7,680 = 8,846,848 bytes.
    const std::uint64_t needed = std::uint64_t{buffer.chunk_offset} + stride * (height - 1) + 4 * width;
    if (stride < 4 * width || needed > buffer.maxsize) {
        // The request was for a frame that goes out; this one does not.
        if (force) options_.cells.force_idr->store(true);
        const double ms = elapsed_ms(started, options_.clock());
        stats_.enc_total_ms += ms;
        stats_.enc_max_ms = std::max(stats_.enc_max_ms, ms);
        return Flow::Go;
    }

    auto target = encoder_->begin_picture();
    if (!target) return encoder_died(std::move(target.error()));
    // The conversion writes straight into the encoder's picture, so it has to sit between
    // begin_picture and end_picture, and encode may follow only after that.
    converter_.convert(buffer.data + buffer.chunk_offset, static_cast<std::size_t>(stride), *target);
    encoder_->end_picture();
    have_picture_ = true;

    auto outputs = encoder_->encode(force);
    if (!outputs) return encoder_died(std::move(outputs.error()));
    emit_units(*outputs, started);
    return Flow::Go;
}

// One picture may give no output or several. Each output that holds a payload becomes one frame
// event, counted as encoded.
void FramePath::emit_units(const std::vector<std::vector<std::uint8_t>>& outputs, Clock::time_point started) {
    std::vector<AnnexBUnit> units;
    for (const auto& output : outputs) {
        if (auto unit = normalise_annex_b(output)) units.push_back(std::move(*unit));
    }
    // Taken before anything is emitted, so time spent in the sink is not charged to the encoder.
    const double ms = elapsed_ms(started, options_.clock());
    stats_.enc_total_ms += ms;
    stats_.enc_max_ms = std::max(stats_.enc_max_ms, ms);
    for (auto& unit : units) {
        ++stats_.encoded;
        emit(host_event::EncodedFrame{std::move(unit.bytes), unit.keyframe});
    }
}

FramePath::Flow FramePath::encoder_died(std::string reason) {
    rt::log::warn(k_target, "extend host encoder died", {rt::log::field("reason", reason)});
    dead_ = true;
    encoder_.reset();
    have_picture_ = false;
    fail(std::move(reason));
    return Flow::Quit;
}

// Meant to be called while no buffers arrive. It does nothing unless a keyframe is wanted and the
// encoder still holds a picture to repeat.
FramePath::Flow FramePath::idle_check() {
    if (stopped() || dead_ || !encoder_ || !have_picture_ || options_.no_encode || !last_paint_) return Flow::Go;
    if (!options_.cells.force_idr || !options_.cells.force_idr->load()) return Flow::Go;
    const auto now = options_.clock();
    // Measured from the last paint, not from the request: while frames keep coming, encode serves
    // the request with a fresh picture instead.
    if (now - *last_paint_ < k_idle_keyframe) return Flow::Go;
    if (options_.cells.wire_backlog && options_.cells.wire_backlog->load() >= k_backlog_hold) return Flow::Go;
    // Claimed only after the other checks, so a request held up by the backlog stays set for a
    // later call.
    if (!options_.cells.force_idr->exchange(false)) return Flow::Go;
    auto outputs = encoder_->encode(true);
    if (!outputs) return encoder_died(std::move(outputs.error()));
    emit_units(*outputs, now);
    return Flow::Go;
}

}  // namespace tandemdesk::platform::video
