/*
 * Starts child programs on pipes and, on top of that, a virtual X server with clients bound to it.
 * ChildProcess::start forks and execs, and the object it returns owns the pid and two pipe ends
 * until stop or the destructor reaps the child. Xvfb::launch builds the server's command line,
 * waits for the display number on the child's stdout and then takes the child over. The display
 * name outlives the server object, so kill followed by restart comes back on the same number, and
 * run and spawn pass that name to clients through `env`.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process.hpp"

namespace tandemdesk::testing {

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after a sleep that crosses the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The pipes are close-on-exec, so children started later do not inherit them and hold them open.
std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, bool quiet) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    // exec failures are reported through this pipe (closed on a successful exec).
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::nullopt;
    // Built before the fork, so the child allocates nothing. The pointers borrow from `argv`, and
    // execvp needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    // The copies dup2 makes lack close-on-exec, so descriptors 0 and 1 survive the exec. A process
    // group of its own keeps a terminal's Ctrl-C away from the child.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
        }
        ::setpgid(0, 0);
        ::execvp(args[0], args.data());
        // Saved first, since write may change errno.
        const int e = errno;
        [[maybe_unused]] auto n = ::write(status_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(status_pipe[1]);
    // Blocks until the exec closes the last write end (0 bytes) or a failed exec sends its errno.
    // It would never end had the parent kept its own write end open.
    int exec_errno = 0;
    const auto got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    ::close(status_pipe[0]);
    if (pid < 0 || got > 0) {
        // Reaps the child that left with 127, so no zombie remains.
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    return ChildProcess(pid, in[1], out[0]);
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes the
// pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_)) {}

ChildProcess::~ChildProcess() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is served before the clock is looked at. With "a\nb" buffered, this
        // returns "a" and keeps "b" for the next call.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || out_ < 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        // Time-out and error both go round again, where the deadline decides.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        // At end of file, text without a closing line feed stays in the buffer and is not
        // returned.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::write_line(std::string_view line) {
    if (in_ < 0) return false;
    std::string text(line);
    text.push_back('\n');
    std::string_view left = text;
    // A pipe may take part of the text, so the rest is offered again.
    while (!left.empty()) {
        const auto n = ::write(in_, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int ChildProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Xvfb::Xvfb(int width, int height, std::vector<std::string> extra)
    : width_(width), height_(height), extra_(std::move(extra)) {
    // A random number far above those that servers picking the first free one take, so
    // that nobody else takes ours while it is down for a restart. A taken number makes
    // Xvfb exit at once: try another.
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> number(2000, 31999);
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (launch(number(random))) return;
    }
    ADD_FAILURE() << "Xvfb did not start";
}

Xvfb::~Xvfb() { kill(); }

bool Xvfb::launch(int number) {
    // Xvfb writes the display number to its stdout (-displayfd 1) once it is ready. A key a test
    // leaves down must not autorepeat into later expectations on a slow (sanitised) run.
    std::vector<std::string> argv{"Xvfb", ":" + std::to_string(number)};
    for (const auto& a : std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-ardelay",
                                                   "30000", "-screen", "0",
                                                   std::to_string(width_) + "x" + std::to_string(height_) + "x24"}) {
        argv.push_back(a);
    }
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    auto child = ChildProcess::start(argv, true);
    if (!child) return false;
    // A server that exits early closes its stdout, which ends this wait before the 20 s; the child
    // is then dropped.
    auto line = child->read_line(20s);
    if (!line || line->empty()) return false;
    display_ = ":" + *line;
    // Constructed in place, as ChildProcess has no move assignment.
    server_.emplace(std::move(*child));
    return true;
}

void Xvfb::kill() {
    if (!server_) return;
    server_->stop();
    server_.reset();
}

bool Xvfb::restart() {
    kill();
    const int number = std::atoi(display_.c_str() + 1);
    return launch(number);
}

int Xvfb::run(std::vector<std::string> argv) const {
    // {"xdotool", "key"} becomes env DISPLAY=:2345 xdotool key.
    argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
    auto result = rt::run_process(argv, "", 20s);
    if (!result || result->timed_out) return -1;
    return result->exit_code;
}

std::optional<ChildProcess> Xvfb::spawn(std::vector<std::string> argv) const {
    // What gets started is `env`, so a missing program shows up as end of file on the pipes and
    // not as none. `env` execs the program in place, so pid() and stop() reach the program itself.
    argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
    return ChildProcess::start(argv);
}

std::string build_program(const std::string& name) {
    const char* dir = std::getenv("TD_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

}  // namespace tandemdesk::testing
