/*
 * These tests pin down what spawn_thread promises: the thread's name, its stop token, and what
 * becomes of an exception its body lets escape. Each body reports through locals captured by
 * reference, so the thread has to end before the test reads them or returns.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::rt {
namespace {

std::string kernel_thread_name() {
    // Linux names take at most 16 bytes with the terminator; the zeroed buffer yields an empty
    // string if the call fails.
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(ThreadTest, KeepsTheFullNameWhileTheKernelKeepsFifteenBytes) {
    struct Case {
        std::string name;
        std::string kernel;
    };
    // "tandemdesk-" is 11 bytes, so only "clip" still fits within 15.
    const Case cases[] = {
        {"tandemdesk-clipvfs-fetch", "tandemdesk-clip"},
        {"tandemdesk-x11", "tandemdesk-x11"},
        {"exactly-15-byte", "exactly-15-byte"},
        // A two-byte character straddling the limit is dropped whole.
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string full;
        std::string kernel;
        // The temporary is joined within this statement, so the plain strings need no lock.
        spawn_thread(c.name, [&] {
            full = current_thread_name();
            kernel = kernel_thread_name();
        }).join();
        EXPECT_EQ(full, c.name);
        EXPECT_EQ(kernel, c.kernel);
    }
}

TEST(ThreadTest, TheStopTokenIsRequestedWhenTheThreadIsDropped) {
    std::atomic<int> loops{0};
    std::atomic<bool> stopped{false};
    {
        auto t = spawn_thread("test-stoppable", [&](std::stop_token st) {
            while (!st.stop_requested()) {
                ++loops;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Reached only once a stop is requested; the check after the scope relies on the drop
            // also waiting for this store.
            stopped = true;
        });
        while (loops.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(stopped.load());
}

TEST(ThreadTest, AnEscapingExceptionBecomesACrashRecord) {
    log::ScopedCapture cap;
    std::mutex m;
    std::vector<TaskCrash> crashes;
    auto previous = set_task_crash_hook([&](const TaskCrash& c) {
        std::lock_guard lock(m);
        crashes.push_back(c);
    });
    spawn_thread("tandemdesk-clipboard-watch", [] { throw std::runtime_error("no display"); }).join();
    // Restored before the assertions, because a failing ASSERT_EQ returns early and would leave a
    // hook referring to dead locals.
    set_task_crash_hook(std::move(previous));

    EXPECT_TRUE(cap->contains(log::Level::Error, "thread crashed"));
    // Fatal on mismatch, since the lines below index the first element.
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].task, "tandemdesk-clipboard-watch");
    EXPECT_EQ(crashes[0].what, "no display");
    EXPECT_EQ(crashes[0].thread, "tandemdesk-clipboard-watch");
}

}  // namespace
}  // namespace tandemdesk::rt
