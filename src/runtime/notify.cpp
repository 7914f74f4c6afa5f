// Notify's wait operation, and the per-context service that owns waits nobody will wake.
#include "runtime/notify.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/context_state.hpp"
#include "runtime/local_queue.hpp"

namespace tandemdesk::rt {

namespace detail {

class NotifyService;

// A suspended wait. It is listed in its context's NotifyService so that
// destroying the context also destroys waits nobody will ever wake (and the
// coroutine frames they hold). Invariant: an op is listed exactly while it is
// its owner's pending_, and both change under the owner's mutex.
//
// Everything that can fail (allocation, the service look-up, the cancellation
// hook) is prepared in the coroutine body: initiation runs inside asio's
// noexcept await_suspend, where a throw would end the process.
struct NotifyOp {
    static constexpr std::size_t k_handler_size = 64;

    // Moves the handler out and defers it. `local`: through the shard's own queue when
    // the waiter is on the calling shard. Only a plain wake-up takes it; a cancellation,
    // or a permit found at once, keeps going through asio's queue: time-limited
    // operations (a parallel group racing a timer) depend on that order.
    void (*complete)(NotifyOp*, std::error_code, bool local) = nullptr;
    void (*destroy)(NotifyOp*) = nullptr;                    // drops the handler uncalled
    std::shared_ptr<Notify> owner;                           // set while pending
    asio::any_io_executor work;                              // keeps the waiter's context alive
    NotifyService* service = nullptr;
    std::shared_ptr<LifetimeGate> gate;  // of the waiter's context
    NotifyOp* prev = nullptr;
    NotifyOp* next = nullptr;
    std::uint64_t generation = 0;  // tells a stale cancellation from the current wait
    alignas(std::max_align_t) unsigned char storage[k_handler_size];
};

struct NotifyAccess {
    static std::mutex& mutex(Notify& n) { return n.mutex_; }
    static bool& permit(Notify& n) { return n.permit_; }
    static NotifyOp*& pending(Notify& n) { return n.pending_; }
};

class NotifyService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit NotifyService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), gate_(context_gate(ctx)), inbox_(remote_inbox_for(ctx)) {}

    const std::shared_ptr<LifetimeGate>& gate() const { return gate_; }
    RemoteInbox* inbox() const { return inbox_; }

    void add(NotifyOp* op) {
        std::lock_guard lock(mutex_);
        op->prev = nullptr;
        op->next = head_;
        if (head_) head_->prev = op;
        head_ = op;
    }

    void remove(NotifyOp* op) {
        std::lock_guard lock(mutex_);
        if (op->prev) {
            op->prev->next = op->next;
        } else if (head_ == op) {
            head_ = op->next;
        }
        if (op->next) op->next->prev = op->prev;
        op->prev = op->next = nullptr;
    }

private:
    void shutdown() override {
        for (;;) {
            NotifyOp* op = nullptr;
            std::shared_ptr<Notify> owner;
            {
                std::lock_guard lock(mutex_);
                if (!head_) return;
                op = head_;
                owner = op->owner;
            }
            bool claimed = false;
            {
                std::lock_guard lock(NotifyAccess::mutex(*owner));
                if (NotifyAccess::pending(*owner) == op) {
                    NotifyAccess::pending(*owner) = nullptr;
                    remove(op);
                    claimed = true;
                }
            }
            // Outside every lock: destroying the handler unwinds coroutine frames.
            if (claimed) op->destroy(op);
        }
    }

    std::shared_ptr<LifetimeGate> gate_;
    RemoteInbox* inbox_;  // null unless the context is a shard
    std::mutex mutex_;
    NotifyOp* head_ = nullptr;  // guarded by mutex_
};

asio::execution_context::id NotifyService::id;

namespace {

// Takes the pending op if it is still `expected` at `generation` (any op when null).
NotifyOp* claim(Notify& n, NotifyOp* expected, std::uint64_t generation) {
    std::lock_guard lock(NotifyAccess::mutex(n));
    NotifyOp* op = NotifyAccess::pending(n);
    if (!op || (expected && (op != expected || op->generation != generation))) return nullptr;
    NotifyAccess::pending(n) = nullptr;
    op->service->remove(op);
    return op;
}

// Installed in the waiter's cancellation slot. Cancellation is emitted where
// the waiting coroutine runs; it completes the wait only if nobody woke it yet.
struct CancelWait {
    std::shared_ptr<Notify> owner;
    NotifyOp* op;
    std::uint64_t generation;

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (NotifyOp* taken = claim(*owner, op, generation)) taken->complete(taken, asio::error::operation_aborted, false);
    }
};

template <typename Handler>
Handler* stored(NotifyOp* op) {
    return std::launder(reinterpret_cast<Handler*>(op->storage));
}

template <typename Handler>
void complete_op(NotifyOp* op, std::error_code ec, bool local_ok) {
    Handler* stored_handler = stored<Handler>(op);
    Handler h = std::move(*stored_handler);
    stored_handler->~Handler();
    asio::any_io_executor work = std::move(op->work);
    op->work = asio::any_io_executor();
    RemoteInbox* inbox = local_ok ? op->service->inbox() : nullptr;
    asio::execution_context& waiter_context = op->service->context();
    // Keeps the Notify (and so `op`) alive until we are done with it; `op`
    // is not touched after the hand-off, since the waiter may then reuse it.
    std::shared_ptr<Notify> keep = std::move(op->owner);
    auto ex = asio::get_associated_executor(h);
    auto resume = [h = std::move(h), work = std::move(work), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
    };
    // Deferred, never run inline: the caller may be on any thread and deep in
    // its own work. Woken from its own shard, the waiter runs from the shard's
    // loop once the running handler returns, with no trip through asio's queue.
    if (LocalQueue* local = local_ok ? local_queue_for(asio::query(ex, asio::execution::context)) : nullptr) {
        local->push(std::move(resume));
        return;
    }
    // From another thread to a shard: through its inbox, which wakes it without a lock
    // held. A shard's tasks need no strand, so the handler's executor adds nothing there.
    if (inbox && &asio::query(ex, asio::execution::context) == &waiter_context) {
        std::move_only_function<void()> queued(std::move(resume));
        if (!push_remote(*inbox, queued)) asio::defer(ex, std::move(queued));
        return;
    }
    asio::defer(ex, std::move(resume));
}

template <typename Handler>
void destroy_op(NotifyOp* op) {
    stored<Handler>(op)->~Handler();
    op->work = asio::any_io_executor();
    std::shared_ptr<Notify> keep = std::move(op->owner);
}

struct InitiateWait {
    std::shared_ptr<Notify> self;
    NotifyOp* op;

    template <typename Handler>
    void operator()(Handler&& handler) const {
        using H = std::decay_t<Handler>;
        static_assert(sizeof(H) <= NotifyOp::k_handler_size && alignof(H) <= alignof(std::max_align_t),
                      "the wait record's handler storage is too small");
        static_assert(std::is_nothrow_move_constructible_v<H>);
        new (op->storage) H(std::forward<Handler>(handler));
        op->complete = &complete_op<H>;
        op->destroy = &destroy_op<H>;
        std::unique_lock lock(NotifyAccess::mutex(*self));
        assert(NotifyAccess::pending(*self) == nullptr && "one waiter at a time");
        if (NotifyAccess::permit(*self)) {
            // A notify landed since the coroutine body looked.
            NotifyAccess::permit(*self) = false;
            lock.unlock();
            op->owner = self;
            op->complete(op, std::error_code(), false);
            return;
        }
        op->owner = self;
        NotifyAccess::pending(*self) = op;
        op->service->add(op);
    }
};

}  // namespace
}  // namespace detail

Notify::~Notify() {
    assert(pending_ == nullptr);
    delete op_;
}

void Notify::notify() {
    for (;;) {
        std::shared_ptr<detail::LifetimeGate> gate;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                permit_ = true;
                return;
            }
            gate = pending_->gate;
        }
        // The waiter's context may be going away on another thread: its gate,
        // held from claim to hand-off, keeps it there until the wake-up is
        // queued. Once the gate is closed, the context's own shutdown
        // destroys the wait.
        std::shared_lock open(gate->mutex);
        if (!gate->open) return;
        detail::NotifyOp* op = nullptr;
        {
            std::lock_guard lock(mutex_);
            op = pending_;
            if (!op) {
                permit_ = true;
                return;
            }
            if (op->gate != gate) continue;  // a new wait, elsewhere, came in meanwhile
            pending_ = nullptr;
            op->service->remove(op);
        }
        op->complete(op, std::error_code(), true);
        return;
    }
}

bool Notify::try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
}

bool Notify::is_waited_on() const {
    std::lock_guard lock(mutex_);
    return pending_ != nullptr;
}

asio::awaitable<void> Notify::wait() {
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(permit_, false)) co_return;
        if (pending_) throw std::logic_error("Notify::wait: already waited on");
    }
    auto ex = co_await asio::this_coro::executor;
    auto& service = asio::use_service<detail::NotifyService>(asio::query(ex, asio::execution::context));
    if (!op_) op_ = new detail::NotifyOp;
    op_->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    op_->service = &service;
    op_->gate = service.gate();
    const std::uint64_t generation = ++op_->generation;
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) slot.template emplace<detail::CancelWait>(self, op_, generation);
    // Named: g++ 12 destroys brace-initialised temporaries inside co_await twice.
    detail::InitiateWait initiate{std::move(self), op_};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

}  // namespace tandemdesk::rt
