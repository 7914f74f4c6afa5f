// The clip folder mounted for real in a private runtime folder: the listed tree and its
// attributes, reads after the pull, opens parked on the promise (one list, one pull
// thread), failed and revoked promises, Ctrl+C on a blocked reader, inode numbers and
// the kernel's entries across publishes, the wait bound counted from progress, the
// folder's safety checks, and the mount's end at exit, at a crash and after a stale one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fuse/clip_folder_fuse.hpp"
#include "runtime/log.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tandemdesk::testing::ChildProcess;
using tandemdesk::testing::wait_until;
using Level = rt::log::Level;

// CI counts as off when the variable is unset, empty, "0" or "false"; another value, such as
// "true" or "1", turns it on.
bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

bool on_path(const std::string& program) {
    // The fallback to "" is needed because building a string from a null pointer is undefined. An
    // unset PATH then yields no folders and the search returns false.
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty PATH entries, as in "/bin::/usr/bin", are skipped rather than read as the current
        // folder. The first hit ends the search.
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Why this machine cannot mount a FUSE folder, or none.
std::optional<std::string> fuse_missing() {
    // The device is really opened, for reading and writing, because the node can exist while this
    // user may not open it.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fmt::format("cannot open /dev/fuse ({})", std::strerror(errno));
    ::close(fd);
    // libfuse calls this helper to mount for a user who is not root, so an open device alone is
    // not enough.
    if (!on_path("fusermount3")) return std::string("needs fusermount3");
    return std::nullopt;
}

// Skipped for a developer without FUSE, failed under CI, which must run these.
#define REQUIRE_FUSE()                                                                      \
    do {                                                                                    \
        if (auto missing = fuse_missing()) {                                                \
            if (in_ci()) FAIL() << "failed: " << *missing << " (CI must run this test, not skip it)"; \
            GTEST_SKIP() << "skipped: " << *missing;                                        \
        }                                                                                   \
    } while (false)

// Reads the kernel's mount table instead of calling stat on the folder, so a mount whose server
// has died is still found. The comparison is on exact text: the table escapes characters such as
// spaces, which the test's folder names do not contain.
bool mounted_at(const fs::path& point) {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, where;
        // The mount point is the fifth field of a mountinfo line, so the four before it are read
        // just to get past them.
        fields >> id >> parent >> dev >> root >> where;
        if (where == point.string()) return true;
    }
    return false;
}

// The threads whose kernel name starts with the folder's (15 bytes kept: loop and pulls alike).
int clip_threads() {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // A thread may end between the directory walk and this open. The name then stays empty and
        // the thread is not counted.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // The prefix is exactly 15 characters long, the most the kernel keeps of a thread name, so
        // longer names that start with it look the same here.
        if (name.rfind("tandemdesk-clip", 0) == 0) ++count;
    }
    return count;
}

// The whole file, or the errno of the open or read that failed.
std::expected<std::string, int> read_all(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // Saved before the close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        // A read of 0 is the end of the file, so an empty file gives an empty string and not an
        // error.
        if (got == 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

// Turns stat into one value to compare: 0 for success, otherwise the errno. Callers that want just
// the result leave out st, and the attributes land in a local.
int stat_errno(const fs::path& path, struct stat* st = nullptr) {
    struct stat local {};
    return ::stat(path.c_str(), st ? st : &local) == 0 ? 0 : errno;
}

// Names come back in the order readdir gave them, unsorted and with "." and "..", so tests can
// check the folder's own order. A folder that cannot be opened gives an empty vector, which
// differs from an empty folder with its two dot entries.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

using Answer = std::expected<std::vector<PromisedEntry>, PlatformError>;

// A promise whose fetch blocks until released (or answers at once when not gated).
class GatedPromise final : public FilePromise {
public:
    // The gate starts open for a promise that is not gated, so its fetch never blocks.
    GatedPromise(Answer answer, bool gated) : answer_(std::move(answer)), open_(!gated) {}

    Answer fetch() override {
        // Counted before the wait, so a test can see that a pull has begun while it is still held
        // at the gate.
        ++fetches;
        std::unique_lock lock(mutex_);
        // The predicate makes the order harmless: a release that comes before the fetch is not
        // lost. Nothing closes the gate again, so later fetches pass straight through.
        gate_.wait(lock, [&] { return open_; });
        return answer_;
    }
    bool pull_started() const override { return fetches > 0; }
    bool failed() const override { return revoked; }
    // Stays empty until moved() is called. A gated promise that a test leaves alone therefore
    // reports no progress at all.
    std::optional<std::chrono::steady_clock::time_point> last_progress() const override {
        std::lock_guard lock(mutex_);
        return progress_;
    }

    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        gate_.notify_all();
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // Stamps progress with the current time without opening the gate, which lets a test imitate a
    // slow transfer that is still alive.
    void moved() {
        std::lock_guard lock(mutex_);
        progress_ = std::chrono::steady_clock::now();
    }

    // Atomic because fetch() raises it on the pulling thread while the test thread polls it,
    // outside the mutex.
    std::atomic<int> fetches = 0;
    std::atomic<bool> revoked = false;

private:
    // Const and returned by copy, so a repeated fetch gives the same answer, failures included.
    const Answer answer_;
    // Mutable so that the const getters can lock it; it guards open_ and progress_.
    mutable std::mutex mutex_;
    std::condition_variable gate_;
    bool open_;
    std::optional<std::chrono::steady_clock::time_point> progress_;
};

struct Notice {
    std::string title;
    std::string body;
};

// Gives a test its own runtime folder, mount and promises. SetUp prepares paths but mounts
// nothing: a test calls mount() itself, after it has arranged the folder or chosen a wait limit.
// Promises and notices are kept here because the folder's threads can still use them until
// TearDown has unmounted.
class ClipFolderFuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The macro returns from SetUp on a skip or failure. GoogleTest then leaves out the test
        // body but still runs TearDown, which must cope with empty members.
        REQUIRE_FUSE();
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/td-clipfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        // The runtime folder is absolute, so it wins and no temporary folder needs to be given.
        // The mount point becomes "tandemdesk-<uid>/clip" below it.
        point_ = clip_mountpoint(runtime_.c_str(), nullptr, ::getuid());
        staged_ = runtime_ / "staged";
        fs::create_directories(staged_);
    }

    void TearDown() override {
        // Gates open first, so that no pull is left blocked in fetch() while the folder is being
        // unmounted and destroyed. This also covers tests that ended early on a failed assertion.
        for (auto& p : promises_) p->release();
        if (folder_) folder_->unmount();
        folder_.reset();
        std::error_code ec;
        // An empty path means SetUp stopped before making the folder. While something is still
        // mounted nothing is deleted, since the recursive delete would walk into the mount.
        if (!runtime_.empty() && !mounted_at(point_)) fs::remove_all(runtime_, ec);
    }

    ClipFolderFuse& mount(std::chrono::milliseconds wait_limit = k_clip_wait_limit) {
        ClipFolderOptions options;
        options.mount_point = point_;
        options.wait_limit = wait_limit;
        // The views are copied into strings because they may not outlive the call, and the lock
        // lets the callback run on another thread than the test's.
        options.notify = [this](std::string_view title, std::string_view body) {
            std::lock_guard lock(notices_mutex_);
            notices_.push_back({std::string(title), std::string(body)});
        };
        auto mounted = ClipFolderFuse::mount(std::move(options));
        // Throws instead of asserting, because a fatal assertion can be used only in a function
        // returning void. GoogleTest reports the exception as a failure of the test.
        if (!mounted) throw std::runtime_error(mounted.error().text());
        folder_ = *mounted;
        return *folder_;
    }

    std::shared_ptr<GatedPromise> promise(Answer answer, bool gated = false) {
        auto p = std::make_shared<GatedPromise>(std::move(answer), gated);
        // Remembered so that TearDown can open its gate, whatever state the test left it in.
        promises_.push_back(p);
        return p;
    }

    fs::path stage(const std::string& relative, const std::string& content) {
        const fs::path path = staged_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Returns a copy made under the lock, so the caller can look through it while further notices
    // arrive.
    std::vector<Notice> notices() {
        std::lock_guard lock(notices_mutex_);
        return notices_;
    }

    fs::path runtime_;
    fs::path point_;
    fs::path staged_;
    std::shared_ptr<ClipFolderFuse> folder_;
    std::vector<std::shared_ptr<GatedPromise>> promises_;
    std::mutex notices_mutex_;
    std::vector<Notice> notices_;
};

TEST(ClipMountpoint, TakesOnlyAbsoluteFoldersAndAUserFolderOfItsOwn) {
    struct Case {
        const char* runtime_dir;
        const char* tmpdir;
        const char* expected;
    };
    // The runtime folder is tried first, then the temporary folder, then "/tmp". A value that is
    // null, empty or relative is passed over: "run/user" with no temporary folder ends at
    // "/tmp/tandemdesk-1000/clip".
    const Case cases[] = {
        {"/run/user/1000", "/var/tmp", "/run/user/1000/tandemdesk-1000/clip"},
        {"", "/var/tmp", "/var/tmp/tandemdesk-1000/clip"},  // empty: not a relative "tandemdesk-…"
        {"run/user", nullptr, "/tmp/tandemdesk-1000/clip"},
        {nullptr, "/var/tmp", "/var/tmp/tandemdesk-1000/clip"},
        {nullptr, "tmp", "/tmp/tandemdesk-1000/clip"},
        {nullptr, nullptr, "/tmp/tandemdesk-1000/clip"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clip_mountpoint(c.runtime_dir, c.tmpdir, 1000), fs::path(c.expected))
            << (c.runtime_dir ? c.runtime_dir : "(unset)") << " / " << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

TEST_F(ClipFolderFuseTest, ListsTheCleanedTreeWithItsAttributesAndRefusesWrites) {
    rt::log::ScopedCapture logs;
    ClipFolderFuse& folder = mount();
    // The returned paths are the top-level items, files before folders. "a/b/c.txt" contributes
    // "a", the colon in "a:b" becomes an underscore, and "../escape" and "/abs" are dropped. Of
    // the folders just "empty" is new, as "a/b" and "same" are already there.
    const auto paths = folder.publish_clip_tree(
        {{"report.pdf", 1000}, {"a/b/c.txt", 5}, {"a:b", 3}, {"same", 7}, {"../escape", 1}, {"/abs", 1}},
        {"empty", "a/b", "same"}, promise(Answer{}));

    EXPECT_EQ(paths, (std::vector<fs::path>{point_ / "report.pdf", point_ / "a", point_ / "a_b", point_ / "same",
                                            point_ / "empty"}));
    // Compared as an ordered list: the dot entries, then the items in the order they were
    // inserted.
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", "..", "report.pdf", "a", "a_b", "same", "empty"}));
    EXPECT_EQ(listing(point_ / "a"), (std::vector<std::string>{".", "..", "b"}));
    EXPECT_TRUE(logs->contains(Level::Warn, "clip vfs: unsafe paths left out of the folder"));

    struct Row {
        const char* path;
        mode_t mode;
        off_t size;
        nlink_t links;
        blkcnt_t blocks;
    };
    // Blocks are counted in units of 512 bytes, rounded up: 1000 bytes take 2, and 3, 5 or 7 bytes
    // take 1. Folders have size 0 and always 2 links, however many folders they hold.
    const Row rows[] = {
        {"", S_IFDIR | 0755, 0, 2, 0},
        {"report.pdf", S_IFREG | 0644, 1000, 1, 2},
        {"a", S_IFDIR | 0755, 0, 2, 0},
        {"a/b", S_IFDIR | 0755, 0, 2, 0},  // made on the way, then named again: stays as made
        {"a/b/c.txt", S_IFREG | 0644, 5, 1, 1},
        {"a_b", S_IFREG | 0644, 3, 1, 1},
        {"same", S_IFREG | 0644, 7, 1, 1},  // a file and a folder of one path: the file, inserted first
        {"empty", S_IFDIR | 0755, 0, 2, 0},
    };
    for (const Row& row : rows) {
        struct stat st {};
        ASSERT_EQ(stat_errno(point_ / row.path, &st), 0) << row.path;
        EXPECT_EQ(st.st_mode, row.mode) << row.path;
        EXPECT_EQ(st.st_size, row.size) << row.path;
        EXPECT_EQ(st.st_nlink, row.links) << row.path;
        EXPECT_EQ(st.st_blocks, row.blocks) << row.path;
        EXPECT_EQ(st.st_uid, ::getuid()) << row.path;
        EXPECT_EQ(st.st_gid, ::getgid()) << row.path;
    }
    struct stat root {};
    ASSERT_EQ(stat_errno(point_, &root), 0);
    // Inode 1 is the number FUSE reserves for the root of a mount.
    EXPECT_EQ(root.st_ino, 1u);
    // Cleaning must not leave a second way in: the name with its colon is gone, the dropped paths
    // do not reappear with their prefix cut off, and "c.txt" is not lifted out of "a/b".
    for (const char* absent : {"a:b", "escape", "abs", "a/c.txt"}) EXPECT_EQ(stat_errno(point_ / absent), ENOENT) << absent;

    EXPECT_EQ(::open((point_ / "new.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir((point_ / "made").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);

    // Publishing an empty tree replaces the previous one instead of adding to it.
    EXPECT_TRUE(folder.publish_clip_tree({}, {}, promise(Answer{})).empty());
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", ".."}));
}

TEST_F(ClipFolderFuseTest, ReadsComeFromTheStagedCopiesAfterOnePull) {
    rt::log::ScopedCapture logs;
    // Longer than the 65536-byte buffer in read_all, so reading the whole file takes more than one
    // read.
    std::string report(100'000, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 after the cast. Data served from a wrong offset therefore shows
    // up in the comparison.
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<char>(i * 7 + i / 251);
    const fs::path report_path = stage("tree/report.pdf", report);
    stage("tree/a/b/c.txt", "hello");
    // The answer names top-level items only. "a" points to a staged folder, and "a/b/c.txt" must
    // be found below it.
    auto p = promise(std::vector<PromisedEntry>{{"report.pdf", report_path}, {"a", staged_ / "tree/a"}});
    ClipFolderFuse& folder = mount();
    folder.publish_clip_tree({{"report.pdf", report.size()}, {"a/b/c.txt", 5}, {"missing.txt", 4}}, {}, p);

    EXPECT_EQ(read_all(point_ / "report.pdf"), report);
    EXPECT_EQ(read_all(point_ / "a/b/c.txt"), "hello");
    EXPECT_EQ(read_all(point_ / "report.pdf"), report);
    // A top-level item the pull did not bring.
    EXPECT_EQ(read_all(point_ / "missing.txt"), std::unexpected(ENOENT));
    // Opening a folder read-only succeeds; it is the read that fails.
    EXPECT_EQ(read_all(point_ / "a"), std::unexpected(EISDIR));
    // Five reads, one of them for an item that was not delivered, still cost a single fetch.
    EXPECT_EQ(p->fetches, 1);
    EXPECT_TRUE(logs->contains(Level::Info, "virtual clipboard read — starting the pull"));
    EXPECT_TRUE(logs->contains(Level::Info, "virtual clipboard staged"));

    struct Case {
        off_t offset;
        std::size_t size;
        std::size_t expected;
    };
    const off_t end = static_cast<off_t>(report.size());
    // With an end of 100000, a read at 99990 gets the last 10 bytes, and reads at 100000 and
    // 105000 get 0 bytes, not an error. The read at 12345 stops at 82345, inside the file, so it
    // must arrive in full.
    const Case cases[] = {{0, 4096, 4096}, {end - 10, 4096, 10}, {end, 4096, 0}, {end + 5000, 16, 0}, {12345, 70'000, 70'000}};
    const int fd = ::open((point_ / "report.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        std::string buf(c.size, '\0');
        const ssize_t got = ::pread(fd, buf.data(), c.size, c.offset);
        ASSERT_EQ(got, static_cast<ssize_t>(c.expected)) << c.offset;
        // The offset is capped at the file's length because substr throws for a position past the
        // end. 105000 becomes 100000, which gives an empty string.
        EXPECT_EQ(buf.substr(0, c.expected), report.substr(std::min<std::size_t>(c.offset, report.size()), c.expected))
            << c.offset;
    }
    ::close(fd);
}

TEST_F(ClipFolderFuseTest, OpensWaitInOneListOnOnePullAndAreServedWhenItLands) {
    const std::string text = "served after the pull";
    const fs::path file = stage("tree/doc.txt", text);
    stage("tree/dir/inner.txt", "inner");
    auto p = promise(std::vector<PromisedEntry>{{"doc.txt", file}, {"dir", staged_ / "tree/dir"}}, true);
    ClipFolderFuse& folder = mount();
    folder.publish_clip_tree({{"doc.txt", text.size()}, {"dir/inner.txt", 5}}, {}, p);
    // Listing and attributes do not pull.
    EXPECT_EQ(stat_errno(point_ / "doc.txt"), 0);
    // The two dot entries, "doc.txt" and "dir".
    EXPECT_EQ(listing(point_).size(), 4u);
    EXPECT_EQ(p->fetches, 0);

    // Each reader needs a thread of its own, since the open blocks in the kernel until the pull
    // lands. Two of them ask for the same file and one for a file inside a folder.
    auto first = std::async(std::launch::async, [&] { return read_all(point_ / "doc.txt"); });
    auto second = std::async(std::launch::async, [&] { return read_all(point_ / "dir/inner.txt"); });
    auto third = std::async(std::launch::async, [&] { return read_all(point_ / "doc.txt"); });
    // Waits for both conditions, so that the threads are counted when all three opens are parked
    // and the pull is already running.
    ASSERT_TRUE(wait_until([&] { return folder.waiting_opens() == 3 && p->fetches == 1; }));
    // The request loop and the one pull: no thread per waiting open.
    EXPECT_EQ(clip_threads(), 2);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    p->release();
    EXPECT_EQ(first.get(), text);
    EXPECT_EQ(second.get(), "inner");
    EXPECT_EQ(third.get(), text);
    EXPECT_EQ(p->fetches, 1);
    EXPECT_EQ(folder.waiting_opens(), 0u);
    // Polled because the pull's thread may end slightly after the readers have been answered. The
    // one left is the request loop.
    ASSERT_TRUE(wait_until([] { return clip_threads() == 1; }));
}

TEST_F(ClipFolderFuseTest, AFailedPullFailsItsOpensAndTellsTheUserUnlessTheUserCausedIt) {
    rt::log::ScopedCapture logs;
    ClipFolderFuse& folder = mount();
    struct Case {
        const char* reason;
        bool shown;
    };
    // The reason decides whether the user is told: a lost connection is shown, while a cancel or a
    // newer paste is the user's own doing and is just logged.
    const Case cases[] = {
        {"the copying machine disconnected", true},
        {"cancelled", false},
        {"superseded by a newer paste", false},
    };
    for (const Case& c : cases) {
        // Cleared, and the notices counted afresh, so that the checks below cannot be satisfied by
        // what an earlier case left behind.
        logs.sink().clear();
        const std::size_t before = notices().size();
        auto p = promise(std::unexpected(PlatformError::api(c.reason)));
        folder.publish_clip_tree({{"f.txt", 3}}, {}, p);
        EXPECT_EQ(read_all(point_ / "f.txt"), std::unexpected(EIO)) << c.reason;
        const auto records = logs->records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const rt::log::Record& r) {
            return r.level == Level::Warn && r.message == "virtual clipboard pull failed" && r.get("reason") == c.reason;
        })) << c.reason;
        const auto now = notices();
        ASSERT_EQ(now.size(), before + (c.shown ? 1 : 0)) << c.reason;
        if (c.shown) {
            EXPECT_EQ(now.back().title, "Tandemdesk — paste failed");
            EXPECT_EQ(now.back().body, c.reason);
        }
        // A failed pull is tried again at the next open; the promise still stands.
        EXPECT_EQ(read_all(point_ / "f.txt"), std::unexpected(EIO));
        // Two opens, two fetches: the failure is not remembered as the answer for this tree.
        EXPECT_EQ(p->fetches, 2) << c.reason;
    }

    // A revoked promise is not fetched; a cleared tree has none.
    auto revoked = promise(std::vector<PromisedEntry>{});
    // Makes failed() return true before any open, so the folder has to answer EIO without calling
    // fetch().
    revoked->revoked = true;
    folder.publish_clip_tree({{"f.txt", 3}}, {}, revoked);
    EXPECT_EQ(read_all(point_ / "f.txt"), std::unexpected(EIO));
    EXPECT_EQ(revoked->fetches, 0);
    folder.clear_clip_tree();
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", ".."}));
    // ENOENT and not EIO: after the clear the name itself is gone, not merely its content.
    EXPECT_EQ(read_all(point_ / "f.txt"), std::unexpected(ENOENT));
}

TEST_F(ClipFolderFuseTest, CtrlCOnAReaderBlockedInOpenIsAnsweredAtOnce) {
    auto p = promise(std::vector<PromisedEntry>{{"big.iso", stage("tree/big.iso", "data")}}, true);
    ClipFolderFuse& folder = mount();
    folder.publish_clip_tree({{"big.iso", 4}}, {}, p);
    // Python's SIGINT handler is set by hand because a child can inherit the signal as ignored,
    // and Python would then not install it. The flushes matter because output to a pipe is
    // otherwise buffered and the test would wait for lines already printed.
    const char* script =
        "import signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "print('opening', flush=True)\n"
        "try:\n"
        "    open(sys.argv[1], 'rb').read()\n"
        "    print('read', flush=True)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "except OSError as e:\n"
        "    print('error', e.errno, flush=True)\n";
    auto reader = ChildProcess::start({"python3", "-c", script, (point_ / "big.iso").string()});
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->read_line(), "opening");
    // "opening" is printed before the open call, so the signal must wait until the folder itself
    // reports the parked open.
    ASSERT_TRUE(wait_until([&] { return folder.waiting_opens() == 1; }));

    ASSERT_EQ(::kill(reader->pid(), SIGINT), 0);
    // Answered while the pull still hangs: the interrupt does not wait for the transfer.
    EXPECT_EQ(reader->read_line(20s), "interrupted");
    // Confirms that the answer came from the interrupt: the gate was still shut, so the pull
    // cannot have ended the wait.
    EXPECT_FALSE(p->released());
    EXPECT_EQ(folder.waiting_opens(), 0u);

    // The pull goes on, and a later open is served from it.
    auto later = std::async(std::launch::async, [&] { return read_all(point_ / "big.iso"); });
    ASSERT_TRUE(wait_until([&] { return folder.waiting_opens() == 1; }));
    p->release();
    EXPECT_EQ(later.get(), "data");
    // The later open joined the pull that was already running, so the interrupt neither cancelled
    // nor restarted it.
    EXPECT_EQ(p->fetches, 1);
}

TEST_F(ClipFolderFuseTest, ANewTreeGetsNewInodesAndTheOldOnesReadEio) {
    const fs::path a_both = stage("a/both.txt", "AAAA");
    const fs::path a_one = stage("a/one.txt", "one");
    const fs::path b_both = stage("b/both.txt", "BBBBBB");
    const fs::path b_two = stage("b/two.txt", "tw");
    ClipFolderFuse& folder = mount();
    // "both.txt" is in both trees with different lengths, 4 and 6 bytes, so an entry the kernel
    // wrongly kept would show in its size as well as its content.
    folder.publish_clip_tree({{"one.txt", 3}, {"both.txt", 4}, {"sub/deep.txt", 1}}, {},
                             promise(std::vector<PromisedEntry>{{"one.txt", a_one}, {"both.txt", a_both}}));
    // This first open also triggers the pull. The descriptor stays open across the next publish to
    // test what an old inode still gives.
    const int held = ::open((point_ / "both.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    char buf[16] = {};
    ASSERT_EQ(::pread(held, buf, sizeof buf, 0), 4);
    std::vector<ino_t> old_inodes;
    for (const char* name : {"one.txt", "both.txt", "sub", "sub/deep.txt"}) {
        struct stat st {};
        ASSERT_EQ(stat_errno(point_ / name, &st), 0) << name;
        old_inodes.push_back(st.st_ino);
    }
    // A folder from the old tree is held open as well; attributes asked through it later must not
    // come from the new tree.
    const int held_dir = ::open((point_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_dir, 0);

    // Within the kernel's 1-second validity of what it was just told.
    folder.publish_clip_tree({{"both.txt", 6}, {"two.txt", 2}}, {},
                             promise(std::vector<PromisedEntry>{{"both.txt", b_both}, {"two.txt", b_two}}));
    EXPECT_EQ(stat_errno(point_ / "one.txt"), ENOENT);
    EXPECT_EQ(stat_errno(point_ / "sub"), ENOENT);
    struct stat both {};
    ASSERT_EQ(stat_errno(point_ / "both.txt", &both), 0);
    EXPECT_EQ(both.st_size, 6);
    struct stat two {};
    ASSERT_EQ(stat_errno(point_ / "two.txt", &two), 0);
    for (ino_t old : old_inodes) {
        // Greater than every old number, not just different, so a number from the first tree is
        // not used again in the second.
        EXPECT_GT(both.st_ino, old);
        EXPECT_GT(two.st_ino, old);
    }
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", "..", "both.txt", "two.txt"}));

    // The file held open across the publish reads nothing of the new tree's.
    EXPECT_EQ(::pread(held, buf, sizeof buf, 0), -1);
    // The descriptor stays valid for the process, yet its inode belongs to the replaced tree, so
    // the read is an error rather than old or new bytes.
    EXPECT_EQ(errno, EIO);
    ::close(held);
    struct stat gone {};
    EXPECT_EQ(::fstat(held_dir, &gone), -1);
    EXPECT_EQ(errno, EIO);
    ::close(held_dir);
    EXPECT_EQ(read_all(point_ / "both.txt"), "BBBBBB");

    folder.clear_clip_tree();
    EXPECT_EQ(stat_errno(point_ / "both.txt"), ENOENT);
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", ".."}));
}

TEST_F(ClipFolderFuseTest, APublishFailsTheWaitingOpensAndTheOldPullChangesNothing) {
    // Gated, so that this pull is still running when the second tree is published. Both files have
    // the same name and length and differ in content alone.
    auto old_pull = promise(std::vector<PromisedEntry>{{"x.txt", stage("old/x.txt", "old")}}, true);
    ClipFolderFuse& folder = mount();
    folder.publish_clip_tree({{"x.txt", 3}}, {}, old_pull);
    auto waiting = std::async(std::launch::async, [&] { return read_all(point_ / "x.txt"); });
    ASSERT_TRUE(wait_until([&] { return folder.waiting_opens() == 1; }));

    auto fresh = promise(std::vector<PromisedEntry>{{"x.txt", stage("new/x.txt", "new")}}, true);
    folder.publish_clip_tree({{"x.txt", 3}}, {}, fresh);
    // The reader is answered while the old gate is still shut, so the publish itself ended the
    // wait.
    EXPECT_EQ(waiting.get(), std::unexpected(EIO));
    old_pull->release();
    // With one thread left the old pull has returned its answer, so whatever that answer could
    // have changed has already happened before the next open.
    ASSERT_TRUE(wait_until([] { return clip_threads() == 1; }));

    auto next = std::async(std::launch::async, [&] { return read_all(point_ / "x.txt"); });
    // If the old pull's result had been taken for the new tree, this open would be served at once
    // and never be seen waiting.
    ASSERT_TRUE(wait_until([&] { return folder.waiting_opens() == 1; }));
    fresh->release();
    EXPECT_EQ(next.get(), "new");
}

TEST_F(ClipFolderFuseTest, AWaitGivesUpOnlyAfterTheLimitWithoutProgress) {
    rt::log::ScopedCapture logs;
    constexpr auto limit = 1500ms;
    auto p = promise(std::vector<PromisedEntry>{{"slow.bin", stage("t/slow.bin", "slow")}}, true);
    ClipFolderFuse& folder = mount(limit);
    folder.publish_clip_tree({{"slow.bin", 4}}, {}, p);
    auto reader = std::async(std::launch::async, [&] { return read_all(point_ / "slow.bin"); });
    ASSERT_TRUE(wait_until([&] { return folder.waiting_opens() == 1; }));

    // A pull that keeps moving for twice the limit is waited for.
    const auto moving_until = std::chrono::steady_clock::now() + 2 * limit;
    // Progress is stamped about every 100 ms for 3 seconds, twice the limit of 1.5 seconds. A
    // bound counted from the start of the wait would have fired halfway through.
    while (std::chrono::steady_clock::now() < moving_until) {
        p->moved();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(folder.waiting_opens(), 1u);

    // Once it stops, the wait ends with EIO and says why.
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    // The gate is never opened in this test body, so EIO can only come from the wait limit;
    // TearDown releases the pull afterwards.
    EXPECT_EQ(reader.get(), std::unexpected(EIO));
    EXPECT_TRUE(logs->contains(Level::Warn, "virtual clipboard read gave up: the pull made no progress"));
}

TEST_F(ClipFolderFuseTest, TheUserFolderMustBeARealFolderOfThisUserAndIsClosedToOthers) {
    rt::log::ScopedCapture logs;
    // The per-user folder that holds the mount point. The checks concern this folder, which others
    // could have prepared before the mount.
    const fs::path owner_dir = point_.parent_path();
    const fs::path elsewhere = runtime_ / "elsewhere";
    fs::create_directories(elsewhere);

    // Expects the mount to fail with Unavailable and a warning. The fatal assertion returns from
    // this lambda alone, so the test goes on with the next case.
    auto refused = [&](const char* what) {
        ClipFolderOptions options;
        options.mount_point = point_;
        auto mounted = ClipFolderFuse::mount(options);
        ASSERT_FALSE(mounted) << what;
        EXPECT_EQ(mounted.error().kind, PlatformError::Kind::Unavailable) << what;
        EXPECT_TRUE(logs->contains(Level::Warn, "clip vfs: cannot create mountpoint: ")) << what;
        // Shows that the link was not followed: nothing was created in the folder it points to.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << what;
        logs.sink().clear();
    };
    fs::create_directory_symlink(elsewhere, owner_dir);
    refused("a link");
    // Removes the link itself and leaves its target, which makes room for a real folder.
    fs::remove(owner_dir);

    fs::create_directory(owner_dir);
    // Giving a folder to another user needs root, so this case is left out for an ordinary user.
    // Ownership is given back afterwards, because the mount below has to succeed in the same
    // folder.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(owner_dir.c_str(), 4242, 4242), 0);
        refused("another user's folder");
        ASSERT_EQ(::chown(owner_dir.c_str(), 0, 0), 0);
    }

    // Starts out readable by others, so the 0700 found later must have been set by the mount.
    fs::permissions(owner_dir, fs::perms(0755));
    mount();
    struct stat st {};
    ASSERT_EQ(::lstat(owner_dir.c_str(), &st), 0);
    // The mask keeps the permission bits together with the setuid, setgid and sticky bits, so none
    // of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(mounted_at(point_));
    EXPECT_TRUE(logs->contains(Level::Info, "virtual clipboard files mounted"));
}

TEST_F(ClipFolderFuseTest, AStaleMountIsDetachedBeforeMounting) {
    if (::getuid() != 0) GTEST_SKIP() << "making a dead mount by hand needs root";
    // A mount whose server is gone: what a run killed without auto_unmount leaves.
    fs::create_directories(point_);
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The mode is octal and marks the root as a folder. The descriptor ties the mount to this
    // process as its server.
    const std::string data = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fd);
    ASSERT_EQ(::mount("stale", point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()), 0) << std::strerror(errno);
    ::close(fd);
    // Closing the last descriptor ends the FUSE connection while the mount stays in the table, and
    // this is the errno such a dead mount gives.
    ASSERT_EQ(stat_errno(point_), ENOTCONN);

    ClipFolderFuse& folder = mount();
    folder.publish_clip_tree({{"fresh.txt", 1}}, {}, promise(Answer{}));
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", "..", "fresh.txt"}));
    folder.unmount();
    EXPECT_FALSE(mounted_at(point_));
    // Success here means the mount point is a plain folder again. TearDown will call unmount() a
    // second time, which has to be accepted.
    EXPECT_EQ(stat_errno(point_), 0);
}

TEST_F(ClipFolderFuseTest, TheMountEndsWithTheProcessWhetherItExitsOrIsKilled) {
    const std::string peer = tandemdesk::testing::build_program("clip_folder_peer");
    ASSERT_EQ(::access(peer.c_str(), X_OK), 0) << "not built: " << peer;
    // The peer's log lines (stderr) come on its stdout too.
    auto start = [&] {
        // The shell gets the peer's path as $0 and replaces itself with it through exec. The
        // process id then stays that of the peer, so the SIGKILL below reaches it and not a shell
        // around it.
        return ChildProcess::start({"env", "XDG_RUNTIME_DIR=" + runtime_.string(), "sh", "-c", "exec \"$0\" 2>&1", peer});
    };
    // Skips other lines until one contains the text. It returns false once read_line yields
    // nothing more, so a missing line ends the wait instead of hanging the test.
    auto wait_for_line = [](ChildProcess& child, const std::string& text) {
        for (;;) {
            auto line = child.read_line(20s);
            if (!line) return false;
            if (line->find(text) != std::string::npos) return true;
        }
    };

    auto exiting = start();
    ASSERT_TRUE(exiting);
    ASSERT_TRUE(wait_for_line(*exiting, "mounted " + point_.string()));
    EXPECT_TRUE(mounted_at(point_));
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", "..", "held.txt"}));
    ASSERT_TRUE(exiting->write_line("exit"));
    // Unmounted by the process itself on its way out, not left to the helper.
    EXPECT_TRUE(wait_for_line(*exiting, "virtual clipboard files unmounted"));
    EXPECT_FALSE(wait_for_line(*exiting, "\n"));  // to the end of its output: it has exited
    EXPECT_FALSE(mounted_at(point_));
    exiting->stop();

    auto killed = start();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(wait_for_line(*killed, "mounted " + point_.string()));
    ASSERT_TRUE(mounted_at(point_));
    // SIGKILL cannot be caught, so no cleanup code of the peer runs and the mount has to be ended
    // from outside the process.
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    // Polled, since the unmount follows the death of the process and is not part of it.
    EXPECT_TRUE(wait_until([&] { return !mounted_at(point_); }, 20s));
    killed->stop();
    // A dead mount left behind would give ENOTCONN here; 0 means the plain folder is reachable
    // again.
    EXPECT_EQ(stat_errno(point_), 0);

    // The next run mounts again.
    ClipFolderFuse& folder = mount();
    folder.publish_clip_tree({{"again.txt", 1}}, {}, promise(Answer{}));
    EXPECT_EQ(listing(point_), (std::vector<std::string>{".", "..", "again.txt"}));
}

}  // namespace
}  // namespace tandemdesk::platform
