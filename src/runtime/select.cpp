// Select::run_once: wait until a source is ready, then serve one, starting at a random one.
#include "runtime/select.hpp"

#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include <asio/this_coro.hpp>

namespace tandemdesk::rt {

namespace {

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand rng(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

struct SelectTimer::Bell {
    std::mutex mutex;
    std::shared_ptr<Notify> waiter;  // guarded by mutex
    bool rang = false;               // guarded by mutex
};

void SelectTimer::watch(const std::shared_ptr<Notify>& n, Clock& clock, const asio::any_io_executor& ex) {
    if (!deadline_) return;
    if (armed_ != deadline_ || !bell_) {
        // A new bell for each arming: a ring of the timer it replaces wakes nobody.
        auto bell = std::make_shared<Bell>();
        token_ = clock.call_at(*deadline_, ex, [bell] {
            std::lock_guard lock(bell->mutex);
            bell->rang = true;
            if (bell->waiter) bell->waiter->notify();
        });
        bell_ = std::move(bell);
        armed_ = deadline_;
    }
    std::lock_guard lock(bell_->mutex);
    bell_->waiter = n;
    if (bell_->rang) n->notify();
}

void SelectTimer::unwatch() {
    if (!bell_) return;
    std::lock_guard lock(bell_->mutex);
    bell_->waiter.reset();
}

asio::awaitable<void> Select::run_once() {
    if (sources_.empty()) throw std::logic_error("select needs at least one source");
    for (auto& s : sources_) {
        if (s->has_taken()) {
            co_await s->run();
            co_return;
        }
    }
    auto ex = co_await asio::this_coro::executor;
    if (!wake_) wake_ = std::make_shared<Notify>();
    const std::shared_ptr<Notify>& wake = wake_;
    struct Unwatch {
        std::vector<std::unique_ptr<detail::SelectSource>>& sources;
        const std::shared_ptr<Notify>& wake;
        bool watching = false;
        void stop() {
            if (!watching) return;
            watching = false;
            for (auto& s : sources) s->unwatch(wake.get());
        }
        ~Unwatch() { stop(); }
    } unwatch{sources_, wake};
    for (;;) {
        // Taking an item when the task is already cancelled would strand it in
        // this Select: the handler would never start.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
        const std::size_t n = sources_.size();
        const std::size_t start = random_index(n);
        for (std::size_t k = 0; k < n; ++k) {
            auto& s = *sources_[(start + k) % n];
            if (s.poll(*clock_)) {
                co_await s.run();
                co_return;
            }
        }
        // A permit left by an earlier pass says nothing about now: drop it, then watch.
        wake->try_take();
        unwatch.watching = true;
        for (auto& s : sources_) s->watch(wake, *clock_, ex);
        co_await wake->wait();
        unwatch.stop();
    }
}

}  // namespace tandemdesk::rt
