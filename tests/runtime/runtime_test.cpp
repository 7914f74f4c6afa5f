#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/local_queue.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "runtime/test_util.hpp"

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::join_within;
using testing::Tracked;

asio::awaitable<std::string> worker_name() { co_return current_thread_name(); }

TEST(RuntimeTest, WorkersAreNamed) {
    Runtime runtime(RuntimeOptions{3, 1});
    auto name = runtime.block_on(worker_name());
    EXPECT_EQ(name, "tandemdesk-rt-0") << "block_on runs on the home shard";
}

asio::awaitable<void> note_thread(std::string* out) {
    *out = current_thread_name();
    co_return;
}

TEST(RuntimeTest, EachShardHasItsOwnThreadAndNewWorkTakesThemInTurn) {
    Runtime runtime(RuntimeOptions{3, 1});
    ASSERT_EQ(runtime.shard_count(), 3u);
    EXPECT_TRUE(runtime.executor() == runtime.executor(0));
    EXPECT_TRUE(runtime.executor(4) == runtime.executor(1));
    for (std::size_t i = 0; i < 3; ++i) {
        std::string name;
        auto task = spawn(runtime.executor(i), note_thread(&name));
        ASSERT_EQ(join_within(task), TaskOutcome::completed);
        EXPECT_EQ(name, "tandemdesk-rt-" + std::to_string(i));
    }
    // Three in a row land on three different shards.
    std::vector<std::string> names(3);
    std::set<std::string> distinct;
    for (auto& n : names) {
        auto task = spawn(runtime.next_executor(), note_thread(&n));
        ASSERT_EQ(join_within(task), TaskOutcome::completed);
        distinct.insert(n);
    }
    EXPECT_EQ(distinct, (std::set<std::string>{"tandemdesk-rt-0", "tandemdesk-rt-1", "tandemdesk-rt-2"}));

    Runtime fallback;
    EXPECT_GE(fallback.shard_count(), 1u);
    EXPECT_LE(fallback.shard_count(), 2u) << "as few threads as the work needs";
}

asio::awaitable<void> note_executor(asio::any_io_executor* out) {
    auto ex = co_await asio::this_coro::executor;
    *out = ex;
}

TEST(RuntimeTest, ATaskRunsOnTheShardOrStrandItIsGiven) {
    Runtime runtime(RuntimeOptions{2, 1});
    asio::thread_pool pool(2);
    struct Case {
        const char* name;
        asio::any_io_executor given;
        bool as_given;  // else on a strand of its own over `given`
    };
    const Case cases[] = {
        {"a shard", runtime.executor(1), true},
        {"a strand over a shard", runtime.make_strand(), true},
        {"a strand over a thread pool", asio::make_strand(pool.get_executor()), true},
        {"a thread pool", pool.get_executor(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::any_io_executor seen;
        auto task = spawn(c.given, note_executor(&seen));
        ASSERT_EQ(join_within(task), TaskOutcome::completed);
        if (c.as_given) {
            EXPECT_TRUE(seen == c.given) << "no second strand layered over it";
        } else {
            EXPECT_FALSE(seen == c.given);
            EXPECT_TRUE(seen.target_type() == typeid(asio::strand<asio::any_io_executor>)) << seen.target_type().name();
        }
    }
    pool.join();
}

asio::awaitable<void> push_later(std::vector<int>* order, int value) {
    order->push_back(value);
    co_return;
}

asio::awaitable<void> spawn_beside(std::vector<int>* order) {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn(ex, push_later(order, 2));
    order->push_back(1);
    co_await child.join();
}

TEST(RuntimeTest, ATaskNeverStartsInsideItsSpawner) {
    Runtime runtime(RuntimeOptions{1, 1});
    std::vector<int> order;
    runtime.block_on(spawn_beside(&order));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RuntimeTest, AHandlerThatThrowsIsACrashRecordAndTheShardRunsOn) {
    Runtime runtime(RuntimeOptions{1, 1});
    log::ScopedCapture cap;
    std::mutex m;
    std::vector<TaskCrash> crashes;
    auto previous = set_task_crash_hook([&](const TaskCrash& c) {
        std::lock_guard lock(m);
        crashes.push_back(c);
    });
    std::atomic<bool> ran{false};
    asio::post(runtime.executor(), [] { throw std::runtime_error("handler on fire"); });
    asio::post(runtime.executor(), [&] { ran = true; });
    const bool survived = eventually([&] { return ran.load(); });
    set_task_crash_hook(std::move(previous));
    ASSERT_TRUE(survived) << "the only worker survived the exception";
    EXPECT_EQ(runtime.block_on(worker_name()), "tandemdesk-rt-0");

    EXPECT_TRUE(cap->contains(log::Level::Error, "handler crashed"));
    std::lock_guard lock(m);
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].task, "tandemdesk-rt-0");
    EXPECT_EQ(crashes[0].what, "handler on fire");
    EXPECT_EQ(crashes[0].thread, "tandemdesk-rt-0");
}

asio::awaitable<void> hold_sender(Sender<int> tx, std::atomic<bool>* holding) {
    holding->store(true);
    co_await sleep_for(1h);
    (void)tx.try_send(1);
}

asio::awaitable<void> wait_in_blocking_work(Runtime* runtime, Receiver<int>* rx, std::atomic<bool>* waiting,
                                            std::atomic<bool>* saw_close) {
    co_await runtime->spawn_blocking([&] {
        waiting->store(true);
        auto v = rx->blocking_recv();
        saw_close->store(!v.has_value());
    });
}

TEST(RuntimeTest, ShutdownUnwindsFramesBeforeWaitingForBlockingWork) {
    // The blocking job waits on a channel whose last sender sits in a
    // suspended frame: only unwinding that frame lets the job end.
    auto ch = make_channel<int>(1);
    std::atomic<bool> holding{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> saw_close{false};
    std::atomic<bool> shut_down{false};
    Runtime runtime(RuntimeOptions{1, 1});
    runtime.spawn(hold_sender(std::move(ch.sender), &holding));
    runtime.spawn(wait_in_blocking_work(&runtime, &ch.receiver, &waiting, &saw_close));
    ASSERT_TRUE(eventually([&] { return holding.load() && waiting.load() && ch.receiver.waiting_receivers() == 1; }));
    auto stopper = spawn_thread("test-shutdown", [&] {
        runtime.shutdown();
        shut_down = true;
    });
    const bool finished = eventually([&] { return shut_down.load(); });
    if (!finished) ch.receiver.close();  // unblock the job so the test can end
    stopper.join();
    EXPECT_TRUE(finished) << "shutdown hung on the blocking pool";
    EXPECT_TRUE(saw_close.load()) << "the job saw the channel close";
}

asio::awaitable<void> sleep_an_hour(std::atomic<bool>* asleep) {
    asleep->store(true);
    co_await sleep_for(1h);
}

TEST(RuntimeTest, BlockOnThrowsWhenTheRuntimeShutsDownUnderIt) {
    struct Shared {
        Runtime runtime{RuntimeOptions{1, 1}};
        std::atomic<bool> asleep{false};
        std::atomic<bool> returned{false};
        std::string error;  // written before `returned`
    };
    auto shared = std::make_shared<Shared>();
    // Owned by the heap so that, should block_on never return, the test can
    // still end (the thread is then left behind).
    auto caller = std::make_unique<std::jthread>([shared] {
        try {
            shared->runtime.block_on(sleep_an_hour(&shared->asleep));
            shared->error = "returned normally";
        } catch (const std::runtime_error& e) {
            shared->error = e.what();
        }
        shared->returned = true;
    });
    ASSERT_TRUE(eventually([&] { return shared->asleep.load(); }));
    shared->runtime.shutdown();
    const bool returned = eventually([&] { return shared->returned.load(); });
    if (!returned) {
        (void)caller.release();
        FAIL() << "block_on still waits after shutdown";
    }
    caller->join();
    EXPECT_EQ(shared->error, "the runtime shut down before the work given to block_on ended");

    try {
        shared->runtime.block_on(sleep_an_hour(&shared->asleep));
        ADD_FAILURE() << "block_on ran on a runtime that was shut down";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the runtime shut down before the work given to block_on ended");
    }
}

asio::awaitable<void> wait_for_close_in_blocking_work(Runtime* runtime, Receiver<int>* rx, std::atomic<int>* waiting) {
    co_await runtime->spawn_blocking([&] {
        ++*waiting;
        (void)rx->blocking_recv();
    });
}

TEST(RuntimeTest, AbortRacingTheRuntimesDestructionIsSafe) {
    // Handles outlive the runtime. These tasks wait in blocking work for a
    // channel whose last sender sits in a suspended frame: shutdown unwinds
    // that frame, the jobs end, and the tasks stay alive, their frames held
    // by the hand-back of their results, until the shards themselves go. An
    // abort made just then must not post into a context being freed (ASan
    // and TSan show it).
    constexpr int k_rounds = 20;
    constexpr int k_tasks = 32;
    for (int round = 0; round < k_rounds; ++round) {
        auto ch = make_channel<int>(1);
        std::vector<TaskHandle> handles;
        std::atomic<bool> holding{false};
        std::atomic<int> waiting{0};
        std::atomic<bool> go{false};
        std::jthread aborter;
        {
            Runtime runtime(RuntimeOptions{2, k_tasks});
            runtime.spawn(hold_sender(std::move(ch.sender), &holding));
            for (int i = 0; i < k_tasks; ++i) {
                handles.push_back(spawn(runtime.next_executor(),
                                        wait_for_close_in_blocking_work(&runtime, &ch.receiver, &waiting)));
            }
            ASSERT_TRUE(eventually([&] {
                return holding.load() && waiting.load() == k_tasks &&
                       ch.receiver.waiting_receivers() == static_cast<std::size_t>(k_tasks);
            }));
            runtime.shutdown();
            aborter = std::jthread([&handles, &go] {
                while (!go.load()) {
                }
                for (auto& h : handles) h.abort();
            });
            go = true;
        }
        aborter.join();
        for (auto& h : handles) EXPECT_EQ(h.outcome(), TaskOutcome::aborted);
    }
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
    asio::thread_pool pool(4);
    struct Case {
        const char* name;
        asio::any_io_executor strand;
    };
    const Case cases[] = {
        {"a strand of the runtime", runtime.make_strand()},
        // Several threads run the pool: only the strand keeps the tasks apart.
        {"a strand over a thread pool", asio::make_strand(pool.get_executor())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        int total = 0;
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 4; ++i) tasks.push_back(spawn(c.strand, bump(&running, &most, &total)));
        for (auto& t : tasks) EXPECT_EQ(join_within(t), TaskOutcome::completed);
        EXPECT_EQ(total, 200);
        EXPECT_EQ(most.load(), 1);
    }
    pool.join();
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
        ASSERT_TRUE(eventually([&] {
            return ready.load() == 5 && full.receiver.waiting_senders() == 1 &&
                   quiet.receiver.waiting_receivers() == 1 && clock.pending_timers() == 1;
        }));
        runtime.shutdown();
        EXPECT_EQ(cleanups.load(), 5) << "shutdown unwinds the frames that still wait";
        runtime.shutdown();  // idempotent
    }
    EXPECT_EQ(cleanups.load(), 5);
    EXPECT_EQ(sleeper.blocking_join(), TaskOutcome::aborted) << "a task dropped with the runtime counts as aborted";
    EXPECT_EQ(clock.pending_timers(), 0u);
    full = Channel<Tracked>();
    EXPECT_EQ(Tracked::live, live_before);
}

// Work that comes milliseconds apart is never caught by a spin: the shard soon stops
// spinning after it, so a wake-up costs about what it costs a shard that never spins,
// not another 100 µs of polling each.
TEST(RuntimeTest, ShardStopsSpinningWhenSpinsCatchNothing) {
    constexpr int k_wakes = 200;
    Runtime runtime(RuntimeOptions{1, 1, std::chrono::microseconds(100)});
    auto ex = runtime.executor();
    std::promise<void> last;
    for (int i = 0; i < k_wakes; ++i) {
        std::this_thread::sleep_for(2ms);
        asio::post(ex, [&, i] {
            if (i == k_wakes - 1) last.set_value();
        });
    }
    last.get_future().wait();
    // A shard that spun after every piece of work would have begun k_wakes spins; one
    // that backs off begins a few, then one now and then.
    EXPECT_LT(runtime.spins_begun(), static_cast<std::uint64_t>(k_wakes / 4));
    EXPECT_GT(runtime.spins_begun(), 0u) << "it still tries a spin now and then";
}

asio::awaitable<void> relay_hops(Receiver<int>& in, Sender<int> out, int hops, std::atomic<int>& last) {
    for (int i = 0; i < hops; ++i) {
        auto v = co_await in.recv();
        if (!v) co_return;
        last.store(*v);
        (void)out.try_send(*v + 1);
    }
}

// Tasks of one shard hand over to each other between the shard's handlers, not through
// its asio queue (where each hand-over would wait behind a poll of the sockets): a chain
// of hand-overs started by a handler ends before a handler posted ahead of it runs.
TEST(RuntimeTest, HandOversOnOneShardSkipTheQueue) {
    constexpr int k_hops = 20;  // 40 hand-overs: within one turn of the shard
    Runtime runtime(RuntimeOptions{1, 1});
    auto ex = runtime.executor();
    auto [to_b, b_in] = make_unbounded_channel<int>();
    auto [to_a, a_in] = make_unbounded_channel<int>();
    std::atomic<int> last{-1};
    auto a = spawn(ex, relay_hops(a_in, to_b, k_hops, last), "a");
    auto b = spawn(ex, relay_hops(b_in, to_a, k_hops, last), "b");
    ASSERT_TRUE(eventually([&] { return a_in.waiting_receivers() == 1 && b_in.waiting_receivers() == 1; }));
    // What the relays had reached when the handler posted ahead of the first hand-over ran.
    std::promise<int> reached;
    asio::post(ex, [&, tx = to_a] {
        asio::post(ex, [&] { reached.set_value(last.load()); });
        (void)tx.try_send(0);
    });
    auto at = reached.get_future();
    ASSERT_EQ(at.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(at.get(), 2 * k_hops - 1);
    EXPECT_EQ(join_within(a), TaskOutcome::completed);
    EXPECT_EQ(join_within(b), TaskOutcome::completed);
}

// Keeps a shard busy in one handler from construction until release().
class ShardHold {
public:
    explicit ShardHold(const asio::any_io_executor& ex) {
        // Shared: the handler may still be inside set_value when this returns.
        auto held = std::make_shared<std::promise<void>>();
        auto is_held = held->get_future();
        asio::post(ex, [held, released = released_] {
            held->set_value();
            released.wait();
        });
        is_held.wait();
    }
    ShardHold(const ShardHold&) = delete;
    ShardHold& operator=(const ShardHold&) = delete;
    ~ShardHold() { release(); }
    void release() {
        if (!done_) release_.set_value();
        done_ = true;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool done_ = false;
};

asio::awaitable<void> take_one(Receiver<int>& in, std::atomic<int>& sum) {
    auto v = co_await in.recv();
    if (v) sum.fetch_add(*v);
}

// Another thread's wake-ups reach a shard through its inbox: every one arrives, and a
// burst of them, sent while the shard is busy, rings the shard once, not once per task.
TEST(RuntimeTest, WakeUpsFromAnotherThreadRingTheShardOncePerBurst) {
    constexpr int k_tasks = 16;
    Runtime runtime(RuntimeOptions{1, 1});
    auto ex = runtime.executor();
    auto* inbox = detail::remote_inbox_for(asio::query(ex, asio::execution::context));
    ASSERT_NE(inbox, nullptr) << "a shard has an inbox";
    std::vector<Channel<int>> channels;
    std::vector<TaskHandle> tasks;
    std::atomic<int> sum{0};
    for (int i = 0; i < k_tasks; ++i) channels.push_back(make_unbounded_channel<int>());
    for (auto& c : channels) tasks.push_back(spawn(ex, take_one(c.receiver, sum), "taker"));
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(channels, [](auto& c) { return c.receiver.waiting_receivers() == 1; });
    }));
    ShardHold hold(ex);  // the shard busy while the burst comes in
    const auto rings_before = detail::remote_rings(*inbox);
    for (int i = 0; i < k_tasks; ++i) ASSERT_TRUE(channels[i].sender.try_send(i + 1));
    EXPECT_EQ(detail::remote_rings(*inbox) - rings_before, 1u);
    hold.release();
    for (auto& t : tasks) EXPECT_EQ(join_within(t), TaskOutcome::completed);
    EXPECT_EQ(sum.load(), k_tasks * (k_tasks + 1) / 2);
}

asio::awaitable<void> note_resumed(Receiver<Tracked> rx, std::atomic<int>* cleanups, std::atomic<bool>* waiting,
                                   std::atomic<bool>* resumed) {
    Cleanup c{cleanups};
    waiting->store(true);
    (void)co_await rx.recv();
    resumed->store(true);
}

// A wake-up still in the inbox when the runtime shuts down is dropped with the frame it
// would have resumed, which unwinds without running on.
TEST(RuntimeTest, AWakeUpLeftInTheInboxUnwindsAtShutdown) {
    const long live_before = Tracked::live;
    std::atomic<int> cleanups{0};
    std::atomic<bool> waiting{false};
    std::atomic<bool> resumed{false};
    {
        auto idle = make_channel<Tracked>(1);
        Runtime runtime(RuntimeOptions{1, 1});
        auto ex = runtime.executor();
        runtime.spawn(note_resumed(std::move(idle.receiver), &cleanups, &waiting, &resumed));
        // Its recv is armed before any handler posted from now on runs.
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        ShardHold hold(ex);
        ASSERT_TRUE(idle.sender.try_send(Tracked(1)));  // into the inbox: the shard is held
        std::thread stopper([&] { runtime.shutdown(); });
        ASSERT_TRUE(eventually([&] { return runtime.io_context().stopped(); }));
        hold.release();
        stopper.join();
        EXPECT_EQ(cleanups.load(), 1) << "the frame was unwound";
        EXPECT_FALSE(resumed.load()) << "the shard stopped before it took its inbox";
    }
    EXPECT_EQ(Tracked::live, live_before);
}

asio::awaitable<void> relay_until(Receiver<int>& in, Sender<int> out, std::atomic<bool>& stop) {
    while (!stop.load()) {
        auto v = co_await in.recv();
        if (!v) co_return;
        (void)out.try_send(*v + 1);
    }
}

// Two tasks that hand over to each other without end still leave the shard's other work
// (a posted handler here; sockets and timers alike) its turn.
TEST(RuntimeTest, EndlessHandOversDoNotStarveTheShard) {
    Runtime runtime(RuntimeOptions{1, 1});
    auto ex = runtime.executor();
    auto [to_b, b_in] = make_unbounded_channel<int>();
    auto [to_a, a_in] = make_unbounded_channel<int>();
    std::atomic<bool> stop{false};
    auto a = spawn(ex, relay_until(a_in, to_b, stop), "a");
    auto b = spawn(ex, relay_until(b_in, to_a, stop), "b");
    ASSERT_TRUE(eventually([&] { return a_in.waiting_receivers() == 1 && b_in.waiting_receivers() == 1; }));
    ASSERT_TRUE(to_a.try_send(0));
    auto ran = std::make_shared<std::promise<void>>();
    auto served_future = ran->get_future();
    asio::post(ex, [ran] { ran->set_value(); });
    const bool served = served_future.wait_for(5s) == std::future_status::ready;
    stop.store(true);
    EXPECT_TRUE(served) << "a handler posted behind the hand-overs never ran";
    EXPECT_EQ(join_within(a), TaskOutcome::completed);
    EXPECT_EQ(join_within(b), TaskOutcome::completed);
}

}  // namespace
}  // namespace tandemdesk::rt
