/*
 * Starts real child processes with run_process and spawn_detached and checks what comes back:
 * output, status, errors, and what the child inherited. run_process returns the captured output
 * with the result, while spawn_detached yields only a pid, so tests of the latter poll
 * reaped_within before they rely on the child having ended. The children are common tools such as
 * sh, cat and ls, and some tests read /proc, so they need Linux.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/process.hpp"

namespace tandemdesk::rt {
namespace {

using namespace std::chrono_literals;

// True once `pid` is no longer our child: reaped by someone (WNOWAIT leaves it be).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // With WNOHANG the call succeeds both while the child runs and once it is a zombie, so
        // only ECHILD ends the loop early. Without WNOWAIT this poll would reap the zombie itself
        // and hide a missing reaper.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Expects one number per line, as ls prints into a pipe or file; std::stoi throws on other text.
// An empty listing gives an empty set.
std::set<int> fd_numbers(const std::string& listing) {
    std::set<int> fds;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) fds.insert(std::stoi(line));
    }
    return fds;
}

TEST(ProcessTest, SpawnDetachedReportsMissingProgramsAndReapsChildren) {
    // A failed exec must come back as the error of the call itself, not as a child that started
    // and then exited with some code.
    auto missing = spawn_detached({"tandemdesk-no-such-program-here"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto empty = spawn_detached({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), std::errc::invalid_argument);

    auto started = spawn_detached({"true"});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_GT(*started, 0);
    EXPECT_TRUE(reaped_within(*started, 10s)) << "no zombie left behind";
}

TEST(ProcessTest, RunProcessCollectsOutputAndStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        // -1 when a signal ended the child, with `signal` set; after a normal exit `signal` is 0.
        int exit_code;
        int signal;
        std::string out;
        std::string err;
    };
    // For cat, feeding all the input before reading would deadlock: cat blocks on its full output
    // pipe and stops reading its input.
    const std::string big(1 << 20, 'x');  // more than a pipe holds, both ways
    // In the last row the child exits with most of its 1 MiB of input unread. The broken pipe that
    // follows must neither fail the call nor kill the test process with SIGPIPE.
    const Case cases[] = {
        {"plain output", {"echo", "hello", "world"}, "", 0, 0, "hello world\n", ""},
        {"arguments are not split or expanded", {"printf", "%s|", "a b", "$HOME", "*"}, "", 0, 0, "a b|$HOME|*|", ""},
        {"stderr and exit code", {"sh", "-c", "echo oops >&2; exit 3"}, "", 3, 0, "", "oops\n"},
        {"stdin is fed", {"cat"}, "line one\nline two\n", 0, 0, "line one\nline two\n", ""},
        {"large input and output", {"cat"}, big, 0, 0, big, ""},
        {"empty stdin reads as end of file", {"cat"}, "", 0, 0, "", ""},
        {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, "", -1, SIGTERM, "", ""},
        {"child that ignores its stdin", {"true"}, big, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_process(c.argv, c.input, 20s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit_code, c.exit_code);
        EXPECT_EQ(r->signal, c.signal);
        EXPECT_EQ(r->out.size(), c.out.size());
        // Compared as a bool, since EXPECT_EQ would print both megabyte strings on a mismatch.
        EXPECT_TRUE(r->out == c.out);
        EXPECT_EQ(r->err, c.err);
    }
}

TEST(ProcessTest, RunProcessErrors) {
    auto missing = run_process({"tandemdesk-no-such-program-here", "--flag"}, "", 5s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(run_process({}, "", 5s).error(), std::errc::invalid_argument);
}

TEST(ProcessTest, TimeoutKillsTheChildAndItsGroup) {
    // The background sleep holds the pipes too; killing only the shell would leave us waiting on it.
    auto r = run_process({"sh", "-c", "echo started; sleep 30 & sleep 30"}, "", 300ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(r->out, "started\n") << "output before the kill is kept";
}

TEST(ProcessTest, ADescendantHoldingThePipesDoesNotDelayTheResult) {
    // The shell exits right after its echo, but the background sleep keeps the inherited output
    // pipes open for about 3 s. End of file therefore cannot serve as the sign that the child is
    // done.
    auto r = run_process({"sh", "-c", "sleep 3 & echo done"}, "", 20s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "done\n");
}

TEST(ProcessTest, DescriptorsAreNotInherited) {
    // Descriptors without close-on-exec, as asio opens them, parked at high numbers.
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec clear on the copy,
    // so exec alone would not close it.
    const int pipe_fd = ::fcntl(raw[0], F_DUPFD, 200);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int sock_fd = ::fcntl(sock, F_DUPFD, 210);
    ::close(raw[0]);
    ::close(sock);
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int asio_fd = acceptor.native_handle();
    // If the flag were set, exec would close the socket and the checks below would prove nothing
    // about it.
    ASSERT_EQ(::fcntl(asio_fd, F_GETFD) & FD_CLOEXEC, 0) << "the premise: asio leaves sockets inheritable";

    auto r = run_process({"ls", "/proc/self/fd"}, "", 10s);
    ASSERT_TRUE(r) << r.error().message();
    auto fds = fd_numbers(r->out);
    // 0-2 are ours to give; 3 is the directory ls itself is reading.
    for (int fd : fds) EXPECT_LE(fd, 3) << "descriptor " << fd << " leaked into the child";
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));

    // A detached child's output is not captured, so it goes through a file; the pid in the name
    // keeps parallel runs apart.
    const auto out_file = std::filesystem::temp_directory_path() /
                          ("tandemdesk-fds-" + std::to_string(::getpid()) + ".txt");
    auto pid = spawn_detached({"sh", "-c", "ls /proc/self/fd > '" + out_file.string() + "'"});
    ASSERT_TRUE(pid) << pid.error().message();
    // The shell ends only after its ls has, so once it is reaped the listing is complete.
    ASSERT_TRUE(reaped_within(*pid, 10s));
    std::ifstream in(out_file);
    std::stringstream listing;
    listing << in.rdbuf();
    std::filesystem::remove(out_file);
    auto detached_fds = fd_numbers(listing.str());
    // An empty listing would pass the loop below without testing anything.
    EXPECT_FALSE(detached_fds.empty());
    for (int fd : {pipe_fd, sock_fd, asio_fd, raw[1]}) {
        EXPECT_EQ(detached_fds.count(fd), 0u) << "descriptor " << fd << " leaked into the detached child";
    }

    ::close(pipe_fd);
    ::close(sock_fd);
    ::close(raw[1]);
}

TEST(ProcessTest, ChildrenStartWithDefaultSignals) {
    // The program ignores SIGHUP and worker threads may block signals; children must not inherit either.
    auto previous = ::signal(SIGHUP, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // Exec resets handlers but keeps ignored signals and the blocked mask, so both would show up
    // in the status cat prints about itself.
    auto r = run_process({"cat", "/proc/self/status"}, "", 10s);
    // Both settings go back before the first ASSERT, which could leave the test early and pass
    // them on to later ones.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGHUP, previous);

    ASSERT_TRUE(r) << r.error().message();
    auto field = [&](const std::string& name) {
        // The leading newline ties the match to the start of a line. For "SigIgn" the value is
        // then sought from at + 8, past the newline, the six letters and the colon.
        auto at = r->out.find("\n" + name + ":");
        if (at == std::string::npos) return std::string("missing");
        auto start = r->out.find_first_not_of(" \t", at + name.size() + 2);
        return r->out.substr(start, r->out.find('\n', start) - start);
    };
    // Signals 1-31; the C library sets its own two internal real-time signals aside.
    constexpr unsigned long long k_standard = 0x7fffffffULL;
    // Signal n is bit n - 1 of a hexadecimal mask, so an inherited SIGHUP (1) would leave 1 here.
    // A missing field makes std::stoull throw, which fails the test too.
    EXPECT_EQ(std::stoull(field("SigIgn"), nullptr, 16) & k_standard, 0u) << field("SigIgn");
    EXPECT_EQ(std::stoull(field("SigBlk"), nullptr, 16) & k_standard, 0u) << field("SigBlk");
}

}  // namespace
}  // namespace tandemdesk::rt
