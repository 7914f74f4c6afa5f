// A shard's queue of wake-ups for its own tasks.
#include "runtime/local_queue.hpp"

#include <utility>

namespace tandemdesk::rt::detail {

namespace {
thread_local LocalQueue* t_queue = nullptr;
}  // namespace

bool LocalQueue::run_some(std::size_t limit) {
    std::size_t ran = 0;
    while (!items_.empty() && ran < limit) {
        auto f = std::move(items_.front());
        items_.pop_front();
        ++ran;
        f();
    }
    return ran != 0;
}

void LocalQueue::clear() {
    // Dropping an item may destroy a coroutine frame whose clean-up queues more.
    while (!items_.empty()) {
        std::deque<std::move_only_function<void()>> dropped;
        dropped.swap(items_);
    }
}

LocalQueue* local_queue_for(asio::execution_context& ctx) {
    return t_queue && &t_queue->context() == &ctx ? t_queue : nullptr;
}

LocalQueueScope::LocalQueueScope(LocalQueue& q) : previous_(std::exchange(t_queue, &q)) {}

LocalQueueScope::~LocalQueueScope() { t_queue = previous_; }

}  // namespace tandemdesk::rt::detail
