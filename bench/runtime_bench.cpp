#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

// Hand-over costs. Each hop benchmark reports `per_hop` (time per hand-over)
// beside two references measured in the same run: a mutex + condition
// variable ping-pong between two plain threads, and a plain function call.

namespace {

using namespace tandemdesk;

constexpr int k_rounds = 1000;  // round trips per iteration; two hops each

benchmark::Counter per_hop(double hops_per_iteration) {
    return benchmark::Counter(hops_per_iteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChannelTrySendTryRecv(benchmark::State& state) {
    auto [tx, rx] = rt::make_channel<int>(64);
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_ChannelTrySendTryRecv);

asio::awaitable<void> echo(rt::Receiver<int> in, rt::Sender<int> out) {
    while (auto v = co_await in.recv()) {
        if (!co_await out.send(*v)) break;
    }
}

asio::awaitable<void> ping(rt::Sender<int>& out, rt::Receiver<int>& in, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        (void)co_await out.send(i);
        benchmark::DoNotOptimize(co_await in.recv());
    }
}

// Two tasks on one shard hand an item back and forth through two channels.
void BM_HopBetweenTasksOnOneShard(benchmark::State& state) {
    rt::Runtime runtime;
    auto there = rt::make_channel<int>(1);
    auto back = rt::make_channel<int>(1);
    auto echoer = rt::spawn(runtime.executor(), echo(std::move(there.receiver), std::move(back.sender)));
    for (auto _ : state) runtime.block_on(ping(there.sender, back.receiver, k_rounds));
    there.sender = rt::Sender<int>();
    echoer.blocking_join();
    state.counters["per_hop"] = per_hop(2.0 * k_rounds);
}
BENCHMARK(BM_HopBetweenTasksOnOneShard)->UseRealTime();

// The same between two shards: every hand-over crosses threads.
void BM_HopBetweenTasksOnTwoShards(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto there = rt::make_channel<int>(1);
    auto back = rt::make_channel<int>(1);
    auto echoer = rt::spawn(runtime.executor(1), echo(std::move(there.receiver), std::move(back.sender)));
    for (auto _ : state) runtime.block_on(ping(there.sender, back.receiver, k_rounds));
    there.sender = rt::Sender<int>();
    echoer.blocking_join();
    state.counters["per_hop"] = per_hop(2.0 * k_rounds);
}
BENCHMARK(BM_HopBetweenTasksOnTwoShards)->UseRealTime();

// A plain thread (a platform thread) and a task on a shard.
void BM_HopBetweenThreadAndRuntime(benchmark::State& state) {
    rt::Runtime runtime;
    auto there = rt::make_channel<int>(1);
    auto back = rt::make_channel<int>(1);
    auto echoer = rt::spawn(runtime.executor(), echo(std::move(there.receiver), std::move(back.sender)));
    for (auto _ : state) {
        for (int i = 0; i < k_rounds; ++i) {
            (void)there.sender.blocking_send(i);
            benchmark::DoNotOptimize(back.receiver.blocking_recv());
        }
    }
    there.sender = rt::Sender<int>();
    echoer.blocking_join();
    state.counters["per_hop"] = per_hop(2.0 * k_rounds);
}
BENCHMARK(BM_HopBetweenThreadAndRuntime)->UseRealTime();

// Reference: two plain threads, one mutex, two condition variables.
void BM_ReferenceMutexCondvarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable to_partner;
    std::condition_variable to_main;
    int turn = 0;  // 0: main's turn, 1: partner's, -1: stop
    std::thread partner([&] {
        std::unique_lock lock(m);
        for (;;) {
            to_partner.wait(lock, [&] { return turn != 0; });
            if (turn < 0) return;
            turn = 0;
            to_main.notify_one();
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < k_rounds; ++i) {
            std::unique_lock lock(m);
            turn = 1;
            to_partner.notify_one();
            to_main.wait(lock, [&] { return turn == 0; });
        }
    }
    {
        std::lock_guard lock(m);
        turn = -1;
    }
    to_partner.notify_one();
    partner.join();
    state.counters["per_hop"] = per_hop(2.0 * k_rounds);
}
BENCHMARK(BM_ReferenceMutexCondvarPingPong)->UseRealTime();

[[gnu::noinline]] int plain_call(int v) {
    benchmark::DoNotOptimize(v);
    return v + 1;
}

// Reference: a hand-over that is just a function call.
void BM_ReferencePlainCall(benchmark::State& state) {
    int v = 0;
    for (auto _ : state) {
        for (int i = 0; i < k_rounds; ++i) v = plain_call(v);
        benchmark::DoNotOptimize(v);
    }
    state.counters["per_hop"] = per_hop(k_rounds);
}
BENCHMARK(BM_ReferencePlainCall);

asio::awaitable<void> pump(rt::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

// Items moved between two tasks on different shards through a small channel,
// so both sides keep waking each other.
void BM_ChannelAcrossShards(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = rt::make_channel<int>(8);
        auto producer = rt::spawn(runtime.executor(1), pump(std::move(tx), n));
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
BENCHMARK(BM_ChannelAcrossShards)->Arg(10000)->UseRealTime();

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

// A loop that keeps one Select and serves an item per pass while another
// task feeds it: the Select waits every pass, its timer stays armed.
asio::awaitable<void> feed(rt::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

void BM_SelectKeptAcrossWaitingPasses(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    const int passes = 1000;
    for (auto _ : state) {
        auto [tx, rx] = rt::make_channel<int>(1);
        auto feeder = runtime.spawn(feed(std::move(tx), passes));
        runtime.block_on([](rt::Receiver<int>& r) -> asio::awaitable<void> {
            bool open = true;
            long sum = 0;
            rt::Select sel;
            sel.on(r, [&](std::optional<int> v) {
                if (!v) open = false;
                sum += v.value_or(0);
            });
            sel.on_timer(std::chrono::steady_clock::now() + std::chrono::hours(1), [] {});
            while (open) co_await sel.run_once();
            benchmark::DoNotOptimize(sum);
        }(rx));
        feeder.blocking_join();
    }
    state.SetItemsProcessed(state.iterations() * passes);
}
BENCHMARK(BM_SelectKeptAcrossWaitingPasses)->UseRealTime();

}  // namespace
