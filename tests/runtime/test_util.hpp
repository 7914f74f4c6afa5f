#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "runtime/task.hpp"

namespace tandemdesk::rt::testing {

// Polls `pred` until it holds or `limit` passes; for conditions another thread makes true.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The task's outcome once it has ended, or nullopt when it has not ended
// within `limit`: a fault fails the test instead of hanging it.
inline std::optional<TaskOutcome> join_within(const TaskHandle& task,
                                              std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (!eventually([&] { return task.is_finished(); }, limit)) return std::nullopt;
    return task.outcome();
}

// Counts live instances, so a test can see that nothing leaked or was dropped twice.
struct Tracked {
    static inline std::atomic<long> live{0};
    int value = 0;

    explicit Tracked(int v = 0) : value(v) { ++live; }
    Tracked(const Tracked& o) : value(o.value) { ++live; }
    Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

}  // namespace tandemdesk::rt::testing
