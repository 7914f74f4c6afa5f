// One running copy per configuration folder: the flock on instance.lock, with retries.
#include "platform/desktop/single_instance.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

// Opens the lock file and tries a non-blocking flock in a loop, then hands the outcome and the
// descriptor to the caller in a move-only InstanceLock. The lock belongs to that descriptor, so
// whoever holds the object holds the lock, and moving it must leave just one owner. The clock, the
// sleep and the attempt itself all come from LockPacing, with built-in defaults for the last two
// when they are empty.
constexpr std::string_view k_target = "tandemdesk_platform::single_instance";

std::string errno_text(int value) { return std::error_code(value, std::generic_category()).message(); }

int flock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

// Truncating first matters when the new id is shorter: "99\n" written over "12345\n" would
// otherwise read "99\n45\n".
void write_pid(int fd) {
    // Both results are ignored: the lock is what guards, the text is only for people.
    (void)::ftruncate(fd, 0);
    const auto text = fmt::format("{}\n", ::getpid());
    (void)::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

// The source keeps its state but gives up the descriptor, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    // Without this test a self-move would close the descriptor and free the lock.
    if (this != &other) {
        close();
        state_ = other.state_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void InstanceLock::close() {
    // The field becomes -1 before the call, which makes a second close() do nothing; state_ is
    // left as it was.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

InstanceLock acquire_instance_lock(const std::filesystem::path& folder, const LockPacing& pacing) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    const auto path = folder / k_instance_lock_file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        rt::log::warn(k_target, fmt::format("instance lock unavailable ({}) — running unguarded", errno_text(errno)));
        return {InstanceLock::State::Unguarded, -1};
    }

    const auto deadline = pacing.now() + pacing.give_up_after;
    for (;;) {
        const int err = pacing.try_lock ? pacing.try_lock(fd) : flock_now(fd);
        if (err == 0) {
            write_pid(fd);
            return {InstanceLock::State::Held, fd};
        }
        if (err != EWOULDBLOCK && err != EAGAIN) {
            rt::log::warn(k_target, fmt::format("instance lock failed ({}) — running unguarded", errno_text(err)));
            // The open descriptor goes along, so fd() >= 0 alone does not mean the lock is held.
            return {InstanceLock::State::Unguarded, fd};
        }
        // Checked after an attempt, so even a zero give_up_after tries once. With the defaults and
        // exact sleeps, attempts fall at 0, 250, … 10000 ms, 41 in all.
        if (pacing.now() >= deadline) {
            ::close(fd);
            return {InstanceLock::State::Busy, -1};
        }
        if (pacing.sleep) {
            pacing.sleep(pacing.retry_every);
        } else {
            std::this_thread::sleep_for(pacing.retry_every);
        }
    }
}

}  // namespace tandemdesk::platform
