#include "runtime/runtime.hpp"

#include "runtime/thread.hpp"

#include <fmt/format.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tandemdesk::rt {

struct Runtime::Impl {
    explicit Impl(std::size_t blocking) : pool(blocking) {}

    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    asio::thread_pool pool;
    std::vector<std::jthread> workers;
    std::mutex shutdown_mutex;
    bool shut_down = false;  // guarded by shutdown_mutex
};

Runtime::Runtime(RuntimeOptions options) {
    std::size_t workers = options.worker_threads;
    if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    impl_ = std::make_unique<Impl>(std::max<std::size_t>(1, options.blocking_threads));
    impl_->workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        impl_->workers.push_back(spawn_thread(fmt::format("tandemdesk-rt-{}", i), [ctx = &impl_->ctx] { ctx->run(); }));
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->ctx.get_executor()); }

asio::io_context& Runtime::io_context() { return impl_->ctx; }

TaskHandle Runtime::spawn(asio::awaitable<void> task, std::string name) {
    return rt::spawn(executor(), std::move(task), std::move(name));
}

void Runtime::shutdown() {
    std::lock_guard lock(impl_->shutdown_mutex);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->work.reset();
    impl_->ctx.stop();
    impl_->workers.clear();  // joins
    impl_->pool.join();
}

void Runtime::block_on(asio::awaitable<void> a) {
    std::promise<void> done;
    auto future = done.get_future();
    // On a strand, like every task: cancellation (with_timeout, select) relies on it.
    asio::co_spawn(make_strand(), std::move(a), [&done](std::exception_ptr ep) {
        if (ep) {
            done.set_exception(ep);
        } else {
            done.set_value();
        }
    });
    future.get();
}

namespace {

struct InitiateBlocking {
    asio::thread_pool* pool;

    template <typename Handler>
    void operator()(Handler&& handler, std::function<void()> fn) const {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(*pool, [fn = std::move(fn), h = std::decay_t<Handler>(std::forward<Handler>(handler)),
                           work = std::move(work)]() mutable {
            if (current_thread_name().rfind("tandemdesk-", 0) != 0) set_current_thread_name("tandemdesk-blocking");
            fn();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), work = std::move(work)]() mutable { std::move(h)(); });
        });
    }
};

}  // namespace

asio::awaitable<void> Runtime::run_blocking(std::function<void()> fn) {
    InitiateBlocking initiate{&impl_->pool};  // named: see Notify::wait
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable, std::move(fn));
}

}  // namespace tandemdesk::rt
