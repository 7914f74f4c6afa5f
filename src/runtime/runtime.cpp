// The runtime: shards that spin a little before they sleep, the blocking pool and block_on.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <malloc.h>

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

#include "runtime/context_state.hpp"
#include "runtime/local_queue.hpp"
#include "runtime/stay_hot.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::rt {

namespace {

constexpr std::string_view k_shut_down = "the runtime shut down before the work given to block_on ended";

// A one-thread io_context whose services can be shut down ahead of its
// destruction, so that the frames still waiting on it go before the blocking
// pool is joined.
class Shard final : public asio::io_context {
public:
    Shard() : asio::io_context(1), local(*this) {
        detail::mark_one_thread(*this);
        detail::install_remote_inbox(*this, local);
    }
    void destroy_pending() {
        local.clear();
        shutdown();
    }

    // Wake-ups of the shard's tasks by its own tasks; only its thread touches it.
    detail::LocalQueue local;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// A spin round (32 pauses, a poll, a yield that finds the CPU free) takes a few
// microseconds; one that took longer was off the CPU.
constexpr auto k_yield_gave_way = std::chrono::microseconds(20);

// Local wake-ups run in a row before asio's queue and the sockets get a turn.
constexpr std::size_t k_local_turn = 64;

// The running shard's "poll until" mark (see stay_hot_for); null off a spinning shard.
thread_local std::chrono::steady_clock::time_point* t_hot_until = nullptr;
// The shard this thread runs; null off a shard's thread.
thread_local asio::io_context* t_shard = nullptr;

// How many turns of the loop (a handler run, or a sleep until one) go without a spin
// after spins that caught nothing: 2^k - 1 after k such spins, up to this exponent.
// Input at a human pace (a key every few milliseconds, motion at 1 kHz) never arrives
// within a spin; a spin then only costs CPU, and a poll and a yield every round.
constexpr int k_max_spin_backoff = 8;

// Whether a shard spins before it sleeps: it does while spins pay off (work came before
// the spin ran out), and backs off while they do not, trying again now and then.
class SpinPolicy {
public:
    bool should_spin() {
        if (skip_ == 0) return true;
        --skip_;
        return false;
    }
    // A spin that ended with work found.
    void paid() { backoff_ = 0; }
    // A spin that ran out, or gave the CPU away.
    void wasted() {
        if (backoff_ < k_max_spin_backoff) ++backoff_;
        skip_ = (1u << backoff_) - 1;
    }

private:
    int backoff_ = 0;
    unsigned skip_ = 0;
};

// Runs the shard until it stops. After work it may keep polling for `spin` before it
// sleeps: a thread woken from sleep on an idle CPU takes tens of microseconds to run
// again, and the next packet of a conversation (a Pong, the next frame of a transfer)
// often comes sooner. It spins only while that pays (SpinPolicy). An idle shard sleeps,
// so it costs nothing when nothing flows. Between two handlers it runs the wake-ups its
// tasks gave each other.
void drive(Shard& shard, std::chrono::nanoseconds spin, std::atomic<std::uint64_t>& spins) {
    asio::io_context& ctx = shard;
    detail::LocalQueueScope local_scope(shard.local);
    auto last_work = std::chrono::steady_clock::now();
    auto hot_until = last_work;
    t_hot_until = &hot_until;
    t_shard = &shard;
    struct Clear {
        ~Clear() {
            t_hot_until = nullptr;
            t_shard = nullptr;
        }
    } clear;
    SpinPolicy policy;
    // Since the last work: not yet idle, spinning, or resting (the spin was given up or
    // skipped). `spun`: a spin round has passed, so work found now was caught by it.
    enum class Idle { Fresh, Spinning, Resting } idle = Idle::Fresh;
    bool spun = false;
    const auto worked = [&] {
        if (idle == Idle::Spinning && spun) policy.paid();
        last_work = std::chrono::steady_clock::now();
        idle = Idle::Fresh;
        spun = false;
    };
    while (!ctx.stopped()) {
        if (shard.local.run_some(k_local_turn)) {
            worked();
            // Two tasks that keep handing over (a transfer feeding its write pump) must not
            // keep the sockets and timers waiting: past a turn, asio's queue goes first.
            if (!shard.local.empty()) ctx.poll();
            continue;
        }
        if (idle == Idle::Fresh) {
            idle = spin > std::chrono::nanoseconds::zero() && policy.should_spin() ? Idle::Spinning : Idle::Resting;
            if (idle == Idle::Spinning) spins.fetch_add(1, std::memory_order_relaxed);
        }
        if (idle == Idle::Resting && std::chrono::steady_clock::now() >= hot_until) {
            // Runs what is ready, or sleeps until something is.
            if (ctx.run_one() == 0) return;
            worked();
            continue;
        }
        // One handler at a time, so that what it woke on this shard runs before the next.
        if (ctx.poll_one() > 0) {
            worked();
            continue;
        }
        if (ctx.stopped()) return;
        const auto now = std::chrono::steady_clock::now();
        if (idle == Idle::Spinning && now - last_work < spin) {
            for (int i = 0; i < 32; ++i) cpu_relax();
            spun = true;
            // And yields: the thread our last write woke (the peer's shard, a reader of
            // our output) is often placed on this very CPU, expecting it to sleep, and
            // would otherwise wait out the whole spin. With nothing else runnable here
            // the yield returns at once. Once it did give the CPU away, the CPU is wanted:
            // the shard sleeps rather than trade it back and forth with another spinner.
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() - now > k_yield_gave_way) {
                idle = Idle::Resting;
                policy.wasted();
            }
            continue;
        }
        if (idle == Idle::Spinning) {
            idle = Idle::Resting;
            policy.wasted();
        }
        if (now < hot_until) {
            // The longer wait of a handshake yields: on a machine with fewer CPUs than
            // busy threads, the thread that computes the awaited answer may need this one.
            std::this_thread::yield();
            continue;
        }
    }
}

// Bulk data (a transfer's 48 KiB chunks) is allocated on one thread and freed on another,
// a few at a time. With glibc's default trim threshold (128 KiB) each such free at the top
// of an arena hands the pages back (madvise, with a TLB shoot-down over every CPU of the
// process) and the next allocation faults them in again, which costs more than the copies
// themselves. Up to this much is kept free at an arena's top instead; malloc_trim still
// gives it back.
constexpr int k_malloc_trim_threshold = 16 << 20;

void keep_freed_memory() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] { (void)::mallopt(M_TRIM_THRESHOLD, k_malloc_trim_threshold); });
#endif
}

// One exception escaping a handler must not end the shard for good.
void run_shard(Shard& shard, std::chrono::nanoseconds spin, std::atomic<std::uint64_t>& spins) {
    for (;;) {
        try {
            drive(shard, spin, spins);
            return;
        } catch (const std::exception& e) {
            report_crash(current_thread_name(), e.what(), "handler crashed");
        } catch (...) {
            report_crash(current_thread_name(), "unknown exception", "handler crashed");
        }
    }
}

// How block_on's work ended: it ran (perhaps throwing), or it never will.
struct BlockOnOutcome {
    bool ran = false;
    std::exception_ptr error;
};

// block_on's completion. Destroyed uncalled (the runtime shut down under the
// work), it says so instead of leaving the caller waiting forever; the caller
// makes the error itself, on its own thread.
class BlockOnDone {
public:
    explicit BlockOnDone(std::promise<BlockOnOutcome> p) : promise_(std::move(p)) {}
    BlockOnDone(BlockOnDone&& other) noexcept
        : promise_(std::move(other.promise_)), armed_(std::exchange(other.armed_, false)) {}
    BlockOnDone(const BlockOnDone&) = delete;
    BlockOnDone& operator=(const BlockOnDone&) = delete;
    BlockOnDone& operator=(BlockOnDone&&) = delete;
    ~BlockOnDone() {
        if (armed_) promise_.set_value(BlockOnOutcome{});
    }

    void operator()(std::exception_ptr ep) {
        armed_ = false;
        promise_.set_value(BlockOnOutcome{true, std::move(ep)});
    }

private:
    std::promise<BlockOnOutcome> promise_;
    bool armed_ = true;
};

}  // namespace

void stay_hot_for(std::chrono::nanoseconds d) {
    if (t_hot_until == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(5));
    if (until > *t_hot_until) *t_hot_until = until;
}

std::optional<asio::any_io_executor> this_shard_executor() {
    if (t_shard == nullptr) return std::nullopt;
    return asio::any_io_executor(t_shard->get_executor());
}

struct Runtime::Impl {
    explicit Impl(std::size_t blocking) : pool(blocking) {}

    std::vector<std::unique_ptr<Shard>> shards;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::thread_pool pool;
    // Blocking work hands its result back under this (shared); shutdown holds
    // it while the shards drop what they hold, which must not race a post.
    std::shared_mutex hand_back;
    // Blocking jobs posted and not yet handed back.
    std::atomic<std::size_t> blocking_in_flight{0};
    std::vector<std::jthread> workers;
    mutable std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> spins{0};
    std::mutex shutdown_mutex;
    bool shut_down = false;  // guarded by shutdown_mutex
};

Runtime::Runtime(RuntimeOptions options) {
    keep_freed_memory();
    std::size_t count = options.worker_threads;
    if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
    impl_ = std::make_unique<Impl>(std::max<std::size_t>(1, options.blocking_threads));
    impl_->shards.reserve(count);
    impl_->work.reserve(count);
    impl_->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& shard = *impl_->shards.emplace_back(std::make_unique<Shard>());
        // Made now, so it closes after the frames have gone and before the scheduler does.
        (void)detail::context_gate(shard);
        impl_->work.emplace_back(shard.get_executor());
    }
    // Staying hot through a handshake pays on a machine short of CPUs too: the polling
    // shard yields, so the one that computes the awaited answer still gets the CPU.
    for (std::size_t i = 0; i < count; ++i) {
        impl_->workers.push_back(spawn_thread(fmt::format("tandemdesk-rt-{}", i),
                                              [ctx = impl_->shards[i].get(), spin = options.spin_before_sleep,
                                               spins = &impl_->spins] { run_shard(*ctx, spin, *spins); }));
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->shards.front()->get_executor(); }

asio::any_io_executor Runtime::executor(std::size_t index) const {
    return impl_->shards[index % impl_->shards.size()]->get_executor();
}

asio::any_io_executor Runtime::next_executor() const {
    return executor(impl_->next.fetch_add(1, std::memory_order_relaxed));
}

std::size_t Runtime::shard_count() const { return impl_->shards.size(); }

std::uint64_t Runtime::spins_begun() const { return impl_->spins.load(std::memory_order_relaxed); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(next_executor()); }

asio::io_context& Runtime::io_context() { return *impl_->shards.front(); }

TaskHandle Runtime::spawn(asio::awaitable<void> task, std::string name) {
    return rt::spawn(executor(), std::move(task), std::move(name));
}

void Runtime::shutdown() {
    std::lock_guard lock(impl_->shutdown_mutex);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->work.clear();
    for (auto& shard : impl_->shards) shard->stop();
    impl_->workers.clear();  // joins
    // Frames first: their clean-up closes channels that blocking work may be
    // waiting on. A frame waiting for blocking work is owned by that work and
    // goes once it has returned.
    {
        std::unique_lock hold(impl_->hand_back);
        for (auto& shard : impl_->shards) shard->destroy_pending();
    }
    impl_->pool.join();
}

void Runtime::block_on(asio::awaitable<void> a) {
    std::promise<BlockOnOutcome> done;
    auto future = done.get_future();
    {
        std::lock_guard lock(impl_->shutdown_mutex);
        if (impl_->shut_down) throw std::runtime_error(std::string(k_shut_down));
        asio::co_spawn(executor(), std::move(a), BlockOnDone(std::move(done)));
    }
    auto outcome = future.get();
    if (!outcome.ran) throw std::runtime_error(std::string(k_shut_down));
    if (outcome.error) std::rethrow_exception(outcome.error);
}

namespace {

struct InitiateBlocking {
    asio::thread_pool* pool;
    std::shared_mutex* hand_back;
    std::atomic<std::size_t>* in_flight;

    template <typename Handler>
    void operator()(Handler&& handler, std::function<void()> fn) const {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        in_flight->fetch_add(1);
        asio::post(*pool, [hand_back = hand_back, in_flight = in_flight, fn = std::move(fn),
                           h = std::decay_t<Handler>(std::forward<Handler>(handler)),
                           work = std::move(work)]() mutable {
            if (current_thread_name().rfind("tandemdesk-", 0) != 0) set_current_thread_name("tandemdesk-blocking");
            fn();
            auto ex = asio::get_associated_executor(h);
            std::shared_lock hold(*hand_back);
            asio::post(ex, [h = std::move(h), work = std::move(work)]() mutable { std::move(h)(); });
            in_flight->fetch_sub(1);
        });
    }
};

}  // namespace

std::size_t Runtime::blocking_in_flight() const { return impl_->blocking_in_flight.load(); }

asio::awaitable<void> Runtime::run_blocking(std::function<void()> fn) {
    InitiateBlocking initiate{&impl_->pool, &impl_->hand_back, &impl_->blocking_in_flight};  // named: see Notify::wait
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable, std::move(fn));
}

}  // namespace tandemdesk::rt
