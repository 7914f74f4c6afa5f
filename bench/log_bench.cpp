#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/logging.hpp"
#include "runtime/log.hpp"

// What one log call costs the caller. BM_LogCallQueueFull logs into the installed
// pipeline while the file queue is full (the line is formatted, kept in the ring and
// dropped for the file). Its references, measured in the same run: the same call into a
// sink that does nothing, and fmt::format of the same line. BM_DisabledDebug shows that
// a disabled debug() stays one load when per-target levels are set.

namespace {

using namespace tandemdesk;
namespace log = rt::log;

void log_the_line() {
    log::info("tandemdesk_app::bench", "peer connected", {log::field("peer", "box-7"), log::field("rtt_ms", 12)});
}

// Holds the writer thread inside its first write until released, so the queue stays full.
class StuckWriter final : public app::LineWriter {
public:
    explicit StuckWriter(std::shared_ptr<std::atomic<int>> gate) : gate_(std::move(gate)) {}
    void write(app::LogClock::time_point, std::string_view) override {
        if (gate_->load() == 0) {
            gate_->store(1);
            while (gate_->load() != 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    std::shared_ptr<std::atomic<int>> gate_;  // 0 idle, 1 stuck, 2 released
};

void BM_LogCallQueueFull(benchmark::State& state) {
    auto gate = std::make_shared<std::atomic<int>>(0);
    app::LoggingOptions options;
    options.env = app::LogEnvironment{};
    options.build_file_writer = [gate](const std::filesystem::path&, std::optional<std::size_t>)
        -> std::expected<std::unique_ptr<app::LineWriter>, std::string> { return std::make_unique<StuckWriter>(gate); };
    auto guard = app::install_logging("/nonexistent", 0, std::move(options));
    log_the_line();
    while (gate->load() != 1) std::this_thread::yield();
    for (std::size_t i = 0; i < app::k_log_queue_lines; ++i) log_the_line();
    const auto dropped_before = guard.dropped_lines();

    for (auto _ : state) log_the_line();

    const auto dropped = guard.dropped_lines() - dropped_before;
    gate->store(2);
    guard.release();
    if (dropped != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("a line reached the queue: it was not full");
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_LogCallQueueFull);

class NullSink final : public log::Sink {
public:
    void write(const log::Record& record) override { benchmark::DoNotOptimize(&record); }
};

void BM_LogCallNullSink(benchmark::State& state) {
    auto previous = log::set_sink(std::make_shared<NullSink>());
    const auto filter = log::filter();
    log::set_max_level(log::Level::Info);
    for (auto _ : state) log_the_line();
    log::set_filter(filter);
    log::set_sink(std::move(previous));
}
BENCHMARK(BM_LogCallNullSink);

void BM_FormatSameLine(benchmark::State& state) {
    const std::string peer = "box-7";
    const int rtt = 12;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fmt::format("{} {:>5} {}: {} peer={} rtt_ms={}", "2026-03-07T14:05:09.123456+01:00",
                                             "INFO", "tandemdesk_app::bench", "peer connected", peer, rtt));
    }
}
BENCHMARK(BM_FormatSameLine);

// Arg 0: one plain level; arg 1: the same default with a per-target entry at info.
void BM_DisabledDebug(benchmark::State& state) {
    const auto filter = log::filter();
    log::set_filter(state.range(0) == 0 ? log::Filter{log::Level::Info, {}}
                                        : log::Filter{log::Level::Info, {{"tandemdesk_net", log::Level::Info}}});
    for (auto _ : state) log::debug("tandemdesk_app::bench", "not shown");
    log::set_filter(filter);
}
BENCHMARK(BM_DisabledDebug)->Arg(0)->Arg(1);

}  // namespace
