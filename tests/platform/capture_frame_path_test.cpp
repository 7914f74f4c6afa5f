// The capture thread's per-buffer path on plain buffer views, with a fake encoder and a
// hand-driven clock: counters, the frame decision, the cursor, the source and bitmap
// bounds, keyframe requests, bitrate changes and the formats it takes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "platform/video/frame_path.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {
namespace {

using namespace std::chrono_literals;
using Clock = FramePath::Clock;
namespace log = rt::log;

// The small size keeps numbers easy to follow: a packed BGRx row is 8 x 4 = 32 bytes and a whole
// picture is 128.
constexpr std::uint32_t k_w = 8;
constexpr std::uint32_t k_h = 4;

// What the fake encoder was asked, shared with the test after the path owns the encoder.
struct EncoderLog {
    // Gets an entry for each attempt, failed ones included, so its size tells how often the path
    // tried to build an encoder.
    std::vector<EncoderOptions> built;
    std::vector<bool> encodes;  // the force flag of each encode call
    // Refused values are recorded as well.
    std::vector<std::uint32_t> retargets;
    std::vector<std::uint8_t> last_luma;  // the first luma row of the last picture
    // These switches are read on each call, so a test can change them in the middle of a stream.
    bool fail_encode = false;
    bool refuse_retarget = false;
    bool no_output = false;
    // Added to the test's clock by each encode call, so encode times are exact and nothing really
    // waits.
    std::chrono::milliseconds encode_takes{0};
};

// Stands in for a hardware encoder and writes what it is asked into the test's log. It holds
// references to the log and the clock, so both must outlive it.
class FakeEncoder final : public VideoEncoder {
public:
    FakeEncoder(const EncoderOptions& o, EncoderLog& log, Clock::time_point& now)
        : w_(o.width), h_(o.height), log_(log), now_(now),
          plane_(std::size_t{o.width} * aligned_rows(o.height) * 3 / 2, 0) {}
    std::string_view name() const override { return "fake"; }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    // The luma plane takes the width times the aligned row count, and the chroma plane starts
    // right after it. Together they need one and a half times that many bytes, the size given to
    // plane_.
    std::expected<Nv12Target, std::string> begin_picture() override {
        return Nv12Target{plane_.data(), plane_.data() + std::size_t{w_} * aligned_rows(h_), w_, w_, h_, aligned_rows(h_)};
    }
    // One row is enough to tell the test pictures apart, because each has a single grey level.
    void end_picture() override { log_.last_luma.assign(plane_.begin(), plane_.begin() + w_); }
    // The call is recorded and the clock moved before any failure or empty result, so those calls
    // count and take time too.
    std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode(bool force_idr) override {
        log_.encodes.push_back(force_idr);
        now_ += log_.encode_takes;
        if (log_.fail_encode) return std::unexpected(std::string("VAAPI encode: out of surfaces"));
        if (log_.no_output) return std::vector<std::vector<std::uint8_t>>{};
        // A 3-byte start code and a trailing zero, as hardware encoders write them.
        const std::uint8_t type = force_idr ? 0x65 : 0x41;
        // The path must turn this into {0, 0, 0, 1, type, 0xAA}: a four-byte start code, and no
        // trailing zero.
        return std::vector<std::vector<std::uint8_t>>{{0, 0, 1, type, 0xAA, 0}};
    }
    std::expected<void, std::string> retarget(std::uint32_t bps) override {
        log_.retargets.push_back(bps);
        if (log_.refuse_retarget) return std::unexpected(std::string("no CBR here"));
        return {};
    }

private:
    std::uint32_t w_, h_;
    EncoderLog& log_;
    Clock::time_point& now_;
    std::vector<std::uint8_t> plane_;
};

// A BGRx picture of one grey level, `offset` bytes of something else in front.
struct Picture {
    std::vector<std::uint8_t> bytes;
    // Points into bytes without owning them. Moving a Picture keeps the pointer good, but a copy's
    // view would still point at the original's bytes.
    BufferView view;
};
// Builds the view to match the bytes, and tests then spoil single fields. With offset 64 and
// stride 40 there are 64 + 4 x 40 = 224 bytes: maxsize is 224 and chunk_size 160.
Picture grey_picture(std::uint8_t level, std::uint32_t offset = 0, std::uint32_t stride = k_w * 4,
                     std::uint32_t w = k_w, std::uint32_t h = k_h) {
    Picture p;
    // The filler is left in front of the picture and in the row padding, so a read from the wrong
    // place gives a different luma.
    p.bytes.assign(offset + std::size_t{stride} * h, 0x77);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Some tests pass a stride shorter than a row. Without the limit, the last row at stride
        // 28 would write 4 bytes past the end.
        std::memset(p.bytes.data() + offset + std::size_t{y} * stride, level, std::min<std::size_t>(std::size_t{w} * 4, stride));
    }
    p.view.has_data = true;
    p.view.data = p.bytes.data();
    p.view.maxsize = p.bytes.size();
    p.view.chunk_offset = offset;
    p.view.chunk_size = static_cast<std::uint32_t>(p.bytes.size() - offset);
    p.view.chunk_stride = static_cast<std::int32_t>(stride);
    return p;
}

// Luma of a grey BGRx pixel as the converter computes it.
std::uint8_t luma_of(std::uint8_t v) { return static_cast<std::uint8_t>(((220 * v + 128) >> 8) + 16); }

// The fields of the bitmap record that cursor_region writes. The defaults describe a valid packed
// 2x2 picture.
struct Bitmap {
    std::uint32_t format = pixel_format::rgba;
    std::uint32_t width = 2;
    std::uint32_t height = 2;
    std::int32_t stride = 8;
    // Counted from the start of the bitmap record; 20 is just past its five 32-bit fields.
    std::uint32_t pixels_at = 20;
    std::vector<std::uint8_t> pixels;  // stride x height bytes unless a test says otherwise
};

// Writes in the machine's own byte order. The vector must already hold the four bytes at that
// place.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A cursor metadata region: the record, then (optionally) a bitmap record and its pixels.
std::vector<std::uint8_t> cursor_region(std::uint32_t id, std::int32_t x, std::int32_t y, std::int32_t hx = 0,
                                        std::int32_t hy = 0, const std::optional<Bitmap>& bitmap = std::nullopt,
                                        std::uint32_t bitmap_at = 28) {
    // The id is at byte 0, the position at 8 and 12, the hotspot at 16 and 20, and the bitmap's
    // offset at 24. That offset stays zero when there is no bitmap.
    std::vector<std::uint8_t> r(28, 0);
    put32(r, 0, id);
    put32(r, 8, static_cast<std::uint32_t>(x));
    put32(r, 12, static_cast<std::uint32_t>(y));
    put32(r, 16, static_cast<std::uint32_t>(hx));
    put32(r, 20, static_cast<std::uint32_t>(hy));
    if (!bitmap) return r;
    put32(r, 24, bitmap_at);
    r.resize(std::max<std::size_t>(r.size(), bitmap_at + 20), 0);
    put32(r, bitmap_at, bitmap->format);
    put32(r, bitmap_at + 4, bitmap->width);
    put32(r, bitmap_at + 8, bitmap->height);
    put32(r, bitmap_at + 12, static_cast<std::uint32_t>(bitmap->stride));
    put32(r, bitmap_at + 16, bitmap->pixels_at);
    std::vector<std::uint8_t> pixels = bitmap->pixels;
    // A test that gives no pixels gets stride x height counting bytes. A negative stride counts as
    // zero here, so such a test must bring its own pixels.
    if (pixels.empty()) {
        pixels.resize(std::size_t{bitmap->height} * static_cast<std::size_t>(std::max(bitmap->stride, 0)));
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    }
    // Summed as size_t and not in 32 bits.
    const std::size_t at = std::size_t{bitmap_at} + bitmap->pixels_at;
    if (r.size() < at) r.resize(at, 0);
    // If the pixels start inside the bitmap record, the insert pushes the record's tail back and
    // the resize cuts it off. The region thus ends exactly at the last pixel byte, which the
    // one-byte-short case relies on.
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(at), pixels.begin(), pixels.end());
    r.resize(at + pixels.size());
    return r;
}

// Drives a FramePath by hand: the test calls handle or idle_check, moves now_, and reads results
// from the stats, the collected events and the encoder log.
class FramePathTest : public testing::Test {
protected:
    void SetUp() override { make(); }

    // Replaces the path and its size handoff, which gives fresh stats. The cells, events, encoder
    // log and clock carry over from the old path.
    void make(bool no_encode = false) {
        auto [sender, receiver] = make_handoff<NegotiatedSize>();
        size_receiver_ = std::move(receiver);
        FramePath::Options o;
        // This offer is the upper limit take_format applies: 1921x1081 still fits once made even,
        // 1922x1080 does not.
        o.offered_width = 1920;
        o.offered_height = 1080;
        o.start_bitrate = 8'000'000;
        o.serial = 42;
        o.no_encode = no_encode;
        o.sink = [this](HostEvent e) { events_.push_back(std::move(e)); };
        // Copies shared pointers, so a value the test stores later in cells_ is seen by the path,
        // and the other way round.
        o.cells = cells_;
        o.size_reply = std::move(sender);
        o.make_encoder = [this](const EncoderOptions& eo) -> EncoderMade {
            // Logged before the build error is looked at, so that a failed attempt is counted.
            encoder_.built.push_back(eo);
            if (build_error_) return std::unexpected(*build_error_);
            return std::make_unique<FakeEncoder>(eo, encoder_, now_);
        };
        o.clock = [this] { return now_; };
        o.processors = 1;
        path_ = std::make_unique<FramePath>(std::move(o));
    }

    // Negotiated at the small test size and its first frame encoded (an IDR).
    void stream_started() {
        ASSERT_TRUE(path_->take_format(k_w, k_h, pixel_format::bgrx));
        auto first = grey_picture(0);
        ASSERT_EQ(path_->handle(first.view, false), FramePath::Flow::Go);
        ASSERT_EQ(encoder_.encodes, std::vector<bool>{true});
        // Drops the events of the first frame, but encoder_.encodes keeps its entry. Later checks
        // in the tests therefore start counting from one.
        events_.clear();
    }

    // Picks the events of one type in the order they were sent; order between types has to be read
    // from events_ itself.
    template <class T>
    std::vector<T> events_of() const {
        std::vector<T> out;
        for (const auto& e : events_) {
            if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }

    // The first cell is the keyframe request. It starts true, so the first encoded frame is a
    // keyframe without a test asking for it.
    HostCells cells_{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint32_t>>(0)};
    // Moves only when a test or the fake encoder adds to it, so time limits can be hit to the
    // millisecond.
    Clock::time_point now_ = Clock::time_point(100s);
    EncoderLog encoder_;
    std::optional<std::string> build_error_;
    std::vector<HostEvent> events_;
    HandoffReceiver<NegotiatedSize> size_receiver_;
    // Declared last and so destroyed first, while the log, clock and event list that its callbacks
    // refer to still exist.
    std::unique_ptr<FramePath> path_;
};

TEST_F(FramePathTest, OfThreeBuffersInOneCallOnlyTheNewestIsEncodedButEveryCursorCounts) {
    ASSERT_TRUE(path_->take_format(k_w, k_h, pixel_format::bgrx));
    const std::array<std::uint8_t, 3> levels{0, 128, 255};
    std::vector<Picture> pictures;
    std::vector<std::vector<std::uint8_t>> cursors;
    for (int i = 0; i < 3; ++i) {
        pictures.push_back(grey_picture(levels[static_cast<std::size_t>(i)]));
        cursors.push_back(cursor_region(1, 10 * i, 20 * i));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        pictures[i].view.cursor = cursors[i];
        // The second argument says that a newer buffer follows in the same call. It is true for
        // the first two, which are counted as lagged and not encoded.
        EXPECT_EQ(path_->handle(pictures[i].view, i < 2), FramePath::Flow::Go);
    }
    const auto& s = path_->stats();
    EXPECT_EQ(s.delivered, 3u);
    EXPECT_EQ(s.lagged, 2u);
    EXPECT_EQ(s.encoded, 1u);
    EXPECT_EQ(s.cursor_metas, 3u);
    EXPECT_EQ(s.cursor_valid, 3u);
    EXPECT_EQ(encoder_.built.size(), 1u);
    ASSERT_EQ(encoder_.encodes, std::vector<bool>{true});  // force_idr starts true
    // White gives (220 x 255 + 128) >> 8 = 219, plus 16 = 235, so the picture encoded was the
    // third one.
    EXPECT_EQ(encoder_.last_luma, std::vector<std::uint8_t>(k_w, luma_of(255)));
    EXPECT_EQ(events_of<host_event::CursorPos>(),
              (std::vector<host_event::CursorPos>{{0, 0}, {10, 20}, {20, 40}}));
    const auto frames = events_of<host_event::EncodedFrame>();
    ASSERT_EQ(frames.size(), 1u);
    // The encoder's three-byte start code comes out as four bytes and its trailing zero is gone.
    EXPECT_EQ(frames[0], (host_event::EncodedFrame{{0, 0, 0, 1, 0x65, 0xAA}, true}));
    EXPECT_FALSE(cells_.force_idr->load());
}

TEST_F(FramePathTest, StatsWindowLogsAtFiveSecondsAndResets) {
    log::ScopedCapture capture;
    const auto t0 = now_;
    stream_started();  // opens the window at t0
    // From here on encoded stays at 1, from the first frame, while the encode time still grows.
    encoder_.no_output = true;  // encode time accrues with nothing emitted
    encoder_.encode_takes = 7ms;
    auto p = grey_picture(10);
    now_ = t0 + 100ms;
    // This encode moves the clock to t0 + 107 ms. The next gap is still 4800 ms, so gaps run from
    // arrival to arrival and not from the end of the encode.
    path_->handle(p.view, false);
    ASSERT_EQ(path_->stats().encoded, 1u);  // the first frame of stream_started
    now_ = t0 + 4900ms;
    path_->handle(p.view, true);
    EXPECT_FALSE(capture->contains(log::Level::Info, "extend host stage counts"));

    // The gaps are 100, 4800 and 100 ms. One is a stall, because a gap must be longer than 100 ms
    // to count.
    now_ = t0 + 5000ms;
    path_->handle(p.view, true);
    std::vector<log::Record> counts;
    for (const auto& r : capture->records()) {
        if (r.message == "extend host stage counts") counts.push_back(r);
    }
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].target, "tandemdesk_platform::linux::video::host");
    EXPECT_EQ(counts[0].get("window_ms"), "5000");
    EXPECT_EQ(counts[0].get("delivered"), "4");
    EXPECT_EQ(counts[0].get("lagged"), "1");
    EXPECT_EQ(counts[0].get("encoded"), "1");
    EXPECT_EQ(counts[0].get("paint_gap_max_ms"), "4800");
    EXPECT_EQ(counts[0].get("paint_stalls"), "1");
    EXPECT_EQ(counts[0].get("enc_max_ms"), "7");
    // Reset, with the window restarted at this buffer: the lagged count is the new window's.
    EXPECT_EQ(path_->stats().delivered, 0u);
    // The buffer that closes the window is the fourth one delivered in the old window, but its lag
    // is counted after the reset.
    EXPECT_EQ(path_->stats().lagged, 1u);
    EXPECT_EQ(path_->stats().window_start, now_);
}

TEST_F(FramePathTest, EncodeTimeOfAWindowWithoutUnitsIsNotDividedByZero) {
    log::ScopedCapture capture;
    ASSERT_TRUE(path_->take_format(k_w, k_h, pixel_format::bgrx));
    encoder_.no_output = true;
    encoder_.encode_takes = 6ms;
    auto p = grey_picture(10);
    path_->handle(p.view, false);
    now_ += 1s;
    path_->handle(p.view, false);
    EXPECT_EQ(path_->stats().encoded, 0u);
    now_ += 5s;
    // A lagged buffer past the five seconds closes the window without another encode.
    path_->handle(p.view, true);
    const auto records = capture->records();
    const auto it = std::ranges::find(records, std::string("extend host stage counts"), &log::Record::message);
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->get("encoded"), "0");
    // Two encodes of 6 ms with no units out: the time is reported undivided, as 12.
    EXPECT_EQ(it->get("enc_ms"), "12");
}

TEST_F(FramePathTest, SequenceGapsCountOnlyForwardSkipsAndNeverRecordZero) {
    struct Case {
        std::vector<std::uint64_t> seqs;
        std::uint64_t gap;
    };
    // From 10 to 14 the numbers 11, 12 and 13 are missing, hence 3. The zero between 10 and 14 is
    // passed over and does not replace the remembered 10. Steps back and repeats count nothing.
    const std::vector<Case> cases = {
        {{10, 14}, 3}, {{14, 12}, 0}, {{10, 11, 12}, 0}, {{10, 0, 14}, 3}, {{0, 5}, 0}, {{14, 12, 13}, 0}, {{5, 5}, 0},
    };
    for (const auto& c : cases) {
        // A new path forgets the last sequence number as well as the counts, so the cases do not
        // run into each other.
        make();
        for (const auto seq : c.seqs) {
            auto p = grey_picture(0);
            p.view.header = HeaderMetaView{0, seq};
            path_->handle(p.view, true);
        }
        EXPECT_EQ(path_->stats().seq_gap, c.gap) << testing::PrintToString(c.seqs);
    }
}

TEST_F(FramePathTest, AGapOfExactly100MsIsNotAStall) {
    // The limit is exclusive: 100 ms counts no stall and 101 ms counts one, while the largest gap
    // is recorded in both cases.
    for (const auto& [gap, stalls] : {std::pair{100ms, 0u}, std::pair{101ms, 1u}}) {
        make();
        auto p = grey_picture(0);
        path_->handle(p.view, true);
        now_ += gap;
        path_->handle(p.view, true);
        EXPECT_EQ(path_->stats().paint_stalls, stalls) << gap.count();
        EXPECT_EQ(path_->stats().paint_gap_max_ms, static_cast<std::uint64_t>(gap.count()));
    }
}

TEST_F(FramePathTest, StaleBuffersAreCountedAndNeitherPaintedNorEncoded) {
    stream_started();
    struct Case {
        const char* name;
        void (*spoil)(BufferView&);
    };
    const Case cases[] = {
        {"header corrupted", [](BufferView& v) { v.header = HeaderMetaView{k_header_flag_corrupted, 0}; }},
        {"empty chunk", [](BufferView& v) { v.chunk_size = 0; }},
        {"chunk corrupted", [](BufferView& v) { v.chunk_flags = static_cast<std::int32_t>(k_chunk_flag_corrupted); }},
    };
    for (const auto& c : cases) {
        auto p = grey_picture(9);
        c.spoil(p.view);
        // Longer than the stall limit, so a stale buffer treated as a paint would show up in
        // paint_stalls.
        now_ += 300ms;
        path_->handle(p.view, false);
        EXPECT_EQ(encoder_.encodes.size(), 1u) << c.name;
    }
    EXPECT_EQ(path_->stats().stale, 3u);
    EXPECT_EQ(path_->stats().paint_stalls, 0u);
    // A buffer without a data block is not even delivered; one not mapped is not encoded.
    BufferView empty;
    path_->handle(empty, false);
    auto unmapped = grey_picture(9);
    // The data block is there but has no address, so the buffer is delivered yet cannot be read.
    unmapped.view.data = nullptr;
    path_->handle(unmapped.view, false);
    // One from stream_started, three stale and one unmapped; the buffer without a data block is
    // left out.
    EXPECT_EQ(path_->stats().delivered, 5u);
    EXPECT_EQ(encoder_.encodes.size(), 1u);
}

TEST_F(FramePathTest, WireBacklogOfThreeHoldsTheFrame) {
    stream_started();
    auto p = grey_picture(1);
    // Three is the smallest backlog that holds a frame back; with two the same picture goes
    // through.
    cells_.wire_backlog->store(3);
    path_->handle(p.view, false);
    EXPECT_EQ(path_->stats().wire_held, 1u);
    EXPECT_EQ(encoder_.encodes.size(), 1u);
    cells_.wire_backlog->store(2);
    path_->handle(p.view, false);
    EXPECT_EQ(path_->stats().wire_held, 1u);
    EXPECT_EQ(encoder_.encodes.size(), 2u);
}

TEST_F(FramePathTest, NoEncodeModeCountsFramesWithoutAnEncoder) {
    make(/*no_encode=*/true);
    ASSERT_TRUE(path_->take_format(k_w, k_h, pixel_format::bgrx));
    auto p = grey_picture(1);
    path_->handle(p.view, false);
    // The frame is counted where an encoder would have been used, although none is built and no
    // frame event is sent.
    EXPECT_EQ(path_->stats().encoded, 1u);
    EXPECT_TRUE(encoder_.built.empty());
    EXPECT_TRUE(events_of<host_event::EncodedFrame>().empty());
}

TEST(FramePathSprite, ChannelOrderPerFormat) {
    struct Case {
        std::uint32_t format;
        // An x format keeps its fourth byte as it stands, so 40 comes out as alpha. No value means
        // that the format gives no sprite.
        std::optional<std::array<std::uint8_t, 4>> rgba;  // from source bytes 10, 20, 30, 40
    };
    const Case cases[] = {
        {pixel_format::rgbx, std::array<std::uint8_t, 4>{10, 20, 30, 40}},
        {pixel_format::bgrx, std::array<std::uint8_t, 4>{30, 20, 10, 40}},
        {pixel_format::rgba, std::array<std::uint8_t, 4>{10, 20, 30, 40}},
        {pixel_format::bgra, std::array<std::uint8_t, 4>{30, 20, 10, 40}},
        {pixel_format::argb, std::array<std::uint8_t, 4>{20, 30, 40, 10}},
        {pixel_format::xrgb, std::nullopt},
        {pixel_format::xbgr, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) {
        // One pixel of four bytes in a stride of eight: the zeros and nines are row padding and
        // must not reach the sprite.
        Bitmap b{.format = c.format, .width = 1, .height = 2, .stride = 8, .pixels_at = 20,
                 .pixels = {10, 20, 30, 40, 0, 0, 0, 0, 10, 20, 30, 40, 9, 9, 9, 9}};
        const auto sprite = sprite_from_cursor_meta(cursor_region(1, 0, 0, 3, 4, b));
        ASSERT_EQ(sprite.has_value(), c.rgba.has_value()) << c.format;
        if (!sprite) continue;
        const auto& px = *c.rgba;
        EXPECT_EQ(sprite->rgba, (std::vector<std::uint8_t>{px[0], px[1], px[2], px[3], px[0], px[1], px[2], px[3]}))
            << c.format;
        EXPECT_EQ(sprite->width, 1);
        EXPECT_EQ(sprite->height, 2);
        EXPECT_EQ(sprite->hotspot_x, 3.0f);
        EXPECT_EQ(sprite->hotspot_y, 4.0f);
    }
}

TEST(FramePathSprite, BitmapsBreakingARuleOrLeavingTheRegionGiveNoSprite) {
    const auto base = Bitmap{.format = pixel_format::rgba, .width = 4, .height = 4, .stride = 16, .pixels_at = 20};
    // Checked as valid first, so a refusal below comes from the change made and not from the base
    // picture.
    ASSERT_TRUE(sprite_from_cursor_meta(cursor_region(1, 0, 0, 0, 0, base)));
    // A 256x256 bitmap is still accepted, while a width of 257 is refused even with a matching
    // stride.
    auto big = base;
    big.width = 256;
    big.height = 256;
    big.stride = 1024;
    EXPECT_TRUE(sprite_from_cursor_meta(cursor_region(1, 0, 0, 0, 0, big)));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> region;
    };
    // Changes a copy, so that the cases stay independent of each other.
    auto with = [&](auto change) {
        auto b = base;
        change(b);
        return cursor_region(1, 0, 0, 0, 0, b);
    };
    std::vector<Case> cases = {
        {"257 wide", with([](Bitmap& b) { b.width = 257; b.height = 16; b.stride = 257 * 4; })},
        {"0 high", with([](Bitmap& b) { b.height = 0; })},
        {"negative stride", with([](Bitmap& b) { b.stride = -16; b.pixels.assign(64, 1); })},
        {"stride under a row", with([](Bitmap& b) { b.stride = 12; })},
        {"pixels inside the bitmap record", with([](Bitmap& b) { b.pixels_at = 16; })},
        {"bitmap offset inside the cursor record", cursor_region(1, 0, 0, 0, 0, base, 24)},
    };
    // The pixels run past the region's end by one byte.
    auto short_region = cursor_region(1, 0, 0, 0, 0, base);
    // The full region is 28 + 20 + 4 x 16 = 112 bytes and ends with the last pixel, so dropping
    // one byte breaks the fit.
    short_region.pop_back();
    cases.push_back({"pixels past the region", short_region});
    // The bitmap record itself does not fit.
    auto no_record = cursor_region(1, 0, 0, 0, 0, base);
    // Leaves 12 of the bitmap record's 20 bytes.
    no_record.resize(28 + 12);
    cases.push_back({"bitmap record past the region", no_record});
    // Offsets chosen so that 32-bit sums wrap into the region.
    auto wrap_at = cursor_region(1, 0, 0);
    wrap_at.resize(64, 0);
    // In 32 bits, this offset plus the 20-byte record would wrap to 4, which seems to lie well
    // inside the 64-byte region.
    put32(wrap_at, 24, 0xFFFFFFF0u);
    cases.push_back({"bitmap offset wraps", wrap_at});
    auto wrap_pixels = cursor_region(1, 0, 0, 0, 0, base);
    // The field at 28 + 16 is the pixel offset. Added to 28 in 32 bits it would wrap to 17, and 64
    // bytes from there would seem to fit.
    put32(wrap_pixels, 28 + 16, 0xFFFFFFFFu - 10);
    cases.push_back({"pixel offset wraps", wrap_pixels});
    for (const auto& c : cases) EXPECT_FALSE(sprite_from_cursor_meta(c.region)) << c.name;
}

TEST_F(FramePathTest, ARefusedBitmapStillReportsThePosition) {
    const auto region =
        cursor_region(1, 5, 6, 0, 0, Bitmap{.format = pixel_format::rgba, .width = 257, .height = 16, .stride = 1028});
    // Neither a data block nor a negotiated format is needed for the cursor to be handled.
    BufferView v;
    v.cursor = region;
    path_->handle(v, false);
    EXPECT_TRUE(events_of<host_event::CursorSprite>().empty());
    EXPECT_EQ(events_of<host_event::CursorPos>(), (std::vector<host_event::CursorPos>{{5, 6}}));
}

TEST_F(FramePathTest, RepeatedSpritesAreSuppressedForTwoSeconds) {
    const Bitmap b{.format = pixel_format::rgba, .width = 2, .height = 2, .stride = 8};
    const auto same = cursor_region(1, 1, 1, 0, 0, b);
    // The pixels are the same and the hotspot differs, which makes it a new sprite.
    const auto moved_hotspot = cursor_region(1, 1, 1, 1, 0, b);
    auto send = [&](const std::vector<std::uint8_t>& region) {
        BufferView v;
        v.cursor = region;
        path_->handle(v, false);
    };
    send(same);
    // One millisecond short of the limit, so this one is suppressed. The next goes out at exactly
    // 2000 ms, which shows that the time runs from the last sprite sent and not from the last one
    // suppressed.
    now_ += 1999ms;
    send(same);
    EXPECT_EQ(events_of<host_event::CursorSprite>().size(), 1u);
    now_ += 1ms;
    send(same);
    EXPECT_EQ(events_of<host_event::CursorSprite>().size(), 2u);
    // Sent without any wait, because the limit holds back repeats only.
    send(moved_hotspot);
    const auto sprites = events_of<host_event::CursorSprite>();
    ASSERT_EQ(sprites.size(), 3u);
    EXPECT_EQ(sprites[2].hotspot_x, 1.0f);
    EXPECT_EQ(path_->stats().sprites, 3u);
    EXPECT_EQ(path_->stats().sprite_dupes, 1u);
    // The sprite comes before its position.
    ASSERT_GE(events_.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<host_event::CursorSprite>(events_[0]));
    EXPECT_TRUE(std::holds_alternative<host_event::CursorPos>(events_[1]));
}

TEST_F(FramePathTest, AHiddenCursorIsReportedOnce) {
    const auto shown = cursor_region(1, 7, 8);
    // An id of zero means that no cursor is visible, and the position given with it is ignored.
    const auto hidden = cursor_region(0, 0, 0);
    // The first hidden report sends nothing, as no cursor had been shown. The one after the shown
    // cursor sends -1, -1, and the repeat is silent.
    for (const auto* region : {&hidden, &shown, &hidden, &hidden}) {
        BufferView v;
        v.cursor = *region;
        path_->handle(v, false);
    }
    // Missing metadata is not a hidden cursor: it sends nothing and is not counted.
    BufferView no_meta;
    path_->handle(no_meta, false);
    EXPECT_EQ(events_of<host_event::CursorPos>(), (std::vector<host_event::CursorPos>{{7, 8}, {-1, -1}}));
    EXPECT_EQ(path_->stats().cursor_metas, 4u);
    EXPECT_EQ(path_->stats().cursor_valid, 1u);
}

TEST_F(FramePathTest, ASkippedSourceKeepsTheKeyframeRequest) {
    stream_started();
    cells_.force_idr->store(true);
    // The stride is 28 bytes where a row needs 32. The source is refused before encoding, so the
    // keyframe request must wait for a usable picture.
    auto narrow = grey_picture(50, 0, k_w * 4 - 4);  // stride under 4w
    path_->handle(narrow.view, false);
    EXPECT_EQ(encoder_.encodes.size(), 1u);
    EXPECT_TRUE(cells_.force_idr->load());
    auto good = grey_picture(50);
    path_->handle(good.view, false);
    ASSERT_EQ(encoder_.encodes.size(), 2u);
    EXPECT_TRUE(encoder_.encodes[1]);
    EXPECT_FALSE(cells_.force_idr->load());
    // A skipped frame with no request pending sets none.
    path_->handle(narrow.view, false);
    EXPECT_FALSE(cells_.force_idr->load());
}

TEST_F(FramePathTest, SourceBoundsCountTheOffsetAndDoNotWrap) {
    stream_started();
    constexpr std::uint32_t stride = k_w * 4 + 8;
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::int64_t maxsize_delta;  // against offset + stride x (h - 1) + 4w
        std::int32_t stride;
        bool encoded;
    };
    // The last row needs no padding: 40 x 3 + 32 = 152 bytes, not 160.
    const std::uint64_t exact = stride * (k_h - 1) + 4 * k_w;
    const Case cases[] = {
        {"exact fit, no offset", 0, 0, stride, true},
        {"exact fit after an offset", 64, 0, stride, true},
        {"one byte short after an offset", 64, -1, stride, false},
        {"negative stride reads forward", 0, 0, -static_cast<std::int32_t>(stride), true},
        {"stride 0 is a packed picture", 0, 0, 0, true},
        {"stride 0, one byte short", 0, -1, 0, false},
        {"stride whose product wraps 32 bits", 0, 0, std::numeric_limits<std::int32_t>::min(), false},
    };
    for (const auto& c : cases) {
        auto p = grey_picture(200, c.offset, c.stride == 0 ? k_w * 4 : stride);
        p.view.chunk_stride = c.stride;
        const std::uint64_t fit = c.stride == 0 ? std::uint64_t{k_w} * 4 * k_h : exact;
        // A delta of -1 becomes a huge unsigned number, but the sum wraps back to one less: 64 +
        // 152 - 1 = 215. The vector itself is larger than the size claimed.
        p.view.maxsize = c.offset + fit + static_cast<std::uint64_t>(c.maxsize_delta);
        // No size fits this stride, so the real 160 bytes are used; three rows of 2^31 bytes are
        // far beyond them.
        if (c.stride == std::numeric_limits<std::int32_t>::min()) p.view.maxsize = p.bytes.size();
        // Cleared so that a row left over from an earlier case cannot pass the check below.
        encoder_.last_luma.clear();
        const auto before = encoder_.encodes.size();
        path_->handle(p.view, false);
        EXPECT_EQ(encoder_.encodes.size() - before, c.encoded ? 1u : 0u) << c.name;
        if (c.encoded) {
            // Grey 200 gives luma 188, while the 0x77 filler would give 118, so a wrong offset or
            // stride cannot go unnoticed.
            EXPECT_EQ(encoder_.last_luma, std::vector<std::uint8_t>(k_w, luma_of(200))) << c.name;
        }
    }
}

TEST_F(FramePathTest, AKeyframeAskedWhileNothingPaintsComesFromTheLastPicture) {
    stream_started();
    EXPECT_EQ(path_->idle_check(), FramePath::Flow::Go);  // nothing asked
    cells_.force_idr->store(true);
    // With the next step, this pins the wait to exactly 100 ms without a new picture.
    now_ += 99ms;
    path_->idle_check();
    EXPECT_EQ(encoder_.encodes.size(), 1u);
    now_ += 1ms;
    // The idle path obeys the same backlog limit as new frames, and the request stays pending
    // until the wire has room.
    cells_.wire_backlog->store(3);
    path_->idle_check();
    EXPECT_EQ(encoder_.encodes.size(), 1u);
    cells_.wire_backlog->store(0);
    path_->idle_check();
    ASSERT_EQ(encoder_.encodes, (std::vector<bool>{true, true}));
    EXPECT_FALSE(cells_.force_idr->load());
    const auto frames = events_of<host_event::EncodedFrame>();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].keyframe);
    now_ += 1s;
    path_->idle_check();  // spent: not again
    EXPECT_EQ(encoder_.encodes.size(), 2u);
}

TEST_F(FramePathTest, NoIdleKeyframeBeforeAPictureExists) {
    ASSERT_TRUE(path_->take_format(k_w, k_h, pixel_format::bgrx));
    // A stride of 4 bytes can hold one pixel, so the encoder exists afterwards but has never been
    // given a picture.
    auto narrow = grey_picture(50, 0, 4);
    path_->handle(narrow.view, false);  // builds the encoder, skips the source
    ASSERT_TRUE(path_->has_encoder());
    now_ += 1s;
    path_->idle_check();
    EXPECT_TRUE(encoder_.encodes.empty());
    // The request must survive, so that the first real picture still becomes a keyframe.
    EXPECT_TRUE(cells_.force_idr->load());
}

TEST_F(FramePathTest, BitrateRetargetsOncePerNewValue) {
    log::ScopedCapture capture;
    stream_started();
    auto p = grey_picture(3);
    path_->handle(p.view, false);  // target 0: never retargets
    cells_.target_bitrate->store(5'000'000);
    path_->handle(p.view, false);
    path_->handle(p.view, false);
    // Two frames saw the new target, but the encoder was asked just once.
    EXPECT_EQ(encoder_.retargets, std::vector<std::uint32_t>{5'000'000});
    EXPECT_TRUE(capture->contains(log::Level::Info, "extend host encoder retargeted"));

    encoder_.refuse_retarget = true;
    cells_.target_bitrate->store(3'000'000);
    // The refused value must be remembered like an accepted one; otherwise the encoder would be
    // asked again on every frame.
    path_->handle(p.view, false);
    path_->handle(p.view, false);  // a refused value is not asked again
    EXPECT_EQ(encoder_.retargets, (std::vector<std::uint32_t>{5'000'000, 3'000'000}));
    const auto records = capture->records();
    const auto it = std::ranges::find(records, std::string("bitrate retarget refused — streaming on at the current rate"),
                                      &log::Record::message);
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->get("reason"), "encoder refused the 3000000 bps retarget: no CBR here");
    // One frame from stream_started, one with no target set, two at 5,000,000 and two at the
    // refused 3,000,000.
    EXPECT_EQ(encoder_.encodes.size(), 6u);  // refusal does not stop the stream
}

TEST_F(FramePathTest, AnEncoderThatCannotBeBuiltEndsThePipelineOnce) {
    build_error_ = "no VA-API display (libva)";
    ASSERT_TRUE(path_->take_format(k_w, k_h, pixel_format::bgrx));
    auto p = grey_picture(3);
    EXPECT_EQ(path_->handle(p.view, false), FramePath::Flow::Quit);
    EXPECT_TRUE(path_->dead());
    // Quit is returned once. Later buffers get Go, with no second attempt to build an encoder and
    // no second failure event.
    EXPECT_EQ(path_->handle(p.view, false), FramePath::Flow::Go);
    EXPECT_EQ(encoder_.built.size(), 1u);
    EXPECT_EQ(events_of<host_event::Failed>(), std::vector<host_event::Failed>{{"no VA-API display (libva)"}});
}

TEST_F(FramePathTest, AnEncoderThatDiesEndsThePipelineOnce) {
    log::ScopedCapture capture;
    stream_started();
    encoder_.fail_encode = true;
    auto p = grey_picture(3);
    EXPECT_EQ(path_->handle(p.view, false), FramePath::Flow::Quit);
    EXPECT_TRUE(path_->dead());
    EXPECT_FALSE(path_->has_encoder());
    EXPECT_TRUE(capture->contains(log::Level::Warn, "extend host encoder died"));
    path_->handle(p.view, false);
    // The path has already failed, so the first reason stays the only one reported.
    path_->fail("the capture stream failed: gone");
    EXPECT_EQ(encoder_.built.size(), 1u);
    EXPECT_EQ(events_of<host_event::Failed>(), std::vector<host_event::Failed>{{"VAAPI encode: out of surfaces"}});
}

TEST_F(FramePathTest, FormatsTakenAndRefused) {
    log::ScopedCapture capture;
    struct Case {
        std::uint32_t w, h;
        bool taken;
    };
    // Zero and one leave no even size to encode; the last two are just past the offered 1920x1080
    // in one direction each.
    const Case refused[] = {{0, 600, false}, {1, 600, false}, {800, 1, false}, {1922, 1080, false}, {1920, 1082, false}};
    for (const auto& c : refused) EXPECT_EQ(path_->take_format(c.w, c.h, pixel_format::bgrx), c.taken) << c.w << "x" << c.h;
    // Each refusal logs one error and nothing else.
    EXPECT_EQ(capture->records().size(), std::size(refused));
    for (const auto& r : capture->records()) EXPECT_EQ(r.level, log::Level::Error);
    EXPECT_FALSE(path_->negotiated());
    EXPECT_TRUE(events_.empty());

    // Both sides are made even before they are compared with the offer, so one pixel too many is
    // still taken.
    ASSERT_TRUE(path_->take_format(1921, 1081, pixel_format::bgrx));
    EXPECT_EQ(path_->format(), (NegotiatedSize{1920, 1080}));
    EXPECT_EQ(events_, (std::vector<HostEvent>{host_event::Negotiated{42, 1920, 1080}}));
    // The deadline has already come, so this succeeds only if take_format has handed the size over
    // by now.
    auto reply = size_receiver_.wait_until(Clock::now());
    ASSERT_TRUE(reply.value);
    EXPECT_EQ(*reply.value, (NegotiatedSize{1920, 1080}));

    auto p = grey_picture(3, 0, 1920 * 4, 1920, 1080);
    path_->handle(p.view, false);
    ASSERT_EQ(encoder_.built.size(), 1u);
    EXPECT_EQ(encoder_.built[0].width, 1920u);
    EXPECT_EQ(encoder_.built[0].height, 1080u);
    EXPECT_EQ(encoder_.built[0].bitrate_bps, 8'000'000u);

    // The same size again changes nothing; another size drops the encoder once.
    ASSERT_TRUE(path_->take_format(1920, 1080, pixel_format::bgrx));
    EXPECT_TRUE(path_->has_encoder());
    ASSERT_TRUE(path_->take_format(1280, 720, pixel_format::bgrx));
    EXPECT_FALSE(path_->has_encoder());
    ASSERT_TRUE(path_->take_format(1280, 720, pixel_format::bgrx));
    auto q = grey_picture(3, 0, 1280 * 4, 1280, 720);
    path_->handle(q.view, false);
    ASSERT_EQ(encoder_.built.size(), 2u);
    EXPECT_EQ(encoder_.built[1].width, 1280u);
    // The new size rebuilds the encoder, but the negotiated event is sent for the first size only.
    EXPECT_EQ(events_of<host_event::Negotiated>().size(), 1u);
    std::size_t rebuilds = 0;
    for (const auto& r : capture->records()) rebuilds += r.message == "stream renegotiated — rebuilding the encoder";
    EXPECT_EQ(rebuilds, 1u);
}

// The published SipHash-2-4 vectors (key 00..0f) check the rounds; the sprite hash uses
// the same core with one and three rounds.
TEST(FramePathSipHash, MatchesThePublishedVectorsAndSeparatesSprites) {
    // The key bytes 00 to 0f, read as two little-endian 64-bit words.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    // Fifteen bytes make one full eight-byte block and a tail of seven, so both paths through the
    // hash are used.
    std::vector<std::uint8_t> message(15);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, message), 0xa129ca6149be45e5ULL);

    const host_event::CursorSprite base{{1, 2, 3, 4, 5, 6, 7, 8}, 1.0f, 2.0f, 1, 2};
    // Rebuilds by hand the bytes the sprite hash must cover: width and height, the two hotspot
    // floats, the pixel count in bytes, then the pixels. Here that is 4 + 8 + 8 + 8 = 28 bytes.
    std::vector<std::uint8_t> fed;
    for (const std::uint16_t v : {base.width, base.height}) fed.insert(fed.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    for (const float f : {base.hotspot_x, base.hotspot_y}) {
        // The float's bit pattern is hashed, not its rounded value, so a change from 1.0 to 1.5
        // counts.
        const auto bits = std::bit_cast<std::uint32_t>(f);
        for (int i = 0; i < 4; ++i) fed.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    // The length 8 as a little-endian 64-bit number, with seven zero bytes after the first.
    for (int i = 0; i < 8; ++i) fed.push_back(i == 0 ? 8 : 0);
    fed.insert(fed.end(), base.rgba.begin(), base.rgba.end());
    EXPECT_EQ(sprite_hash(base), siphash(1, 3, 0, 0, fed));
    EXPECT_EQ(sprite_hash(base), sprite_hash(host_event::CursorSprite(base)));

    std::vector<host_event::CursorSprite> changed(5, base);
    changed[0].rgba[7] ^= 1;
    changed[1].hotspot_x = 1.5f;
    changed[2].hotspot_y = -2.0f;
    // Swapping width and height keeps the pixels and their number the same, so the shape alone
    // must change the hash.
    changed[3].width = 2;
    changed[3].height = 1;
    // An extra zero byte must count too, as it changes both the length and the data.
    changed[4].rgba.push_back(0);
    for (const auto& c : changed) EXPECT_NE(sprite_hash(c), sprite_hash(base));
}

}  // namespace
}  // namespace tandemdesk::platform::video
