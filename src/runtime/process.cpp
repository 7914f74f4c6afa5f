// Child processes through posix_spawn: only fds 0-2 reach the child, piped runs, reaping.
#include "runtime/process.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/thread.hpp"
#include "runtime/unique_fd.hpp"

// Starts children with posix_spawn and either lets them go or talks to them until they end. Both
// entry points go through one start helper, which takes three descriptors and a choice of session
// or process group and returns the pid. A piped run then loops in the calling thread: poll, feed
// stdin, drain stdout and stderr, check for exit, until the child ends, the deadline passes or the
// output cap is hit. A detached child gets a thread that blocks in waitpid instead. Pipe ends live
// in owning descriptors, so early returns close them.
extern char** environ;

namespace tandemdesk::rt {

namespace {

// The default argument is evaluated at the call, so call it before anything else can overwrite
// errno. The posix_spawn family returns its error number instead, which callers pass in.
std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

using Fd = rt::UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    // Close-on-exec is set atomically with creation, so an exec on another thread cannot inherit
    // these ends. The copies dup2 makes for the child do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Ties the two spawn objects to a scope, so each error return in start destroys them once; a copy
// would destroy them twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

enum class Group { new_session, new_process_group };

// `fds` are what the child gets as 0, 1 and 2; -1 means /dev/null.
std::expected<pid_t, std::error_code> start(const std::vector<std::string>& argv, const int (&fds)[3], Group group) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(errno_code(EINVAL));
    // Borrows the strings' buffers, so argv must stay unchanged until posix_spawnp returns. The
    // cast only satisfies its signature; the list must end in a null pointer.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup s;
    int rc = 0;
    // rc keeps the first failure and the later steps are skipped. File actions run in the child in
    // the order added, so the dup2 calls must come before the closefrom, which would otherwise
    // close the pipe ends they copy.
    for (int target = 0; target < 3 && rc == 0; ++target) {
        if (fds[target] < 0) {
            rc = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                  0);
        } else {
            rc = posix_spawn_file_actions_adddup2(&s.actions, fds[target], target);
        }
    }
    // Nothing of ours leaks into the child, close-on-exec or not.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    sigset_t empty;
    sigemptyset(&empty);
    // A spawned child inherits ignored signals and the caller's mask, so both are reset. SIGKILL
    // and SIGSTOP are left out because their disposition cannot be changed.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= group == Group::new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    // Group 0 means the child's own pid becomes its group id, which is what lets run_process kill
    // the group through -pid.
    if (rc == 0 && group == Group::new_process_group) rc = posix_spawnattr_setpgroup(&s.attr, 0);
    if (rc != 0) return std::unexpected(errno_code(rc));

    pid_t pid = -1;
    rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) return std::unexpected(errno_code(rc));
    return pid;
}

// Returns the raw wait status (zero or more), -1 while the child still runs under WNOHANG, or -2
// when waitpid fails. A status of zero or more also means the pid is reaped and must not be
// signalled again.
int wait_child(pid_t pid, int options) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, options);
        if (r == pid) return status;
        if (r == 0) return -1;  // still running (WNOHANG)
        if (errno != EINTR) return -2;
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a pipe whose reader is gone raises SIGPIPE; keep it off this
// thread while we talk to the child, and swallow any that got raised.
class BlockSigpipe {
public:
    BlockSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    // Consumes a pending SIGPIPE before restoring the mask, since unblocking would deliver it at
    // once. If the caller already had it blocked, it is left pending for the caller.
    ~BlockSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    BlockSigpipe(const BlockSigpipe&) = delete;
    BlockSigpipe& operator=(const BlockSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};

// Reads what is there now; false once the pipe reached end of file or failed.
bool read_some(Fd& fd, std::string& into) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

// Exit code 3 gives exit_code 3 and signal 0; death by SIGKILL gives -1 and 9.
void fill_status(ProcessResult& r, int status) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
        r.signal = 0;
    } else if (WIFSIGNALED(status)) {
        r.exit_code = -1;
        r.signal = WTERMSIG(status);
    }
}

}  // namespace

std::expected<pid_t, std::error_code> spawn_detached(const std::vector<std::string>& argv) {
    const int fds[3] = {-1, -1, -1};
    auto pid = start(argv, fds, Group::new_session);
    if (!pid) return pid;
    // Blocks in waitpid on a thread of its own, so the child does not stay a zombie and the caller
    // does not wait.
    spawn_thread("tandemdesk-reaper", [p = *pid] { wait_child(p, 0); }).detach();
    return pid;
}

std::expected<ProcessResult, std::error_code> run_process(const std::vector<std::string>& argv,
                                                          std::string_view input,
                                                          std::chrono::milliseconds timeout) {
    // The largest size_t, which the output total cannot exceed, so the cap never triggers.
    return run_process(argv, input, timeout, static_cast<std::size_t>(-1));
}

std::expected<ProcessResult, std::error_code> run_process(const std::vector<std::string>& argv,
                                                          std::string_view input,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t max_output) {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    const int fds[3] = {in->read.get(), out->write.get(), err->write.get()};
    auto started = start(argv, fds, Group::new_process_group);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Our copies of the child's ends must go: while we held a write end, reads would never see end
    // of file, and while we held the read end, writing to a dead child would not fail with EPIPE.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    BlockSigpipe no_sigpipe;
    Fd& to_child = in->write;
    Fd& from_out = out->read;
    Fd& from_err = err->read;
    set_nonblocking(to_child.get());
    set_nonblocking(from_out.get());
    set_nonblocking(from_err.get());
    // With nothing to send, the child sees end of file on stdin straight away.
    if (input.empty()) to_child.reset();

    // Becomes readable when the child exits, so poll wakes for that even if no pipe changes.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ProcessResult result;
    std::size_t written = 0;
    bool exited = false;
    int status = 0;
    while (!exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd pfd[4];
        nfds_t n = 0;
        auto add = [&](const Fd& fd, short events) {
            if (fd) pfd[n++] = pollfd{fd.get(), events, 0};
        };
        add(to_child, POLLOUT);
        add(from_out, POLLIN);
        add(from_err, POLLIN);
        add(pidfd, POLLIN);
        // Without a pidfd, look at the child every few milliseconds.
        int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), pidfd ? left.count() : 10));
        int rc = ::poll(pfd, n, wait_ms);
        if (rc < 0 && errno != EINTR) break;

        // The poll results are not inspected: every open pipe is simply tried, and being
        // non-blocking it answers EAGAIN when not ready. If 100 bytes are due and 60 are taken,
        // the next round sends the other 40; once all are written, closing gives the child end of
        // file.
        if (to_child) {
            ssize_t w = ::write(to_child.get(), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) to_child.reset();
        }
        if (from_out) read_some(from_out, result.out);
        if (from_err) read_some(from_err, result.err);
        // The cap covers both streams together: with a cap of 100, 60 plus 40 passes and 60 plus
        // 41 stops the run.
        if (result.out.size() + result.err.size() > max_output) {
            result.output_capped = true;
            break;
        }

        int s = wait_child(pid, WNOHANG);
        // A failed wait also ends the loop, as no status will come; the result then keeps
        // exit_code -1 and signal 0.
        if (s >= 0 || s == -2) {
            exited = true;
            status = s;
        }
    }

    if (exited && !result.output_capped) {
        // What the child wrote before it ended; a descendant that still holds
        // the pipes does not keep us here.
        if (from_out) read_some(from_out, result.out);
        if (from_err) read_some(from_err, result.err);
    } else {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        status = wait_child(pid, 0);
    }
    if (status >= 0) fill_status(result, status);
    return result;
}

}  // namespace tandemdesk::rt
