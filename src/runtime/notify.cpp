#include "runtime/notify.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <stdexcept>
#include <system_error>

namespace tandemdesk::rt {

namespace detail {

class NotifyService;

// A suspended wait. It is listed in its context's NotifyService so that
// destroying the context also destroys waits nobody will ever wake (and the
// coroutine frames they hold). Invariant: an op is listed exactly while it is
// its owner's pending_, and both change under the owner's mutex.
struct NotifyOp {
    void (*complete)(NotifyOp*, std::error_code) = nullptr;
    void (*destroy)(NotifyOp*) = nullptr;
    std::shared_ptr<Notify> owner;
    NotifyService* service = nullptr;
    NotifyOp* prev = nullptr;
    NotifyOp* next = nullptr;
};

struct NotifyAccess {
    static std::mutex& mutex(Notify& n) { return n.mutex_; }
    static bool& permit(Notify& n) { return n.permit_; }
    static NotifyOp*& pending(Notify& n) { return n.pending_; }
};

class NotifyService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit NotifyService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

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

    std::mutex mutex_;
    NotifyOp* head_ = nullptr;  // guarded by mutex_
};

asio::execution_context::id NotifyService::id;

namespace {

// Takes the pending op if it is still `expected` (any op when null).
NotifyOp* claim(Notify& n, NotifyOp* expected) {
    std::lock_guard lock(NotifyAccess::mutex(n));
    NotifyOp* op = NotifyAccess::pending(n);
    if (!op || (expected && op != expected)) return nullptr;
    NotifyAccess::pending(n) = nullptr;
    op->service->remove(op);
    return op;
}

// Installed in the waiter's cancellation slot. Cancellation is emitted where
// the waiting coroutine runs; it completes the wait only if nobody woke it yet.
struct CancelWait {
    std::shared_ptr<Notify> owner;
    NotifyOp* op;

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (NotifyOp* taken = claim(*owner, op)) taken->complete(taken, asio::error::operation_aborted);
    }
};

template <typename Handler>
struct NotifyOpImpl final : NotifyOp {
    using Executor = asio::associated_executor_t<Handler>;
    using Work = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                    asio::execution::outstanding_work.tracked))>;

    NotifyOpImpl(Handler&& h, const Executor& ex)
        : handler(std::move(h)), work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {
        complete = &do_complete;
        destroy = &do_destroy;
    }

    static void do_complete(NotifyOp* base, std::error_code ec) {
        auto* self = static_cast<NotifyOpImpl*>(base);
        Handler h = std::move(self->handler);
        Work w = std::move(self->work);
        delete self;
        Executor ex = asio::get_associated_executor(h);
        // Posted, never run inline: we may be on any thread, inside a channel's lock.
        asio::post(ex, [h = std::move(h), w = std::move(w), ec]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    static void do_destroy(NotifyOp* base) { delete static_cast<NotifyOpImpl*>(base); }

    Handler handler;
    Work work;
};

struct InitiateWait {
    std::shared_ptr<Notify> self;

    template <typename Handler>
    void operator()(Handler&& handler) const {
        using H = std::decay_t<Handler>;
        auto ex = asio::get_associated_executor(handler);
        auto& service = asio::use_service<NotifyService>(asio::query(ex, asio::execution::context));
        std::unique_lock lock(NotifyAccess::mutex(*self));
        if (NotifyAccess::permit(*self)) {
            NotifyAccess::permit(*self) = false;
            lock.unlock();
            asio::post(ex, [h = H(std::forward<Handler>(handler))]() mutable { std::move(h)(std::error_code()); });
            return;
        }
        if (NotifyAccess::pending(*self)) throw std::logic_error("Notify::wait: already waited on");
        auto* op = new NotifyOpImpl<H>(H(std::forward<Handler>(handler)), ex);
        op->owner = self;
        op->service = &service;
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{self, op});
        NotifyAccess::pending(*self) = op;
        service.add(op);
    }
};

}  // namespace
}  // namespace detail

Notify::~Notify() { assert(pending_ == nullptr); }

void Notify::notify() {
    detail::NotifyOp* op = nullptr;
    {
        std::lock_guard lock(mutex_);
        op = pending_;
        if (!op) {
            permit_ = true;
            return;
        }
        pending_ = nullptr;
        op->service->remove(op);
    }
    op->complete(op, std::error_code());
}

bool Notify::try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
}

asio::awaitable<void> Notify::wait() {
    // Named: g++ 12 destroys brace-initialised temporaries inside co_await twice.
    detail::InitiateWait initiate{shared_from_this()};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

}  // namespace tandemdesk::rt
