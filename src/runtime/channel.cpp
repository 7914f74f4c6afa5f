#include "runtime/channel.hpp"

#include <algorithm>
#include <stdexcept>

namespace tandemdesk::rt::detail {

void throw_zero_capacity() { throw std::invalid_argument("a bounded channel needs a capacity of at least 1"); }

void ChannelCore::close_locked() {
    if (closed_) return;
    closed_ = true;
    for (auto& n : recv_waiters_) n->notify();
    recv_waiters_.clear();
    for (auto& n : send_waiters_) n->notify();
    send_waiters_.clear();
    send_cv_.notify_all();
    recv_cv_.notify_all();
}

bool ChannelCore::drop_sender_locked() {
    if (--senders_ != 0) return false;
    close_locked();
    return true;
}

void ChannelCore::item_pushed_locked() {
    for (auto& n : recv_waiters_) n->notify();
    recv_waiters_.clear();
    if (blocked_receivers_ != 0) recv_cv_.notify_one();
}

void ChannelCore::item_taken_locked() {
    if (!send_waiters_.empty()) {
        send_waiters_.front()->notify();
        send_waiters_.pop_front();
    }
    if (blocked_senders_ != 0) send_cv_.notify_one();
}

void ChannelCore::add_recv_waiter_locked(const std::shared_ptr<Notify>& n) {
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

void ChannelCore::pass_send_turn_locked(std::size_t size) {
    if (closed_ || !has_room_locked(size) || send_waiters_.empty()) return;
    send_waiters_.front()->notify();
    send_waiters_.pop_front();
}

void ChannelCore::wait_send_room(std::unique_lock<std::mutex>& lock) {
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
    return status == std::cv_status::no_timeout;
}

}  // namespace tandemdesk::rt::detail
