#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/fd_watch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_util.hpp"
#include "runtime/thread.hpp"
#include "runtime/unique_fd.hpp"

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = UniqueFd(fds[0]);
        write = UniqueFd(fds[1]);
    }
};

// Runs `f` on the runtime's home shard and waits for it.
template <typename F>
auto on_shard(Runtime& runtime, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(runtime.executor(), [&task] { task(); });
    return done.get();
}

// What the watch's reader saw: bytes read (until the pipe was empty each time), calls,
// and the threads they came on. Touched on the shard only, read once it is quiet.
struct Reader {
    int fd;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> calls{0};
    std::atomic<bool> off_shard{false};

    void read_all() {
        calls.fetch_add(1);
        if (current_thread_name() != "tandemdesk-rt-0") off_shard = true;
        char buf[256];
        for (;;) {
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            bytes.fetch_add(static_cast<std::uint64_t>(n));
        }
    }
};

TEST(FdWatchTest, ThisShardExecutorIsTheCallingShardsAndNoneElsewhere) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    EXPECT_FALSE(this_shard_executor());
    const bool home = on_shard(runtime, [&] {
        auto ex = this_shard_executor();
        return ex && *ex == runtime.executor(0);
    });
    EXPECT_TRUE(home);
}

// A writer on another thread with pauses of every length, some shorter than the reader's
// own turn: every byte is read, on the shard, though the reactor reports only arrivals.
TEST(FdWatchTest, EveryByteOfAWriterWithUnevenPausesIsReadOnTheShard) {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    Pipe pipe;
    Reader reader{pipe.read.get()};
    std::unique_ptr<FdWatch> watch;
    on_shard(runtime, [&] { watch = std::make_unique<FdWatch>(runtime.executor(), pipe.read.get(), [&] { reader.read_all(); }); });

    constexpr int k_writes = 20000;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_ns(0, 40'000);
    for (int i = 0; i < k_writes; ++i) {
        ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(pause_ns(random));
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    // A lost arrival would leave the last bytes unread for good: nothing else writes.
    EXPECT_TRUE(eventually([&] { return reader.bytes.load() == k_writes; }, 5s)) << reader.bytes.load();
    EXPECT_FALSE(reader.off_shard.load());
    EXPECT_GT(reader.calls.load(), 1);
    on_shard(runtime, [&] { watch.reset(); });
}

// A reader that takes one byte a call is called again for every byte left: each wait asks
// afresh, so nothing left behind waits for a later arrival.
TEST(FdWatchTest, WhatAReaderLeavesBehindBringsTheNextCallAtOnce) {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    Pipe pipe;
    std::atomic<int> calls{0};
    std::atomic<int> bytes{0};
    std::unique_ptr<FdWatch> watch;
    on_shard(runtime, [&] {
        watch = std::make_unique<FdWatch>(runtime.executor(), pipe.read.get(), [&] {
            ++calls;
            char c;
            if (::read(pipe.read.get(), &c, 1) == 1) ++bytes;
        });
    });
    ASSERT_EQ(::write(pipe.write.get(), "0123456789", 10), 10);
    EXPECT_TRUE(eventually([&] { return bytes.load() == 10; }, 5s)) << bytes.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bytes.load(), 10);
    EXPECT_EQ(calls.load(), 10);
    on_shard(runtime, [&] { watch.reset(); });
}

TEST(FdWatchTest, WhatIsThereWhenTheWatchBeginsCountsAsAnArrival) {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
    Reader reader{pipe.read.get()};
    std::unique_ptr<FdWatch> watch;
    on_shard(runtime, [&] { watch = std::make_unique<FdWatch>(runtime.executor(), pipe.read.get(), [&] { reader.read_all(); }); });
    EXPECT_TRUE(eventually([&] { return reader.bytes.load() == 3; }, 5s));
    on_shard(runtime, [&] { watch.reset(); });
}

// Stopped from inside its own call or from outside, a watch calls nothing more, and leaves
// the descriptor open and out of the reactor: a new watch on it works.
TEST(FdWatchTest, AStoppedWatchCallsNothingMoreAndLeavesTheDescriptorOpen) {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    Pipe pipe;
    Reader reader{pipe.read.get()};
    std::unique_ptr<FdWatch> watch;
    on_shard(runtime, [&] {
        watch = std::make_unique<FdWatch>(runtime.executor(), pipe.read.get(), [&] {
            reader.read_all();
            watch->stop();
        });
    });
    ASSERT_EQ(::write(pipe.write.get(), "a", 1), 1);
    ASSERT_TRUE(eventually([&] { return reader.calls.load() == 1; }, 5s));
    EXPECT_FALSE(on_shard(runtime, [&] { return watch->active(); }));
    ASSERT_EQ(::write(pipe.write.get(), "b", 1), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.calls.load(), 1);
    EXPECT_NE(::fcntl(pipe.read.get(), F_GETFD), -1);

    Reader again{pipe.read.get()};
    on_shard(runtime, [&] {
        watch = std::make_unique<FdWatch>(runtime.executor(), pipe.read.get(), [&] { again.read_all(); });
    });
    EXPECT_TRUE(eventually([&] { return again.bytes.load() == 1; }, 5s));
    on_shard(runtime, [&] { watch->stop(); });
    ASSERT_EQ(::write(pipe.write.get(), "c", 1), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(again.bytes.load(), 1u);
    on_shard(runtime, [&] { watch.reset(); });
}

TEST(FdWatchTest, ADescriptorTheReactorRefusesThrows) {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    const bool threw = on_shard(runtime, [&] {
        try {
            FdWatch watch(runtime.executor(), -1, [] {});
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    });
    EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace tandemdesk::rt
