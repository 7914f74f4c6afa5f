// The run without windows: UI events drained, the stop on SIGINT or SIGTERM by signalfd.
#include "app/shell/headless.hpp"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

std::string errno_text(int value) { return std::error_code(value, std::generic_category()).message(); }

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

asio::awaitable<void> drain_ui_events(rt::Receiver<UiEvent> events) {
    while (auto event = co_await events.recv()) {
        if (const auto* error = std::get_if<ui::Error>(&*event)) {
            rt::log::error(k_events_target, error->text);
        }
    }
}

std::expected<StopSignals, std::string> StopSignals::block() {
    const auto set = stop_set();
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        return std::unexpected(errno_text(err));
    }
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return StopSignals(fd);
}

StopSignals::StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<int, std::string> StopSignals::wait() {
    signalfd_siginfo info{};
    for (;;) {
        const auto got = ::read(fd_, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (got < 0 && errno == EINTR) continue;
        return std::unexpected(got < 0 ? errno_text(errno) : std::string("short read from the signal descriptor"));
    }
}

bool wait_for_task(const rt::TaskHandle& task, std::chrono::milliseconds limit) {
    // A short poll rather than a join: the stop must go on even when the task's shard is
    // stuck and could never run a joining coroutine.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.is_finished()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tandemdesk::app
