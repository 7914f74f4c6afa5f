// The system and manual clocks, awaitable sleeps and time-limited awaits.
#include "runtime/clock.hpp"

#include <atomic>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/notify.hpp"

namespace tandemdesk::rt {

namespace {

// Two clocks arm timers the same way: call_at wraps a callback in an entry and returns a token
// whose cancel reaches that entry. One entry waits on an asio timer; the other sits in a
// mutex-guarded table until advance_to moves the time past its deadline. The sleeps that take a
// clock turn the callback into a Notify wake-up and read the clock again after it. race_timeout
// runs such a sleep beside the caller's work and decides which outcome counts; both with_timeout
// functions go through it.
struct SteadyEntry final : detail::TimerEntry {
    explicit SteadyEntry(const asio::any_io_executor& ex) : timer(ex) {}
    void cancel() override {
        // Cancelling the timer cannot recall a wait that has already expired and whose handler is
        // queued with no error; the flag stops that handler from firing.
        cancelled.store(true);
        timer.cancel();
    }
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
};

// Rethrows to inspect the type, so ep must not be null; race_timeout calls it only after testing
// inner_error.
bool is_aborted(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

TimerToken SystemClock::call_at(time_point deadline, const asio::any_io_executor& ex, std::function<void()> fire) {
    auto entry = std::make_shared<SteadyEntry>(ex);
    entry->timer.expires_at(deadline);
    // The handler shares ownership of the entry, so the timer outlives a dropped token until the
    // handler has run.
    entry->timer.async_wait([entry, fire = std::move(fire)](std::error_code ec) {
        if (!ec && !entry->cancelled.load()) fire();
    });
    return TimerToken(entry);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

struct ManualClock::Entry final : detail::TimerEntry {
    Entry(std::shared_ptr<Table> t, std::function<void()> f) : table(std::move(t)), fire(std::move(f)) {}
    void cancel() override {
        // Once advance_to has moved the entry out of the table, the search below finds nothing and
        // only this flag can still stop the callback.
        cancelled.store(true);
        std::lock_guard lock(table->mutex);
        for (auto it = table->timers.begin(); it != table->timers.end(); ++it) {
            // Matched by identity, since several timers may share one deadline.
            if (it->second.get() == this) {
                table->timers.erase(it);
                break;
            }
        }
    }
    std::shared_ptr<Table> table;  // outlives the clock while a token holds it
    std::function<void()> fire;
    std::atomic<bool> cancelled{false};
};

ManualClock::ManualClock() : ManualClock(time_point(std::chrono::hours(1000))) {}

ManualClock::ManualClock(time_point start) : table_(std::make_shared<Table>(start)) {}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(table_->mutex);
    return table_->now;
}

TimerToken ManualClock::call_at(time_point deadline, const asio::any_io_executor&, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>(table_, std::move(fire));
    bool due = false;
    {
        std::lock_guard lock(table_->mutex);
        if (deadline <= table_->now) {
            due = true;
        } else {
            table_->timers.emplace(deadline, entry);
        }
    }
    // Fired outside the lock, so the callback may use this clock again. It runs before the caller
    // has a token, so it cannot be cancelled.
    if (due) entry->fire();
    return TimerToken(entry);
}

void ManualClock::advance(duration by) {
    time_point to;
    {
        std::lock_guard lock(table_->mutex);
        to = table_->now + by;
    }
    // advance_to locks the same non-recursive mutex, so it must be released by now.
    advance_to(to);
}

void ManualClock::advance_to(time_point to) {
    std::vector<std::shared_ptr<Entry>> due;
    {
        std::lock_guard lock(table_->mutex);
        if (to > table_->now) table_->now = to;
        // With now at 10 and timers at 12, 15, 15 and 20, advance_to(15) collects the first three
        // in deadline order and leaves 20 armed.
        auto end = table_->timers.upper_bound(table_->now);
        for (auto it = table_->timers.begin(); it != end; ++it) due.push_back(it->second);
        table_->timers.erase(table_->timers.begin(), end);
    }
    for (auto& e : due) {
        // Checked just before each call, so one callback can cancel a later one of the same batch.
        if (!e->cancelled.load()) e->fire();
    }
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(table_->mutex);
    return table_->timers.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
    std::lock_guard lock(table_->mutex);
    if (table_->timers.empty()) return std::nullopt;
    return table_->timers.begin()->first;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Notify>();
    while (clock.now() < deadline) {
        // The token lives for one pass of the loop, so waking or being cancelled disarms the
        // timer. The callback owns a share of wake because it may run on another thread as this
        // frame ends.
        TimerToken token = clock.call_at(deadline, ex, [wake] { wake->notify(); });
        co_await wake->wait();
    }
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
    co_await sleep_until(clock, clock.now() + d);
}

namespace detail {

namespace {

// Runs `inner`, then tells whether a cancellation had reached it by the time
// it returned (it may have caught operation_aborted and returned normally).
asio::awaitable<void> note_cut(asio::awaitable<void> inner, bool* cut) {
    // If inner throws, cut stays false; race_timeout handles inner_error before it reads cut.
    co_await std::move(inner);
    auto state = co_await asio::this_coro::cancellation_state;
    *cut = state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> race_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> inner) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = clock.now() + limit;
    bool cut = false;
    auto guarded = note_cut(std::move(inner), &cut);
    // The first to finish cancels the other, but the group completes only when both have ended, so
    // inner never outlives cut. order[0] is 0 when inner ended first and 1 when the timer did.
    auto [order, inner_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(guarded), asio::experimental::deferred),
            asio::co_spawn(ex, sleep_until(clock, deadline), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    const bool we_are_cancelled = state.cancelled() != asio::cancellation_type::none;
    if (inner_error) {
        // Counts as a time-out only if the timer ended first and without error while the caller
        // was not cancelled. An operation_aborted that inner raises by itself before the deadline
        // has order[0] == 0 and is rethrown.
        if (is_aborted(inner_error) && !we_are_cancelled && order[0] == 1 && !timer_error) co_return false;
        std::rethrow_exception(inner_error);
    }
    // It returned before any cancellation reached it: its result counts, even
    // if the timer's completion was seen first (a channel item it took would
    // otherwise be lost). An abort of our own lands at the caller's next wait.
    if (!cut) co_return true;
    // Cancelled, yet it returned normally: it swallowed the abort. That stays
    // an abort, or the time-out that caused it.
    if (we_are_cancelled) throw std::system_error(asio::error::operation_aborted);
    co_return false;
}

}  // namespace detail

asio::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> a) {
    co_return co_await detail::race_timeout(clock, limit, std::move(a));
}

asio::awaitable<bool> with_timeout(Clock::duration limit, asio::awaitable<void> a) {
    co_return co_await detail::race_timeout(system_clock(), limit, std::move(a));
}

std::uint64_t now_unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Without the clamp, -1 would turn into the largest 64-bit value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tandemdesk::rt
