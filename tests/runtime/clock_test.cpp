/*
 * Checks timers, sleeps and time limits, mostly on a hand-driven clock so that hours pass without
 * real waiting. A task is spawned on the runtime, the test polls pending_timers until its timer is
 * registered, and only then moves the clock. Advancing earlier would set the deadline from the
 * later time, and the sleep would not end. Tasks report through pointers to the test's locals, so
 * those are read after the task is joined.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/test_util.hpp"

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::join_within;

class ClockTest : public ::testing::Test {
protected:
    Runtime runtime{RuntimeOptions{2, 1}};
};

// Each sleeper sets its own bit in the shared mark, so 1 means the short one finished, 2 the long
// one and 3 both. The clock and the mark are borrowed and must outlive the task.
asio::awaitable<void> nap(Clock* clock, Clock::duration d, std::atomic<int>* done, int mark) {
    co_await sleep_for(*clock, d);
    done->fetch_or(mark);
}

TEST_F(ClockTest, ManualClockDrivesSleepsInDeadlineOrder) {
    ManualClock clock;
    std::atomic<int> done{0};
    auto short_nap = runtime.spawn(nap(&clock, 5s, &done, 1));
    auto long_nap = runtime.spawn(nap(&clock, 10h, &done, 2));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 2; }));
    // The nearer of the two deadlines, 5 seconds against 10 hours, must be the one reported.
    EXPECT_EQ(clock.next_deadline(), clock.now() + 5s);

    // Stops one second short of the first deadline. The next step lands exactly on it, which must
    // already count as due.
    clock.advance(4s);
    EXPECT_EQ(clock.pending_timers(), 2u) << "nothing fell due";
    EXPECT_EQ(done.load(), 0);
    clock.advance(1s);
    EXPECT_EQ(join_within(short_nap), TaskOutcome::completed);
    EXPECT_EQ(done.load(), 1);

    // Hours of waiting take no time at all.
    clock.advance(10h);
    EXPECT_EQ(join_within(long_nap), TaskOutcome::completed);
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_FALSE(clock.next_deadline());
}

TEST_F(ClockTest, ManualClockTimersAndTokens) {
    ManualClock clock(Clock::time_point(100s));
    // Each callback adds its own power of ten, so the sum shows which ones ran: 1100 is the kept
    // timer and the past one, without the dropped or cancelled ones. The sum is read with no wait
    // in between, so a due callback must have run by the time call_at or advance returns.
    int fired = 0;
    auto ex = runtime.executor();
    {
        // The returned token owns the timer: letting it die at the brace takes the timer back just
        // as cancel does.
        auto dropped = clock.call_at(clock.now() + 1s, ex, [&] { fired += 1; });
    }
    auto cancelled = clock.call_at(clock.now() + 1s, ex, [&] { fired += 10; });
    cancelled.cancel();
    auto kept = clock.call_at(clock.now() + 1s, ex, [&] { fired += 100; });
    auto past = clock.call_at(clock.now() - 1s, ex, [&] { fired += 1000; });
    EXPECT_EQ(fired, 1000) << "a deadline already passed fires at once";
    EXPECT_EQ(clock.pending_timers(), 1u);

    clock.advance_to(Clock::time_point(50s));
    EXPECT_EQ(clock.now(), Clock::time_point(100s)) << "time never runs backwards";
    clock.advance(1s);
    EXPECT_EQ(fired, 1100);
    clock.advance(1h);
    EXPECT_EQ(fired, 1100) << "each timer fires once";
}

// `out` is empty when the time ran out, else what recv() gave.
asio::awaitable<void> recv_with_limit(Clock* clock, Receiver<int>* rx, std::optional<std::optional<int>>* out,
                                      bool* answered) {
    *out = co_await with_timeout(*clock, 3s, rx->recv());
    *answered = true;
}

TEST_F(ClockTest, WithTimeoutGivesUpWithoutTakingTheItem) {
    ManualClock clock;
    auto [tx, rx] = make_channel<int>(2);

    // Starts filled with a 0, so finding it empty later proves that the time-out was really
    // written.
    std::optional<std::optional<int>> out(std::in_place, 0);
    bool answered = false;
    auto late = runtime.spawn(recv_with_limit(&clock, &rx, &out, &answered));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(3s);
    EXPECT_EQ(join_within(late), TaskOutcome::completed);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(out.has_value()) << "timed out";

    ASSERT_TRUE(tx.try_send(9));
    EXPECT_EQ(rx.try_recv().value(), 9) << "the cancelled recv left the channel alone";

    answered = false;
    auto in_time = runtime.spawn(recv_with_limit(&clock, &rx, &out, &answered));
    // The timer count went back to 0 after the first round, so a 1 here belongs to the new wait.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    ASSERT_TRUE(tx.try_send(4));
    EXPECT_EQ(join_within(in_time), TaskOutcome::completed);
    EXPECT_TRUE(answered);
    // Two layers to check: the outer one says recv answered within the limit, the inner one that
    // it brought an item rather than the channel's end.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(**out, 4);
    EXPECT_EQ(clock.pending_timers(), 0u) << "the timer was cancelled";
}

// Both at once, in one handler on the receiver's own shard: an item lands
// and the time limit runs out. Whichever is seen first, the item is either
// received or still in the channel, never gone.
asio::awaitable<void> item_and_time_out_together(Sender<int>* tx, ManualClock* clock, bool item_first) {
    if (item_first) {
        (void)tx->try_send(1);
        clock->advance(3s);
    } else {
        clock->advance(3s);
        (void)tx->try_send(1);
    }
    co_return;
}

TEST_F(ClockTest, AnItemLandingAsTheTimeRunsOutIsNeverLost) {
    for (bool item_first : {true, false}) {
        SCOPED_TRACE(item_first ? "item first" : "time-out first");
        ManualClock clock;
        auto [tx, rx] = make_channel<int>(2);
        std::optional<std::optional<int>> out;
        bool answered = false;
        auto task = runtime.spawn(recv_with_limit(&clock, &rx, &out, &answered));
        // Both the timer and the receive must be in place first, so that either event alone would
        // be able to finish the wait.
        ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && rx.waiting_receivers() == 1; }));
        runtime.block_on(item_and_time_out_together(&tx, &clock, item_first));
        ASSERT_EQ(join_within(task), TaskOutcome::completed);
        ASSERT_TRUE(answered);
        const bool received = out && *out && **out == 1;
        const bool left = rx.try_recv().has_value();
        // Exactly one must hold: neither would mean a lost item, both a duplicated one.
        EXPECT_TRUE(received != left) << "received " << received << ", left in the channel " << left;
    }
}

// Waits on a timer the way socket code with redirect_error does: the abort
// comes back as an error value, and the operation returns normally.
asio::awaitable<std::error_code> swallowing_wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    std::error_code ec;
    // redirect_error puts the cancellation into ec instead of throwing, so this coroutine returns
    // normally even when the time limit aborts it.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Same wait without a result, to reach the form of with_timeout that answers with a bool.
asio::awaitable<void> swallowing_void_wait() { (void)co_await swallowing_wait(); }

asio::awaitable<void> limit_value_form(ManualClock* clock, int* outcome) {
    auto r = co_await with_timeout(*clock, 3s, swallowing_wait());
    *outcome = r ? 1 : 0;
}

asio::awaitable<void> limit_void_form(ManualClock* clock, int* outcome) {
    bool in_time = co_await with_timeout(*clock, 3s, swallowing_void_wait());
    *outcome = in_time ? 1 : 0;
}

TEST_F(ClockTest, AnAbortSwallowedByTheOperationIsStillATimeOut) {
    struct Case {
        const char* name;
        asio::awaitable<void> (*body)(ManualClock*, int*);
    };
    const Case cases[] = {{"value form", limit_value_form}, {"void form", limit_void_form}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        // Neither answer the bodies can give, so a 0 later was really written by the task.
        int outcome = -1;
        auto task = runtime.spawn(c.body(&clock, &outcome));
        ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
        clock.advance(3s);
        ASSERT_EQ(join_within(task), TaskOutcome::completed);
        EXPECT_EQ(outcome, 0) << "a time-out, not the operation's own answer";
    }
}

// Destroys the clock while a sleep is pending, then the runtime that still holds the sleeping
// frame. The token in that frame must cope with its clock being gone, and the nap must not count
// as finished.
TEST(ManualClockTest, TheClockMayGoBeforeTheRuntime) {
    std::atomic<int> done{0};
    auto clock = std::make_unique<ManualClock>();
    {
        Runtime runtime(RuntimeOptions{1, 1});
        auto task = runtime.spawn(nap(clock.get(), 1h, &done, 1));
        ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 1; }));
        clock.reset();
        // The sleeping frame goes with the runtime and drops its timer token.
    }
    EXPECT_EQ(done.load(), 0);
}

asio::awaitable<int> fail_now() {
    throw std::runtime_error("handshake refused");
    // Never reached, but it makes this a coroutine, so the error is raised when the operation is
    // awaited and not when it is called.
    co_return 0;
}

TEST_F(ClockTest, WithTimeoutPassesResultsAndErrorsThrough) {
    ManualClock clock;  // never advanced: nothing here may wait for the limit
    auto ready = [](int v) -> asio::awaitable<int> { co_return v; };
    auto value = runtime.block_on(with_timeout(clock, 1h, ready(3)));
    EXPECT_EQ(value, std::optional<int>(3));

    EXPECT_THROW(runtime.block_on(with_timeout(clock, 1h, fail_now())), std::runtime_error);

    // An operation without a result gives true when it finished in time and false when it did not.
    EXPECT_TRUE(runtime.block_on(with_timeout(clock, 1h, sleep_for(0s))));
    // Without a clock argument the limit runs in real time, so this check takes about 20
    // milliseconds.
    EXPECT_FALSE(runtime.block_on(with_timeout(20ms, sleep_for(1h))));
    EXPECT_EQ(runtime.block_on(with_timeout(1h, ready(8))), std::optional<int>(8));
}

TEST_F(ClockTest, SystemSleepsAndWallClock) {
    const auto before = std::chrono::steady_clock::now();
    runtime.block_on(sleep_for(5ms));
    runtime.block_on(sleep_until(std::chrono::steady_clock::now() + 5ms));
    runtime.block_on(sleep_for(system_clock(), 5ms));
    // The three sleeps run one after another and none may end early, so at least 5 + 5 + 5
    // milliseconds have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 15ms);

    // Wall time is taken before and after the call to bracket its answer. All three may fall in
    // the same millisecond, so the bounds allow equality.
    const auto wall_before = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto ms = now_unix_ms();
    const auto wall_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_GE(ms, static_cast<std::uint64_t>(wall_before.count()));
    EXPECT_LE(ms, static_cast<std::uint64_t>(wall_after.count()));
}

}  // namespace
}  // namespace tandemdesk::rt
