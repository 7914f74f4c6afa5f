// X11 capture latency on a private Xvfb, printed beside a reference from the same run:
//
//   BM_X11MotionToSink        an XTEST relative motion sent until the capture thread has
//                             called the sink with it (p50, p99 in µs), full grab held
//   BM_X11XtestRoundTrip      reference: the same XTEST motion followed by a QueryPointer
//                             round trip on the sending connection (p50, p99 in µs)
//
// Both need Xvfb on PATH; without it they report an error and skip.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "bench_xvfb.hpp"
#include "platform/x11/x11_capture.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandemdesk;
using Clock = std::chrono::steady_clock;

// One Xvfb for the whole run, ended at exit.
bench::BenchXvfb& run_xvfb() {
    static bench::BenchXvfb x;
    return x;
}

struct XtestSender {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_NONE;
    explicit XtestSender(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c) == 0) root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~XtestSender() { xcb_disconnect(c); }
    bool ok() const { return xcb_connection_has_error(c) == 0 && root != XCB_NONE; }
    bool pointer_at(std::int16_t x, std::int16_t y) {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> q(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free);
        return !q || (q->root_x == x && q->root_y == y);
    }
    void relative_motion(std::int16_t dx) {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, 0, 0);
        xcb_flush(c);
    }
};

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_X11MotionToSink(benchmark::State& state) {
    const auto& display = run_xvfb().display();
    if (!display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    rt::log::set_max_level(rt::log::Level::Warn);
    platform::X11Capture capture(platform::X11CaptureOptions{display, {}});
    auto [tx, rx] = rt::make_unbounded_channel<platform::CaptureEvent>();
    if (!capture.start(platform::CaptureSink(std::move(tx)))) {
        state.SkipWithError("start failed");
        return;
    }
    XtestSender sender(*display);
    if (!sender.ok()) {
        state.SkipWithError("no XTEST connection");
        return;
    }
    // The grab is in place once a motion comes through.
    for (;;) {
        sender.relative_motion(1);
        auto first = rx.blocking_recv_for(std::chrono::milliseconds(200));
        if (first && std::holds_alternative<platform::capture::Input>(*first)) break;
        if (first && std::holds_alternative<platform::capture::Deactivated>(*first)) {
            state.SkipWithError("grab refused");
            return;
        }
    }
    std::vector<double> micros;
    std::int16_t dx = 1;
    for (auto _ : state) {
        dx = static_cast<std::int16_t>(-dx);
        const auto t0 = Clock::now();
        sender.relative_motion(dx);
        auto got = rx.blocking_recv_for(std::chrono::seconds(2));
        micros.push_back(micros_since(t0));
        if (!got) {
            state.SkipWithError("no motion reached the sink");
            return;
        }
        // Untimed: the next motion starts from the centre only once the warp back is done.
        while (!sender.pointer_at(640, 512)) {
        }
    }
    report(state, micros);
}
BENCHMARK(BM_X11MotionToSink)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_X11XtestRoundTrip(benchmark::State& state) {
    const auto& display = run_xvfb().display();
    if (!display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    XtestSender sender(*display);
    if (!sender.ok()) {
        state.SkipWithError("no XTEST connection");
        return;
    }
    std::vector<double> micros;
    std::int16_t dx = 1;
    for (auto _ : state) {
        dx = static_cast<std::int16_t>(-dx);
        const auto t0 = Clock::now();
        sender.relative_motion(dx);
        std::free(xcb_query_pointer_reply(sender.c, xcb_query_pointer(sender.c, sender.root), nullptr));
        micros.push_back(micros_since(t0));
    }
    report(state, micros);
}
BENCHMARK(BM_X11XtestRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
