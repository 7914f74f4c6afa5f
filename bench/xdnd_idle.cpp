// What the XDND edge-strip thread costs while nothing is dragged, on a private Xvfb with the
// button up, printed beside a reference from the same run:
//
//   BM_XdndIdleWakeups/xinput:1   the strip thread as it runs (XInput 2 raw buttons, asleep in
//                                 poll on its connection)
//   BM_XdndIdleWakeups/xinput:0   the same thread without XInput 2 (pointer polled every 100 ms)
//
//   BM_XdndStripsGone             from an XTEST left release until the four strips are gone
//                                 from the root's children (p50, p99 in ms over 20 releases,
//                                 XInput 2), beside an XTEST press followed by a round trip
//                                 on the same connection (ref_p50_ms). Goal: at most 150 ms.
//
// Counters, each over 5 s: wakeups_per_s of the strip thread (its voluntary and involuntary
// context switches from /proc/self/task/<tid>/status), ref_wakeups_per_s of a thread that
// sleeps in poll(2) with a 1 s timeout. Goal for the strip thread with XInput 2: at most 1.
// Needs Xvfb on PATH; without it the benchmark reports an error and skips.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "bench_xvfb.hpp"
#include "platform/x11/xdnd_strips.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandemdesk;
using namespace std::chrono_literals;

// Context switches of one thread of this process so far; none when it cannot be read.
std::optional<long> context_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long total = 0;
    int found = 0;
    while (std::getline(status, line)) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.starts_with(key)) {
                total += std::stol(line.substr(std::string_view(key).size()));
                ++found;
            }
        }
    }
    if (found != 2) return std::nullopt;
    return total;
}

void BM_XdndIdleWakeups(benchmark::State& state) {
    const bool xinput = state.range(0) != 0;
    rt::log::set_max_level(rt::log::Level::Warn);
    bench::BenchXvfb xvfb;
    if (!xvfb.display()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<pid_t> strip_tid{0};
    std::atomic<pid_t> ref_tid{0};
    std::atomic<bool> done{false};
    const platform::XdndStripsOptions options{xvfb.display(), xinput, stop};
    std::jthread strips([&] {
        strip_tid = ::gettid();
        platform::run_xdnd_strips(options);
    });
    std::jthread reference([&] {
        ref_tid = ::gettid();
        while (!done) ::poll(nullptr, 0, 1000);
    });
    const auto window = 5s;
    for (auto _ : state) {
        // Past the start-up's round trips.
        std::this_thread::sleep_for(1s);
        const auto strip0 = context_switches(strip_tid);
        const auto ref0 = context_switches(ref_tid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const auto strip1 = context_switches(strip_tid);
        const auto ref1 = context_switches(ref_tid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!strip0 || !strip1 || !ref0 || !ref1) {
            state.SkipWithError("cannot read the threads' context switches");
            break;
        }
        state.counters["wakeups_per_s"] = static_cast<double>(*strip1 - *strip0) / seconds;
        state.counters["ref_wakeups_per_s"] = static_cast<double>(*ref1 - *ref0) / seconds;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop, &one, sizeof one);
    strips.join();
    done = true;
    reference.join();
    ::close(stop);
}

BENCHMARK(BM_XdndIdleWakeups)->ArgName("xinput")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The windows on the root that declare XDND version 5.
std::size_t xdnd_windows(xcb_connection_t* c, xcb_window_t root, xcb_atom_t aware) {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
    if (!tree) return 0;
    std::size_t n = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> p(
            xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], aware, XCB_ATOM_ATOM, 0, 1), nullptr),
            &std::free);
        if (p && xcb_get_property_value_length(p.get()) == 4 &&
            *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())) == 5) {
            ++n;
        }
    }
    return n;
}

double percentile_ms(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_XdndStripsGone(benchmark::State& state) {
    rt::log::set_max_level(rt::log::Level::Warn);
    bench::BenchXvfb xvfb;
    if (!xvfb.display()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    xcb_connection_t* c = xcb_connect(xvfb.display()->c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> aware(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "XdndAware"), nullptr), &std::free);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    const platform::XdndStripsOptions options{xvfb.display(), true, stop};
    std::jthread strips([&] { platform::run_xdnd_strips(options); });
    const auto button = [&](bool down) {
        xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c);
    };
    const auto wait_for = [&](std::size_t want) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (xdnd_windows(c, root, aware ? aware->atom : XCB_NONE) != want) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(200us);
        }
        return true;
    };
    std::this_thread::sleep_for(500ms);
    for (auto _ : state) {
        std::vector<double> gone, ref;
        for (int i = 0; i < 20; ++i) {
            const auto p0 = std::chrono::steady_clock::now();
            button(true);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            ref.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count());
            if (!wait_for(4)) {
                state.SkipWithError("the strips did not come up");
                break;
            }
            const auto r0 = std::chrono::steady_clock::now();
            button(false);
            if (!wait_for(0)) {
                state.SkipWithError("the strips did not go");
                break;
            }
            gone.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count());
        }
        state.counters["p50_ms"] = percentile_ms(gone, 0.5);
        state.counters["p99_ms"] = percentile_ms(gone, 0.99);
        state.counters["ref_p50_ms"] = percentile_ms(ref, 0.5);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop, &one, sizeof one);
    strips.join();
    ::close(stop);
    xcb_disconnect(c);
}

BENCHMARK(BM_XdndStripsGone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
