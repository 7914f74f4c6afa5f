// A descriptor watched on a shard: asio's reactor waits for it, the function reads it.
#include "runtime/fd_watch.hpp"

#include <system_error>
#include <utility>

#include <asio/execution.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/local_queue.hpp"

namespace tandemdesk::rt {

struct FdWatch::State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& executor, std::function<void()> fn) : descriptor(executor), on_readable(std::move(fn)) {}

    // A wait is no speculative operation, so asio hands it to the reactor with an
    // EPOLL_CTL_MOD, which looks at the descriptor again: one still readable completes at
    // once, whatever the edge-triggered registration saw before.
    void arm() {
        descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (self->stopped || ec == asio::error::operation_aborted) return;
            // Any other error is the reactor's, not the connection's: the reader looks once
            // more (and finds out what became of its connection), and the watch ends.
            self->on_readable();
            if (ec) {
                self->stop();
            } else {
                self->arm_after_local_work();
            }
        });
    }

    // What the call handed on (a key to the core, and the core's packet to the socket)
    // goes before the system call that arms the wait again.
    void arm_after_local_work() {
        if (stopped) return;
        auto* local = detail::local_queue_for(asio::query(descriptor.get_executor(), asio::execution::context));
        if (!local) {
            arm();
            return;
        }
        local->push_last([self = shared_from_this()] {
            if (!self->stopped) self->arm();
        });
    }

    void stop() {
        // The function stays (unused) until the state goes: stop() may come from inside it.
        if (std::exchange(stopped, true)) return;
        // Cancels the wait (its handler sees `stopped`) and takes the descriptor out of the
        // reactor without closing it.
        if (descriptor.is_open()) (void)descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    std::function<void()> on_readable;
    bool stopped = false;
};

FdWatch::FdWatch(const asio::any_io_executor& executor, int fd, std::function<void()> on_readable)
    : state_(std::make_shared<State>(executor, std::move(on_readable))) {
    std::error_code ec;
    state_->descriptor.assign(fd, ec);
    if (ec) {
        state_->stopped = true;
        throw std::system_error(ec, "watching a descriptor");
    }
    state_->arm();
}

FdWatch::~FdWatch() { stop(); }

void FdWatch::stop() {
    if (state_) state_->stop();
}

bool FdWatch::active() const { return state_ && !state_->stopped; }

}  // namespace tandemdesk::rt
