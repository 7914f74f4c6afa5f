#pragma once

// The one asynchronous runtime: a few one-thread asio::io_contexts (shards),
// each run by one worker thread named "tandemdesk-rt-N", and a pool of
// threads for blocking work (named "tandemdesk-blocking").
//
//   rt::Runtime runtime;
//   auto task = runtime.spawn(core_main(...), "core");
//   auto session_ex = runtime.next_executor();  // a new session's shard
//   auto bytes = co_await runtime.spawn_blocking([&] { return read_file(p); });
//
// Work that talks in turn (a session's pumps and runner; the core and its
// channels) belongs on one shard: a hand-over between tasks of one shard is a
// function call's worth of work, while one that crosses threads wakes a
// parked thread. A shard runs one handler at a time, so tasks on it need no
// strand. Only blocking work and platform threads hand over across threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace asio {
class io_context;
}

namespace tandemdesk::rt {

struct RuntimeOptions {
    // Shards (one thread each). 0: the default, two (one on a one-CPU
    // machine): one carries the core, sessions spread over both, and the
    // heavy work (video, files, crypto of bulk transfers) runs on platform
    // threads and the blocking pool, not here.
    std::size_t worker_threads = 0;
    std::size_t blocking_threads = 4;  // at least 1
    // How long a shard keeps polling after its last piece of work before it
    // sleeps; zero sleeps at once. Costs CPU only right after activity.
    std::chrono::nanoseconds spin_before_sleep = std::chrono::microseconds(100);
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Shuts down, then frees the shards.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Thread-safe. Executors, strands and the sockets and timers made on them
    // must not outlive the runtime (task handles may).
    // The home shard (shard 0): where spawn() and block_on() run.
    asio::any_io_executor executor() const;
    // Shard `index % shard_count()`.
    asio::any_io_executor executor(std::size_t index) const;
    // The shards in turn, for placing new sessions (their sockets and tasks).
    asio::any_io_executor next_executor() const;
    std::size_t shard_count() const;
    // Times a shard has begun to poll before sleeping, over all shards (for
    // tests and diagnostics: whether spinning backs off when it does not pay).
    std::uint64_t spins_begun() const;
    // A strand over the next shard; it adds nothing on the shard itself but
    // keeps code correct that may also run on a multi-thread context.
    asio::any_io_executor make_strand() const;
    // The home shard's context, for sockets and timers that need the context itself.
    asio::io_context& io_context();

    // spawn() on the home shard.
    TaskHandle spawn(asio::awaitable<void> task, std::string name = "task");

    // Runs `fn` on the blocking pool and resumes the caller on its own
    // executor with the result; an exception from `fn` is rethrown in the
    // caller. The work itself cannot be cancelled: an abort takes effect once
    // it has returned.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);
    // Blocking jobs not yet handed back to their callers' executors (tests that turn an
    // executor by hand wait for them).
    std::size_t blocking_in_flight() const;

    // Runs `a` on the home shard and blocks the calling thread (never a
    // worker) until it ends; rethrows its exception. Throws std::runtime_error
    // when the runtime is (or gets) shut down before `a` ends.
    // For program entry and tests.
    template <typename T>
    T block_on(asio::awaitable<T> a);
    void block_on(asio::awaitable<void> a);

    // Stops the workers, destroys the coroutine frames still waiting (their
    // RAII clean-up runs: senders close their channels, so blocking work
    // waiting on them ends), then waits for the blocking pool. Work still
    // pending is not run. Idempotent; never from a worker thread or blocking job.
    void shutdown();

private:
    asio::awaitable<void> run_blocking(std::function<void()> fn);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The executor of the shard whose thread calls this; none off a shard's thread. Lets a
// platform thread hand its results to the thread that asked for them (the core's).
std::optional<asio::any_io_executor> this_shard_executor();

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
