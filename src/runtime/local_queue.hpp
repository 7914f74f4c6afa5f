#pragma once

// Wake-ups of tasks on the shard that gave them. A hand-over from one task of a shard to
// another (core to write pump, read pump to runner to core) would otherwise go through
// the shard's asio queue, where each one lands behind the poll of the sockets: a system
// call per hop. The shard's loop runs these between its asio handlers instead, in the
// order they came, never inside the code that woke them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace asio {
class execution_context;
class io_context;
}

namespace tandemdesk::rt::detail {

// Touched only by the shard's own thread, and by the shutdown once that thread has ended.
class LocalQueue {
public:
    explicit LocalQueue(asio::execution_context& ctx) : ctx_(&ctx) {}
    LocalQueue(const LocalQueue&) = delete;
    LocalQueue& operator=(const LocalQueue&) = delete;

    asio::execution_context& context() const { return *ctx_; }
    bool empty() const { return items_.empty() && last_.empty(); }
    void push(std::move_only_function<void()> f) { items_.push_back(std::move(f)); }
    // Runs once nothing pushed is left, after all that the rest woke in turn: a reader that
    // handed on what it read lets its readers act on it before it reads again.
    void push_last(std::move_only_function<void()> f) { last_.push_back(std::move(f)); }
    // Runs what is queued, and what that queues in turn, up to `limit` items; true when
    // anything ran. An exception leaves the rest queued for the next call.
    bool run_some(std::size_t limit);
    // Drops what is queued without running it (the shard is going away).
    void clear();

private:
    asio::execution_context* ctx_;
    std::deque<std::move_only_function<void()>> items_;
    std::deque<std::move_only_function<void()>> last_;
};

// The queue of the shard running on this thread, when it is `ctx`'s; null elsewhere.
LocalQueue* local_queue_for(asio::execution_context& ctx);

// Wake-ups of a shard's tasks from other threads (a capture thread, the blocking pool).
// asio's own post wakes the shard while it still holds the context's lock, so the woken
// shard, often run at once on the waker's CPU, blocks on that lock and hands the CPU
// back: two more switches per hop. Here the waker queues under a lock of its own, lets
// go, and only then writes the shard's eventfd, once per burst (when the queue was
// empty). The shard moves what came into its local queue from one asio wait.
class RemoteInbox;

// Installs the inbox of a shard whose own tasks' wake-ups go to `local`.
void install_remote_inbox(asio::io_context& ctx, LocalQueue& local);
// The inbox of `ctx` when it is a shard; null elsewhere.
RemoteInbox* remote_inbox_for(asio::execution_context& ctx);
// Queues `f` to run on the inbox's shard, from any thread. False, with `f` left as it
// was, once the shard has shut down.
bool push_remote(RemoteInbox& inbox, std::move_only_function<void()>& f);
// How often the inbox has rung its shard; lets tests see that a burst rings once.
std::uint64_t remote_rings(const RemoteInbox& inbox);

// Makes `q` this thread's queue for the scope's life.
class LocalQueueScope {
public:
    explicit LocalQueueScope(LocalQueue& q);
    ~LocalQueueScope();
    LocalQueueScope(const LocalQueueScope&) = delete;
    LocalQueueScope& operator=(const LocalQueueScope&) = delete;

private:
    LocalQueue* previous_;
};

}  // namespace tandemdesk::rt::detail
