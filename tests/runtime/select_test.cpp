/*
 * Drives Select through real channels, real and manual clocks, and aborted waits. A test registers
 * receivers and timers on a Select, then awaits run_once(), which serves one ready source and runs
 * its handler before it returns. Most test bodies act from outside while a task waits: they poll
 * with eventually() until the receiver or timer is registered, and only then send, advance the
 * clock or abort. Results come back through handlers that write to locals of the test, so tasks
 * holding pointers to those locals have to be joined before the test returns.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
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

class SelectTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so runtimes are not shared between tests. As
    // a fixture member it is destroyed after the locals of the test body, which is why tasks that
    // point at such locals must be finished first.
    Runtime runtime{RuntimeOptions{4, 2}};
};

TEST_F(SelectTest, EveryReadySourceIsServedFromARandomStart) {
    constexpr int k_passes = 3000;
    auto a = make_unbounded_channel<int>();
    auto b = make_unbounded_channel<int>();
    // Each channel gets an item for every pass, so neither could run dry even if it won all of
    // them. A dry channel would stop being ready and skew the counts.
    for (int i = 0; i < k_passes; ++i) {
        ASSERT_TRUE(a.sender.try_send(i));
        ASSERT_TRUE(b.sender.try_send(i));
    }
    // Rebuilt every pass, as a main loop with changing deadlines does; the
    // timer is always due, so all three sources are ready every time.
    std::array<int, 3> served{};
    runtime.block_on([&]() -> asio::awaitable<void> {
        for (int pass = 0; pass < k_passes; ++pass) {
            Select sel;
            sel.on(a.receiver, [&](std::optional<int>) { ++served[0]; });
            sel.on(b.receiver, [&](std::optional<int>) { ++served[1]; });
            sel.on_timer(std::chrono::steady_clock::now() - 1ms, [&] { ++served[2]; });
            co_await sel.run_once();
        }
    }());
    EXPECT_EQ(served[0] + served[1] + served[2], k_passes) << "one source per pass";
    // Each has a one-in-three chance per pass: 1000 expected, a spread of about 26.
    for (int n : served) {
        // The bounds lie 200 from the mean, more than seven times the spread, so chance alone
        // practically never breaks them. A fixed starting point would give one source all 3000
        // passes and fail both.
        EXPECT_GT(n, 800);
        EXPECT_LT(n, 1200);
    }
    // Timer wins take nothing from the channels. With served at {1000, 990, 1010}, for example,
    // 6000 - 1000 - 990 = 4010 items must remain.
    EXPECT_EQ(a.receiver.size() + b.receiver.size(), static_cast<std::size_t>(2 * k_passes - served[0] - served[1]))
        << "only the winner took an item";
}

TEST_F(SelectTest, NoItemIsLostWhenSourcesAreReadyAtOnce) {
    constexpr int k_items = 5000;
    // With room for 4 items against 5000 to send, the producers keep blocking and resuming while
    // the loop receives, so sends and selects really overlap.
    auto a = make_channel<int>(4);
    auto b = make_channel<int>(4);
    auto produce = [](Sender<int> tx) {
        for (int i = 0; i < k_items; ++i) ASSERT_TRUE(tx.blocking_send(i));
    };
    // The only sender moves into the thread and on into produce(), so it is destroyed when
    // produce() returns. That closes the channel, and the resulting nullopt is what lets the
    // receiving loop end.
    auto pa = spawn_thread("test-produce-a", [&produce, tx = std::move(a.sender)]() mutable { produce(std::move(tx)); });
    auto pb = spawn_thread("test-produce-b", [&produce, tx = std::move(b.sender)]() mutable { produce(std::move(tx)); });

    std::array<int, 2> next{0, 0};
    std::array<bool, 2> open{true, true};
    bool in_order = true;
    runtime.block_on([&]() -> asio::awaitable<void> {
        while (open[0] || open[1]) {
            Select sel;
            // which is captured by value because it is a parameter of this factory and is gone
            // once the factory returns; the other captures refer to locals that outlive the
            // Select.
            auto handler = [&](int which) {
                return [&, which](std::optional<int> v) {
                    if (!v) {
                        open[which] = false;
                        return;
                    }
                    // A gap fails the order check once and then resynchronises: after 0, 1, 3 the
                    // flag is false and next is 4. The final count alone would miss that gap, so
                    // both are checked.
                    if (*v != next[which]) in_order = false;
                    next[which] = *v + 1;
                };
            };
            // A channel that has reported nullopt is not registered again. The loop condition
            // guarantees that at least one source is, which matters because run_once() throws on
            // an empty Select.
            if (open[0]) sel.on(a.receiver, handler(0));
            if (open[1]) sel.on(b.receiver, handler(1));
            co_await sel.run_once();
        }
    }());
    pa.join();
    pb.join();
    EXPECT_TRUE(in_order) << "no item skipped or repeated";
    EXPECT_EQ(next[0], k_items);
    EXPECT_EQ(next[1], k_items);
}

// Reports through outcome which source won: the item's own value, -1 for a closed channel, 1000
// for the timer. Callers reset it to 0 first, so 0 means that no handler ran. The arguments are
// pointers, so the receiver, clock and outcome must outlive the task.
asio::awaitable<void> select_once(Receiver<int>* rx, Clock* clock, Clock::time_point deadline,
                                  std::atomic<int>* outcome) {
    Select sel(*clock);
    sel.on(*rx, [outcome](std::optional<int> v) { outcome->store(v ? *v : -1); });
    sel.on_timer(deadline, [outcome] { outcome->store(1000); });
    co_await sel.run_once();
}

TEST_F(SelectTest, WaitsUntilAnItemArrivesOrATimerFalls) {
    ManualClock clock;
    auto [tx, rx] = make_channel<int>(4);

    std::atomic<int> outcome{0};
    auto timer_wins = runtime.spawn(select_once(&rx, &clock, clock.now() + 5s, &outcome));
    // The deadline is absolute, so the clock may move only once the timer is armed; otherwise the
    // select could start with part of its 5s already gone. The steps of 4s and 1s then stop just
    // short of the deadline and land exactly on it.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(4s);
    EXPECT_EQ(clock.pending_timers(), 1u) << "nothing fell due";
    EXPECT_FALSE(timer_wins.is_finished());
    clock.advance(1s);
    EXPECT_EQ(join_within(timer_wins), TaskOutcome::completed);
    EXPECT_EQ(outcome.load(), 1000);

    outcome = 0;
    auto item_wins = runtime.spawn(select_once(&rx, &clock, clock.now() + 5s, &outcome));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    // The thread gets its own copy of the sender, and the test keeps the original, so the channel
    // stays open through this part.
    auto sender = spawn_thread("test-sender", [tx = tx] { ASSERT_TRUE(tx.blocking_send(7)); });
    EXPECT_EQ(join_within(item_wins), TaskOutcome::completed);
    EXPECT_EQ(outcome.load(), 7);
    EXPECT_EQ(clock.pending_timers(), 0u) << "the losing timer was disarmed";

    outcome = 0;
    // A receiver is closed only when no sender is left. The test's own sender is replaced by an
    // empty one here, and the thread that held the copy is joined.
    tx = Sender<int>();
    sender.join();
    auto closed = runtime.spawn(select_once(&rx, &clock, clock.now() + 5s, &outcome));
    EXPECT_EQ(join_within(closed), TaskOutcome::completed);
    EXPECT_EQ(outcome.load(), -1) << "a closed, drained receiver hands over nullopt";
}

// Cuts a wait short in two ways, by a time limit and by aborting the task, and checks that neither
// consumes an item or runs a handler.
TEST_F(SelectTest, ACancelledSelectLeavesItemsInTheChannel) {
    auto a = make_channel<int>(4);
    auto b = make_channel<int>(4);
    std::atomic<int> handled{0};
    auto make = [&] {
        Select sel;
        sel.on(a.receiver, [&](std::optional<int>) { ++handled; });
        sel.on(b.receiver, [&](std::optional<int>) { ++handled; });
        return sel;
    };

    bool finished = runtime.block_on([&]() -> asio::awaitable<bool> {
        auto sel = make();
        co_return co_await with_timeout(10ms, sel.run_once());
    }());
    EXPECT_FALSE(finished);

    std::atomic<int> cleanups{0};
    // The lambda captures nothing and takes pointers as parameters, because parameters are copied
    // into the coroutine frame while captures stay in the lambda object.
    auto wait_forever = [](Select* sel, std::atomic<int>* count_to) -> asio::awaitable<void> {
        testing::Tracked frame_guard;
        struct Count {
            std::atomic<int>* n;
            ~Count() { ++*n; }
        } count{count_to};
        co_await sel->run_once();
    };
    auto sel = make();
    auto task = runtime.spawn(wait_forever(&sel, &cleanups));
    // One waiting receiver on each channel shows that the task is parked inside run_once(), so the
    // abort hits the wait itself and not the code before it.
    ASSERT_TRUE(eventually([&] { return a.receiver.waiting_receivers() == 1 && b.receiver.waiting_receivers() == 1; }));
    task.abort();
    EXPECT_EQ(join_within(task), TaskOutcome::aborted);
    EXPECT_EQ(cleanups.load(), 1);

    // Both waits must be gone by now. A registration left behind by the aborted select could take
    // these items, and try_recv() below would then find nothing.
    ASSERT_TRUE(a.sender.try_send(1));
    ASSERT_TRUE(b.sender.try_send(2));
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(a.receiver.try_recv().value(), 1);
    EXPECT_EQ(b.receiver.try_recv().value(), 2);

    // The same Select still works after its wait was cut short.
    ASSERT_TRUE(b.sender.try_send(3));
    // Channel a is empty again, so b is the only ready source and the single pass has one possible
    // winner.
    runtime.block_on(sel.run_once());
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(b.receiver.size(), 0u);
}

// A ManualClock that counts the timers armed on it.
class CountingClock final : public Clock {
public:
    time_point now() const override { return inner.now(); }
    // armed only ever grows, one for each call, while inner.pending_timers() falls again when a
    // timer fires or is cancelled. Comparing the two tells a timer that stayed armed from one that
    // was cancelled and armed anew.
    TimerToken call_at(time_point deadline, const asio::any_io_executor& ex, std::function<void()> fire) override {
        ++armed;
        return inner.call_at(deadline, ex, std::move(fire));
    }

    ManualClock inner;
    std::atomic<int> armed{0};
};

// Keeps one Select for all passes and computes the deadline once, before the loop. items and rang
// are plain variables written by the task, so the test reads them only after joining it.
asio::awaitable<void> serve_until_the_timer(CountingClock* clock, Receiver<int>* rx, int* items, bool* rang) {
    Select sel(*clock);
    sel.on(*rx, [items](std::optional<int> v) {
        if (v) ++*items;
    });
    sel.on_timer(clock->now() + 1h, [rang] { *rang = true; });
    while (!*rang) co_await sel.run_once();
}

TEST_F(SelectTest, ATimerStaysArmedWhilePassesServeItems) {
    constexpr int k_items = 100;
    CountingClock clock;
    auto [tx, rx] = make_channel<int>(1);
    int items = 0;
    bool rang = false;
    auto task = runtime.spawn(serve_until_the_timer(&clock, &rx, &items, &rang));
    for (int i = 0; i < k_items; ++i) {
        // One item per pass, each sent while the pass waits.
        ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
        ASSERT_TRUE(tx.try_send(i));
    }
    // The last item has been taken and the loop is waiting again, so all 100 item passes are over
    // before the timers are counted.
    ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1 && rx.size() == 0; }));
    EXPECT_EQ(clock.armed.load(), 1) << "armed once, not once per pass";
    EXPECT_EQ(clock.inner.pending_timers(), 1u);
    clock.inner.advance(1h);
    ASSERT_EQ(join_within(task), TaskOutcome::completed);
    EXPECT_EQ(items, k_items);
    EXPECT_TRUE(rang);
    EXPECT_EQ(clock.inner.pending_timers(), 0u);
}

// A loop that builds a new Select every pass, as the core's does when a source closes,
// around one SelectTimer: a deadline that stays arms once, one that moves re-arms (the old
// one rings nothing), none cancels, and a due one runs its handler.
TEST_F(SelectTest, ASelectTimerOutlivesTheSelectsAndArmsOnlyWhenItsDeadlineMoves) {
    CountingClock clock;
    auto [tx, rx] = make_channel<int>(1);
    // Lives outside the loop, so it carries the armed timer from one Select to the next.
    SelectTimer timer;
    std::atomic<int> rang{0};
    std::atomic<int> items{0};
    std::atomic<bool> stop{false};
    // Each pass takes its deadline from here (nullopt: none).
    std::mutex mutex;
    std::optional<Clock::time_point> want;
    auto loop = [&]() -> asio::awaitable<void> {
        while (!stop) {
            {
                // The lock covers only the read of want and is released before the wait. The timer
                // handler takes the same mutex during run_once(), so holding it across the
                // co_await would deadlock.
                std::lock_guard lock(mutex);
                timer.set(want);
            }
            Select sel(clock);
            sel.on(rx, [&](std::optional<int> v) {
                if (v) ++items;
            });
            sel.on_timer(timer, [&] {
                ++rang;
                std::lock_guard lock(mutex);
                want.reset();
            });
            co_await sel.run_once();
        }
    };
    const auto set_deadline = [&](std::optional<Clock::time_point> d) {
        std::lock_guard lock(mutex);
        want = d;
    };
    // Drives exactly one pass: it waits for the loop to park, sends an item, then waits until that
    // item is counted and the loop has parked again. The value i is only a payload.
    const auto pass = [&](int i) {
        ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
        const int before = items.load();
        ASSERT_TRUE(tx.try_send(i));
        ASSERT_TRUE(eventually([&] { return items.load() == before + 1 && rx.waiting_receivers() == 1; }));
    };
    const auto start = clock.now();
    set_deadline(start + 1h);
    auto task = runtime.spawn(loop());
    for (int i = 0; i < 20; ++i) pass(i);
    EXPECT_EQ(clock.armed.load(), 1) << "the same deadline over 20 Selects";
    EXPECT_EQ(clock.inner.pending_timers(), 1u);

    set_deadline(start + 2h);
    // Item 20 is served by a Select that was already waiting with the old deadline. Item 21
    // completes a pass that read the new one.
    pass(20);  // the pass after it re-arms
    pass(21);
    EXPECT_EQ(clock.armed.load(), 2);
    EXPECT_EQ(clock.inner.pending_timers(), 1u) << "the earlier deadline's timer is cancelled";
    // The clock now stands at start + 90min, past the first deadline of 1h but short of the second
    // at 2h, so a ring here could only come from the old timer.
    clock.inner.advance(90min);
    EXPECT_EQ(rang.load(), 0) << "moved on: the old deadline rings nothing";

    set_deadline(std::nullopt);
    pass(22);
    pass(23);
    EXPECT_EQ(clock.inner.pending_timers(), 0u);

    set_deadline(start + 3h);
    pass(24);
    ASSERT_TRUE(eventually([&] { return clock.inner.pending_timers() == 1; }));
    // Twice 90min makes 3h, exactly the new deadline. The pending timer was awaited above so that
    // the clock does not jump before it is armed.
    clock.inner.advance(90min);
    ASSERT_TRUE(eventually([&] { return rang.load() == 1; }));
    pass(25);
    pass(26);
    EXPECT_EQ(rang.load(), 1) << "the handler took the deadline away";
    // One arming each for the 1h, 2h and 3h deadlines; the passes without a deadline add none.
    EXPECT_EQ(clock.armed.load(), 3);

    // The flag is set before the item is sent. The item wakes the waiting pass, and the loop
    // condition then already sees stop; in the other order the loop could park again with nothing
    // to wake it.
    stop = true;
    ASSERT_TRUE(tx.try_send(27));
    ASSERT_EQ(join_within(task), TaskOutcome::completed);
}

// The handler suspends in the middle, so the order of steps shows whether run_once() waits for it:
// "after" may come only behind "end".
TEST_F(SelectTest, AnAsyncHandlerRunsToCompletionWithinThePass) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(5));
    std::vector<std::string> steps;
    runtime.block_on([&]() -> asio::awaitable<void> {
        Select sel;
        sel.on(rx, [&](std::optional<int> v) -> asio::awaitable<void> {
            steps.push_back("start " + std::to_string(v.value_or(-1)));
            co_await sleep_for(5ms);
            steps.push_back("end");
        });
        co_await sel.run_once();
        steps.push_back("after");
    }());
    EXPECT_EQ(steps, (std::vector<std::string>{"start 5", "end", "after"}));
}

TEST_F(SelectTest, TimersFireOncePerSelectAndEmptySelectsAreRefused) {
    auto [tx, rx] = make_channel<int>(1);
    int fired = 0;
    int items = 0;
    runtime.block_on([&]() -> asio::awaitable<void> {
        Select sel;
        // Already due, and the channel is still empty, so the first pass must serve this timer.
        // The second pass shows that a fired timer is spent: it is still past its deadline, yet
        // the item wins.
        sel.on_timer(std::chrono::steady_clock::now(), [&] { ++fired; });
        // An empty deadline registers no source, so size() is 2 and not 3. Had it fired, the extra
        // 100 would show in fired.
        sel.on_timer(std::optional<Clock::time_point>(), [&] { fired += 100; });  // not armed
        sel.on(rx, [&](std::optional<int>) { ++items; });
        EXPECT_EQ(sel.size(), 2u);
        co_await sel.run_once();
        EXPECT_TRUE(tx.try_send(1));
        co_await sel.run_once();
    }());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(items, 1);

    // With no source there is nothing that could ever end the wait. The exception is thrown inside
    // the coroutine and leaves through block_on().
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
                     Select empty;
                     co_await empty.run_once();
                 }()),
                 std::logic_error);
}

}  // namespace
}  // namespace tandemdesk::rt
