/*
 * Runs small coroutines on a real two-shard runtime to pin down who wakes whom and in what order:
 * first through Notify, then through channels between tasks of one shard. The coroutines report
 * through atomics or plain locals passed by pointer, and the tests read the plain ones only after
 * join_within has returned for the task that writes them. Where a case needs a task that is
 * already suspended, the test polls is_waited_on before its next step.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <gtest/gtest.h>

#include "runtime/after_local.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/test_util.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::rt {
namespace {

using testing::eventually;
using testing::join_within;

class NotifyTest : public ::testing::Test {
protected:
    Runtime runtime{RuntimeOptions{2, 1}};
};

// The frame owns a share of the Notify, so it outlives the wait. The counter moves only if the
// wait returns normally; a refused wait leaves it alone.
asio::awaitable<void> wait_once(std::shared_ptr<Notify> n, std::atomic<int>* woken) {
    co_await n->wait();
    ++*woken;
}

TEST_F(NotifyTest, PermitsDoNotAddUpAndAWaitTakesOne) {
    auto n = std::make_shared<Notify>();
    EXPECT_FALSE(n->try_take());
    n->notify();
    n->notify();
    EXPECT_TRUE(n->try_take());
    EXPECT_FALSE(n->try_take()) << "two notifies leave one permit";

    std::atomic<int> woken{0};
    n->notify();
    // Nobody notifies during this call, so a wait that missed the permit would hang here.
    runtime.block_on(wait_once(n, &woken));
    EXPECT_EQ(woken.load(), 1) << "a pending permit ends the wait at once";
    EXPECT_FALSE(n->try_take());

    auto waiter = runtime.spawn(wait_once(n, &woken));
    // Without this pause the notify could come before the wait and leave a permit. The task would
    // still complete, but by the path tested above.
    ASSERT_TRUE(eventually([&] { return n->is_waited_on(); }));
    n->notify();
    EXPECT_EQ(join_within(waiter), TaskOutcome::completed);
    EXPECT_EQ(woken.load(), 2);
    EXPECT_FALSE(n->is_waited_on());
    EXPECT_FALSE(n->try_take()) << "the wake-up went to the waiter, not to a permit";
}

TEST_F(NotifyTest, ASecondWaiterIsRefusedInsideItsOwnTask) {
    // The refusal is thrown from the coroutine, where the task turns it into
    // a crash record; thrown during suspension it would end the process.
    auto n = std::make_shared<Notify>();
    std::atomic<int> woken{0};
    auto first = runtime.spawn(wait_once(n, &woken), "first");
    ASSERT_TRUE(eventually([&] { return n->is_waited_on(); }));
    std::string what;
    auto previous = set_task_crash_hook([&](const TaskCrash& c) { what = c.what; });
    auto second = spawn(runtime.executor(1), wait_once(n, &woken), "second");
    EXPECT_EQ(join_within(second), TaskOutcome::crashed);
    // The hook refers to the local `what`, so it must be gone before this test returns.
    set_task_crash_hook(std::move(previous));
    EXPECT_NE(what.find("already waited on"), std::string::npos) << what;

    EXPECT_TRUE(n->is_waited_on()) << "the first wait is untouched";
    n->notify();
    EXPECT_EQ(join_within(first), TaskOutcome::completed);
    EXPECT_EQ(woken.load(), 1);
}

// RUSAGE_THREAD counts for the calling thread alone, so this has to be called from a task on the
// shard being measured, not from the test body.
long voluntary_switches_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

asio::awaitable<void> echo(Receiver<int> in, Sender<int> out) {
    // Ends when ping's frame goes and takes the last sender with it, which is why the pinger is
    // joined first.
    while (auto v = co_await in.recv()) {
        if (!co_await out.send(*v)) break;
    }
}

asio::awaitable<void> ping(Sender<int> out, Receiver<int> in, int rounds, long* switches, std::string* thread) {
    *thread = current_thread_name();
    const long before = voluntary_switches_of_this_thread();
    for (int i = 0; i < rounds; ++i) {
        (void)co_await out.send(i);
        (void)co_await in.recv();
    }
    *switches = voluntary_switches_of_this_thread() - before;
}

TEST_F(NotifyTest, HandOversOnOneShardNeverPutItsThreadToSleep) {
    // Each round trip is four hand-overs between two tasks on one shard: they
    // stay in that thread's own queue, so its thread never waits for a wake-up.
    constexpr int k_rounds = 2000;
    // One slot each way is enough: ping sends its next value only after the echo of the last.
    auto there = make_channel<int>(1);
    auto back = make_channel<int>(1);
    auto ex = runtime.executor(1);
    auto echoer = spawn(ex, echo(std::move(there.receiver), std::move(back.sender)));
    long switches = -1;
    std::string thread;
    auto pinger = spawn(ex, ping(std::move(there.sender), std::move(back.receiver), k_rounds, &switches, &thread));
    ASSERT_EQ(join_within(pinger), TaskOutcome::completed);
    EXPECT_EQ(join_within(echoer), TaskOutcome::completed);
    EXPECT_EQ(thread, "tandemdesk-rt-1");
    // The bound is 2000 / 100 = 20 switches. A thread that slept even once per round trip would
    // show about 2000.
    EXPECT_LT(switches, k_rounds / 100) << "voluntary context switches over " << k_rounds << " round trips";
}

// A reader hands on what it read, then lets what that woke run before it goes on: the
// consumer, and what the consumer woke in turn, come first; with nothing woken it goes on.
asio::awaitable<void> relay_on(Receiver<int> in, Sender<int> out) {
    while (auto v = co_await in.recv()) {
        if (!co_await out.send(*v)) co_return;
    }
}

asio::awaitable<void> note_each(Receiver<int> in, std::vector<std::string>* log) {
    while (auto v = co_await in.recv()) log->push_back("consumed " + std::to_string(*v));
}

asio::awaitable<void> hand_on_then_read(Sender<int> out, std::vector<std::string>* log) {
    for (int i = 0; i < 3; ++i) {
        (void)co_await out.send(i);
        // For i = 0, the send wakes the relay, whose own send wakes the sink. Both must run before
        // this resumes, so "consumed 0" is logged ahead of "read again after 0".
        co_await after_local_wakeups();
        log->push_back("read again after " + std::to_string(i));
    }
    log->push_back("nothing woken");
    co_await after_local_wakeups();
    log->push_back("went on");
}

TEST_F(NotifyTest, AfterLocalWakeupsLetsWhatTheTaskWokeRunFirst) {
    // Eight slots for three values: no send waits for room, so the order in the log cannot come
    // from a full channel.
    auto first = make_channel<int>(8);
    auto second = make_channel<int>(8);
    auto ex = runtime.executor(1);
    // Needs no lock: the three tasks that touch it or feed it share shard 1's thread.
    std::vector<std::string> log;
    auto sink = spawn(ex, note_each(std::move(second.receiver), &log));
    auto relay = spawn(ex, relay_on(std::move(first.receiver), std::move(second.sender)));
    auto reader = spawn(ex, hand_on_then_read(std::move(first.sender), &log));
    // The end travels down the chain: the finished reader drops its sender, which ends the relay,
    // which in turn ends the sink.
    ASSERT_EQ(join_within(reader), TaskOutcome::completed);
    ASSERT_EQ(join_within(relay), TaskOutcome::completed);
    ASSERT_EQ(join_within(sink), TaskOutcome::completed);
    const std::vector<std::string> want = {"consumed 0", "read again after 0", "consumed 1", "read again after 1",
                                           "consumed 2", "read again after 2", "nothing woken", "went on"};
    EXPECT_EQ(log, want);
}

}  // namespace
}  // namespace tandemdesk::rt
