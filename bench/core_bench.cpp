// Core task costs, each printed beside a reference measured in the same run:
//
//   BM_CoreCommandToHandled      a command sent until the core has handled it (p50, p99)
//                                vs the same item through a bare channel send and receive
//   BM_CoreInboundMotionBurst    1,000 queued inbound MouseMove merged into one dispatch
//                                vs moving the same 1,000 events through a bare channel
//   BM_CoreFastTickOneSession    one fast tick with one session (ns, allocations per tick)
//                                vs one empty pass of the executor
//   BM_CoreCapturedMotionFlush   one captured motion through the capture drain, the motion
//                                sum and the flush into the peer's queue (interval 0, so
//                                every motion goes at once), vs a bare capture-channel
//                                send and receive of the same event
//   BM_CoreCapturedMotionTimedFlush  the same with the default 4 ms interval: the motion
//                                waits in the sum and the flush timer sends it at the
//                                deadline (manual clock), vs the same bare channel pass
//   BM_CoreMotionAt1kHz          MouseMove packets out per second for captured motion at
//                                1,000 events per second on the manual clock (default 4 ms
//                                interval), beside the input rate, and the real time spent
//                                per input event
//   BM_CoreIdleOneSession        an idle core with one session on the real clock: wake-ups
//                                (voluntary context switches) per second and resident memory
//                                at the end against the start, vs the same process idle
//                                without a core. Registered only with TD_BENCH_IDLE set;
//                                TD_BENCH_IDLE_SECONDS shortens the 600 s run.
//
// The allocation count comes from a counting operator new in this executable.

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/controlling_side.hpp"
#include "../tests/support/core_harness.hpp"
#include "app/messages/core_command.hpp"
#include "runtime/log.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
namespace app = tandemdesk::app;
namespace core = tandemdesk::core;
namespace rt = tandemdesk::rt;
using tandemdesk::testing::CoreHarness;

// Counts one message and drops everything else.
struct CountingSink final : rt::log::Sink {
    std::string message;
    std::atomic<std::uint64_t> seen{0};
    void write(const rt::log::Record& r) override {
        if (r.message == message) seen.fetch_add(1, std::memory_order_relaxed);
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_CoreCommandToHandled(benchmark::State& bench) {
    CoreHarness h;
    h.start();
    rt::log::set_max_level(rt::log::Level::Info);
    std::vector<double> core_ns;
    std::vector<double> ref_ns;
    auto [ref_tx, ref_rx] = rt::make_channel<app::CoreCommand>(app::k_command_queue);
    bool flag = false;
    for (auto _ : bench) {
        flag = !flag;
        const auto t0 = std::chrono::steady_clock::now();
        h.command(app::cmd::SetExtendCapable{flag});
        while (h.state().extend.capable != flag) h.settle();
        const auto t1 = std::chrono::steady_clock::now();
        (void)ref_tx.try_send(app::cmd::SetExtendCapable{flag});
        auto got = ref_rx.try_recv();
        benchmark::DoNotOptimize(got);
        const auto t2 = std::chrono::steady_clock::now();
        core_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        ref_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    bench.counters["p50_ns"] = percentile(core_ns, 0.5);
    bench.counters["p99_ns"] = percentile(core_ns, 0.99);
    bench.counters["ref_p50_ns"] = percentile(ref_ns, 0.5);
    bench.counters["ref_p99_ns"] = percentile(ref_ns, 0.99);
    bench.counters["ratio_p50"] = percentile(core_ns, 0.5) / std::max(1.0, percentile(ref_ns, 0.5));
}
BENCHMARK(BM_CoreCommandToHandled)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_CoreInboundMotionBurst(benchmark::State& bench) {
    CoreHarness::Options o;
    o.core_event_capacity = 2048;
    CoreHarness h(o);
    h.start();
    const auto peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");
    auto sink = std::make_shared<CountingSink>();
    sink->message = "input packet ignored — sender does not control us";
    auto previous = rt::log::set_sink(sink);
    rt::log::set_max_level(rt::log::Level::Debug);
    auto [ref_tx, ref_rx] = rt::make_channel<app::CoreEvent>(2048);
    double core_ns = 0;
    double ref_ns = 0;
    std::uint64_t bursts = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        for (std::uint64_t i = 0; i < 1000; ++i) h.event(app::Inbound{peer, core::MouseMove{i, 1, -1}});
        bench.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        h.settle();
        const auto t1 = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < 1000; ++i) (void)ref_tx.try_send(app::Inbound{peer, core::MouseMove{i, 1, -1}});
        while (auto e = ref_rx.try_recv()) benchmark::DoNotOptimize(e);
        const auto t2 = std::chrono::steady_clock::now();
        core_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        ref_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++bursts;
    }
    rt::log::set_sink(previous);
    bench.counters["burst_ns"] = core_ns / static_cast<double>(bursts);
    bench.counters["ref_channel_ns"] = ref_ns / static_cast<double>(bursts);
    bench.counters["dispatches_per_burst"] = static_cast<double>(sink->seen.load()) / static_cast<double>(bursts);
}
BENCHMARK(BM_CoreInboundMotionBurst)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_CoreFastTickOneSession(benchmark::State& bench) {
    CoreHarness h;
    const auto peer = tandemdesk::testing::id_above(h.self());
    h.trust(peer);
    h.start();
    auto far = h.establish(peer);
    rt::log::set_max_level(rt::log::Level::Info);
    h.advance(50ms, 10ms);
    std::uint64_t ticks = 0;
    std::uint64_t allocations = 0;
    double tick_ns = 0;
    double ref_ns = 0;
    for (auto _ : bench) {
        const auto before = h.state().last_fast_tick;
        const auto a0 = g_allocations.load(std::memory_order_relaxed);
        const auto t0 = std::chrono::steady_clock::now();
        h.clock.advance(10ms);
        h.settle();
        const auto t1 = std::chrono::steady_clock::now();
        allocations += g_allocations.load(std::memory_order_relaxed) - a0;
        h.settle();  // the reference: turns of the executor with nothing ready
        const auto t2 = std::chrono::steady_clock::now();
        ticks += h.state().last_fast_tick != before;
        tick_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        ref_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        far.take_priority();
    }
    bench.counters["tick_ns"] = tick_ns / static_cast<double>(std::max<std::uint64_t>(1, ticks));
    bench.counters["ref_idle_settle_ns"] = ref_ns / static_cast<double>(std::max<std::uint64_t>(1, ticks));
    bench.counters["allocations_per_tick"] = static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(1, ticks));
    bench.counters["ticks"] = static_cast<double>(ticks);
}
BENCHMARK(BM_CoreFastTickOneSession)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// One captured motion per iteration: `before` prepares outside the measured span, `handle`
// sends it and turns the core until it has left; timed beside a bare capture-channel pass of
// the same event. Counts the MouseMoves the peer got per event.
template <typename Before, typename Handle>
void time_captured_motion(benchmark::State& bench, tandemdesk::testing::Controlling& c, Before before, Handle handle) {
    rt::log::set_max_level(rt::log::Level::Info);
    auto [ref_tx, ref_rx] = rt::make_unbounded_channel<tandemdesk::platform::CaptureEvent>();
    const tandemdesk::platform::capture::Input motion{tandemdesk::platform::input::Motion{1, -1}};
    std::vector<double> core_ns;
    std::vector<double> ref_ns;
    std::uint64_t moves = 0;
    for (auto _ : bench) {
        before();
        const auto t0 = std::chrono::steady_clock::now();
        (void)c.h.capture_events.try_send(motion);
        handle();
        const auto t1 = std::chrono::steady_clock::now();
        (void)ref_tx.try_send(motion);
        auto got = ref_rx.try_recv();
        benchmark::DoNotOptimize(got);
        const auto t2 = std::chrono::steady_clock::now();
        core_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        ref_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
        for (const auto& p : c.peer.take_priority()) moves += std::holds_alternative<core::MouseMove>(p);
    }
    bench.counters["p50_ns"] = percentile(core_ns, 0.5);
    bench.counters["p99_ns"] = percentile(core_ns, 0.99);
    bench.counters["ref_p50_ns"] = percentile(ref_ns, 0.5);
    bench.counters["ref_p99_ns"] = percentile(ref_ns, 0.99);
    // 1 when every captured motion left as its own packet.
    bench.counters["moves_per_event"] = static_cast<double>(moves) / static_cast<double>(core_ns.size());
}

void BM_CoreCapturedMotionFlush(benchmark::State& bench) {
    CoreHarness::Options o;
    o.move_interval_env = "0";
    tandemdesk::testing::Controlling c(o);
    time_captured_motion(bench, c, [] {}, [&] { c.h.settle(); });
}
BENCHMARK(BM_CoreCapturedMotionFlush)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// With the default interval most motion at 1 kHz waits in the sum: this captured motion
// arrives half way through the interval, so it is summed, and the flush timer sends it
// when the manual clock reaches the deadline.
void BM_CoreCapturedMotionTimedFlush(benchmark::State& bench) {
    tandemdesk::testing::Controlling c;
    // A first motion leaves at once and sets the deadline the iterations keep step with.
    c.capture(tandemdesk::platform::input::Motion{1, -1});
    c.peer.take_priority();
    const auto half = c.h.state().control.move_interval / 2;
    std::uint64_t held = 0;
    std::uint64_t events = 0;
    time_captured_motion(
        bench, c,
        [&] {
            // Half way to the deadline that the last flush set.
            c.h.clock.advance(half);
            c.h.settle();
        },
        [&] {
            c.h.settle();
            held += c.h.state().control.motion_accum.first != 0;
            ++events;
            c.h.clock.advance(c.h.state().control.move_interval - half);
            c.h.settle();
        });
    // 1 when every motion waited in the sum until the timer sent it.
    bench.counters["held_per_event"] = static_cast<double>(held) / static_cast<double>(std::max<std::uint64_t>(1, events));
}
BENCHMARK(BM_CoreCapturedMotionTimedFlush)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_CoreMotionAt1kHz(benchmark::State& bench) {
    tandemdesk::testing::Controlling c;
    rt::log::set_max_level(rt::log::Level::Info);
    std::uint64_t inputs = 0;
    std::uint64_t moves = 0;
    double simulated_s = 0;
    double real_ns = 0;
    for (auto _ : bench) {
        // One simulated second: a motion every millisecond.
        const auto t0 = std::chrono::steady_clock::now();
        for (int ms = 0; ms < 1000; ++ms) {
            (void)c.h.capture_events.try_send(tandemdesk::platform::capture::Input{tandemdesk::platform::input::Motion{1, 1}});
            c.h.advance(1ms);
            for (const auto& p : c.peer.take_priority()) moves += std::holds_alternative<core::MouseMove>(p);
        }
        real_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        inputs += 1000;
        simulated_s += 1;
    }
    bench.counters["packets_per_s"] = static_cast<double>(moves) / simulated_s;
    bench.counters["ref_inputs_per_s"] = static_cast<double>(inputs) / simulated_s;
    bench.counters["real_ns_per_input"] = real_ns / static_cast<double>(inputs);
}
BENCHMARK(BM_CoreMotionAt1kHz)->Iterations(5)->Unit(benchmark::kMillisecond);

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long voluntary_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

void BM_CoreIdleOneSession(benchmark::State& bench) {
    const char* secs = std::getenv("TD_BENCH_IDLE_SECONDS");
    const auto span = std::chrono::seconds(secs ? std::max(1, std::atoi(secs)) : 600);
    for (auto _ : bench) {
        // Reference: this process idle for the same time without a core.
        const auto ref0 = voluntary_switches();
        std::this_thread::sleep_for(span / 10);
        const double ref_rate = static_cast<double>(voluntary_switches() - ref0) / std::chrono::duration<double>(span / 10).count();

        CoreHarness h;
        const auto peer = tandemdesk::testing::id_above(h.self());
        h.trust(peer);
        auto s = h.services();
        s.clock = &rt::system_clock();
        s.wall_ms = rt::now_unix_ms;
        s.runner.clock = &rt::system_clock();
        rt::log::set_max_level(rt::log::Level::Info);
        h.start(std::move(s));
        auto far = h.establish(peer);
        const long rss0 = resident_kib();
        const auto sw0 = voluntary_switches();
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            h.run_for(1000ms);
            far.take_priority();
            far.take_second();
        }
        bench.counters["wakeups_per_s"] = static_cast<double>(voluntary_switches() - sw0) / std::chrono::duration<double>(span).count();
        bench.counters["ref_wakeups_per_s"] = ref_rate;
        bench.counters["rss_start_kib"] = static_cast<double>(rss0);
        bench.counters["rss_end_kib"] = static_cast<double>(resident_kib());
        bench.counters["seconds"] = static_cast<double>(span.count());
    }
}

const bool k_idle_registered = [] {
    if (std::getenv("TD_BENCH_IDLE")) benchmark::RegisterBenchmark("BM_CoreIdleOneSession", BM_CoreIdleOneSession)->Iterations(1);
    return true;
}();

}  // namespace
