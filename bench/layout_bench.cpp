/*
 * Times four layout operations on a grid of equal 1920 by 1080 screens, with the number of screens
 * as the argument. Device 0, in the top left corner, is the fixed point each operation is given.
 * The two that change the layout get a fresh copy in each iteration, so their times include that
 * copy.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/layout.hpp"
#include "core/layout_edit.hpp"

namespace tandemdesk::core {
namespace {

// Splits n over two bytes, so ids stay distinct up to 65535: 9999 gives 0x27 and 0x0F.
DeviceId bench_dev(std::uint32_t n) {
    DeviceId id;
    id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(n);
    return id;
}

// A grid of touching screens: the worst case for reach walks, since everything connects.
Layout grid_layout(std::uint32_t count) {
    Layout l;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Rows of 16: screen 17 lands in column 1, row 1, at (1920, 1080).
        l.places[bench_dev(i)] = Place{(i % 16) * 1920.0, (i / 16) * 1080.0, 1920, 1080};
    }
    return l;
}

// 256 is the most places a peer's arrangement may carry.
void BM_ConnectedPlaces(benchmark::State& state) {
    const Layout l = grid_layout(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(connected_places(l, bench_dev(0)));
}
BENCHMARK(BM_ConnectedPlaces)->Arg(4)->Arg(32)->Arg(256);

void BM_EdgeTarget(benchmark::State& state) {
    const Layout l = grid_layout(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(edge_target(l, bench_dev(0), Edge::Right, 0.5));
}
BENCHMARK(BM_EdgeTarget)->Arg(4)->Arg(256);

void BM_AutoPlace(benchmark::State& state) {
    const Layout base = grid_layout(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        Layout l = base;
        // Id 9999 is outside every grid used here, so a new device is placed.
        auto_place(l, bench_dev(9999), bench_dev(0), 1920, 1080);
        benchmark::DoNotOptimize(l);
    }
}
BENCHMARK(BM_AutoPlace)->Arg(4)->Arg(32)->Arg(256);

void BM_TidyLayout(benchmark::State& state) {
    const Layout base = grid_layout(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        Layout l = base;
        tidy_layout(l, bench_dev(0), 2560, 1440);
        benchmark::DoNotOptimize(l);
    }
}
BENCHMARK(BM_TidyLayout)->Arg(4)->Arg(32);

}  // namespace
}  // namespace tandemdesk::core
