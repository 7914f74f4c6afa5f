// A shard's queue of wake-ups for its own tasks.
#include "runtime/local_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace tandemdesk::rt::detail {

namespace {
thread_local LocalQueue* t_queue = nullptr;
}  // namespace

class RemoteInbox final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit RemoteInbox(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    ~RemoteInbox() override {
        if (ring_fd_ >= 0) ::close(ring_fd_);
        if (released_fd_ >= 0) ::close(released_fd_);
    }

    // On the shard's construction, before it runs.
    void start(asio::io_context& io, LocalQueue& local) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe for a shard's wake-ups");
        }
        ring_fd_ = fds[1];
        local_ = &local;
        bell_.emplace(io, fds[0]);
        arm();
    }

    bool push(std::move_only_function<void()>& f) {
        bool ring = false;
        {
            std::lock_guard lock(mutex_);
            if (!open_) return false;
            ring = items_.empty();
            items_.push_back(std::move(f));
        }
        if (ring) {
            rings_.fetch_add(1, std::memory_order_relaxed);
            const char one = 1;
            [[maybe_unused]] const auto written = ::write(ring_fd_, &one, sizeof one);
        }
        return true;
    }

    std::uint64_t rings() const { return rings_.load(std::memory_order_relaxed); }

private:
    // A read, not a readiness wait: a wait re-arms the descriptor in the kernel each
    // time, while a read that finds nothing leaves it armed.
    void arm() {
        bell_->async_read_some(asio::buffer(rung_), [this](const std::error_code& ec, std::size_t) {
            if (ec) return;
            // The pipe was read before the queue is taken: a push after the take rings again.
            std::vector<std::move_only_function<void()>> came;
            {
                std::lock_guard lock(mutex_);
                came.swap(items_);
            }
            for (auto& f : came) local_->push(std::move(f));
            arm();
        });
    }

    void shutdown() override {
        std::vector<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            dropped.swap(items_);
        }
        // Both ends stay open until the inbox goes, so that a write racing the shut-down
        // never lands on a number reused meanwhile, nor on a pipe with no reader.
        if (bell_) {
            released_fd_ = bell_->release();
            bell_.reset();
        }
        // Outside the lock: dropping a wake-up may unwind a coroutine frame.
        dropped.clear();
    }

    std::atomic<std::uint64_t> rings_{0};
    int ring_fd_ = -1;      // the write end; the read end is bell_'s
    int released_fd_ = -1;  // the read end once the shard has shut down
    char rung_[64];
    LocalQueue* local_ = nullptr;
    std::optional<asio::posix::stream_descriptor> bell_;
    std::mutex mutex_;
    bool open_ = true;                                  // guarded by mutex_
    std::vector<std::move_only_function<void()>> items_;  // guarded by mutex_
};

asio::execution_context::id RemoteInbox::id;

void install_remote_inbox(asio::io_context& ctx, LocalQueue& local) { asio::use_service<RemoteInbox>(ctx).start(ctx, local); }

RemoteInbox* remote_inbox_for(asio::execution_context& ctx) {
    return asio::has_service<RemoteInbox>(ctx) ? &asio::use_service<RemoteInbox>(ctx) : nullptr;
}

bool push_remote(RemoteInbox& inbox, std::move_only_function<void()>& f) { return inbox.push(f); }

std::uint64_t remote_rings(const RemoteInbox& inbox) { return inbox.rings(); }

bool LocalQueue::run_some(std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit) {
        auto& from = !items_.empty() ? items_ : last_;
        if (from.empty()) break;
        auto f = std::move(from.front());
        from.pop_front();
        ++ran;
        f();
    }
    return ran != 0;
}

void LocalQueue::clear() {
    // Dropping an item may destroy a coroutine frame whose clean-up queues more.
    while (!empty()) {
        std::deque<std::move_only_function<void()>> dropped;
        dropped.swap(items_);
        std::deque<std::move_only_function<void()>> dropped_last;
        dropped_last.swap(last_);
    }
}

LocalQueue* local_queue_for(asio::execution_context& ctx) {
    return t_queue && &t_queue->context() == &ctx ? t_queue : nullptr;
}

LocalQueueScope::LocalQueueScope(LocalQueue& q) : previous_(std::exchange(t_queue, &q)) {}

LocalQueueScope::~LocalQueueScope() { t_queue = previous_; }

}  // namespace tandemdesk::rt::detail
