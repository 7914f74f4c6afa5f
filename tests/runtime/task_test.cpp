/*
 * Exercises the life of a task from spawn to its final outcome: completed, aborted or crashed.
 * Small coroutines signal through atomics when they have reached a certain point, the test then
 * aborts, releases or joins them, and guard objects in their frames count the unwinding. Crashes
 * are observed through a global hook that is swapped in for the length of a test or case. The last
 * test combines all of this with channels and Select under load, and balances the items sent
 * against those received or left over.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/test_util.hpp"

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::join_within;
using testing::Tracked;

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct Cleanup {
    // One counter may serve many frames, so tests compare totals. It is held by pointer and must
    // outlive every frame that refers to it.
    std::atomic<int>* count;
    ~Cleanup() { ++*count; }
};

// Records crash reports for the life of the test.
class CrashRecorder {
public:
    // The hook may be called as soon as it is installed, so mutex_ and crashes_ must exist by
    // then. They do because they are declared before previous_, whose initialiser installs the
    // hook; keep that order. The hook captures this, so the recorder has to stay where it was
    // built.
    CrashRecorder()
        : previous_(set_task_crash_hook([this](const TaskCrash& c) {
              std::lock_guard lock(mutex_);
              crashes_.push_back(c);
          })) {}
    // Puts the earlier hook back before the members are destroyed, so a later crash does not reach
    // a dead recorder. Recorders can nest as long as they are destroyed in reverse order.
    ~CrashRecorder() { set_task_crash_hook(std::move(previous_)); }

    // Returns a copy made under the lock, since a runtime thread may append while the test reads.
    std::vector<TaskCrash> crashes() const {
        std::lock_guard lock(mutex_);
        return crashes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TaskCrash> crashes_;
    TaskCrashHook previous_;
};

class TaskTest : public ::testing::Test {
protected:
    Runtime runtime{RuntimeOptions{4, 2}};
};

// The guard is built before started is set, so a test that has seen started knows that unwinding
// this frame will be counted. The hour only stands for a wait that no test sits through.
asio::awaitable<void> sleep_forever(std::atomic<int>* cleanups, std::atomic<bool>* started) {
    Cleanup c{cleanups};
    started->store(true);
    co_await sleep_for(1h);
}

TEST_F(TaskTest, AbortUnwindsAtTheNextSuspensionAndRunsCleanUp) {
    std::atomic<int> cleanups{0};
    std::atomic<bool> started{false};
    auto task = runtime.spawn(sleep_forever(&cleanups, &started), "sleeper");
    // Without this wait the abort could arrive before the body has run at all, which is the case
    // the next test covers.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(task.is_finished());
    EXPECT_EQ(task.outcome(), TaskOutcome::running);
    task.abort();
    task.abort();  // twice is harmless
    EXPECT_EQ(task.blocking_join(), TaskOutcome::aborted);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(cleanups.load(), 1);
    task.abort();  // and so is aborting a finished task
    EXPECT_EQ(task.outcome(), TaskOutcome::aborted);
}

// Does not wait for started, so the abort may come before the body's first step. The guard is made
// inside the body, so 50 cleanups require that each body still begins and is unwound at its first
// wait.
TEST_F(TaskTest, AbortRightAfterSpawnStillAborts) {
    std::atomic<int> cleanups{0};
    std::atomic<bool> started{false};
    for (int i = 0; i < 50; ++i) {
        auto task = runtime.spawn(sleep_forever(&cleanups, &started));
        task.abort();
        EXPECT_EQ(join_within(task), TaskOutcome::aborted);
    }
    EXPECT_EQ(cleanups.load(), 50);
}

// got is shared because the detached task is never joined: the task's own reference keeps the
// atomic alive even if the test returns first. rx is a plain pointer and must stay valid until the
// item has been received.
asio::awaitable<void> wait_for_item(Receiver<int>* rx, std::shared_ptr<std::atomic<int>> got) {
    auto v = co_await rx->recv();
    got->store(v ? *v : -1);
}

TEST_F(TaskTest, DroppingTheHandleDoesNotAbort) {
    auto [tx, rx] = make_channel<int>(1);
    auto got = std::make_shared<std::atomic<int>>(0);
    // The returned handle is a temporary that dies at the end of this statement, leaving nobody
    // able to abort or join the task.
    runtime.spawn(wait_for_item(&rx, got), "detached");
    ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
    ASSERT_TRUE(tx.try_send(42));
    EXPECT_TRUE(eventually([&] { return got->load() == 42; }));
}

TEST_F(TaskTest, ScopedTaskAbortsWhenDroppedUnlessReleased) {
    std::atomic<int> cleanups{0};
    std::atomic<bool> started{false};
    TaskHandle kept;
    {
        ScopedTask scoped(runtime.spawn(sleep_forever(&cleanups, &started)));
        // A second handle to the same task, so its outcome can still be joined after the
        // ScopedTask has gone and aborted it.
        kept = scoped.handle();
    }
    EXPECT_EQ(join_within(kept), TaskOutcome::aborted);

    // A released task goes on: it still gets its item and returns normally.
    auto [tx, rx] = make_channel<int>(1);
    auto got = std::make_shared<std::atomic<int>>(0);
    TaskHandle released;
    {
        ScopedTask scoped(runtime.spawn(wait_for_item(&rx, got)));
        // Release hands the task over and leaves the ScopedTask empty, so its destructor has
        // nothing to abort.
        released = scoped.release();
        EXPECT_FALSE(scoped.handle());
    }
    ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(join_within(released), TaskOutcome::completed);
    EXPECT_EQ(got->load(), 5);
}

asio::awaitable<void> finish_after(std::chrono::milliseconds d) { co_await sleep_for(d); }

// Joins in a fixed order, so the outcomes are listed by join and not by finish. The second join of
// a checks that a finished task can be joined again with the same result. The handles are taken by
// value and so live in the frame.
asio::awaitable<void> join_both(TaskHandle a, TaskHandle b, std::vector<TaskOutcome>* out) {
    auto first = co_await a.join();
    out->push_back(first);
    auto second = co_await b.join();
    out->push_back(second);
    auto again = co_await a.join();
    out->push_back(again);
}

TEST_F(TaskTest, JoinFromAnotherTask) {
    std::atomic<int> cleanups{0};
    std::atomic<bool> started{false};
    auto quick = runtime.spawn(finish_after(5ms), "quick");
    auto doomed = runtime.spawn(sleep_forever(&cleanups, &started), "doomed");
    std::vector<TaskOutcome> outcomes;
    auto joiner = runtime.spawn(join_both(quick, doomed, &outcomes), "joiner");
    // quick is finished and doomed is running, so the joiner meets both cases: a join on a task
    // that has probably ended already, and one that must wait for the abort.
    ASSERT_TRUE(eventually([&] { return quick.is_finished() && started.load(); }));
    doomed.abort();
    EXPECT_EQ(join_within(joiner), TaskOutcome::completed);
    EXPECT_EQ(outcomes, (std::vector<TaskOutcome>{TaskOutcome::completed, TaskOutcome::aborted,
                                                  TaskOutcome::completed}));
    EXPECT_EQ(TaskHandle().outcome(), TaskOutcome::completed) << "an empty handle counts as finished";
}

// Covers three kinds of escape: a standard exception, a thrown value that is no exception class,
// and an error code that looks like an abort. The short wait comes first, so the throw happens
// after the task has been resumed and not during its start.
asio::awaitable<void> throw_after_a_wait(int kind) {
    co_await sleep_for(1ms);
    if (kind == 0) throw std::runtime_error("disk on fire");
    if (kind == 1) throw 42;
    // An operation_aborted that no abort() asked for is a fault too.
    throw std::system_error(asio::error::operation_aborted);
}

TEST_F(TaskTest, AnEscapingExceptionBecomesACrashRecord) {
    struct Case {
        int kind;
        const char* what;
    };
    const Case cases[] = {{0, "disk on fire"}, {1, "unknown exception"}, {2, "Operation aborted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Capture and recorder are created before the spawn so that they cannot miss the crash,
        // and anew for each case, so that exactly one crash is expected every time.
        log::ScopedCapture cap;
        CrashRecorder recorder;
        auto task = runtime.spawn(throw_after_a_wait(c.kind), "crashy");
        EXPECT_EQ(join_within(task), TaskOutcome::crashed);

        ASSERT_TRUE(cap->contains(log::Level::Error, "task crashed"));
        bool found = false;
        for (const auto& r : cap->records()) {
            if (r.level == log::Level::Error && r.message == "task crashed") {
                EXPECT_EQ(r.get("task"), "crashy");
                // Matched as a substring, so the report may carry more text around the message.
                EXPECT_NE(r.get("error").find(c.what), std::string_view::npos) << r.get("error");
                found = true;
            }
        }
        EXPECT_TRUE(found);

        auto crashes = recorder.crashes();
        ASSERT_EQ(crashes.size(), 1u);
        EXPECT_EQ(crashes[0].task, "crashy");
        EXPECT_NE(crashes[0].what.find(c.what), std::string::npos);
        // rfind() with position 0 can match only at the very start, which makes this a prefix
        // test; the rest of the thread's name may vary.
        EXPECT_EQ(crashes[0].thread.rfind("tandemdesk-rt-", 0), 0u) << crashes[0].thread;
    }
}

asio::awaitable<void> blocking_then_sleep(Runtime* rt, std::atomic<bool>* in_blocking, std::atomic<bool>* release,
                                          std::atomic<int>* stage) {
    // The closure refers to the coroutine's parameters by reference, so the frame must stay alive
    // until it returns. That is one reason why an abort cannot unwind the task while the work is
    // running.
    int v = co_await rt->spawn_blocking([&] {
        in_blocking->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        return 7;
    });
    // A stage of 7 means that the result came back and the task went on; -1 would mean that the
    // abort missed the sleep after it.
    stage->store(v);
    co_await sleep_for(1h);
    stage->store(-1);
}

TEST_F(TaskTest, AbortDuringBlockingWorkTakesEffectOnceItReturns) {
    std::atomic<bool> in_blocking{false};
    std::atomic<bool> release{false};
    std::atomic<int> stage{0};
    auto task = runtime.spawn(blocking_then_sleep(&runtime, &in_blocking, &release, &stage), "blocking");
    ASSERT_TRUE(eventually([&] { return in_blocking.load(); }));
    task.abort();
    // Gives the abort time to take effect too early, so that the check below means something. The
    // work itself cannot end before release is set.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(task.is_finished()) << "the blocking work is not interrupted";
    release = true;
    EXPECT_EQ(join_within(task), TaskOutcome::aborted);
    EXPECT_EQ(stage.load(), 7) << "the result was delivered, the next wait was cut short";
}

// Waits on a timer the way socket code with redirect_error does: the abort
// comes back as an error value, not as an exception.
asio::awaitable<std::error_code> swallowing_wait(std::atomic<bool>* waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    std::error_code ec;
    waiting->store(true);
    // redirect_error stores the failure in ec instead of throwing, so the coroutine goes on after
    // the abort and returns normally.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<void> swallow_plainly(std::atomic<bool>* waiting, std::error_code* seen) {
    *seen = co_await swallowing_wait(waiting);
}

asio::awaitable<void> swallow_under_a_time_limit(std::atomic<bool>* waiting, std::error_code* seen) {
    auto r = co_await with_timeout(1h, swallowing_wait(waiting));
    // seen is written only if with_timeout() hands over a value. If the abort cuts it short, seen
    // keeps its default, which is what the second case expects.
    if (r) *seen = *r;
}

TEST_F(TaskTest, ATaskThatSwallowsItsAbortStillEndsAborted) {
    struct Case {
        const char* name;
        asio::awaitable<void> (*body)(std::atomic<bool>*, std::error_code*);
        std::error_code seen;  // what the body got back
    };
    const Case cases[] = {
        {"returns after the swallowed abort", swallow_plainly, asio::error::operation_aborted},
        // The time limit does not turn the swallowed abort into a result.
        {"swallowed under a time limit", swallow_under_a_time_limit, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashRecorder recorder;
        std::atomic<bool> waiting{false};
        std::error_code seen;
        auto task = runtime.spawn(c.body(&waiting, &seen), "swallower");
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        task.abort();
        // The body may have returned normally, yet the outcome must be aborted: it depends on the
        // abort request and not only on how the body ended.
        EXPECT_EQ(join_within(task), TaskOutcome::aborted);
        EXPECT_EQ(seen, c.seen);
        EXPECT_TRUE(recorder.crashes().empty());
    }
}

// --- many tasks aborted at random points ---------------------------------

struct Ledger {
    std::atomic<long> sent{0};
    std::atomic<long> received{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> started{0};
};

asio::awaitable<void> chatty_sender(std::vector<Sender<Tracked>> txs, unsigned seed, Ledger* ledger) {
    Cleanup c{&ledger->cleanups};
    ++ledger->started;
    Tracked held(-1);  // a value the frame owns while it waits
    std::minstd_rand rng(seed);
    for (int i = 0; i < 40; ++i) {
        auto& tx = txs[rng() % txs.size()];
        switch (rng() % 4) {
            case 0: {
                // An abort during this wait unwinds the frame before sent is raised. The totals
                // therefore balance only if an aborted send leaves no item in the channel.
                auto r = co_await tx.send(Tracked(i));
                if (r) ++ledger->sent;
                break;
            }
            case 1: {
                if (tx.try_send(Tracked(i))) ++ledger->sent;
                break;
            }
            case 2: {
                co_await sleep_for(std::chrono::microseconds(rng() % 300));
                break;
            }
            default: {
                // A send cut short by a time limit must either land or not, never half.
                auto r = co_await with_timeout(std::chrono::microseconds(rng() % 200), tx.send(Tracked(i)));
                // Two layers: r is empty if the time ran out, and *r is false if the channel
                // refused the item. Only a send that finished in time and was accepted counts, so
                // a timed-out send must not have delivered.
                if (r && *r) ++ledger->sent;
                break;
            }
        }
    }
}

// Loops without end, so only an abort stops it. It mixes a plain receive, a Select and a receive
// under a time limit, so that aborts hit each kind of wait.
asio::awaitable<void> greedy_receiver(Receiver<Tracked>* a, Receiver<Tracked>* b, unsigned seed, Ledger* ledger) {
    Cleanup c{&ledger->cleanups};
    ++ledger->started;
    std::minstd_rand rng(seed);
    for (;;) {
        switch (rng() % 3) {
            case 0: {
                auto v = co_await a->recv();
                if (v) ++ledger->received;
                break;
            }
            case 1: {
                Select sel;
                sel.on(*a, [&](std::optional<Tracked> v) {
                    if (v) ++ledger->received;
                });
                sel.on(*b, [&](std::optional<Tracked> v) -> asio::awaitable<void> {
                    // Counted before the sleep: the item has already left the channel, so an abort
                    // during the handler's wait must not lose it from the totals.
                    if (v) ++ledger->received;
                    co_await sleep_for(std::chrono::microseconds(rng() % 100));
                });
                // Ends the pass after at most 499 microseconds even if both channels stay empty,
                // so the loop goes on to another kind of wait.
                sel.on_timer(std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 500), [] {});
                co_await sel.run_once();
                break;
            }
            default: {
                auto v = co_await with_timeout(std::chrono::microseconds(rng() % 300), b->recv());
                // The outer optional is empty when time ran out, the inner one when the channel is
                // closed; only an actual item is counted.
                if (v && *v) ++ledger->received;
                break;
            }
        }
    }
}

TEST_F(TaskTest, AThousandTasksAbortedAtRandomPointsLeakAndLoseNothing) {
    constexpr int k_channels = 16;
    constexpr int k_tasks = 1000;
    const long live_before = Tracked::live;
    CrashRecorder recorder;
    Ledger ledger;
    {
        std::vector<Channel<Tracked>> channels;
        for (int i = 0; i < k_channels; ++i) channels.push_back(make_channel<Tracked>(4));
        std::vector<Sender<Tracked>> senders;
        for (auto& ch : channels) senders.push_back(ch.sender);

        // The fixed seed repeats the same choices on each run, but the interleaving of the threads
        // still varies.
        std::minstd_rand rng(12345);
        std::vector<TaskHandle> tasks;
        // Receiver i serves channels 2i and 2i + 1, so the 8 receivers cover all 16: the last one,
        // i = 7, takes 14 and 15. The other 992 tasks are senders.
        for (int i = 0; i < k_channels / 2; ++i) {
            // Spread over the shards, so that wake-ups also cross threads.
            tasks.push_back(spawn(runtime.next_executor(),
                                  greedy_receiver(&channels[2 * i].receiver, &channels[2 * i + 1].receiver,
                                                  static_cast<unsigned>(rng()), &ledger),
                                  "receiver"));
        }
        while (static_cast<int>(tasks.size()) < k_tasks) {
            std::vector<Sender<Tracked>> mine = {senders[rng() % k_channels], senders[rng() % k_channels]};
            tasks.push_back(spawn(runtime.next_executor(),
                                  chatty_sender(std::move(mine), static_cast<unsigned>(rng()), &ledger), "sender"));
        }
        // Mixes the receivers among the senders, so some channels lose their only receiver early
        // and later sends block on a full queue.
        std::shuffle(tasks.begin(), tasks.end(), rng);
        for (auto& t : tasks) {
            // Roughly one abort in four is preceded by a short pause, so tasks are caught at
            // different stages; some senders may finish first, and completed is accepted too.
            if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            t.abort();
        }
        int aborted = 0;
        for (auto& t : tasks) {
            auto outcome = join_within(t);
            EXPECT_NE(outcome, TaskOutcome::crashed);
            if (outcome == TaskOutcome::aborted) ++aborted;
        }
        EXPECT_GT(aborted, 0);
        // Read only after every task has been joined, so no counter is still moving.
        EXPECT_EQ(ledger.cleanups.load(), ledger.started.load()) << "every started frame was unwound";

        long drained = 0;
        for (auto& ch : channels) {
            while (ch.receiver.try_recv()) ++drained;
        }
        // The channels can hold at most 16 * 4 = 64 items. If 500 were sent and 440 received,
        // exactly 60 must be drained here.
        EXPECT_EQ(ledger.sent.load(), ledger.received.load() + drained)
            << "sent " << ledger.sent << ", received " << ledger.received << ", left " << drained;
        EXPECT_GT(ledger.sent.load(), 0);

        // Every channel is still consistent and usable.
        for (auto& ch : channels) {
            // A waiter left behind by an aborted task could take this item, and the receive below
            // would then not get it.
            ASSERT_TRUE(ch.sender.try_send(Tracked(1)));
            auto r = runtime.block_on(ch.receiver.recv());
            ASSERT_TRUE(r);
            EXPECT_EQ(r->value, 1);
        }
    }
    EXPECT_TRUE(recorder.crashes().empty());
    // Polled rather than checked once, which allows for values that are destroyed slightly after
    // their task was reported as finished.
    EXPECT_TRUE(eventually([&] { return Tracked::live == live_before; })) << Tracked::live - live_before;
}

}  // namespace
}  // namespace tandemdesk::rt
