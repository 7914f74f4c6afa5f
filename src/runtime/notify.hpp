#pragma once

// A one-permit wake-up that any thread can signal and one coroutine awaits.
// It carries no data, so abandoning a wait can never lose anything: the
// building block under channels, select and timers.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace tandemdesk::rt {

namespace detail {
struct NotifyOp;
struct NotifyAccess;
}

class Notify : public std::enable_shared_from_this<Notify> {
public:
    Notify() = default;
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Any thread. Wakes the waiter, or leaves one permit for the next wait()
    // when nobody waits (permits do not add up).
    void notify();

    // True when a permit was pending; takes it.
    bool try_take();

    // Waits for a permit and takes it. One waiter at a time. Cancellable
    // (task abort, timeouts): then throws asio's operation_aborted and the
    // permit, if one arrives later, stays for the next wait.
    // The object must be owned by a shared_ptr while waiting.
    asio::awaitable<void> wait();

private:
    friend struct detail::NotifyAccess;
    std::mutex mutex_;
    bool permit_ = false;
    detail::NotifyOp* pending_ = nullptr;  // guarded by mutex_
};

}  // namespace tandemdesk::rt
