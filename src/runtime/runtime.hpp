#pragma once

// The one asynchronous runtime: an asio::io_context run by worker threads
// named "tandemdesk-rt-N", and a pool of threads for blocking work.
//
//   rt::Runtime runtime;
//   auto task = runtime.spawn(core_main(...), "core");
//   auto bytes = co_await runtime.spawn_blocking([&] { return read_file(p); });

#include "runtime/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace asio {
class io_context;
}

namespace tandemdesk::rt {

struct RuntimeOptions {
    std::size_t worker_threads = 0;    // 0: one per CPU, at least 2
    std::size_t blocking_threads = 4;  // at least 1
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Shuts down, then destroys whatever still waits (its RAII clean-up runs).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Thread-safe. Executors, strands and the sockets and timers made on them
    // must not outlive the runtime (task handles may).
    asio::any_io_executor executor() const;
    asio::any_io_executor make_strand() const;
    // For sockets and timers that need the context itself.
    asio::io_context& io_context();

    // spawn() on a new strand of this runtime.
    TaskHandle spawn(asio::awaitable<void> task, std::string name = "task");

    // Runs `fn` on the blocking pool and resumes the caller on its own
    // executor with the result; an exception from `fn` is rethrown in the
    // caller. The work itself cannot be cancelled: an abort takes effect once
    // it has returned.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);

    // Runs `a` on the runtime and blocks the calling thread (never a worker)
    // until it ends; rethrows its exception. For program entry and tests.
    template <typename T>
    T block_on(asio::awaitable<T> a);
    void block_on(asio::awaitable<void> a);

    // Stops the workers and waits for them and for the blocking pool. Work
    // still pending is not run (its frames are destroyed with the runtime).
    // Idempotent; never from a worker thread or blocking job.
    void shutdown();

private:
    asio::awaitable<void> run_blocking(std::function<void()> fn);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        std::function<void()> job = [&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        };
        co_await run_blocking(std::move(job));
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> out;
        std::function<void()> job = [&] {
            try {
                out.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
        };
        co_await run_blocking(std::move(job));
        if (error) std::rethrow_exception(error);
        co_return std::move(*out);
    }
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> a) {
    std::optional<T> out;
    block_on([](asio::awaitable<T> inner, std::optional<T>& o) -> asio::awaitable<void> {
        T v = co_await std::move(inner);
        o.emplace(std::move(v));
    }(std::move(a), out));
    return std::move(*out);
}

}  // namespace tandemdesk::rt
