#pragma once

// One running copy per configuration folder: an exclusive flock on "instance.lock" in
// it, held for the life of the process (the kernel drops it when the process dies).
// A copy that finds the lock taken retries for a while, so a restart that overlaps the
// old copy's stop still comes up. Failures other than contention never stop the
// program: it runs unguarded and says so. Log target
// "tandemdesk_platform::single_instance".
//
//   auto lock = platform::acquire_instance_lock(app::config_dir());
//   if (lock.state() == platform::InstanceLock::State::Busy) … tell the user, exit 0
//   …                                   // keep `lock` until the very end

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tandemdesk::platform {

inline constexpr std::string_view k_instance_lock_file = "instance.lock";

class InstanceLock {
public:
    enum class State {
        Held,       // descriptor open, lock taken
        Unguarded,  // no descriptor, or one without the lock
        Busy,       // another process kept it for the whole wait; nothing is open
    };

    InstanceLock() = default;
    InstanceLock(State state, int fd) : state_(state), fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() { close(); }

    State state() const { return state_; }
    // -1 when nothing is open.
    int fd() const { return fd_; }
    // Closing the descriptor frees the lock. Idempotent.
    void close();

private:
    State state_ = State::Unguarded;
    int fd_ = -1;
};

// How the wait is paced; tests replace the clock and the sleep so that ten seconds of
// retries take none, and the lock call to reach the other error path.
struct LockPacing {
    std::chrono::milliseconds retry_every{250};
    std::chrono::milliseconds give_up_after{10'000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
    // One non-blocking attempt on the descriptor: 0 when taken, else the errno value.
    std::function<int(int)> try_lock;  // empty: flock(LOCK_EX | LOCK_NB)
};

// Creates `folder` (with parents, failure ignored), opens `instance.lock` in it for
// writing (created 0666 less the umask, not truncated, close-on-exec) and takes the lock.
// Once taken, the file holds this process id and a line feed. Blocks the calling thread
// for up to `give_up_after`.
InstanceLock acquire_instance_lock(const std::filesystem::path& folder, const LockPacing& pacing = {});

}  // namespace tandemdesk::platform
