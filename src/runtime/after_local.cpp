// The local queue's last place, for a task that lets the ones it woke go first.
#include "runtime/after_local.hpp"

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/local_queue.hpp"

namespace tandemdesk::rt {

namespace {

struct InitiateLast {
    detail::LocalQueue* queue;

    template <typename Handler>
    void operator()(Handler&& handler) const {
        queue->push_last([h = std::decay_t<Handler>(std::forward<Handler>(handler))]() mutable { std::move(h)(); });
    }
};

}  // namespace

asio::awaitable<void> after_local_wakeups() {
    const auto ex = co_await asio::this_coro::executor;
    detail::LocalQueue* queue = detail::local_queue_for(asio::query(ex, asio::execution::context));
    if (queue == nullptr || queue->empty()) co_return;
    InitiateLast initiate{queue};  // named: see Notify::wait
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace tandemdesk::rt
