// The channels' shared core: items under one lock, waiter lists, wake-ups after unlocking.
#include "runtime/channel.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>

namespace tandemdesk::rt::detail {

// Keeps the books on who waits for a channel and decides whom a push, a take or a close wakes.
// Waiters are Notify objects in two lists or threads blocked on two condition variables. Methods
// ending in _locked need the channel's lock held and only collect wake-ups in a Wakeups, which
// fire() delivers.
void throw_zero_capacity() { throw std::invalid_argument("a bounded channel needs a capacity of at least 1"); }

void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

void Wakeups::fire() {
    for (int i = 0; i < cv_one_count_; ++i) cv_one_[i]->notify_one();
    for (int i = 0; i < cv_all_count_; ++i) cv_all_[i]->notify_all();
    cv_one_count_ = cv_all_count_ = 0;
    if (auto n = std::move(first_)) n->notify();
    for (auto& n : rest_) n->notify();
    rest_.clear();
}

void ChannelCore::close_locked(Wakeups& w) {
    // A second close collects no wake-ups.
    if (closed_) return;
    closed_ = true;
    w.take_all(recv_waiters_);
    for (auto& n : send_waiters_) w.add(std::move(n));
    send_waiters_.clear();
    w.notify_all(send_cv_);
    w.notify_all(recv_cv_);
}

bool ChannelCore::drop_sender_locked(Wakeups& w) {
    // With two senders the first drop returns false; the second closes the channel and returns
    // true.
    if (--senders_ != 0) return false;
    close_locked(w);
    return true;
}

void ChannelCore::item_pushed_locked(Wakeups& w) {
    w.take_all(recv_waiters_);
    // One item serves one blocked thread, while the Notify receivers are all woken.
    if (blocked_receivers_ != 0) w.notify_one(recv_cv_);
}

void ChannelCore::item_taken_locked(Wakeups& w) {
    if (!send_waiters_.empty()) {
        w.add(std::move(send_waiters_.front()));
        send_waiters_.pop_front();
    }
    if (blocked_senders_ != 0) w.notify_one(send_cv_);
}

void ChannelCore::add_recv_waiter_locked(const std::shared_ptr<Notify>& n) {
    // Registering again keeps the one entry and its place in line.
    if (std::find(recv_waiters_.begin(), recv_waiters_.end(), n) == recv_waiters_.end()) recv_waiters_.push_back(n);
}

void ChannelCore::remove_recv_waiter_locked(const Notify* n) {
    std::erase_if(recv_waiters_, [n](const std::shared_ptr<Notify>& w) { return w.get() == n; });
}

void ChannelCore::add_send_waiter_locked(const std::shared_ptr<Notify>& n) {
    if (std::find(send_waiters_.begin(), send_waiters_.end(), n) == send_waiters_.end()) send_waiters_.push_back(n);
}

void ChannelCore::remove_send_waiter_locked(const Notify* n) {
    std::erase_if(send_waiters_, [n](const std::shared_ptr<Notify>& w) { return w.get() == n; });
}

void ChannelCore::pass_send_turn_locked(std::size_t size, Wakeups& w) {
    // The next sender is woken only if an item of this size would fit; otherwise it keeps its
    // place.
    if (closed_ || !has_room_locked(size) || send_waiters_.empty()) return;
    w.add(std::move(send_waiters_.front()));
    send_waiters_.pop_front();
}

void ChannelCore::wait_send_room(std::unique_lock<std::mutex>& lock) {
    // Counted under the lock, so whoever takes an item sees this thread and signals it. The wait
    // has no predicate: the caller must check again for room.
    ++blocked_senders_;
    send_cv_.wait(lock);
    --blocked_senders_;
}

void ChannelCore::wait_recv(std::unique_lock<std::mutex>& lock) {
    ++blocked_receivers_;
    recv_cv_.wait(lock);
    --blocked_receivers_;
}

bool ChannelCore::wait_recv_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    ++blocked_receivers_;
    auto status = recv_cv_.wait_until(lock, deadline);
    --blocked_receivers_;
    // True can also be a spurious wake-up, so it does not promise an item.
    return status == std::cv_status::no_timeout;
}

}  // namespace tandemdesk::rt::detail
