// The real decoders on streams from an independent encoder (ffmpeg with libx264), made
// at test time and cut into access units at their delimiters; and the choice of
// decoder where this machine has no GPU render node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/video/decode_pipeline.hpp"
#include "platform/video_decoder.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* k_no_node = "no GPU render node (/dev/dri/renderD12x) for VAAPI decode";

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Access units of an Annex-B stream: each starts at an access unit delimiter (NAL type 9).
std::vector<std::vector<std::uint8_t>> split_at_delimiters(const std::vector<std::uint8_t>& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
        }
    }
    std::vector<std::vector<std::uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

class VideoStreams : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "td-video-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = new fs::path(pattern);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }

    static void ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
        auto r = rt::run_process(args, "", 60s);
        ASSERT_TRUE(r.has_value()) << "ffmpeg did not start";
        ASSERT_EQ(r->exit_code, 0) << r->err;
    }

    // `frames` frames of SMPTE bars at `size`, H.264 with a delimiter before each unit.
    static std::vector<std::vector<std::uint8_t>> bars(const std::string& size, int frames,
                                                       const std::string& format = "yuv420p") {
        const fs::path out = *dir_ / fmt::format("bars-{}-{}-{}.h264", size, format, frames);
        if (!fs::exists(out)) {
            ffmpeg({"-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=60", "-frames:v", std::to_string(frames),
                    "-vf", "format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=" + format, "-c:v",
                    "libx264", "-tune", "zerolatency", "-x264-params", "aud=1", "-f", "h264", out.string()});
        }
        return split_at_delimiters(read_file(out));
    }

    // The encoder's own RGB picture of the bars at `size` ("WxH").
    static std::vector<std::uint8_t> source_rgb(const std::string& size) {
        const fs::path out = *dir_ / fmt::format("bars-{}.rgb", size);
        if (!fs::exists(out)) {
            ffmpeg({"-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=60", "-frames:v", "1", "-f", "rawvideo",
                    "-pix_fmt", "rgb24", out.string()});
        }
        return read_file(out);
    }

    static fs::path* dir_;
};
fs::path* VideoStreams::dir_ = nullptr;

// The decoded bars match the encoder's own RGB picture at the centre of every flat patch
// (at least 30 of them); `rgba` is w x h, packed.
void expect_bars(const std::vector<std::uint8_t>& rgba, const std::vector<std::uint8_t>& rgb, int w, int h,
                 const std::string& what) {
    ASSERT_EQ(rgb.size(), std::size_t(w) * h * 3) << what;
    ASSERT_EQ(rgba.size(), std::size_t(w) * h * 4) << what;
    auto source = [&](int x, int y, int c) { return int(rgb[(std::size_t(y) * w + x) * 3 + c]); };
    auto flat = [&](int x, int y) {
        for (int dy = -6; dy <= 6; ++dy)
            for (int dx = -6; dx <= 6; ++dx)
                for (int c = 0; c < 3; ++c)
                    if (source(x + dx, y + dy, c) != source(x, y, c)) return false;
        return true;
    };
    int compared = 0;
    for (double fy : {0.30, 0.50, 0.71, 0.90}) {
        for (int bar = 0; bar < 14; ++bar) {
            const int x = int((bar + 0.5) * w / 14), y = int(fy * h);
            if (!flat(x, y)) continue;
            ++compared;
            for (int c = 0; c < 3; ++c) {
                const int decoded = rgba[(std::size_t(y) * w + x) * 4 + c];
                EXPECT_NEAR(decoded, source(x, y, c), 4) << what << " at " << x << "," << y << " channel " << c;
            }
            EXPECT_EQ(rgba[(std::size_t(y) * w + x) * 4 + 3], 255) << what;
        }
    }
    EXPECT_GE(compared, 30) << what;
}

struct Collected {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint8_t> last;
    std::uint32_t width = 0, height = 0;
    int count = 0;
    FramePublisher publisher() {
        return [this](std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
            std::lock_guard lock(m);
            last = std::move(rgba);
            width = w;
            height = h;
            ++count;
            cv.notify_all();
        };
    }
    bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return count >= n; });
    }
};

// Waits until the decoder refuses units as dead (empty units are taken and ignored).
DecodeResult until_dead(VideoDecoder& decoder) {
    DecodeResult r;
    for (int i = 0; i < 1000; ++i) {
        r = decoder.decode({});
        if (!r && r.error().kind == DecodeFailure::Kind::Dead) return r;
        std::this_thread::sleep_for(5ms);
    }
    return r;
}

std::unique_ptr<VideoDecoder> software(FramePublisher publish) {
    auto made = open_video_decoder({.publish = std::move(publish), .buffers = {}, .forced = "software"});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? std::move(*made) : nullptr;
}

// The decoded bars match the encoder's own RGB frame at the centre of every flat patch.
TEST_F(VideoStreams, SoftwareDecodesBarsToTheirSourceColours) {
    const auto units = bars("1920x1080", 3);
    ASSERT_GE(units.size(), 3u);
    const fs::path rgb_path = *dir_ / "bars.rgb";
    ffmpeg({"-f", "lavfi", "-i", "smptebars=size=1920x1080:rate=60", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
            "rgb24", rgb_path.string()});
    const auto rgb = read_file(rgb_path);
    ASSERT_EQ(rgb.size(), 1920u * 1080 * 3);

    Collected got;
    auto decoder = software(got.publisher());
    ASSERT_TRUE(decoder);
    // An empty unit is not the end of the stream.
    ASSERT_TRUE(decoder->decode({}).has_value());
    for (const auto& unit : units) ASSERT_TRUE(decoder->decode(unit).has_value());
    ASSERT_TRUE(got.wait_for(1));
    std::this_thread::sleep_for(50ms);
    decoder.reset();

    std::lock_guard lock(got.m);
    ASSERT_EQ(got.width, 1920u);
    ASSERT_EQ(got.height, 1080u);
    expect_bars(got.last, rgb, 1920, 1080, "software 1920x1080");
}

// Streams the receiver cannot show end the decoder with a text that says why.
TEST_F(VideoStreams, SoftwareRefusesStreamsItCannotShow) {
    struct Case {
        std::string size, format, text;
    };
    for (const Case& c : {Case{"4100x64", "yuv420p", "unsupported stream size 4100x64"},
                          Case{"1921x1081", "yuv444p", "unsupported picture format yuv444p"}}) {
        const auto units = bars(c.size, 1, c.format);
        ASSERT_FALSE(units.empty());
        Collected got;
        auto decoder = software(got.publisher());
        ASSERT_TRUE(decoder);
        for (const auto& unit : units) ASSERT_TRUE(decoder->decode(unit).has_value());
        auto r = until_dead(*decoder);
        ASSERT_FALSE(r.has_value()) << c.size;
        EXPECT_EQ(r.error(), DecodeFailure::dead(c.text));
        decoder.reset();
        EXPECT_EQ(got.count, 0);
    }
}

// The software backend on its own, its pictures kept as long as a test likes.
struct HeldPictures {
    std::vector<std::unique_ptr<video::DecodedPicture>> pictures;
    video::PictureSink sink() {
        return [this](std::unique_ptr<video::DecodedPicture> p) { pictures.push_back(std::move(p)); };
    }
};

// A picture converted whole, after checking its planes cover its visible size.
std::vector<std::uint8_t> to_rgba(video::DecodedPicture& picture) {
    auto view = picture.map();
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error());
    if (!view) return {};
    const std::uint32_t w = picture.visible_width(), h = picture.visible_height();
    EXPECT_TRUE(video::picture_covers(*view, w, h)) << w << "x" << h;
    if (!video::picture_covers(*view, w, h)) return {};
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    video::convert_rows_to_rgba(*view, w, 0, h, rgba);
    picture.unmap();
    return rgba;
}

const std::uint8_t* luma_of(video::DecodedPicture& picture) {
    auto view = picture.map();
    return view ? view->luma.data : nullptr;
}

// Pictures held past the decoder's end keep their memory, none shares it with another
// still held, and their planes still show the bars.
TEST_F(VideoStreams, SoftwarePicturesOutliveTheirDecoderAndNeverShareMemory) {
    const auto units = bars("1920x1080", 12);
    ASSERT_GE(units.size(), 12u);
    HeldPictures held;
    {
        auto backend = video::open_software_backend();
        ASSERT_TRUE(backend.has_value()) << (backend ? "" : backend.error());
        const auto sink = held.sink();
        for (const auto& unit : units) ASSERT_TRUE((*backend)->decode(unit, sink).has_value());
    }
    ASSERT_EQ(held.pictures.size(), units.size());
    std::set<const std::uint8_t*> planes;
    for (auto& picture : held.pictures) planes.insert(luma_of(*picture));
    EXPECT_EQ(planes.size(), held.pictures.size()) << "pictures held at once share memory";
    const auto rgb = source_rgb("1920x1080");
    for (std::size_t i = 0; i < held.pictures.size(); ++i) {
        expect_bars(to_rgba(*held.pictures[i]), rgb, 1920, 1080, fmt::format("picture {} after the decoder", i));
    }
}

// A stream that changes size mid-way (a new sequence header and keyframe) gets pictures of
// the new size. The last picture of the old size is held into the new part and let go in
// its middle: its memory must not serve a picture of the new size, nor be lost before.
TEST_F(VideoStreams, SoftwareFollowsSizeChangesWhilePicturesOfTheOldSizeAreHeld) {
    struct Part {
        std::string size;
        int w, h;
    };
    const Part parts[] = {{"1920x1080", 1920, 1080}, {"640x360", 640, 360}, {"1280x720", 1280, 720},
                          {"1920x1080", 1920, 1080}};
    auto backend = video::open_software_backend();
    ASSERT_TRUE(backend.has_value()) << (backend ? "" : backend.error());
    const Part* kept_part = nullptr;
    std::unique_ptr<video::DecodedPicture> kept;
    for (const Part& part : parts) {
        const auto units = bars(part.size, 8);
        ASSERT_GE(units.size(), 8u);
        const auto rgb = source_rgb(part.size);
        HeldPictures got;
        const auto sink = got.sink();
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (i == 2 && kept) {
                expect_bars(to_rgba(*kept), source_rgb(kept_part->size), kept_part->w, kept_part->h,
                            kept_part->size + " held into " + part.size);
                kept.reset();
            }
            ASSERT_TRUE((*backend)->decode(units[i], sink).has_value());
            // Most pictures go back at once, as the pipeline's do.
            if (got.pictures.size() > 1) got.pictures.erase(got.pictures.begin());
        }
        ASSERT_FALSE(got.pictures.empty()) << part.size;
        for (auto& picture : got.pictures) {
            ASSERT_EQ(picture->visible_width(), std::uint32_t(part.w)) << part.size;
            ASSERT_EQ(picture->visible_height(), std::uint32_t(part.h)) << part.size;
            expect_bars(to_rgba(*picture), rgb, part.w, part.h, part.size + " after its part");
        }
        kept_part = &part;
        kept = std::move(got.pictures.back());
    }
    backend->reset();
    expect_bars(to_rgba(*kept), source_rgb(kept_part->size), kept_part->w, kept_part->h,
                kept_part->size + " after the decoder");
}

TEST(VideoDecoderChoice, WithoutARenderNode) {
    if (fs::exists("/dev/dri/renderD128") || fs::exists("/dev/dri/renderD129")) {
        GTEST_SKIP() << "this machine has a render node";
    }
    auto forced = open_video_decoder({.publish = {}, .buffers = {}, .forced = "vaapi"});
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error(), k_no_node);

    rt::log::ScopedCapture capture;
    auto automatic = open_video_decoder({.publish = {}, .buffers = {}, .forced = std::nullopt});
    ASSERT_TRUE(automatic.has_value());
    EXPECT_TRUE(capture->contains(rt::log::Level::Info,
                                  fmt::format("no VA-API decoder ({}) — decoding in software", k_no_node)));

    auto unknown = open_video_decoder({.publish = {}, .buffers = {}, .forced = "cuda"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_THAT(unknown.error(), testing::HasSubstr("\"cuda\""));
}

// A run gets decoders only once the video library installed its own (the desktop module
// does as it loads): until then the receiver is told so instead of crashing on a null call.
TEST(VideoDecoderChoice, TheProgramsFactoryRefusesUntilDecodersAreInstalled) {
    auto before = make_video_decoder({.publish = {}, .buffers = {}, .forced = "software"});
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), "this run has no video decoder");
    install_video_decoders(&open_video_decoder);
    auto after = make_video_decoder({.publish = {}, .buffers = {}, .forced = "software"});
    install_video_decoders(nullptr);
    EXPECT_TRUE(after.has_value()) << after.error();
}

}  // namespace
}  // namespace tandemdesk::platform
