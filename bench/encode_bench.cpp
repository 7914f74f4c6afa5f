// The host's software H.264 path, beside a reference measured in the same run:
//
//   BM_ConvertEncodeDecode1080p  per 1080p frame of a moving picture (bars shifting 8 px a
//                          frame over low noise, 120 frames): BGRx to NV12 into the
//                          encoder's ring (Nv12Converter), libx264 encode (make_video_encoder,
//                          software), and a libavcodec decode of the output as the receiver
//                          does it (slice threads, low delay) — ns_per_frame, with its parts
//                          convert_ns, encode_ns, decode_ns — vs
//                          `ffmpeg -f rawvideo -pix_fmt bgr0 ... -c:v libx264 -preset ultrafast
//                          -tune zerolatency -f h264 o.h264` plus `ffmpeg -i o.h264 -f null -`
//                          on the same frames (ffmpeg_ns_per_frame: ffmpeg's own -benchmark
//                          times of both, each minus a one-frame run, medians of three);
//                          `ratio` is ours over ffmpeg's (aim: 1.2 at most). Our constant
//                          rate is the rate ffmpeg's default quality gave (kbps, ffmpeg_kbps).
//
// The frames are written to a temporary folder for ffmpeg at the start (about 1 GB).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/video/nv12_convert.hpp"
#include "platform/video/video_encoder.hpp"
#include "runtime/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace video = tandemdesk::platform::video;

constexpr std::uint32_t k_width = 1920, k_height = 1080;
constexpr int k_frames = 120;
// Four bytes a pixel and no row padding: 7680 bytes a row, 8,294,400 a frame.
constexpr std::size_t k_stride = std::size_t{k_width} * 4;

// Frame i: eight bars shifted 8 px a frame, with noise of +-6 that changes every frame.
void make_frame(int i, std::vector<std::uint8_t>& bgrx) {
    // The bytes stand in memory order, blue, green, red, so {235, 235, 16} is a cyan bar.
    static constexpr std::uint8_t colours[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                                   {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {40, 40, 40}};
    bgrx.resize(k_stride * k_height);
    // The seed depends on i alone, so ffmpeg's file and our own loop get identical pictures. It
    // must not be zero, because the xorshift steps below would then give zero for ever; i + 1
    // keeps frame 0 clear of that.
    std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
    for (std::uint32_t y = 0; y < k_height; ++y) {
        std::uint8_t* row = bgrx.data() + y * k_stride;
        for (std::uint32_t x = 0; x < k_width; ++x) {
            // A bar is 1920 / 8 = 240 pixels wide. In frame 1, x = 235 gives 243 * 8 / 1920 = 1,
            // the second bar; the last % 8 wraps the pattern round once the shift runs past the
            // right edge.
            const auto& c = colours[((x + 8 * static_cast<std::uint32_t>(i)) * 8 / k_width) % 8];
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // A value of 0 to 12 less 6. The same n goes to all three channels, so the noise
            // changes brightness more than hue.
            const int n = static_cast<int>(state % 13) - 6;
            for (int k = 0; k < 3; ++k) row[4 * x + k] = static_cast<std::uint8_t>(std::clamp(c[k] + n, 0, 255));
            row[4 * x + 3] = 0;
        }
    }
}

// The figures count only while error is empty; the benchmark checks it before it uses them.
struct Reference {
    fs::path dir;
    double ffmpeg_ns_per_frame = 0;
    double ffmpeg_encode_ns = 0;
    double ffmpeg_decode_ns = 0;
    double ffmpeg_kbps = 0;
    std::string error;
};

// ffmpeg's -benchmark real time of one command, the median of three.
double ffmpeg_seconds(std::vector<std::string> args, std::string& error) {
    // The times are read from ffmpeg's stderr, so the log level must stay high enough to print
    // them. -y lets the second and third rounds overwrite the output of the first, and -nostdin
    // keeps ffmpeg from waiting for input.
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "info", "-benchmark", "-y"});
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
        auto r = tandemdesk::rt::run_process(args, "", 300s);
        double u = 0, s = 0, rt = 0;
        const auto at = r ? r->err.rfind("bench: utime=") : std::string::npos;
        // The order of these tests matters: r is checked before it is used, and the position
        // before it is added to the text pointer. All three times are parsed to match the line,
        // but only the real time is kept.
        if (!r || r->exit_code != 0 || at == std::string::npos ||
            std::sscanf(r->err.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &u, &s, &rt) != 3) {
            error = r ? "no -benchmark times from ffmpeg: " + r->err : std::string("ffmpeg did not start");
            return 0;
        }
        times.push_back(rt);
    }
    std::sort(times.begin(), times.end());
    // The middle of three sorted times, so one slow or fast round has no effect.
    return times[1];
}

const Reference& reference() {
    // A function-local static: the frames are written and ffmpeg is run on the first call only,
    // and later calls get the same figures, or the same error.
    static const Reference made = [] {
        Reference ref;
        std::string pattern = (fs::temp_directory_path() / "td-encode-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern must be a writable string and holds the
        // real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ref.error = "no temporary folder";
            return ref;
        }
        ref.dir = pattern;
        const fs::path raw = ref.dir / "f.raw", out = ref.dir / "o.h264", one = ref.dir / "one.h264";
        {
            // The inner block closes the file, which flushes the last buffered bytes before ffmpeg
            // reads it.
            std::ofstream file(raw, std::ios::binary);
            std::vector<std::uint8_t> frame;
            for (int i = 0; i < k_frames; ++i) {
                make_frame(i, frame);
                file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
            }
            // A stream stays failed after its first failed write, so one test after the loop
            // covers all frames.
            if (!file) ref.error = "could not write the frames";
        }
        auto encode = [&](const fs::path& to, bool single) {
            // Raw video has no header, so format, size and rate must come before -i, where they
            // describe the input.
            std::vector<std::string> args = {"-f",  "rawvideo", "-pix_fmt", "bgr0", "-s", "1920x1080", "-r", "60",
                                             "-i",  raw.string()};
            // After -i this limits the output, giving the one-frame run whose time is mostly
            // start-up.
            if (single) args.insert(args.end(), {"-frames:v", "1"});
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "h264",
                                     to.string()});
            return ffmpeg_seconds(args, ref.error);
        };
        auto decode = [&](const fs::path& from) {
            return ffmpeg_seconds({"-i", from.string(), "-f", "null", "-"}, ref.error);
        };
        if (ref.error.empty()) {
            // The encodes come first because they make the files that the decodes read.
            const double enc_all = encode(out, false), enc_one = encode(one, true);
            const double dec_all = decode(out), dec_one = decode(one);
            // Taking off the one-frame run removes start-up and one frame, which leaves 119. If
            // all frames took 0.740 s and one took 0.145 s, 0.595 s / 119 is 5 ms, or 5,000,000 ns
            // a frame.
            const double frames = k_frames - 1;
            // Noise between two runs could make the difference negative, so it is held at zero.
            ref.ffmpeg_encode_ns = std::max(enc_all - enc_one, 0.0) * 1e9 / frames;
            ref.ffmpeg_decode_ns = std::max(dec_all - dec_one, 0.0) * 1e9 / frames;
            ref.ffmpeg_ns_per_frame = ref.ffmpeg_encode_ns + ref.ffmpeg_decode_ns;
            std::error_code ec;
            const auto bytes = fs::file_size(out, ec);
            // 120 frames at 60 a second last 2 s, so a file of 1,000,000 bytes is 8,000,000 bits
            // over 2 s, or 4000 kbps.
            ref.ffmpeg_kbps = static_cast<double>(bytes) * 8 / (static_cast<double>(k_frames) / 60) / 1000;
        }
        std::error_code ec;
        fs::remove_all(ref.dir, ec);
        return ref;
    }();
    return made;
}

// The receiver's software decoding: libavcodec, slice threads, low delay.
struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::uint8_t> scratch;
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context = avcodec_alloc_context3(codec);
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_type = FF_THREAD_SLICE;
        context->thread_count = 8;
        // avcodec_free_context also sets the pointer to null, and the benchmark takes a null
        // context as the sign that no decoder could be opened.
        if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    }
    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    // The destructor frees three raw pointers, so a copy would free them twice.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Pictures the unit gave.
    int decode(const std::vector<std::uint8_t>& unit) {
        // libavcodec may read past the end of its input, so the unit is copied in front of zeroed
        // padding. packet->size leaves the padding out.
        scratch.assign(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(unit.begin(), unit.end(), scratch.begin());
        packet->data = scratch.data();
        packet->size = static_cast<int>(unit.size());
        // -1 can't be mistaken for a count of pictures, so the caller's test for exactly one also
        // catches a refused unit.
        if (avcodec_send_packet(context, packet) < 0) return -1;
        int pictures = 0;
        // Takes every picture that is ready; the loop ends when the decoder wants more input or
        // fails.
        while (avcodec_receive_frame(context, frame) == 0) {
            ++pictures;
            av_frame_unref(frame);
        }
        return pictures;
    }
};

void BM_ConvertEncodeDecode1080p(benchmark::State& state) {
    const Reference& ref = reference();
    if (!ref.error.empty()) {
        state.SkipWithError(("reference: " + ref.error).c_str());
        return;
    }
    // The reference rate with a floor of 1000 kbps: 4000 kbps becomes 4,000,000 bits a second, and
    // anything under 1000 becomes 1,000,000.
    const auto bps = static_cast<std::uint32_t>(std::max(ref.ffmpeg_kbps, 1000.0) * 1000);
    using clock = std::chrono::steady_clock;
    double convert_s = 0, encode_s = 0, decode_s = 0, bytes = 0;
    std::int64_t count = 0;
    video::Nv12Converter converter;
    std::vector<std::uint8_t> bgrx;
    for (auto _ : state) {
        // Each iteration starts with a new encoder and decoder, so no stream state carries over.
        // Making them falls outside the timestamps.
        auto made = video::make_video_encoder({.width = k_width, .height = k_height, .bitrate_bps = bps,
                                               .forced = "software"});
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        auto& encoder = **made;
        Decoder decoder;
        if (decoder.context == nullptr) {
            state.SkipWithError("no H.264 decoder");
            return;
        }
        double iteration = 0;
        for (int i = 0; i < k_frames; ++i) {
            // Drawn before t0, so the cost of making the picture is not counted.
            make_frame(i, bgrx);
            const auto t0 = clock::now();
            // The picture is converted straight into the encoder's own memory. Begin, convert, end
            // and encode must keep this order, since encode takes the picture just finished.
            auto target = encoder.begin_picture();
            if (!target) {
                state.SkipWithError(target.error().c_str());
                return;
            }
            converter.convert(bgrx.data(), k_stride, *target);
            encoder.end_picture();
            const auto t1 = clock::now();
            auto outputs = encoder.encode(i == 0);
            // With exactly one output per picture, the times below belong to this frame; an
            // encoder that held pictures back would shift its cost onto others.
            if (!outputs || outputs->size() != 1) {
                state.SkipWithError(outputs ? "not one output per picture" : outputs.error().c_str());
                return;
            }
            auto unit = video::normalise_annex_b(outputs->front());
            const auto t2 = clock::now();
            // The decoder too must give its picture at once. Normalising the unit was counted as
            // encoding, since t2 is taken after it.
            if (!unit || decoder.decode(unit->bytes) != 1) {
                state.SkipWithError("a unit that did not decode to one picture");
                return;
            }
            const auto t3 = clock::now();
            convert_s += std::chrono::duration<double>(t1 - t0).count();
            encode_s += std::chrono::duration<double>(t2 - t1).count();
            decode_s += std::chrono::duration<double>(t3 - t2).count();
            iteration += std::chrono::duration<double>(t3 - t0).count();
            bytes += static_cast<double>(unit->bytes.size());
            ++count;
        }
        // The benchmark runs on manual time, so it is given only the sum of the timed spans,
        // without drawing or set-up.
        state.SetIterationTime(iteration);
    }
    if (count == 0) return;
    const double n = static_cast<double>(count);
    const double ours = (convert_s + encode_s + decode_s) * 1e9 / n;
    state.counters["ns_per_frame"] = ours;
    state.counters["convert_ns"] = convert_s * 1e9 / n;
    state.counters["encode_ns"] = encode_s * 1e9 / n;
    state.counters["decode_ns"] = decode_s * 1e9 / n;
    state.counters["ffmpeg_ns_per_frame"] = ref.ffmpeg_ns_per_frame;
    state.counters["ffmpeg_encode_ns"] = ref.ffmpeg_encode_ns;
    state.counters["ffmpeg_decode_ns"] = ref.ffmpeg_decode_ns;
    // A ratio of 0 means that the reference time came out as zero, not that ours was fast.
    state.counters["ratio"] = ref.ffmpeg_ns_per_frame > 0 ? ours / ref.ffmpeg_ns_per_frame : 0;
    // n / 60 is the playing time in seconds: three full iterations make 360 frames, or 6 s.
    state.counters["kbps"] = bytes * 8 / (n / 60) / 1000;
    state.counters["ffmpeg_kbps"] = ref.ffmpeg_kbps;
}
BENCHMARK(BM_ConvertEncodeDecode1080p)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
