// The receiver's H.264 decoding, each printed beside a reference measured in the same run:
//
//   BM_DecodeToRgba1080p   decode + RGBA per 1080p60 frame of SMPTE bars (libx264, zero
//                          latency), 120 units fed as fast as `decode` takes them, until the
//                          last picture reached the publisher (ns_per_frame), vs
//                          `ffmpeg -benchmark -i bars.h264 -f null -` on the same stream
//                          (ffmpeg_ns_per_frame: its own timing of the decoding loop, minus a
//                          one-frame run, medians of five);
//                          `ratio` is ours over ffmpeg's (aim: 1.2 at most).
//                          ffmpeg_slice_ns_per_frame: ffmpeg decoding as we do (slice
//                          threads, low delay), for a like-for-like look.
//                          cpu_ns_per_frame beside ffmpeg_cpu_ns_per_frame: the processor
//                          time of all threads per frame, steadier on a busy machine.
//   BM_DecodeToRgba1080pPaced  the same one unit at a time, each waiting for its picture:
//                          the latency of a frame, beside the same ffmpeg figure.
//   BM_ConvertToRgba1080p  the RGBA conversion alone of one 1080p I420 picture on one
//                          thread, by every path this processor runs (portable_ns, sse2_ns,
//                          avx2_ns), each timed in every iteration; ns_per_frame is the one
//                          the decoders take.
//
// The decoder is the one `open_video_decoder` picks (TANDEMDESK_VIDEO=vaapi|software
// forces one). The stream is made with ffmpeg in a temporary folder at the start.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/video/decode_pipeline.hpp"
#include "platform/video_decoder.hpp"
#include "runtime/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int k_frames = 120;

struct Stream {
    fs::path dir;
    fs::path file;
    std::vector<std::vector<std::uint8_t>> units;
    double ffmpeg_ns_per_frame = 0;
    double ffmpeg_slice_ns_per_frame = 0;  // with our settings: slice threads, low delay
    double ffmpeg_cpu_ns_per_frame = 0;
    std::string error;
};

// CPU seconds (user + system) of this process, all its threads.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double run_seconds(const std::vector<std::string>& argv, std::string& error) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tandemdesk::rt::run_process(argv, "", 300s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || r->exit_code != 0) error = r ? r->err : std::string("ffmpeg did not start");
    return std::chrono::duration<double>(t1 - t0).count();
}

const Stream& stream() {
    static const Stream made = [] {
        Stream s;
        std::string pattern = (fs::temp_directory_path() / "td-decode-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            s.error = "no temporary folder";
            return s;
        }
        s.dir = pattern;
        s.file = s.dir / "bars.h264";
        run_seconds({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     "smptebars=size=1920x1080:rate=60", "-frames:v", std::to_string(k_frames), "-vf",
                     "format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264",
                     "-tune", "zerolatency", "-x264-params", "aud=1", "-f", "h264", s.file.string()},
                    s.error);
        if (!s.error.empty()) return s;
        std::ifstream in(s.file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9) {
                starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
            }
        }
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
            s.units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // The reference: ffmpeg's own `-benchmark` time of its decoding loop (no process
        // start or probing), the whole stream minus a one-frame run so that its opening and
        // first picture are taken out; each the median of five.
        auto per_frame = [&](std::vector<std::string> input_flags) {
            auto timed = [&](bool one, double& real, double& cpu) {
                std::vector<std::string> argv = {"ffmpeg",   "-nostdin", "-hide_banner", "-nostats",
                                                 "-loglevel", "info",     "-benchmark"};
                argv.insert(argv.end(), input_flags.begin(), input_flags.end());
                argv.insert(argv.end(), {"-i", s.file.string()});
                if (one) argv.insert(argv.end(), {"-frames:v", "1"});
                argv.insert(argv.end(), {"-f", "null", "-"});
                std::vector<double> rts, cpus;
                for (int round = 0; round < 5; ++round) {
                    auto r = tandemdesk::rt::run_process(argv, "", 300s);
                    double u = 0, sy = 0, rt = 0;
                    const auto at = r ? r->err.rfind("bench: utime=") : std::string::npos;
                    if (!r || r->exit_code != 0 || at == std::string::npos ||
                        std::sscanf(r->err.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &u, &sy, &rt) !=
                            3) {
                        s.error = r ? "no -benchmark times from ffmpeg: " + r->err : std::string("ffmpeg did not start");
                        return;
                    }
                    rts.push_back(rt);
                    cpus.push_back(u + sy);
                }
                std::sort(rts.begin(), rts.end());
                std::sort(cpus.begin(), cpus.end());
                real = rts[rts.size() / 2];
                cpu = cpus[cpus.size() / 2];
            };
            double real_all = 0, cpu_all = 0, real_one = 0, cpu_one = 0;
            timed(false, real_all, cpu_all);
            timed(true, real_one, cpu_one);
            const double frames = static_cast<double>(s.units.size()) - 1;
            if (input_flags.empty()) s.ffmpeg_cpu_ns_per_frame = std::max(cpu_all - cpu_one, 0.0) * 1e9 / frames;
            return std::max(real_all - real_one, 0.0) * 1e9 / frames;
        };
        s.ffmpeg_ns_per_frame = per_frame({});
        s.ffmpeg_slice_ns_per_frame = per_frame({"-flags", "low_delay", "-thread_type", "slice"});
        std::error_code ec;
        fs::remove_all(s.dir, ec);
        return s;
    }();
    return made;
}

// Runs the stream through a fresh decoder per iteration. Paced: each unit waits for its
// picture (latency). Else units go in as fast as the decoder takes them, and the time runs
// to the last picture published (throughput; a picture replaced before it was converted
// is counted as `skipped`).
void run_stream(benchmark::State& state, bool paced) {
    const Stream& s = stream();
    if (!s.error.empty() || s.units.size() < 2) {
        state.SkipWithError(("stream: " + s.error).c_str());
        return;
    }
    using clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable cv;
    int published = 0;
    clock::time_point last_published;
    // Published buffers come back for reuse, as the receiver's frame pool does.
    std::vector<std::vector<std::uint8_t>> spare;
    tandemdesk::platform::DecoderOptions options;
    options.publish = [&](std::vector<std::uint8_t> rgba, std::uint32_t, std::uint32_t) {
        std::lock_guard lock(m);
        ++published;
        last_published = clock::now();
        if (spare.size() < 3) spare.push_back(std::move(rgba));
        cv.notify_all();
    };
    options.buffers = [&](std::size_t bytes) {
        std::lock_guard lock(m);
        if (spare.empty()) return std::vector<std::uint8_t>(bytes);
        auto b = std::move(spare.back());
        spare.pop_back();
        b.resize(bytes);
        return b;
    };
    if (const char* forced = std::getenv("TANDEMDESK_VIDEO")) options.forced = forced;
    std::int64_t frames = 0, pictures = 0;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        auto made = tandemdesk::platform::open_video_decoder(options);
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        auto& decoder = *made;
        {
            std::lock_guard lock(m);
            published = 0;
        }
        const auto t0 = clock::now();
        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        for (std::size_t i = 0; i < s.units.size(); ++i) {
            auto r = decoder->decode(s.units[i]);
            while (!r && r.error().kind == tandemdesk::platform::DecodeFailure::Kind::Retry && !paced) {
                std::this_thread::sleep_for(100us);
                r = decoder->decode(s.units[i]);
            }
            if (!r) {
                state.SkipWithError(r.error().text.c_str());
                return;
            }
            if (paced) {
                std::unique_lock lock(m);
                if (!cv.wait_for(lock, 5s, [&] { return published >= static_cast<int>(i) + 1; })) {
                    state.SkipWithError("a frame never reached the publisher");
                    return;
                }
            }
        }
        clock::time_point t1;
        {
            // Settled: no picture for 300 ms.
            std::unique_lock lock(m);
            while (cv.wait_for(lock, 300ms) != std::cv_status::timeout) {
            }
            t1 = last_published;
            pictures += published;
        }
        cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        seconds += std::chrono::duration<double>(t1 - t0).count();
        frames += static_cast<std::int64_t>(s.units.size());
        decoder.reset();
    }
    if (frames == 0) return;
    const double ours = seconds * 1e9 / static_cast<double>(frames);
    state.counters["ns_per_frame"] = ours;
    state.counters["ffmpeg_ns_per_frame"] = s.ffmpeg_ns_per_frame;
    state.counters["ffmpeg_slice_ns_per_frame"] = s.ffmpeg_slice_ns_per_frame;
    state.counters["ratio"] = s.ffmpeg_ns_per_frame > 0 ? ours / s.ffmpeg_ns_per_frame : 0;
    state.counters["skipped"] = static_cast<double>(frames - pictures);
    state.counters["cpu_ns_per_frame"] = cpu * 1e9 / static_cast<double>(frames);
    state.counters["ffmpeg_cpu_ns_per_frame"] = s.ffmpeg_cpu_ns_per_frame;
}

void BM_ConvertToRgba1080p(benchmark::State& state) {
    namespace video = tandemdesk::platform::video;
    using clock = std::chrono::steady_clock;
    // Plane sizes as the software decoder lays them out (1,090 rows of 1,920).
    constexpr std::uint32_t w = 1920, h = 1080, rows = 1090;
    std::vector<std::uint8_t> y(std::size_t{w} * rows), u(std::size_t{w / 2} * rows / 2), v(u.size());
    std::uint32_t seed = 1;
    for (auto* plane : {&y, &u, &v}) {
        for (auto& b : *plane) b = static_cast<std::uint8_t>((seed = seed * 1'103'515'245u + 12'345u) >> 16);
    }
    video::PictureView view;
    view.width = w;
    view.height = h;
    view.layout = video::ChromaLayout::I420;
    view.luma = {y.data(), y.size(), w};
    view.chroma = {u.data(), u.size(), w / 2};
    view.chroma_v = {v.data(), v.size(), w / 2};
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    const auto paths = video::convert_paths();
    std::vector<double> total(paths.size(), 0);
    for (auto _ : state) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto t0 = clock::now();
            video::convert_rows_to_rgba(view, w, 0, h, out, paths[i]);
            benchmark::DoNotOptimize(out.data());
            total[i] += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const char* name = paths[i] == video::ConvertPath::Avx2   ? "avx2_ns"
                           : paths[i] == video::ConvertPath::Sse2 ? "sse2_ns"
                                                                  : "portable_ns";
        state.counters[name] = total[i] / n;
    }
    state.counters["ns_per_frame"] = total.front() / n;
}

void BM_DecodeToRgba1080p(benchmark::State& state) { run_stream(state, false); }
void BM_DecodeToRgba1080pPaced(benchmark::State& state) { run_stream(state, true); }
BENCHMARK(BM_DecodeToRgba1080p)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeToRgba1080pPaced)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToRgba1080p)->Unit(benchmark::kMillisecond);

}  // namespace
