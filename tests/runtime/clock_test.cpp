#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "runtime/test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class ClockTest : public ::testing::Test {
protected:
    Runtime runtime{RuntimeOptions{2, 1}};
};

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
    EXPECT_EQ(clock.next_deadline(), clock.now() + 5s);

    clock.advance(4s);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 0);
    clock.advance(1s);
    EXPECT_EQ(short_nap.blocking_join(), TaskOutcome::completed);
    EXPECT_EQ(done.load(), 1);

    // Hours of waiting take no time at all.
    clock.advance(10h);
    EXPECT_EQ(long_nap.blocking_join(), TaskOutcome::completed);
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_FALSE(clock.next_deadline());
}

TEST_F(ClockTest, ManualClockTimersAndTokens) {
    ManualClock clock(Clock::time_point(100s));
    int fired = 0;
    auto ex = runtime.executor();
    {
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

    std::optional<std::optional<int>> out(std::in_place, 0);
    bool answered = false;
    auto late = runtime.spawn(recv_with_limit(&clock, &rx, &out, &answered));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    clock.advance(3s);
    EXPECT_EQ(late.blocking_join(), TaskOutcome::completed);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(out.has_value()) << "timed out";

    ASSERT_TRUE(tx.try_send(9));
    EXPECT_EQ(rx.try_recv().value(), 9) << "the cancelled recv left the channel alone";

    answered = false;
    auto in_time = runtime.spawn(recv_with_limit(&clock, &rx, &out, &answered));
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
    ASSERT_TRUE(tx.try_send(4));
    EXPECT_EQ(in_time.blocking_join(), TaskOutcome::completed);
    EXPECT_TRUE(answered);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(**out, 4);
    EXPECT_EQ(clock.pending_timers(), 0u) << "the timer was cancelled";
}

asio::awaitable<int> fail_now() {
    throw std::runtime_error("handshake refused");
    co_return 0;
}

TEST_F(ClockTest, WithTimeoutPassesResultsAndErrorsThrough) {
    ManualClock clock;  // never advanced: nothing here may wait for the limit
    auto ready = [](int v) -> asio::awaitable<int> { co_return v; };
    auto value = runtime.block_on(with_timeout(clock, 1h, ready(3)));
    EXPECT_EQ(value, std::optional<int>(3));

    EXPECT_THROW(runtime.block_on(with_timeout(clock, 1h, fail_now())), std::runtime_error);

    EXPECT_TRUE(runtime.block_on(with_timeout(clock, 1h, sleep_for(0s))));
    EXPECT_FALSE(runtime.block_on(with_timeout(20ms, sleep_for(1h))));
    EXPECT_EQ(runtime.block_on(with_timeout(1h, ready(8))), std::optional<int>(8));
}

TEST_F(ClockTest, SystemSleepsAndWallClock) {
    const auto before = std::chrono::steady_clock::now();
    runtime.block_on(sleep_for(5ms));
    runtime.block_on(sleep_until(std::chrono::steady_clock::now() + 5ms));
    runtime.block_on(sleep_for(system_clock(), 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 15ms);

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
