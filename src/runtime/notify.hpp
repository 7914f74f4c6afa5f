#pragma once

// A one-permit wake-up that any thread can signal and one coroutine awaits.
// It carries no data, so abandoning a wait can never lose anything: the
// building block under channels, select and timers.
//
// A wake-up never runs the waiter inline: on the waiter's own shard it joins
// the shard's queue of local wake-ups, run between its handlers (no lock
// hand-off, no futex, no poll of the sockets per hop); from another thread to a
// shard it goes through the shard's inbox (one eventfd write per burst, no lock
// held); to any other executor it is an ordinary post.

#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace tandemdesk::rt {

namespace detail {
struct NotifyOp;
struct NotifyAccess;
}  // namespace detail

class Notify : public std::enable_shared_from_this<Notify> {
public:
    Notify() = default;
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Any thread, any lock held. Wakes the waiter, or leaves one permit for
    // the next wait() when nobody waits (permits do not add up).
    void notify();

    // True when a permit was pending; takes it.
    bool try_take();

    // Waits for a permit and takes it; returns at once, without suspending,
    // when one is pending. One waiter at a time: a second concurrent wait
    // throws std::logic_error from the coroutine. Cancellable (task abort,
    // timeouts): then throws asio's operation_aborted and the permit, if one
    // arrives later, stays for the next wait.
    // The object must be owned by a shared_ptr while waiting.
    asio::awaitable<void> wait();

    // True while a coroutine is suspended in wait(); lets tests wait for it.
    bool is_waited_on() const;

private:
    friend struct detail::NotifyAccess;
    mutable std::mutex mutex_;
    bool permit_ = false;                  // guarded by mutex_
    detail::NotifyOp* pending_ = nullptr;  // guarded by mutex_
    // The wait record, made by the first wait and reused: only the waiter
    // prepares it, and only while it is not pending.
    detail::NotifyOp* op_ = nullptr;
};

}  // namespace tandemdesk::rt
