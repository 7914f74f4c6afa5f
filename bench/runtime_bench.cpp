#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace tandemdesk;

void BM_ChannelTrySendTryRecv(benchmark::State& state) {
    auto [tx, rx] = rt::make_channel<int>(64);
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_ChannelTrySendTryRecv);

asio::awaitable<void> pump(rt::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

// Items moved between two tasks on different strands through a small channel,
// so both sides keep waking each other.
void BM_ChannelAcrossStrands(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = rt::make_channel<int>(8);
        auto producer = runtime.spawn(pump(std::move(tx), n));
        int got = runtime.block_on([](rt::Receiver<int>& r) -> asio::awaitable<int> {
            int count = 0;
            while (co_await r.recv()) ++count;
            co_return count;
        }(rx));
        producer.blocking_join();
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelAcrossStrands)->Arg(10000);

// One main-loop pass over eight receivers and three timers with one item ready.
void BM_SelectPassElevenSources(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    std::vector<rt::Channel<int>> channels;
    for (int i = 0; i < 8; ++i) channels.push_back(rt::make_unbounded_channel<int>());
    const int passes = 1000;
    for (auto _ : state) {
        for (int p = 0; p < passes; ++p) (void)channels[p % 8].sender.try_send(p);
        runtime.block_on([](std::vector<rt::Channel<int>>& chs, int count) -> asio::awaitable<void> {
            long sum = 0;
            for (int p = 0; p < count; ++p) {
                rt::Select sel;
                for (auto& ch : chs) sel.on(ch.receiver, [&](std::optional<int> v) { sum += v.value_or(0); });
                const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
                sel.on_timer(later, [] {});
                sel.on_timer(later, [] {});
                sel.on_timer(later, [] {});
                co_await sel.run_once();
            }
            benchmark::DoNotOptimize(sum);
        }(channels, passes));
    }
    state.SetItemsProcessed(state.iterations() * passes);
}
BENCHMARK(BM_SelectPassElevenSources);

}  // namespace
