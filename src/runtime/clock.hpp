#pragma once

// Time: an injectable steady clock for time-outs and timers (tests drive a
// ManualClock and run hours of housekeeping in milliseconds), awaitable sleeps,
// time-limited awaits, and wall-clock milliseconds for stamps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tandemdesk::rt {

namespace detail {
struct TimerEntry {
    virtual ~TimerEntry() = default;
    virtual void cancel() = 0;
};
}  // namespace detail

// Cancels its timer when dropped. Move-only. Cancel or drop it in the context
// (strand) of the executor the timer was armed with.
class TimerToken {
public:
    TimerToken() = default;
    explicit TimerToken(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
    TimerToken(TimerToken&&) noexcept = default;
    TimerToken& operator=(TimerToken&& other) noexcept {
        if (this != &other) {
            cancel();
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    TimerToken(const TimerToken&) = delete;
    TimerToken& operator=(const TimerToken&) = delete;
    ~TimerToken() { cancel(); }

    void cancel() {
        if (auto e = std::move(entry_)) e->cancel();
    }

private:
    std::shared_ptr<detail::TimerEntry> entry_;
};

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Thread-safe.
    virtual time_point now() const = 0;

    // Calls `fire` once, from any thread, when now() reaches `deadline`,
    // unless the token is cancelled or dropped first. `fire` must be quick and
    // thread-safe (it typically wakes a Notify). `ex` is where a real timer lives.
    virtual TimerToken call_at(time_point deadline, const asio::any_io_executor& ex, std::function<void()> fire) = 0;
};

// std::chrono::steady_clock with asio timers.
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    TimerToken call_at(time_point deadline, const asio::any_io_executor& ex, std::function<void()> fire) override;
};

// The process-wide SystemClock.
Clock& system_clock();

// A clock that only moves when told to; for tests. Thread-safe. Its timer
// table is shared with the tokens, so a token may outlive the clock.
class ManualClock final : public Clock {
public:
    // Starts at an arbitrary fixed point well past the steady epoch.
    ManualClock();
    explicit ManualClock(time_point start);

    time_point now() const override;
    TimerToken call_at(time_point deadline, const asio::any_io_executor& ex, std::function<void()> fire) override;

    // Moves time forward and fires every timer that fell due (on this thread).
    void advance(duration by);
    // Moves time to `to` (never backwards) and fires what fell due.
    void advance_to(time_point to);

    // Armed timers; lets a test wait until a task is asleep before advancing.
    std::size_t pending_timers() const;
    // The earliest armed deadline.
    std::optional<time_point> next_deadline() const;

private:
    struct Entry;
    struct Table {
        explicit Table(time_point start) : now(start) {}
        mutable std::mutex mutex;
        time_point now;                                            // guarded by mutex
        std::multimap<time_point, std::shared_ptr<Entry>> timers;  // guarded by mutex
    };
    std::shared_ptr<Table> table_;
};

// Sleeps on the given clock (default: the system clock). Cancellable.
asio::awaitable<void> sleep_for(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point deadline);
asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d);
asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline);

namespace detail {
// True when `inner` finished first; false when the time ran out and `inner`
// was cancelled (and has ended), however it ended. Exceptions from `inner`
// propagate.
asio::awaitable<bool> race_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> inner);

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> a, std::optional<T>& out) {
    T v = co_await std::move(a);
    out.emplace(std::move(v));
}
}  // namespace detail

// Runs `a` with a time limit: nullopt when it did not finish in time (it is
// then cancelled at its current suspension point, and awaited until it ends).
// A result `a` returned before the cancellation reached it is kept, even in
// the instant of the time-out. Once cancelled, `a` counts as timed out even
// if it returns normally (say, after catching operation_aborted as a
// redirected error): an aborted operation stays aborted. Channel operations
// take and give nothing once cancelled, so no item is lost either way. When
// the caller itself is aborted meanwhile and `a` swallowed it, this throws
// operation_aborted. Call it from a task (cancellation needs its executor).
template <typename T>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<T> a) {
    std::optional<T> out;
    bool done = co_await detail::race_timeout(clock, limit, detail::store_result(std::move(a), out));
    if (!done) co_return std::nullopt;
    co_return out;
}

template <typename T>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(Clock::duration limit, asio::awaitable<T> a) {
    return with_timeout(system_clock(), limit, std::move(a));
}

// The void form answers whether `a` finished in time.
asio::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<void> a);
asio::awaitable<bool> with_timeout(Clock::duration limit, asio::awaitable<void> a);

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t now_unix_ms();

}  // namespace tandemdesk::rt
