#pragma once

// A one-value channel between two plain threads: the sender hands over at most one value,
// the receiver waits for it with a deadline, and either side may go first. Releasing the
// sender unsent closes the channel, which ends the receiver's wait. Used where the host's
// start-up threads meet; no runtime involved.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tandemdesk::platform::video {

enum class HandoffEnd {
    Closed,     // the sender went without sending
    TimedOut,   // the deadline passed
    Cancelled,  // the caller's predicate said stop
};

namespace detail {
template <class T>
struct HandoffState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class HandoffSender {
public:
    HandoffSender() = default;
    explicit HandoffSender(std::shared_ptr<detail::HandoffState<T>> s) : state_(std::move(s)) {}
    HandoffSender(HandoffSender&&) noexcept = default;
    HandoffSender& operator=(HandoffSender&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~HandoffSender() { close(); }

    // False when nobody waits any more or a value was sent already.
    bool send(T value) {
        if (!state_) return false;
        auto s = std::exchange(state_, nullptr);
        std::lock_guard lock(s->mutex);
        if (s->receiver_gone) {
            s->sender_gone = true;
            return false;
        }
        s->value = std::move(value);
        s->sender_gone = true;
        s->cv.notify_all();
        return true;
    }
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_gone;
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    void close() {
        if (!state_) return;
        auto s = std::exchange(state_, nullptr);
        std::lock_guard lock(s->mutex);
        s->sender_gone = true;
        s->cv.notify_all();
    }
    std::shared_ptr<detail::HandoffState<T>> state_;
};

template <class T>
class HandoffReceiver {
public:
    using Clock = std::chrono::steady_clock;
    HandoffReceiver() = default;
    explicit HandoffReceiver(std::shared_ptr<detail::HandoffState<T>> s) : state_(std::move(s)) {}
    HandoffReceiver(HandoffReceiver&&) noexcept = default;
    HandoffReceiver& operator=(HandoffReceiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~HandoffReceiver() { close(); }

    // Waits until the value came, the sender went, `deadline` passed or `cancelled` (asked
    // every `poll`) returned true. The value is taken.
    struct Outcome {
        std::optional<T> value;
        HandoffEnd end = HandoffEnd::Closed;  // when no value
    };
    Outcome wait_until(Clock::time_point deadline, const std::function<bool()>& cancelled = {},
                       std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
        if (!state_) return {std::nullopt, HandoffEnd::Closed};
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->value) {
                Outcome out{std::move(state_->value), HandoffEnd::Closed};
                state_->value.reset();
                return out;
            }
            if (state_->sender_gone) return {std::nullopt, HandoffEnd::Closed};
            const auto now = Clock::now();
            if (now >= deadline) return {std::nullopt, HandoffEnd::TimedOut};
            if (cancelled) {
                lock.unlock();
                const bool stop = cancelled();
                lock.lock();
                if (stop) return {std::nullopt, HandoffEnd::Cancelled};
                state_->cv.wait_until(lock, std::min(deadline, now + poll));
            } else if (deadline == Clock::time_point::max()) {
                state_->cv.wait(lock);
            } else {
                state_->cv.wait_until(lock, deadline);
            }
        }
    }
    Outcome wait() { return wait_until(Clock::time_point::max()); }
    explicit operator bool() const { return state_ != nullptr; }

private:
    void close() {
        if (!state_) return;
        auto s = std::exchange(state_, nullptr);
        std::lock_guard lock(s->mutex);
        s->receiver_gone = true;
    }
    std::shared_ptr<detail::HandoffState<T>> state_;
};

template <class T>
std::pair<HandoffSender<T>, HandoffReceiver<T>> make_handoff() {
    auto state = std::make_shared<detail::HandoffState<T>>();
    return {HandoffSender<T>(state), HandoffReceiver<T>(state)};
}

}  // namespace tandemdesk::platform::video
