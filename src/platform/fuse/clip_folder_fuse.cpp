// The clip folder on FUSE: the promised tree in memory, the request loop, opens parked
// until the pull lands, and the mount's lifetime.
#define FUSE_USE_VERSION 314

#include "platform/fuse/clip_folder_fuse.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <fuse_log.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sanitize.hpp"
#include "platform/desktop/notify.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::clip_vfs";
constexpr std::string_view k_paste_failed_title = "Tandemdesk — paste failed";
// Pull endings that the user asked for or caused: logged, never shown.
constexpr std::array<std::string_view, 2> k_quiet_failures = {"cancelled", "superseded by a newer paste"};
constexpr const char* k_mount_options = "ro,noatime,fsname=tandemdesk,auto_unmount";
constexpr std::chrono::seconds k_detach_timeout{10};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// libfuse reports its failures through its log hook; the last line on this thread is the
// reason a mount gave.
thread_local std::string t_last_fuse_message;

void fuse_log_to_ours(enum fuse_log_level level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (level <= FUSE_LOG_ERR) t_last_fuse_message = text;
    rt::log::debug(k_target, fmt::format("libfuse: {}", text));
}

bool absolute_dir_value(const char* value) { return value != nullptr && value[0] == '/'; }

// The top-level name a pulled entry is staged under, cleaned as the tree's names are.
std::string cleaned_top_name(std::string_view name) {
    if (auto parts = core::sanitize_relative_path(name); parts && parts->size() == 1) return std::move(parts->front());
    return core::sanitize_file_name(name);
}

// Makes `dir` (0700) if missing and checks that it is a real folder of this user, closing
// it to others when it was not; returns it open.
std::expected<int, std::string> private_folder(int at, const char* name, const fs::path& shown, uid_t uid) {
    if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("{}: {}", shown.string(), errno_text(errno)));
    }
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", shown.string()));
        return std::unexpected(fmt::format("{}: {}", shown.string(), errno_text(error)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(fmt::format("{}: {}", shown.string(), errno_text(error)));
    }
    if (st.st_uid != uid) {
        ::close(fd);
        return std::unexpected(fmt::format("{} belongs to another user", shown.string()));
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(fmt::format("{}: {}", shown.string(), errno_text(error)));
    }
    return fd;
}

// The program's full path from PATH, or none.
std::optional<std::string> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            std::string full = fmt::format("{}/{}", dir, name);
            if (::access(full.c_str(), X_OK) == 0) return full;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// A small process of our own that detaches the mount when this one dies without
// unmounting. auto_unmount's helper runs as root, and the kernel keeps root out of a
// user's mount, so for a user it finds the dead folder unreadable and leaves it; this
// one runs as the user.
struct CrashWatch {
    pid_t pid = -1;
    int fd = -1;  // the write end; only this process holds it
};

std::optional<CrashWatch> start_crash_watch(const fs::path& point) {
    auto helper = find_program("fusermount3");
    if (!helper) helper = find_program("fusermount");
    if (!helper) return std::nullopt;
    const std::string target = point.string();
    const char* argv[] = {helper->c_str(), "-uz", target.c_str(), nullptr};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. Nothing of ours stays open (the FUSE
        // descriptor above all, or the dead mount would hang instead of failing).
        ::setsid();
        if (ends[0] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(ends[0], 3);
        }
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close_range(4, ~0U, 0);
        char byte = 0;
        ssize_t got = 0;
        do {
            got = ::read(3, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1) ::_exit(0);  // unmounted in order
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ends[0]);
    if (pid < 0) {
        ::close(ends[1]);
        return std::nullopt;
    }
    return CrashWatch{pid, ends[1]};
}

void end_crash_watch(CrashWatch& watch) {
    if (watch.pid < 0) return;
    const char done = 1;
    [[maybe_unused]] const auto wrote = ::write(watch.fd, &done, 1);
    ::close(watch.fd);
    while (::waitpid(watch.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    watch = {};
}

struct Node {
    std::string name;  // one cleaned component; empty for the root
    std::string path;  // cleaned components joined with "/"; empty for the root
    std::vector<std::size_t> children;  // positions in the node list
    std::size_t parent = 0;
    std::uint64_t size = 0;
    bool is_dir = true;
    bool known = false;  // the kernel was given its inode (a lookup answered)
};

enum class Pull { Idle, Pulling, Ready, Failed };

// An open parked until the pull of its tree ends.
struct Waiter {
    fuse_req_t req = nullptr;
    fuse_file_info fi{};
    std::uint64_t generation = 0;
    std::size_t node = 0;
    Clock::time_point arrived;
};

}  // namespace

struct ClipFolderFuse::Impl : std::enable_shared_from_this<ClipFolderFuse::Impl> {
    fs::path mount_point;
    uid_t uid = 0;
    gid_t gid = 0;
    std::function<void(std::string_view, std::string_view)> notify;
    std::chrono::milliseconds wait_limit{};

    // The tree and the pull. Lock order: this mutex, then libfuse's own locks (replies);
    // libfuse calls the interrupt hook holding a request's lock, so the hook never takes it.
    mutable std::mutex mutex;
    std::vector<Node> nodes;
    std::unordered_map<std::string, std::size_t> by_path;  // node path → position
    // nodes[i] (i > 0) has inode base + i; numbers up to base belonged to earlier trees.
    fuse_ino_t base = FUSE_ROOT_ID;
    timespec stamp{};
    std::uint64_t generation = 0;
    std::shared_ptr<FilePromise> promise;
    Pull pull = Pull::Idle;
    Clock::time_point pull_began;
    std::unordered_map<std::string, fs::path> staged;  // top-level name → staged copy (Ready)
    std::vector<Waiter> waiters;
    bool closed = false;

    // Touched by the request loop's thread only: requests the kernel interrupted.
    std::vector<fuse_req_t> interrupted;

    fuse_session* session = nullptr;
    int wake_fd = -1;
    std::jthread loop;
    std::atomic<bool> serving{false};
    std::atomic<bool> stopping{false};
    // Guards notifications to the kernel from other threads against the unmount.
    std::mutex notify_mutex;
    bool notify_open = false;
    std::mutex unmount_mutex;
    bool unmounted = false;
    CrashWatch crash_watch;

    Impl() { nodes.push_back(Node{}); }

    // ---- the tree (under mutex) ----

    fuse_ino_t ino_of(std::size_t index) const { return index == 0 ? FUSE_ROOT_ID : base + index; }

    // 0 and the node's position, or the error for an unknown (ENOENT) or replaced (EIO) inode.
    int locate(fuse_ino_t ino, std::size_t& index) const {
        if (ino == FUSE_ROOT_ID) {
            index = 0;
            return 0;
        }
        if (ino == 0) return ENOENT;
        if (ino <= base) return EIO;
        if (ino - base >= nodes.size()) return ENOENT;
        index = static_cast<std::size_t>(ino - base);
        return 0;
    }

    void insert(const std::vector<std::string>& parts, bool is_dir, std::uint64_t size) {
        std::size_t at = 0;
        std::string path;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!path.empty()) path.push_back('/');
            path += parts[i];
            if (auto found = by_path.find(path); found != by_path.end()) {
                at = found->second;  // the first kind and size inserted stay
                continue;
            }
            const bool last = i + 1 == parts.size();
            Node node;
            node.name = parts[i];
            node.path = path;
            node.parent = at;
            node.is_dir = !(last && !is_dir);
            node.size = last && !is_dir ? size : 0;
            nodes.push_back(std::move(node));
            const std::size_t added = nodes.size() - 1;
            nodes[at].children.push_back(added);
            by_path.emplace(path, added);
            at = added;
        }
    }

    struct stat attr_of(std::size_t index) const {
        const Node& node = nodes[index];
        struct stat st {};
        st.st_ino = ino_of(index);
        st.st_size = static_cast<off_t>(node.size);
        st.st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
        st.st_atim = st.st_mtim = st.st_ctim = stamp;
        st.st_mode = node.is_dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        st.st_nlink = node.is_dir ? 2 : 1;
        st.st_uid = uid;
        st.st_gid = gid;
        st.st_blksize = 4096;
        return st;
    }

    std::optional<fs::path> staged_path(const std::string& path) const {
        const std::size_t slash = path.find('/');
        const auto found = staged.find(path.substr(0, slash));
        if (found == staged.end()) return std::nullopt;
        return slash == std::string::npos ? found->second : found->second / path.substr(slash + 1);
    }

    // What the kernel may still hold of a replaced tree.
    struct Forgotten {
        std::vector<std::string> top_names;
        std::vector<fuse_ino_t> inodes;
    };

    // The next tree; the waiters of the old one fail.
    Forgotten replace_tree() {
        Forgotten old;
        for (std::size_t child : nodes[0].children) old.top_names.push_back(nodes[child].name);
        for (std::size_t i = 1; i < nodes.size(); ++i) {
            if (nodes[i].known) old.inodes.push_back(ino_of(i));
        }
        base += nodes.size() - 1;
        ++generation;
        nodes.assign(1, Node{});
        by_path.clear();
        pull = Pull::Idle;
        staged.clear();
        fail_waiters(EIO);
        return old;
    }

    void fail_waiters(int error) {
        for (const Waiter& w : waiters) fuse_reply_err(w.req, error);
        waiters.clear();
    }

    // ---- the pull ----

    bool start_pull() {
        pull = Pull::Pulling;
        pull_began = Clock::now();
        rt::log::info(k_target, "virtual clipboard read — starting the pull");
        try {
            auto thread = rt::spawn_thread("tandemdesk-clipvfs-fetch",
                                           [self = shared_from_this(), promise = promise, generation = generation] {
                                               self->run_pull(*promise, generation);
                                           });
            thread.detach();  // a fetch may block for minutes; its result is dropped when stale
        } catch (const std::system_error& e) {
            pull = Pull::Idle;
            rt::log::warn(k_target, fmt::format("clip vfs: cannot spawn the pull thread: {}", e.what()));
            return false;
        }
        return true;
    }

    void run_pull(FilePromise& from, std::uint64_t pulled_generation) {
        auto result = from.fetch();
        {
            std::lock_guard lock(mutex);
            if (closed || generation != pulled_generation) {
                rt::log::debug(k_target, "virtual clipboard pull ended for a replaced tree");
                return;
            }
            if (result) {
                rt::log::info(k_target, "virtual clipboard staged", {rt::log::field("items", result->size())});
                staged.clear();
                for (const PromisedEntry& entry : *result) staged[cleaned_top_name(entry.name)] = entry.path;
                pull = Pull::Ready;
                for (Waiter& w : waiters) {
                    if (staged_path(nodes[w.node].path)) {
                        fuse_reply_open(w.req, &w.fi);
                    } else {
                        fuse_reply_err(w.req, ENOENT);
                    }
                }
                waiters.clear();
            } else {
                const std::string reason = fetch_failure_text(result.error());
                rt::log::warn(k_target, "virtual clipboard pull failed", {rt::log::field("reason", reason)});
                // Shown before the opens fail, so the notice is up when the paste reports.
                if (std::find(k_quiet_failures.begin(), k_quiet_failures.end(), reason) == k_quiet_failures.end()) {
                    notify(k_paste_failed_title, reason);
                }
                pull = Pull::Failed;
                fail_waiters(EIO);
            }
        }
    }

    // Fails the opens that waited `wait_limit` since they came or since the pull last
    // moved, whichever is later; the time until the next one is due (-1: none waits).
    int expire_waiters() {
        std::lock_guard lock(mutex);
        if (waiters.empty()) return -1;
        Clock::time_point moved = pull_began;
        if (promise) {
            if (auto progress = promise->last_progress()) moved = std::max(moved, *progress);
        }
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        std::erase_if(waiters, [&](const Waiter& w) {
            const auto due = std::max(w.arrived, moved) + wait_limit;
            if (due > now) {
                next = std::min(next, due);
                return false;
            }
            rt::log::warn(k_target, "virtual clipboard read gave up: the pull made no progress",
                          {rt::log::field("waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           now - w.arrived).count())});
            fuse_reply_err(w.req, EIO);
            return true;
        });
        if (next == Clock::time_point::max()) return -1;
        // Rounded up, so the wake-up finds the wait due.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 3'600'000));
    }

    void answer_interrupts() {
        if (interrupted.empty()) return;
        std::lock_guard lock(mutex);
        for (fuse_req_t req : interrupted) {
            // Pointers are only compared: one the pull answered meanwhile is simply not here.
            auto found = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.req == req; });
            if (found == waiters.end()) continue;
            waiters.erase(found);
            fuse_reply_err(req, EINTR);
            rt::log::debug(k_target, "virtual clipboard open interrupted");
        }
        interrupted.clear();
    }

    // ---- the request loop ----

    void run_loop() {
        fuse_buf buf{};
        const int fd = fuse_session_fd(session);
        while (!fuse_session_exited(session)) {
            const int timeout = expire_waiters();
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                rt::log::warn(k_target, fmt::format("clip vfs: poll failed: {}", errno_text(errno)));
                break;
            }
            if (fds[1].revents != 0) break;
            if (fds[0].revents == 0) continue;
            const int got = fuse_session_receive_buf(session, &buf);
            if (got == -EINTR || got == -EAGAIN) continue;
            if (got <= 0) {
                if (!stopping) rt::log::warn(k_target, "clip vfs: the folder was unmounted from outside");
                break;
            }
            fuse_session_process_buf(session, &buf);
            answer_interrupts();
        }
        std::free(buf.mem);
        serving = false;
        std::lock_guard lock(mutex);
        fail_waiters(EIO);
    }

    // Tells the kernel to drop the old tree's names, the attributes and cached pages of
    // its inodes (so an open file or folder asks, and reads EIO) and the root's listing.
    // Never under the tree's lock: the kernel may first need a lookup answered.
    void invalidate(const Forgotten& old) {
        std::lock_guard lock(notify_mutex);
        if (!notify_open || !serving) return;
        for (const std::string& name : old.top_names) {
            fuse_lowlevel_notify_inval_entry(session, FUSE_ROOT_ID, name.data(), name.size());
        }
        for (fuse_ino_t ino : old.inodes) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
        fuse_lowlevel_notify_inval_inode(session, FUSE_ROOT_ID, 0, 0);
    }

    void stop() {
        std::lock_guard guard(unmount_mutex);
        if (unmounted) return;
        unmounted = true;
        {
            std::lock_guard lock(notify_mutex);
            notify_open = false;
        }
        {
            std::lock_guard lock(mutex);
            closed = true;
            fail_waiters(EIO);
            promise.reset();
        }
        stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto wrote = ::write(wake_fd, &one, sizeof one);
        if (loop.joinable()) loop.join();
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        session = nullptr;
        end_crash_watch(crash_watch);
        ::close(wake_fd);
        wake_fd = -1;
        rt::log::info(k_target, "virtual clipboard files unmounted", {rt::log::field("mount", mount_point.string())});
    }

    bool same_user(fuse_req_t req) const { return fuse_req_ctx(req)->uid == uid; }
};

namespace {

using Impl = ClipFolderFuse::Impl;

Impl& impl_of(fuse_req_t req) { return *static_cast<Impl*>(fuse_req_userdata(req)); }

void on_interrupt(fuse_req_t req, void* data) {
    // Runs on the loop's thread holding the request's lock: only note it.
    static_cast<Impl*>(data)->interrupted.push_back(req);
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl& s = impl_of(req);
    if (!s.same_user(req)) return (void)fuse_reply_err(req, EACCES);
    std::lock_guard lock(s.mutex);
    std::size_t at = 0;
    if (int error = s.locate(parent, at)) return (void)fuse_reply_err(req, error);
    if (!s.nodes[at].is_dir) return (void)fuse_reply_err(req, ENOTDIR);
    const std::string& prefix = s.nodes[at].path;
    const auto found = s.by_path.find(prefix.empty() ? std::string(name) : prefix + "/" + name);
    if (found == s.by_path.end()) return (void)fuse_reply_err(req, ENOENT);
    s.nodes[found->second].known = true;
    fuse_entry_param entry{};
    entry.ino = s.ino_of(found->second);
    entry.generation = 0;
    entry.attr = s.attr_of(found->second);
    entry.attr_timeout = k_clip_entry_validity_s;
    entry.entry_timeout = k_clip_entry_validity_s;
    fuse_reply_entry(req, &entry);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Impl& s = impl_of(req);
    if (!s.same_user(req)) return (void)fuse_reply_err(req, EACCES);
    std::lock_guard lock(s.mutex);
    std::size_t at = 0;
    if (int error = s.locate(ino, at)) return (void)fuse_reply_err(req, error);
    const struct stat st = s.attr_of(at);
    fuse_reply_attr(req, &st, k_clip_entry_validity_s);
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    Impl& s = impl_of(req);
    std::vector<char> buf(size);
    std::size_t used = 0;
    {
        std::lock_guard lock(s.mutex);
        std::size_t at = 0;
        if (int error = s.locate(ino, at)) return (void)fuse_reply_err(req, error);
        const Node& dir = s.nodes[at];
        if (!dir.is_dir) return (void)fuse_reply_err(req, ENOTDIR);
        const std::size_t count = 2 + dir.children.size();
        for (std::size_t i = offset < 0 ? 0 : static_cast<std::size_t>(offset); i < count; ++i) {
            struct stat st {};
            const char* name = nullptr;
            if (i < 2) {
                name = i == 0 ? "." : "..";
                st.st_ino = i == 0 ? s.ino_of(at) : s.ino_of(dir.parent);
                st.st_mode = S_IFDIR;
            } else {
                const std::size_t child = dir.children[i - 2];
                name = s.nodes[child].name.c_str();
                st.st_ino = s.ino_of(child);
                st.st_mode = s.nodes[child].is_dir ? S_IFDIR : S_IFREG;
            }
            const std::size_t need =
                fuse_add_direntry(req, buf.data() + used, size - used, name, &st, static_cast<off_t>(i + 1));
            if (need > size - used) break;  // left for the next call
            used += need;
        }
    }
    fuse_reply_buf(req, buf.data(), used);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Impl& s = impl_of(req);
    if (!s.same_user(req)) return (void)fuse_reply_err(req, EACCES);
    // Before the tree's lock (see its lock order); a request interrupted already is noted at once.
    fuse_req_interrupt_func(req, on_interrupt, &s);
    std::lock_guard lock(s.mutex);
    if (s.closed) return (void)fuse_reply_err(req, EIO);
    std::size_t at = 0;
    if (int error = s.locate(ino, at)) return (void)fuse_reply_err(req, error);
    if (s.nodes[at].is_dir) return (void)fuse_reply_err(req, EISDIR);
    fi->fh = 0;
    fi->keep_cache = 0;
    switch (s.pull) {
    case Pull::Ready:
        if (!s.staged_path(s.nodes[at].path)) return (void)fuse_reply_err(req, ENOENT);
        fuse_reply_open(req, fi);
        return;
    case Pull::Pulling:
        break;
    case Pull::Idle:
    case Pull::Failed:
        if (!s.promise || s.promise->failed()) return (void)fuse_reply_err(req, EIO);
        if (!s.start_pull()) return (void)fuse_reply_err(req, EIO);
        break;
    }
    if (fuse_req_interrupted(req)) return (void)fuse_reply_err(req, EINTR);
    s.waiters.push_back(Waiter{req, *fi, s.generation, at, Clock::now()});
}

// The staged file last read, open on the loop thread; a new tree (generation) lets it go.
struct StagedFile {
    fuse_ino_t ino = 0;
    int fd = -1;
    std::uint64_t generation = 0;
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { reset(0, -1); }
    void reset(fuse_ino_t next_ino, int next_fd) {
        if (fd >= 0) ::close(fd);
        ino = next_ino;
        fd = next_fd;
    }
};

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    Impl& s = impl_of(req);
    std::optional<fs::path> staged;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.mutex);
        std::size_t at = 0;
        if (int error = s.locate(ino, at)) return (void)fuse_reply_err(req, error);
        if (s.nodes[at].is_dir) return (void)fuse_reply_err(req, EISDIR);
        // Opens succeed only once the pull is Ready, and a new tree gets new inodes.
        if (s.pull != Pull::Ready) return (void)fuse_reply_err(req, EIO);
        staged = s.staged_path(s.nodes[at].path);
        generation = s.generation;
    }
    if (!staged) return (void)fuse_reply_err(req, ENOENT);
    // A read comes every 128 KiB: the staged file stays open between reads of one inode
    // (only the loop thread reads, and inode numbers are never reused within a mount).
    thread_local StagedFile cached;
    if (cached.ino != ino || cached.fd < 0 || cached.generation != generation) {
        const int fd = ::open(staged->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            rt::log::warn(k_target, fmt::format("clip vfs read failed: {}", errno_text(errno)));
            return (void)fuse_reply_err(req, EIO);
        }
        cached.reset(ino, fd);
        cached.generation = generation;
    }
    // The kernel splices the pages straight from the staged file when it can.
    // Filled by hand: FUSE_BUFVEC_INIT is a C compound literal, which clang refuses in C++.
    fuse_bufvec data{};
    data.count = 1;
    data.buf[0].size = size;
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = cached.fd;
    data.buf[0].pos = offset;
    if (const int sent = fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE); sent < 0 && sent != -ENOENT) {
        rt::log::warn(k_target, fmt::format("clip vfs read failed: {}", errno_text(-sent)));
    }
}

// Asks for spliced replies where the kernel offers them, and for reads of up to 1 MiB
// (the request size follows max_write): a 128-KiB request each time costs a round trip
// through the kernel for every 128 KiB pasted.
void do_init(void*, fuse_conn_info* conn) {
    for (const unsigned cap : {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE}) {
        if ((conn->capable & cap) != 0) conn->want |= cap;
    }
    conn->max_write = 1U << 20;
}

void do_refuse_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void do_refuse_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// Unset operations get libfuse's defaults: opendir, release and releasedir succeed,
// forget has no reply, statfs answers an empty file system, and the rest ENOSYS
// (writes never arrive: the mount is read-only).
fuse_lowlevel_ops clip_vfs_ops() {
    fuse_lowlevel_ops ops{};
    ops.init = do_init;
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.read = do_read;
    ops.link = do_refuse_link;
    ops.symlink = do_refuse_symlink;
    return ops;
}

timespec wall_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

fs::path clip_mountpoint(const char* runtime_dir, const char* tmpdir, uid_t uid) {
    fs::path base = absolute_dir_value(runtime_dir) ? fs::path(runtime_dir)
                    : absolute_dir_value(tmpdir)    ? fs::path(tmpdir)
                                                    : fs::path("/tmp");
    return base / fmt::format("tandemdesk-{}", uid) / "clip";
}

fs::path clip_mountpoint() {
    return clip_mountpoint(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), ::getuid());
}

void detach_stale_clip_folder(const fs::path& mount_point) {
    for (const char* helper : {"fusermount3", "fusermount"}) {
        const auto ran = rt::run_process({helper, "-uz", mount_point.string()}, "", k_detach_timeout);
        if (ran && ran->exit_code == 0) rt::log::info(k_target, fmt::format("clip vfs: detached a stale mount ({})", helper));
    }
}

std::expected<std::shared_ptr<ClipFolderFuse>, PlatformError> ClipFolderFuse::mount(ClipFolderOptions options) {
    static std::once_flag log_hook;
    std::call_once(log_hook, [] { fuse_set_log_func(fuse_log_to_ours); });

    auto impl = std::make_shared<Impl>();
    impl->mount_point = options.mount_point.empty() ? clip_mountpoint() : options.mount_point;
    impl->uid = ::getuid();
    impl->gid = ::getgid();
    impl->notify = options.notify ? std::move(options.notify)
                                  : [](std::string_view title, std::string_view body) { notify_desktop(title, body); };
    impl->wait_limit = options.wait_limit;
    impl->stamp = wall_now();
    const fs::path& point = impl->mount_point;

    // The per-user folder first: nothing is run on a path another user could have planted.
    auto cannot_create = [](const std::string& why) {
        rt::log::warn(k_target, fmt::format("clip vfs: cannot create mountpoint: {} — fallback mode", why));
        return std::unexpected(PlatformError::unavailable(fmt::format("cannot create the clip folder: {}", why)));
    };
    const fs::path owner_dir = point.parent_path();
    std::error_code ec;
    fs::create_directories(owner_dir.parent_path(), ec);
    if (ec) return cannot_create(fmt::format("{}: {}", owner_dir.parent_path().string(), ec.message()));
    auto owner_fd = private_folder(AT_FDCWD, owner_dir.c_str(), owner_dir, impl->uid);
    if (!owner_fd) return cannot_create(owner_fd.error());
    detach_stale_clip_folder(point);
    auto clip_fd = private_folder(*owner_fd, point.filename().c_str(), point, impl->uid);
    ::close(*owner_fd);
    if (!clip_fd) return cannot_create(clip_fd.error());
    ::close(*clip_fd);

    auto mount_failed = [](const std::string& why) {
        rt::log::warn(k_target, fmt::format("clip vfs mount failed ({}) — is fusermount3 installed? fallback mode", why));
        return std::unexpected(PlatformError::unavailable(fmt::format("cannot mount the clip folder: {}", why)));
    };
    std::string program = "tandemdesk";
    std::string dash_o = "-o";
    std::string mount_options = k_mount_options;
    char* argv[] = {program.data(), dash_o.data(), mount_options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    const fuse_lowlevel_ops ops = clip_vfs_ops();
    t_last_fuse_message.clear();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, impl.get());
    fuse_opt_free_args(&args);
    if (session == nullptr) return mount_failed(t_last_fuse_message.empty() ? "no session" : t_last_fuse_message);
    if (fuse_session_mount(session, point.c_str()) != 0) {
        fuse_session_destroy(session);
        return mount_failed(t_last_fuse_message.empty() ? "the mount helper refused" : t_last_fuse_message);
    }
    impl->session = session;
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) {
        const int error = errno;
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        return mount_failed(errno_text(error));
    }
    impl->serving = true;
    try {
        impl->loop = rt::spawn_thread("tandemdesk-clipvfs", [raw = impl.get()] { raw->run_loop(); });
    } catch (const std::system_error& e) {
        impl->serving = false;
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        ::close(impl->wake_fd);
        return mount_failed(e.what());
    }
    if (auto watch = start_crash_watch(point)) {
        impl->crash_watch = *watch;
    } else {
        rt::log::warn(k_target, "clip vfs: no crash watch — a crash may leave the folder mounted until the next start");
    }
    impl->notify_open = true;
    rt::log::info(k_target, "virtual clipboard files mounted", {rt::log::field("mount", point.string())});
    return std::shared_ptr<ClipFolderFuse>(new ClipFolderFuse(std::move(impl)));
}

ClipFolderFuse::ClipFolderFuse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClipFolderFuse::~ClipFolderFuse() { unmount(); }

const fs::path& ClipFolderFuse::mount_point() const { return impl_->mount_point; }

std::vector<fs::path> ClipFolderFuse::publish_clip_tree(const std::vector<PromisedFile>& files,
                                                        const std::vector<std::string>& dirs,
                                                        std::shared_ptr<FilePromise> promise) {
    std::vector<fs::path> paths;
    Impl::Forgotten old;
    std::size_t refused = 0;
    {
        std::lock_guard lock(impl_->mutex);
        old = impl_->replace_tree();
        for (const PromisedFile& file : files) {
            if (auto parts = core::sanitize_relative_path(file.name)) {
                impl_->insert(*parts, false, file.size);
            } else {
                ++refused;
            }
        }
        for (const std::string& dir : dirs) {
            if (auto parts = core::sanitize_relative_path(dir)) {
                impl_->insert(*parts, true, 0);
            } else {
                ++refused;
            }
        }
        impl_->promise = std::move(promise);
        impl_->stamp = wall_now();
        for (std::size_t child : impl_->nodes[0].children) paths.push_back(impl_->mount_point / impl_->nodes[child].name);
    }
    if (refused > 0) {
        rt::log::warn(k_target, "clip vfs: unsafe paths left out of the folder", {rt::log::field("paths", refused)});
    }
    impl_->invalidate(old);
    return paths;
}

void ClipFolderFuse::clear_clip_tree() {
    Impl::Forgotten old;
    {
        std::lock_guard lock(impl_->mutex);
        old = impl_->replace_tree();
        impl_->promise.reset();
    }
    impl_->invalidate(old);
}

void ClipFolderFuse::unmount() { impl_->stop(); }

bool ClipFolderFuse::serving() const { return impl_->serving; }

std::size_t ClipFolderFuse::waiting_opens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->waiters.size();
}

namespace {

struct ProcessFolder {
    std::mutex mutex;
    bool tried = false;
    std::shared_ptr<ClipFolderFuse> folder;
};

// Never destroyed: the way out unmounts it explicitly, before the logger goes.
ProcessFolder& process_folder() {
    static auto* cell = new ProcessFolder;
    return *cell;
}

}  // namespace

std::shared_ptr<ClipFolder> process_clip_folder() {
    ProcessFolder& cell = process_folder();
    std::lock_guard lock(cell.mutex);
    if (!cell.tried) {
        cell.tried = true;
        if (auto mounted = ClipFolderFuse::mount()) {
            cell.folder = std::move(*mounted);
            std::atexit(unmount_process_clip_folder);
        }
    }
    return cell.folder;
}

void unmount_process_clip_folder() {
    std::shared_ptr<ClipFolderFuse> folder;
    {
        ProcessFolder& cell = process_folder();
        std::lock_guard lock(cell.mutex);
        folder = cell.folder;
    }
    if (folder) folder->unmount();
}

}  // namespace tandemdesk::platform
