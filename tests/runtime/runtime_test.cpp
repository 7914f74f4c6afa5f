#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

#include "runtime/test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Tracked;

asio::awaitable<std::string> worker_name() { co_return current_thread_name(); }

TEST(RuntimeTest, WorkersAreNamed) {
    Runtime runtime(RuntimeOptions{3, 1});
    auto name = runtime.block_on(worker_name());
    EXPECT_EQ(name.rfind("tandemdesk-rt-", 0), 0u) << name;
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkers) {
    // One worker: if blocking work ran on it, the sender below could never run.
    Runtime runtime(RuntimeOptions{1, 2});
    auto [tx, rx] = make_channel<int>(1);
    auto sender = runtime.spawn([](Sender<int> out) -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        (void)co_await out.send(11);
    }(tx));
    auto [got, thread] = runtime.block_on([&]() -> asio::awaitable<std::pair<int, std::string>> {
        auto r = co_await runtime.spawn_blocking([&] {
            auto v = rx.blocking_recv();
            return std::make_pair(v.value_or(-1), current_thread_name());
        });
        co_return r;
    }());
    EXPECT_EQ(got, 11);
    EXPECT_EQ(thread, "tandemdesk-blocking");
    EXPECT_EQ(sender.blocking_join(), TaskOutcome::completed);
}

TEST(RuntimeTest, BlockingWorkResultsAndErrors) {
    Runtime runtime(RuntimeOptions{2, 1});
    std::atomic<bool> ran{false};
    runtime.block_on(runtime.spawn_blocking([&] { ran = true; }));
    EXPECT_TRUE(ran.load());

    auto text = runtime.block_on(runtime.spawn_blocking([] { return std::string("done"); }));
    EXPECT_EQ(text, "done");

    auto caught = runtime.block_on([&]() -> asio::awaitable<std::string> {
        try {
            co_await runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "nothing thrown";
    }());
    EXPECT_EQ(caught, "disk full");

    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
                     throw std::invalid_argument("bad");
                     co_return;
                 }()),
                 std::invalid_argument);
}

asio::awaitable<void> bump(std::atomic<int>* running, std::atomic<int>* most, int* total) {
    for (int i = 0; i < 50; ++i) {
        int now = ++*running;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        // Stay busy a moment without yielding, so overlapping runs would show.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++*total;  // unguarded on purpose: only the strand protects it
        --*running;
        co_await sleep_for(0s);
    }
}

TEST(RuntimeTest, TasksSpawnedOnOneStrandNeverOverlap) {
    Runtime runtime(RuntimeOptions{4, 1});
    auto strand = runtime.make_strand();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    int total = 0;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(spawn(strand, bump(&running, &most, &total)));
    for (auto& t : tasks) EXPECT_EQ(t.blocking_join(), TaskOutcome::completed);
    EXPECT_EQ(total, 200);
    EXPECT_EQ(most.load(), 1);
}

struct Cleanup {
    std::atomic<int>* count;
    ~Cleanup() { ++*count; }
};

asio::awaitable<void> stuck_in_recv(Receiver<Tracked> rx, std::atomic<int>* cleanups, std::atomic<int>* ready) {
    Cleanup c{cleanups};
    ++*ready;
    (void)co_await rx.recv();
}

asio::awaitable<void> stuck_in_send(Sender<Tracked> tx, std::atomic<int>* cleanups, std::atomic<int>* ready) {
    Cleanup c{cleanups};
    ++*ready;
    (void)co_await tx.send(Tracked(1));
    (void)co_await tx.send(Tracked(2));
}

asio::awaitable<void> stuck_in_select(Receiver<Tracked>* rx, ManualClock* clock, std::atomic<int>* cleanups,
                                      std::atomic<int>* ready) {
    Cleanup c{cleanups};
    Select sel(*clock);
    sel.on(*rx, [](std::optional<Tracked>) {});
    sel.on_timer(clock->now() + 1h, [] {});
    ++*ready;
    co_await sel.run_once();
}

asio::awaitable<void> stuck_in_sleep(std::atomic<int>* cleanups, std::atomic<int>* ready) {
    Cleanup c{cleanups};
    ++*ready;
    co_await sleep_for(1h);
}

asio::awaitable<void> stuck_in_join(TaskHandle other, std::atomic<int>* cleanups, std::atomic<int>* ready) {
    Cleanup c{cleanups};
    ++*ready;
    co_await other.join();
}

TEST(RuntimeTest, DroppingTheRuntimeUnwindsWhatStillWaits) {
    const long live_before = Tracked::live;
    std::atomic<int> cleanups{0};
    std::atomic<int> ready{0};
    ManualClock clock;
    auto idle = make_channel<Tracked>(1);
    auto full = make_channel<Tracked>(1);
    auto quiet = make_channel<Tracked>(1);
    ASSERT_TRUE(full.sender.try_send(Tracked(0)));
    TaskHandle sleeper;
    {
        Runtime runtime(RuntimeOptions{2, 1});
        runtime.spawn(stuck_in_recv(std::move(idle.receiver), &cleanups, &ready));
        runtime.spawn(stuck_in_send(full.sender, &cleanups, &ready));
        runtime.spawn(stuck_in_select(&quiet.receiver, &clock, &cleanups, &ready));
        sleeper = runtime.spawn(stuck_in_sleep(&cleanups, &ready));
        runtime.spawn(stuck_in_join(sleeper, &cleanups, &ready));
        ASSERT_TRUE(eventually([&] { return ready.load() == 5; }));
        std::this_thread::sleep_for(10ms);
        runtime.shutdown();
        runtime.shutdown();  // idempotent
        EXPECT_EQ(cleanups.load(), 0) << "shutdown stops; the frames go with the runtime";
    }
    EXPECT_EQ(cleanups.load(), 5);
    EXPECT_EQ(sleeper.blocking_join(), TaskOutcome::aborted) << "a task dropped with the runtime counts as aborted";
    EXPECT_EQ(clock.pending_timers(), 0u);
    full = Channel<Tracked>();
    EXPECT_EQ(Tracked::live, live_before);
}

}  // namespace
}  // namespace tandemdesk::rt
