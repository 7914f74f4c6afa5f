#pragma once

// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = rt::make_channel<Event>(64);
//   co_await tx.send(ev);                 // waits for room
//   while (auto ev = co_await rx.recv())  // nullopt once closed and drained
//
// Senders are copyable handles: dropping the last one closes the channel.
// The single Receiver is movable: dropping it closes the channel and discards
// what is still buffered. Items buffered before a close are still received.
// All operations are thread-safe, so senders can live on platform threads
// while the receiver runs on a strand. Waiting is done on a data-less wake-up
// and items move only inside the lock, so a send or recv abandoned by a task
// abort, a timeout or a losing select branch loses no item. A send or recv
// whose task is already cancelled (abort, time-out) neither sends nor takes:
// it throws operation_aborted and leaves the channel as it was.
//
// Waiters are woken only after the channel's lock is released.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "runtime/notify.hpp"

namespace tandemdesk::rt {

enum class SendErrorKind { full, closed };

// A refused send gives the value back.
template <typename T>
struct SendError {
    SendErrorKind kind;
    T value;

    bool is_full() const { return kind == SendErrorKind::full; }
    bool is_closed() const { return kind == SendErrorKind::closed; }
};

template <typename T>
using SendResult = std::expected<void, SendError<T>>;

// empty: nothing buffered (or nothing arrived in time); closed: closed and drained.
enum class RecvError { empty, closed };

template <typename T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {

// Wake-ups gathered under a channel's lock and delivered once it is released
// (declare it before the lock: it fires when it goes out of scope).
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { fire(); }

    void add(std::shared_ptr<Notify> n) {
        if (!first_) {
            first_ = std::move(n);
        } else {
            rest_.push_back(std::move(n));
        }
    }
    // Moves every waiter out of `from`, which keeps its capacity.
    void take_all(std::vector<std::shared_ptr<Notify>>& from) {
        for (auto& n : from) add(std::move(n));
        from.clear();
    }
    // One lock scope touches each condition variable at most once.
    void notify_one(std::condition_variable& cv) { cv_one_[cv_one_count_++] = &cv; }
    void notify_all(std::condition_variable& cv) { cv_all_[cv_all_count_++] = &cv; }

    void fire();

private:
    std::shared_ptr<Notify> first_;
    std::vector<std::shared_ptr<Notify>> rest_;
    std::condition_variable* cv_one_[2] = {};
    std::condition_variable* cv_all_[2] = {};
    int cv_one_count_ = 0;
    int cv_all_count_ = 0;
};

// The untyped half of a channel: counts, flags and waiters. All fields are
// guarded by `mutex`; the *_locked functions expect it held and hand the
// waiters to wake to `w`.
class ChannelCore {
public:
    explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

    std::mutex mutex;

    bool closed_locked() const { return closed_; }
    bool has_room_locked(std::size_t size) const { return capacity_ == 0 || size < capacity_; }
    std::size_t capacity() const { return capacity_; }

    void close_locked(Wakeups& w);
    void add_sender_locked() { ++senders_; }
    // True when this was the last sender (the channel is then closed).
    bool drop_sender_locked(Wakeups& w);

    // After an item was pushed: wakes every receive-side waiter.
    void item_pushed_locked(Wakeups& w);
    // The same for a lazy send: wakes nobody while the receiver looks by itself soon.
    void item_pushed_lazily_locked(Wakeups& w) {
        if (!looks_soon_) item_pushed_locked(w);
    }
    // Turning it off with items buffered wakes the waiters, so none is left unseen.
    void set_looks_soon_locked(bool on, std::size_t size, Wakeups& w) {
        looks_soon_ = on;
        if (!on && size != 0) item_pushed_locked(w);
    }
    // After an item was taken: wakes one sender waiting for room.
    void item_taken_locked(Wakeups& w);

    // Adding a waiter that is already listed keeps its place.
    void add_recv_waiter_locked(const std::shared_ptr<Notify>& n);
    void remove_recv_waiter_locked(const Notify* n);
    void add_send_waiter_locked(const std::shared_ptr<Notify>& n);
    void remove_send_waiter_locked(const Notify* n);
    // A sender that was woken but gave up passes its turn on while there is room.
    void pass_send_turn_locked(std::size_t size, Wakeups& w);

    // Waiters (tasks, selects and blocked threads), for tests that wait until
    // something sleeps here.
    std::size_t recv_waiters_locked() const { return recv_waiters_.size() + blocked_receivers_; }
    std::size_t send_waiters_locked() const { return send_waiters_.size() + blocked_senders_; }

    // For plain threads.
    void wait_send_room(std::unique_lock<std::mutex>& lock);
    void wait_recv(std::unique_lock<std::mutex>& lock);
    // False on timeout.
    bool wait_recv_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

private:
    std::size_t capacity_;  // 0: unbounded
    bool closed_ = false;
    bool looks_soon_ = false;
    std::size_t senders_ = 0;
    std::vector<std::shared_ptr<Notify>> recv_waiters_;
    std::deque<std::shared_ptr<Notify>> send_waiters_;
    std::condition_variable send_cv_;
    std::condition_variable recv_cv_;
    std::size_t blocked_senders_ = 0;
    std::size_t blocked_receivers_ = 0;
};

// Throws operation_aborted when `state` (the caller's) was cancelled.
void throw_if_cancelled(const asio::cancellation_state& state);

template <typename T>
struct ChannelState : ChannelCore {
    using ChannelCore::ChannelCore;
    std::deque<T> items;  // guarded by mutex
};

struct ReceiverAccess;

}  // namespace detail

template <typename T>
struct Channel;

template <typename T>
class Sender {
public:
    Sender() = default;  // not connected: every send reports closed
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Never waits. Gives the value back when the channel is full or closed.
    SendResult<T> try_send(T value) const { return try_push(std::move(value), false); }

    // As try_send, but the item wakes no waiting receiver while the receiver has said
    // that it looks again soon by itself (Receiver::set_looks_soon): for items that may
    // wait until then, say pointer motion that is summed up to a deadline anyway.
    SendResult<T> try_send_lazy(T value) const { return try_push(std::move(value), true); }

    // Waits for room. Fails only with `closed` (the value comes back). If the
    // waiting task is aborted the value is dropped, never half-sent.
    asio::awaitable<SendResult<T>> send(T value) const { return send_impl(state_, std::move(value)); }

    // For threads outside the runtime: blocks until there is room or the
    // channel closes. Never call it on a runtime worker.
    SendResult<T> blocking_send(T value) const {
        if (!state_) return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        detail::Wakeups w;
        std::unique_lock lock(state_->mutex);
        while (!state_->closed_locked() && !state_->has_room_locked(state_->items.size()))
            state_->wait_send_room(lock);
        if (state_->closed_locked()) return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        state_->items.push_back(std::move(value));
        state_->item_pushed_locked(w);
        return {};
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed_locked();
    }

    // 0 for unbounded channels.
    std::size_t capacity() const { return state_ ? state_->capacity() : 0; }

    // Items waiting to be received; 0 for a handle that is not connected. A producer
    // reads its own backlog from it (already stale when it returns).
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <typename U>
    friend Channel<U> make_channel(std::size_t);
    template <typename U>
    friend Channel<U> make_unbounded_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    SendResult<T> try_push(T value, bool lazy) const {
        if (!state_) return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        detail::Wakeups w;
        std::lock_guard lock(state_->mutex);
        if (state_->closed_locked()) return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        if (!state_->has_room_locked(state_->items.size()))
            return std::unexpected(SendError<T>{SendErrorKind::full, std::move(value)});
        state_->items.push_back(std::move(value));
        if (lazy) {
            state_->item_pushed_lazily_locked(w);
        } else {
            state_->item_pushed_locked(w);
        }
        return {};
    }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->add_sender_locked();
    }
    void detach() {
        if (!state_) return;
        {
            detail::Wakeups w;
            std::lock_guard lock(state_->mutex);
            state_->drop_sender_locked(w);
        }
        state_.reset();
    }

    static asio::awaitable<SendResult<T>> send_impl(std::shared_ptr<detail::ChannelState<T>> state, T value);

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;  // not connected: behaves as closed and empty
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits for the next item; nullopt only once the channel is closed and
    // drained. One recv at a time per receiver.
    asio::awaitable<std::optional<T>> recv() { return recv_impl(state_); }

    // Never waits.
    RecvResult<T> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        detail::Wakeups w;
        std::lock_guard lock(state_->mutex);
        return take_locked(*state_, w);
    }

    // For threads outside the runtime.
    std::optional<T> blocking_recv() {
        if (!state_) return std::nullopt;
        detail::Wakeups w;
        std::unique_lock lock(state_->mutex);
        while (state_->items.empty() && !state_->closed_locked()) state_->wait_recv(lock);
        auto r = take_locked(*state_, w);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // For threads outside the runtime; `empty` when nothing came in time.
    RecvResult<T> blocking_recv_for(std::chrono::steady_clock::duration timeout) {
        if (!state_) return std::unexpected(RecvError::closed);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        detail::Wakeups w;
        std::unique_lock lock(state_->mutex);
        while (state_->items.empty() && !state_->closed_locked()) {
            if (!state_->wait_recv_until(lock, deadline)) break;
        }
        return take_locked(*state_, w);
    }

    // While on, lazy sends (Sender::try_send_lazy) wake no waiter: the receiver
    // promises to look at the channel by itself soon (a timer of its own is armed).
    // Turning it off wakes the waiters when items are buffered.
    void set_looks_soon(bool on) {
        if (!state_) return;
        detail::Wakeups w;
        std::lock_guard lock(state_->mutex);
        state_->set_looks_soon_locked(on, state_->items.size(), w);
    }

    // Refuses further sends; what is buffered can still be received.
    void close() {
        if (!state_) return;
        detail::Wakeups w;
        std::lock_guard lock(state_->mutex);
        state_->close_locked(w);
    }

    // True once closed, even while items remain to be drained.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed_locked();
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Tasks, selects and threads now waiting for an item on this channel.
    std::size_t waiting_receivers() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->recv_waiters_locked();
    }

    // Tasks and threads now waiting for room on this channel.
    std::size_t waiting_senders() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->send_waiters_locked();
    }

private:
    template <typename U>
    friend Channel<U> make_channel(std::size_t);
    template <typename U>
    friend Channel<U> make_unbounded_channel();
    friend struct detail::ReceiverAccess;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static RecvResult<T> take_locked(detail::ChannelState<T>& s, detail::Wakeups& w) {
        if (!s.items.empty()) {
            T v = std::move(s.items.front());
            s.items.pop_front();
            s.item_taken_locked(w);
            return v;
        }
        return std::unexpected(s.closed_locked() ? RecvError::closed : RecvError::empty);
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            detail::Wakeups w;
            std::lock_guard lock(state_->mutex);
            state_->close_locked(w);
            dropped.swap(state_->items);
        }
        state_.reset();
        // `dropped` is destroyed outside the lock: items may own other handles.
    }

    static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::ChannelState<T>> state);

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

// capacity must be at least 1 (std::invalid_argument otherwise).
template <typename T>
Channel<T> make_channel(std::size_t capacity);

template <typename T>
Channel<T> make_unbounded_channel();

namespace detail {

void throw_zero_capacity();

// Select's view of a receiver: readiness watching without taking items.
struct ReceiverAccess {
    template <typename T>
    static ChannelCore* core(const Receiver<T>& rx) {
        return rx.state_.get();
    }
    // True when ready: `item` then holds the next item, or nothing once closed.
    template <typename T>
    static bool poll(Receiver<T>& rx, std::optional<T>& item) {
        auto r = rx.try_recv();
        if (r) {
            item.emplace(std::move(*r));
            return true;
        }
        item.reset();
        return r.error() == RecvError::closed;
    }
    template <typename T>
    static void watch(const Receiver<T>& rx, const std::shared_ptr<Notify>& n) {
        if (!rx.state_) {
            n->notify();
            return;
        }
        bool ready = false;
        {
            std::lock_guard lock(rx.state_->mutex);
            ready = !rx.state_->items.empty() || rx.state_->closed_locked();
            if (!ready) rx.state_->add_recv_waiter_locked(n);
        }
        if (ready) n->notify();
    }
    template <typename T>
    static void unwatch(const Receiver<T>& rx, const Notify* n) {
        if (!rx.state_) return;
        std::lock_guard lock(rx.state_->mutex);
        rx.state_->remove_recv_waiter_locked(n);
    }
};

}  // namespace detail

template <typename T>
Channel<T> make_channel(std::size_t capacity) {
    if (capacity == 0) detail::throw_zero_capacity();
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
Channel<T> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
asio::awaitable<SendResult<T>> Sender<T>::send_impl(std::shared_ptr<detail::ChannelState<T>> state, T value) {
    if (!state) co_return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
    auto wake = std::make_shared<Notify>();
    // Removes the wake-up from the channel however this frame ends, and hands
    // a turn we were given but did not use to the next waiting sender.
    struct Guard {
        detail::ChannelState<T>* s;
        Notify* n;
        bool sent = false;
        ~Guard() {
            detail::Wakeups w;
            std::lock_guard lock(s->mutex);
            s->remove_send_waiter_locked(n);
            if (!sent) s->pass_send_turn_locked(s->items.size(), w);
        }
    } guard{state.get(), wake.get()};
    for (;;) {
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        {
            detail::Wakeups w;
            std::lock_guard lock(state->mutex);
            if (state->closed_locked()) {
                guard.sent = true;
                co_return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
            }
            if (state->has_room_locked(state->items.size())) {
                state->remove_send_waiter_locked(wake.get());
                state->items.push_back(std::move(value));
                state->item_pushed_locked(w);
                guard.sent = true;
                co_return SendResult<T>{};
            }
            state->add_send_waiter_locked(wake);
        }
        co_await wake->wait();
    }
}

template <typename T>
asio::awaitable<std::optional<T>> Receiver<T>::recv_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    if (!state) co_return std::nullopt;
    std::shared_ptr<Notify> wake;
    struct Guard {
        detail::ChannelState<T>* s;
        const std::shared_ptr<Notify>& n;
        ~Guard() {
            if (!n) return;
            std::lock_guard lock(s->mutex);
            s->remove_recv_waiter_locked(n.get());
        }
    } guard{state.get(), wake};
    for (;;) {
        detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        {
            detail::Wakeups w;
            std::lock_guard lock(state->mutex);
            auto r = take_locked(*state, w);
            if (r) co_return std::optional<T>(std::move(*r));
            if (r.error() == RecvError::closed) co_return std::nullopt;
            if (!wake) wake = std::make_shared<Notify>();
            state->add_recv_waiter_locked(wake);
        }
        co_await wake->wait();
    }
}

}  // namespace tandemdesk::rt
