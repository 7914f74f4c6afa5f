// The host's H.264 encoders: the Annex-B rewriting of their output, the level by picture
// area, and libx264 end to end (pictures written into its ring, encoded, decoded again with
// libavcodec and compared); and the choice of encoder where this machine has no GPU.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/video/video_encoder.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform::video {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- Annex-B ----

struct AnnexCase {
    const char* what;
    Bytes in;
    std::optional<Bytes> out;  // none: nothing to emit
    bool keyframe = false;
};

TEST(AnnexB, NormalisesEncoderOutput) {
    const std::vector<AnnexCase> cases = {
        {"3-byte start codes become 4-byte ones", {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x41, 0xBB},
         Bytes{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x41, 0xBB}},
        {"4-byte start codes stay", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x65, 0xBB},
         Bytes{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x65, 0xBB}, true},
        {"bytes before the first start code go", {0x12, 0x34, 0, 0x56, 0, 0, 1, 0x41, 0x9A},
         Bytes{0, 0, 0, 1, 0x41, 0x9A}},
        {"trailing zeros of every unit go", {0, 0, 1, 0x67, 0x01, 0, 0, 0, 0, 0, 1, 0x65, 0x02, 0, 0},
         Bytes{0, 0, 0, 1, 0x67, 0x01, 0, 0, 0, 1, 0x65, 0x02}, true},
        {"empty units go", {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0x09, 0xF0},
         Bytes{0, 0, 0, 1, 0x09, 0xF0}},
        {"a unit of zeros only is empty", {0, 0, 1, 0x41, 0x77, 0, 0, 1, 0, 0}, Bytes{0, 0, 0, 1, 0x41, 0x77}},
        {"an IDR among other units makes a keyframe", {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x25, 0x88},
         Bytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x25, 0x88}, true},
        {"type 5 is read from the low five bits only", {0, 0, 1, 0xE1, 0x00, 0x01},
         Bytes{0, 0, 0, 1, 0xE1, 0x00, 0x01}},
        {"a start code at the very end opens nothing", {0, 0, 1, 0x41, 0x11, 0, 0, 1}, Bytes{0, 0, 0, 1, 0x41, 0x11}},
        {"no start code", {0x65, 0x88, 0x84, 0, 0}, std::nullopt},
        {"nothing", {}, std::nullopt},
        {"start codes only", {0, 0, 0, 1, 0, 0, 1, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = normalise_annex_b(c.in);
        ASSERT_EQ(got.has_value(), c.out.has_value());
        if (!got) continue;
        EXPECT_EQ(got->bytes, *c.out);
        EXPECT_EQ(got->keyframe, c.keyframe);
    }
}

TEST(EncoderLevel, FollowsThePictureArea) {
    struct Case {
        std::uint32_t w, h, level;
    };
    for (const Case c : {Case{2, 2, 42}, Case{1920, 1080, 42}, Case{1920, 1093, 42}, Case{1920, 1094, 51},
                         Case{2560, 1440, 51}, Case{2000, 1850, 51}, Case{2000, 1851, 52}, Case{3840, 2160, 52},
                         Case{16384, 16384, 52}}) {
        EXPECT_EQ(h264_level(c.w, c.h), c.level) << c.w << "x" << c.h;
    }
}

// ---- the software encoder, end to end ----

// A decoded picture as plain planes.
struct Planes {
    int width = 0, height = 0;
    Bytes y, u, v;
};

class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        opened_ = avcodec_open2(context_, codec, nullptr) == 0;
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The pictures one access unit gives.
    std::vector<Planes> decode(const Bytes& unit) {
        std::vector<Planes> out;
        if (!opened_) return out;
        Bytes padded(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(unit.begin(), unit.end(), padded.begin());
        packet_->data = padded.data();
        packet_->size = static_cast<int>(unit.size());
        const int sent = avcodec_send_packet(context_, packet_);
        packet_->data = nullptr;
        packet_->size = 0;
        EXPECT_EQ(sent, 0);
        while (avcodec_receive_frame(context_, frame_) == 0) {
            EXPECT_EQ(frame_->format, AV_PIX_FMT_YUV420P);
            Planes p;
            p.width = frame_->width;
            p.height = frame_->height;
            auto copy = [&](int plane, int w, int h, Bytes& to) {
                for (int r = 0; r < h; ++r) {
                    const std::uint8_t* row = frame_->data[plane] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[plane];
                    to.insert(to.end(), row, row + w);
                }
            };
            copy(0, p.width, p.height, p.y);
            copy(1, (p.width + 1) / 2, (p.height + 1) / 2, p.u);
            copy(2, (p.width + 1) / 2, (p.height + 1) / 2, p.v);
            out.push_back(std::move(p));
            av_frame_unref(frame_);
        }
        return out;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool opened_ = false;
};

// The source of one picture, as the encoder should give it back.
struct Source {
    std::uint32_t width = 0, height = 0;
    Bytes y, u, v;  // width x height; (width/2) x (height/2) each
};

// Eight bars of distinct colours (BT.709 limited range), shifted right by `shift` pixels.
Source bars(std::uint32_t width, std::uint32_t height, std::uint32_t shift) {
    static constexpr std::uint8_t colours[8][3] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16}, {173, 42, 26},
                                                   {78, 214, 230},  {63, 102, 240}, {32, 240, 118}, {16, 128, 128}};
    Source s{width, height, {}, {}, {}};
    auto bar = [&](std::uint32_t x) { return ((x + shift) * 8 / std::max(width, 1u)) % 8; };
    s.y.resize(std::size_t{width} * height);
    for (std::uint32_t r = 0; r < height; ++r)
        for (std::uint32_t x = 0; x < width; ++x) s.y[r * width + x] = colours[bar(x)][0];
    for (std::uint32_t r = 0; r < height / 2; ++r)
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            s.u.push_back(colours[bar(2 * x)][1]);
            s.v.push_back(colours[bar(2 * x)][2]);
        }
    return s;
}

// Mid-grey with noise of +-`amplitude`, new for every seed.
Source noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed, int amplitude) {
    Source s{width, height, {}, {}, {}};
    std::uint32_t state = seed * 2654435761u + 1;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::uint8_t>(128 + static_cast<int>(state % (2 * amplitude + 1)) - amplitude);
    };
    s.y.resize(std::size_t{width} * height);
    for (auto& b : s.y) b = next();
    s.u.resize(std::size_t{width / 2} * (height / 2));
    s.v.resize(s.u.size());
    for (auto& b : s.u) b = next();
    for (auto& b : s.v) b = next();
    return s;
}

// Writes the picture into the encoder's next ring buffer as the capture path does: rows
// below the picture copy its last row.
void write_picture(VideoEncoder& encoder, const Source& s) {
    auto target = encoder.begin_picture();
    ASSERT_TRUE(target.has_value()) << target.error();
    const Nv12Target& t = *target;
    ASSERT_EQ(t.width, s.width);
    ASSERT_EQ(t.height, s.height);
    ASSERT_EQ(t.aligned_height, aligned_rows(s.height));
    ASSERT_GE(t.pitch, s.width);
    ASSERT_EQ(t.chroma, t.luma + t.pitch * t.aligned_height);
    for (std::uint32_t r = 0; r < t.aligned_height; ++r) {
        std::copy_n(&s.y[std::min(r, s.height - 1) * s.width], s.width, t.luma + r * t.pitch);
    }
    for (std::uint32_t r = 0; r < t.aligned_height / 2; ++r) {
        const std::size_t from = std::min(r, s.height / 2 - 1) * std::size_t{s.width / 2};
        for (std::uint32_t k = 0; k < s.width / 2; ++k) {
            t.chroma[r * t.pitch + 2 * k] = s.u[from + k];
            t.chroma[r * t.pitch + 2 * k + 1] = s.v[from + k];
        }
    }
    encoder.end_picture();
}

double mean_error(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// The decoded picture is the source: same size, each plane within a small mean error (a
// swapped, shifted or mis-strided plane is off by tens).
void expect_picture(const Planes& got, const Source& want) {
    ASSERT_EQ(got.width, static_cast<int>(want.width));
    ASSERT_EQ(got.height, static_cast<int>(want.height));
    EXPECT_LT(mean_error(got.y, want.y), 2.0);
    EXPECT_LT(mean_error(got.u, want.u), 2.0);
    EXPECT_LT(mean_error(got.v, want.v), 2.0);
}

std::unique_ptr<VideoEncoder> software(std::uint32_t w, std::uint32_t h, std::uint32_t bps) {
    auto made = make_video_encoder({.width = w, .height = h, .bitrate_bps = bps, .forced = "software"});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (!made) return nullptr;
    EXPECT_EQ((*made)->name(), "software");
    EXPECT_EQ((*made)->width(), w);
    EXPECT_EQ((*made)->height(), h);
    return std::move(*made);
}

// One picture in, one output out, normalised; fails the test otherwise.
std::optional<AnnexBUnit> encode_one(VideoEncoder& encoder, bool force_idr) {
    auto outputs = encoder.encode(force_idr);
    EXPECT_TRUE(outputs.has_value()) << (outputs ? "" : outputs.error());
    if (!outputs) return std::nullopt;
    EXPECT_EQ(outputs->size(), 1u) << "a low-delay encoder gives each picture back in its own call";
    if (outputs->size() != 1) return std::nullopt;
    auto unit = normalise_annex_b(outputs->front());
    EXPECT_TRUE(unit.has_value());
    return unit;
}

class SoftwareEncoderSizes : public testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

// Moving bars come back as they went in, each picture in the call that submits it; only
// the first is an IDR.
TEST_P(SoftwareEncoderSizes, RoundTripsMovingBars) {
    const auto [w, h] = GetParam();
    auto encoder = software(w, h, 20'000'000);
    ASSERT_TRUE(encoder);
    Decoder decoder;
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(fmt::format("picture {}", i));
        const Source s = bars(w, h, i * 16);
        write_picture(*encoder, s);
        auto unit = encode_one(*encoder, false);
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->keyframe, i == 0);
        auto pictures = decoder.decode(unit->bytes);
        ASSERT_EQ(pictures.size(), 1u);
        expect_picture(pictures[0], s);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SoftwareEncoderSizes,
                         testing::Values(std::pair{2u, 2u}, std::pair{640u, 360u}, std::pair{1922u, 1082u}),
                         [](const auto& size) { return fmt::format("{}x{}", size.param.first, size.param.second); });

// A keyframe on request mid-stream, and the last picture again when none was written since
// (a still desktop): both decode to that picture.
TEST(SoftwareEncoder, GivesIdrsOnRequestAndReencodesTheLastPicture) {
    auto encoder = software(320, 240, 4'000'000);
    ASSERT_TRUE(encoder);
    Decoder decoder;
    std::vector<bool> keyframes;
    Source last;
    auto step = [&](bool fresh_picture, bool force_idr, std::uint32_t shift) {
        if (fresh_picture) {
            last = bars(320, 240, shift);
            write_picture(*encoder, last);
        }
        auto unit = encode_one(*encoder, force_idr);
        ASSERT_TRUE(unit);
        keyframes.push_back(unit->keyframe);
        auto pictures = decoder.decode(unit->bytes);
        ASSERT_EQ(pictures.size(), 1u);
        expect_picture(pictures[0], last);
    };
    step(true, false, 0);
    step(true, false, 8);
    step(true, true, 16);   // asked for
    step(true, false, 24);
    step(false, true, 0);   // the same picture, as a keyframe
    step(false, false, 0);  // and again without
    // A begun picture not yet ended is not the one encoded.
    ASSERT_TRUE(encoder->begin_picture().has_value());
    step(false, false, 0);
    encoder->end_picture();
    EXPECT_THAT(keyframes, testing::ElementsAre(true, false, true, false, true, false, false));
}

// Unasked, an IDR comes every 2,048 pictures, so a receiver that lost the stream recovers.
TEST(SoftwareEncoder, GivesAnIdrEvery2048Pictures) {
    auto encoder = software(16, 16, 100'000);
    ASSERT_TRUE(encoder);
    std::vector<std::size_t> keyframes;
    for (std::size_t i = 0; i < 2 * 2048 + 2; ++i) {
        write_picture(*encoder, bars(16, 16, static_cast<std::uint32_t>(i)));
        auto unit = encode_one(*encoder, false);
        ASSERT_TRUE(unit);
        if (unit->keyframe) keyframes.push_back(i);
    }
    EXPECT_THAT(keyframes, testing::ElementsAre(0u, 2048u, 4096u));
}

// The rate follows retarget in place: bytes over a second of noisy pictures at 60 frames a
// second, before and after, each near its rate. A refused rate leaves the old one.
TEST(SoftwareEncoder, RetargetChangesTheOutputRate) {
    constexpr std::uint32_t w = 640, h = 360;
    auto encoder = software(w, h, 1'000'000);
    ASSERT_TRUE(encoder);
    std::uint32_t seed = 0;
    auto second_of_bits = [&] {
        double bits = 0;
        for (int i = 0; i < 60; ++i) {
            write_picture(*encoder, noise(w, h, ++seed, 24));
            auto unit = encode_one(*encoder, false);
            if (unit) bits += 8.0 * static_cast<double>(unit->bytes.size());
        }
        return bits;
    };
    second_of_bits();  // settles the rate control after the first IDR
    const double low = second_of_bits();

    auto refused = encoder->retarget(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), testing::HasSubstr("0 bps"));
    const double still_low = second_of_bits();

    ASSERT_TRUE(encoder->retarget(4'000'000).has_value());
    second_of_bits();
    const double high = second_of_bits();

    EXPECT_NEAR(low, 1e6, 0.25e6);
    EXPECT_NEAR(still_low, 1e6, 0.25e6);
    EXPECT_NEAR(high, 4e6, 1e6);
}

// ---- the choice of encoder ----

bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

TEST(VideoEncoderChoice, WithoutARenderNode) {
    if (has_render_node()) GTEST_SKIP() << "this machine has a render node";
    auto forced = make_video_encoder({.width = 1920, .height = 1080, .bitrate_bps = 8'000'000, .forced = "vaapi"});
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error(), "no VA-API display (libva)");

    rt::log::ScopedCapture capture;
    auto automatic =
        make_video_encoder({.width = 1920, .height = 1080, .bitrate_bps = 8'000'000, .forced = std::nullopt});
    ASSERT_TRUE(automatic.has_value()) << automatic.error();
    EXPECT_EQ((*automatic)->name(), "software");
    EXPECT_TRUE(capture->contains(rt::log::Level::Info,
                                  "no VA-API encoder (no VA-API display (libva)) — encoding in software"));
}

TEST(VideoEncoderChoice, RefusesWhatNoEncoderTakes) {
    struct Case {
        EncoderOptions options;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{.width = 1921, .height = 1080, .bitrate_bps = 1'000'000, .forced = "software"}, "1921x1080"},
        {{.width = 1920, .height = 1081, .bitrate_bps = 1'000'000, .forced = "software"}, "1920x1081"},
        {{.width = 0, .height = 0, .bitrate_bps = 1'000'000, .forced = std::nullopt}, "0x0"},
        {{.width = 32768, .height = 2, .bitrate_bps = 1'000'000, .forced = "software"}, "32768x2"},
        {{.width = 64, .height = 64, .bitrate_bps = 0, .forced = "software"}, "0 bps"},
        {{.width = 64, .height = 64, .bitrate_bps = 1'000'000, .forced = "cuda"}, "\"cuda\""},
    };
    for (const auto& c : cases) {
        auto made = make_video_encoder(c.options);
        ASSERT_FALSE(made.has_value()) << c.text;
        EXPECT_THAT(made.error(), testing::HasSubstr(c.text));
    }
}

}  // namespace
}  // namespace tandemdesk::platform::video
