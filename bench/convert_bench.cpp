// The host's BGRx to NV12 conversion of a 1920 x 1080 frame into a 1088-row NV12 picture
// (padding rows included), beside a memcpy of the same 1920 x 1080 x 4 source into another
// buffer, both timed in every iteration of the same run:
//
//   BM_ConvertBgrxToNv12_1080p/N   N = processors for the converter (0: the system's).
//       ns_per_frame     the conversion (also the iteration time)
//       memcpy_ns        the memcpy of the source
//       ratio            conversion over memcpy (aim: 4 at most)
//
// Try it pinned too: taskset -c 0,1 build/.../tandemdesk_bench --benchmark_filter=Convert

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "platform/video/nv12_convert.hpp"

namespace {

using tandemdesk::platform::video::aligned_rows;
using tandemdesk::platform::video::Nv12Converter;
using tandemdesk::platform::video::Nv12Target;

constexpr std::uint32_t k_width = 1920, k_height = 1080;

void BM_ConvertBgrxToNv12_1080p(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const std::size_t stride = std::size_t{k_width} * 4;
    std::vector<std::uint8_t> source(stride * k_height), copy(source.size());
    std::mt19937 rng(1);
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());

    const std::uint32_t aligned = aligned_rows(k_height);
    const std::size_t pitch = k_width;
    std::vector<std::uint8_t> nv12(pitch * (aligned + aligned / 2));
    const Nv12Target target{nv12.data(), nv12.data() + pitch * aligned, pitch, k_width, k_height, aligned};
    Nv12Converter converter(static_cast<unsigned>(state.range(0)));
    converter.convert(source.data(), stride, target);  // pages touched, workers awake once
    std::memcpy(copy.data(), source.data(), source.size());

    std::chrono::nanoseconds convert_total{0}, memcpy_total{0};
    for (auto _ : state) {
        const auto t0 = clock::now();
        converter.convert(source.data(), stride, target);
        const auto t1 = clock::now();
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(nv12.data());
        benchmark::ClobberMemory();
        const auto t2 = clock::now();
        convert_total += t1 - t0;
        memcpy_total += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    const double convert_ns = static_cast<double>(convert_total.count()) / n;
    const double memcpy_ns = static_cast<double>(memcpy_total.count()) / n;
    state.counters["ns_per_frame"] = convert_ns;
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["ratio"] = memcpy_ns > 0 ? convert_ns / memcpy_ns : 0;
}
BENCHMARK(BM_ConvertBgrxToNv12_1080p)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
