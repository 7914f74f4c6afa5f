/*
 * Exercises acquire_instance_lock on real lock files in temporary folders and checks its three
 * outcomes: Held, Busy and Unguarded. Holder takes the flock first to force a conflict, and
 * can_lock probes afterwards whether the file is still locked. Where waiting matters, FakeTime
 * supplies the clock and the sleep through LockPacing, so a ten-second wait passes at once and can
 * be counted. Tests that need other lock errors replace the try_lock step in the same pacing
 * object. The pid line in the file is the visible sign that the lock was taken.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop/single_instance.hpp"
#include "runtime/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tandemdesk;
using platform::InstanceLock;
using platform::LockPacing;
using State = InstanceLock::State;
using namespace std::chrono_literals;

class Folder {
public:
    Folder() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the path
        // is taken only after the call.
        std::string tmpl = (fs::temp_directory_path() / "tdlock-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~Folder() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path lock_file() const { return path_ / "instance.lock"; }

private:
    fs::path path_;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Another holder: its own open file description, so flock refuses us even in this process.
class Holder {
public:
    // Opened without O_TRUNC, so contents written before the holder came survive; the busy test
    // relies on its "4242" line staying there.
    explicit Holder(const fs::path& file) : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("holder could not lock");
    }
    ~Holder() { release(); }
    // Closing the only descriptor of this open file drops the flock. Setting fd_ to -1 makes a
    // second call do nothing, so the destructor may follow an explicit release.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A clock that only moves when the lock sleeps, and a journal of the sleeps.
struct FakeTime {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> on_sleep;  // called with the sleep's number, from 1

    // Both lambdas capture this, so the FakeTime must outlive the returned pacing and stay where
    // it is. try_lock keeps its default unless a test replaces it.
    LockPacing pacing() {
        LockPacing p;
        p.now = [this] { return now; };
        // The clock moves before the callback runs, so a holder released in sleep n is gone by the
        // attempt that follows it.
        p.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
            if (on_sleep) on_sleep(sleeps.size());
        };
        return p;
    }
};

// Opens the file anew, so the flock conflicts even with a lock held by this same process. There is
// no O_CREAT: a missing file answers false. Closing the descriptor gives back a lock the probe
// won.
bool can_lock(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

const std::string k_own_pid_line = std::to_string(::getpid()) + "\n";

TEST(SingleInstance, TakesAFreeLockAndWritesThePidOverOldContents) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // none: no file yet
    };
    // The stale pid has twelve digits, more than a Linux pid can have, so digits left over from it
    // would show if the file were not cut before writing.
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt},
        {"a longer stale pid", std::string("123456789012\n")},
        {"an empty file", std::string()},
        {"junk", std::string("not a pid at all, and long enough to be cut\n\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder dir;
        if (c.before) std::ofstream(dir.lock_file(), std::ios::binary) << *c.before;
        FakeTime time;
        auto lock = platform::acquire_instance_lock(dir.path(), time.pacing());
        EXPECT_EQ(lock.state(), State::Held);
        EXPECT_GE(lock.fd(), 0);
        EXPECT_TRUE(time.sleeps.empty());
        EXPECT_EQ(read_all(dir.lock_file()), k_own_pid_line);
        EXPECT_FALSE(can_lock(dir.lock_file()));
    }
}

TEST(SingleInstance, CreatesMissingFoldersAndTheFileWithModeLessUmask) {
    Folder dir;
    const auto nested = dir.path() / "a" / "b";
    // With umask 027 a file requested with 0644, for example, ends up as 0640. The mask belongs to
    // the whole process, so it is put back before an assertion can leave the test.
    const mode_t old = ::umask(027);
    auto lock = platform::acquire_instance_lock(nested);
    ::umask(old);
    ASSERT_EQ(lock.state(), State::Held);
    struct stat st {};
    ASSERT_EQ(::stat((nested / "instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A child process that inherited the descriptor would share the flock and could keep it alive
    // after this process ends.
    EXPECT_EQ(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(lock.fd(), F_GETFL) & O_ACCMODE, O_WRONLY);
}

TEST(SingleInstance, GivesUpAfterTenSecondsOfRetriesEvery250Ms) {
    Folder dir;
    std::ofstream(dir.lock_file(), std::ios::binary) << "4242\n";
    Holder other(dir.lock_file());
    FakeTime time;
    std::size_t attempts = 0;
    auto pacing = time.pacing();
    // Performs the real flock but counts the calls; 0 means locked, anything else is the errno
    // that decides between retrying and giving up.
    pacing.try_lock = [&attempts](int fd) {
        ++attempts;
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    };
    const auto start = time.now;
    rt::log::ScopedCapture cap;
    auto lock = platform::acquire_instance_lock(dir.path(), pacing);
    EXPECT_EQ(lock.state(), State::Busy);
    EXPECT_EQ(lock.fd(), -1);
    // Attempts at 0, 0.25 … 10 s: the one at the deadline still counts.
    EXPECT_EQ(attempts, 41u);
    // 10 s divided by 250 ms gives 40 sleeps, one fewer than the attempts because the first
    // attempt needs no wait.
    ASSERT_EQ(time.sleeps.size(), 40u);
    for (auto d : time.sleeps) EXPECT_EQ(d, 250ms);
    EXPECT_EQ(time.now - start, 10s);
    // The holder's file is left as it was, and a busy result says nothing itself.
    EXPECT_EQ(read_all(dir.lock_file()), "4242\n");
    EXPECT_TRUE(cap->records().empty());
}

TEST(SingleInstance, TakesTheLockOnceTheHolderLetsGoDuringTheWait) {
    // Releasing in sleep 1 lets the second attempt win at 0.25 s; releasing in sleep 39 lets the
    // fortieth win at 9.75 s, still inside the limit.
    for (std::size_t released_after : {1u, 5u, 39u}) {
        SCOPED_TRACE(released_after);
        Folder dir;
        auto other = std::make_unique<Holder>(dir.lock_file());
        FakeTime time;
        time.on_sleep = [&](std::size_t n) {
            if (n == released_after) other->release();
        };
        auto lock = platform::acquire_instance_lock(dir.path(), time.pacing());
        EXPECT_EQ(lock.state(), State::Held);
        EXPECT_EQ(time.sleeps.size(), released_after);
        EXPECT_EQ(read_all(dir.lock_file()), k_own_pid_line);
    }
}

TEST(SingleInstance, RunsUnguardedWhenTheFileCannotBeOpened) {
    Folder dir;
    // A regular file where the folder should be: neither the folder nor the file can be made.
    const auto blocked = dir.path() / "not-a-folder";
    std::ofstream(blocked) << "x";
    rt::log::ScopedCapture cap;
    auto lock = platform::acquire_instance_lock(blocked);
    EXPECT_EQ(lock.state(), State::Unguarded);
    EXPECT_EQ(lock.fd(), -1);
    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::Warn);
    EXPECT_EQ(records[0].target, "tandemdesk_platform::single_instance");
    EXPECT_EQ(records[0].message, "instance lock unavailable (Not a directory) — running unguarded");
}

TEST(SingleInstance, RunsUnguardedKeepingTheDescriptorWhenLockingFailsOtherwise) {
    struct Case {
        int error;
        const char* text;
    };
    const std::vector<Case> cases = {
        {ENOLCK, "No locks available"},
        {EBADF, "Bad file descriptor"},
        {EINTR, "Interrupted system call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Folder dir;
        FakeTime time;
        auto pacing = time.pacing();
        // None of these codes says that somebody else holds the lock, so the first failure ends
        // the attempt. Even EINTR is not retried, which the empty sleep list shows.
        pacing.try_lock = [&c](int) { return c.error; };
        rt::log::ScopedCapture cap;
        auto lock = platform::acquire_instance_lock(dir.path(), pacing);
        EXPECT_EQ(lock.state(), State::Unguarded);
        EXPECT_GE(lock.fd(), 0);
        EXPECT_TRUE(time.sleeps.empty());
        // The file was created by the open, but the pid is written only once the lock is held.
        EXPECT_EQ(read_all(dir.lock_file()), "");
        EXPECT_TRUE(cap->contains(rt::log::Level::Warn,
                                  std::string("instance lock failed (") + c.text + ") — running unguarded"));
    }
}

TEST(SingleInstance, ClosingOrDroppingItFreesTheLock) {
    Folder dir;
    {
        auto lock = platform::acquire_instance_lock(dir.path());
        ASSERT_EQ(lock.state(), State::Held);
        // The descriptor moves along and the source is left with -1, so destroying the source
        // cannot free the lock.
        auto moved = std::move(lock);
        EXPECT_EQ(lock.fd(), -1);
        EXPECT_FALSE(can_lock(dir.lock_file()));
        moved.close();
        EXPECT_EQ(moved.fd(), -1);
        EXPECT_TRUE(can_lock(dir.lock_file()));
    }
    {
        auto lock = platform::acquire_instance_lock(dir.path());
        ASSERT_EQ(lock.state(), State::Held);
    }
    EXPECT_TRUE(can_lock(dir.lock_file()));
    // The file stays behind with the last holder's pid.
    EXPECT_EQ(read_all(dir.lock_file()), k_own_pid_line);
}

TEST(SingleInstance, FoldersDoNotExcludeEachOther) {
    Folder a;
    Folder b;
    auto first = platform::acquire_instance_lock(a.path());
    FakeTime time;
    // If the folders shared a lock, this call would have to wait, and the fake clock would have
    // recorded sleeps.
    auto second = platform::acquire_instance_lock(b.path(), time.pacing());
    EXPECT_EQ(first.state(), State::Held);
    EXPECT_EQ(second.state(), State::Held);
    EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
