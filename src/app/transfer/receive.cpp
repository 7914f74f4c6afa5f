// The receive task of file transfers: staging, writing, checking and the received tree.
#include "app/transfer/receive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/overloaded.hpp"
#include "core/sanitize.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/waiting_send.hpp"
#include "runtime/unique_fd.hpp"

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_partial_root = ".partial";
constexpr std::string_view k_old_partial_prefix = ".partial-old-";
constexpr std::string_view k_tree = "tree";
constexpr std::size_t k_sha256_size = 32;

std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

using Fd = rt::UniqueFd;

constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<Fd, std::error_code> open_dir_at(int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, k_dir_flags);
    if (fd < 0) return std::unexpected(errno_code());
    return Fd(fd);
}

// The folder `name` under `dirfd`, made when missing; a link or a file there is refused.
std::expected<Fd, std::error_code> make_dir_at(int dirfd, const char* name, mode_t mode) {
    if (::mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) return std::unexpected(errno_code());
    return open_dir_at(dirfd, name);
}

// Removes `name` under `dirfd` with all it holds, following no link: a link is removed
// itself, never what it points to.
void remove_tree_at(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        (void)::unlinkat(dirfd, name, 0);
        return;
    }
    if (auto dir = open_dir_at(dirfd, name)) {
        // fdopendir takes the descriptor; a duplicate keeps ours for the unlinkat calls.
        const int listing = ::dup(dir->get());
        if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
            std::vector<std::string> children;
            while (const dirent* e = ::readdir(d)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") children.emplace_back(n);
            }
            ::closedir(d);
            for (const auto& child : children) remove_tree_at(dir->get(), child.c_str());
        } else if (listing >= 0) {
            ::close(listing);
        }
    }
    (void)::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// The drop folder's ".partial", made when missing: a folder of ours with mode 0700. A link
// is refused (ELOOP), as is a folder of another user (EPERM).
std::expected<Fd, std::error_code> open_partial_root(const fs::path& root) {
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_code());
    const int raw = ::open(root.c_str(), k_dir_flags);
    if (raw < 0) return std::unexpected(errno_code());
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
    if (st.st_uid != ::geteuid()) return std::unexpected(errno_code(EPERM));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno_code());
    return fd;
}

struct Sha256 {
    Sha256() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
    std::array<std::uint8_t, k_sha256_size> finish() {
        std::array<std::uint8_t, k_sha256_size> out{};
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
        return out;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// Writes every byte the pieces hold, in order; `written` counts what reached the file,
// also when it fails part way.
bool writev_all(int fd, std::span<iovec> pieces, std::uint64_t& written, std::error_code& error) {
    while (!pieces.empty()) {
        const ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_code();
            return false;
        }
        written += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (!pieces.empty() && left >= pieces.front().iov_len) {
            left -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (left > 0) {
            pieces.front().iov_base = static_cast<std::uint8_t*>(pieces.front().iov_base) + left;
            pieces.front().iov_len -= left;
        }
    }
    return true;
}

// Pieces handed to one writev: a batch of chunks for one file goes out in a few calls,
// while what was just hashed is still in the cache.
constexpr std::size_t k_write_pieces = 8;

std::string staged_name(std::size_t index) { return std::to_string(index); }

// A name from the peer as the failure texts show it: bytes that are not UTF-8 replaced.
std::string shown(std::string_view name) { return core::to_valid_utf8(name); }

// The tree step on a staging folder open as `staging_fd`: `staged[i]` is the name (or
// path) of the file that holds `names[i]`.
std::expected<std::vector<ReceivedEntry>, std::string> materialize_at(int staging_fd, const fs::path& staging,
                                                                       const std::vector<std::string>& names,
                                                                       const std::vector<std::string>& dirs,
                                                                       const std::vector<std::string>& staged) {
    const fs::path tree_path = staging / k_tree;
    auto tree = make_dir_at(staging_fd, std::string(k_tree).c_str(), 0777);
    if (!tree) return std::unexpected(format_with_cause("cannot create a received folder", tree.error()));

    // Opens (making what is missing) the folders `parts[0 .. count)` below the tree.
    auto open_folders = [&](const std::vector<std::string>& parts,
                            std::size_t count) -> std::expected<Fd, std::string> {
        auto at = open_dir_at(tree->get(), ".");
        for (std::size_t i = 0; at && i < count; ++i) at = make_dir_at(at->get(), parts[i].c_str(), 0777);
        if (!at) return std::unexpected(format_with_cause("cannot create a received folder", at.error()));
        return std::move(*at);
    };

    std::vector<ReceivedEntry> entries;
    const std::size_t pairs = std::min(names.size(), staged.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto parts = core::sanitize_relative_path(names[i]);
        if (!parts) return std::unexpected(fmt::format("unsafe path in the manifest: {}", shown(names[i])));
        auto parent = open_folders(*parts, parts->size() - 1);
        if (!parent) return std::unexpected(std::move(parent.error()));
        const char* leaf = parts->back().c_str();
        struct stat st {};
        const auto conflict = fmt::format("conflicting paths in the manifest at {}", shown(names[i]));
        if (::fstatat(parent->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(conflict);
        // Never replacing: the look above and the rename are not one step.
        int rc = ::renameat2(staging_fd, staged[i].c_str(), parent->get(), leaf, RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the flag; the tree is private to this user.
            rc = ::renameat(staging_fd, staged[i].c_str(), parent->get(), leaf);
        }
        if (rc != 0) {
            if (errno == EEXIST) return std::unexpected(conflict);
            return std::unexpected(format_with_cause("cannot place a received file", errno_code()));
        }
        add_top_level_entry(tree_path, entries, *parts);
    }
    for (const auto& dir : dirs) {
        const auto parts = core::sanitize_relative_path(dir);
        if (!parts) return std::unexpected(fmt::format("unsafe path in the manifest: {}", shown(dir)));
        auto made = open_folders(*parts, parts->size());
        if (!made) return std::unexpected(std::move(made.error()));
        add_top_level_entry(tree_path, entries, *parts);
    }
    return entries;
}

// One transfer's staging folder and the stream being written into it. Used from blocking
// jobs only, one at a time.
class Staging {
public:
    Staging(fs::path folder, const core::TransferKind& kind) : folder_(std::move(folder)) {
        std::visit(core::Overloaded{
                       [&](const core::TransferKind::PulledFiles& k) { take(k.names, k.sizes, k.dirs); },
                       [&](const core::TransferKind::DragFiles& k) { take(k.names, k.sizes, k.dirs); },
                       [](const auto&) {},
                   },
                   kind.value);
    }

    std::optional<std::string> create() {
        auto fail = [](const std::error_code& e) { return format_with_cause("cannot create the receive folder", e); };
        const fs::path root = folder_.parent_path();
        std::error_code ec;
        fs::create_directories(root.parent_path(), ec);
        if (ec) return fail(ec);
        auto partial = open_partial_root(root);
        if (!partial) return fail(partial.error());
        root_ = std::move(*partial);
        name_ = folder_.filename().string();
        // Fails when the folder exists: it is another task's, or a leftover that is not ours to take.
        if (::mkdirat(root_.get(), name_.c_str(), 0700) != 0) return fail(errno_code());
        created_ = true;
        auto dir = open_dir_at(root_.get(), name_.c_str());
        if (!dir) return fail(dir.error());
        dir_ = std::move(*dir);
        return std::nullopt;
    }

    // How far write_chunks got: the chunks written whole, and what stopped the rest.
    struct Written {
        std::size_t chunks = 0;
        std::optional<std::string> failure;
    };

    // Writes chunks in stream order into the staged files, with one system call for as
    // many of them as fit in the open file (up to k_write_pieces).
    Written write_chunks(std::span<const core::Bytes> chunks) {
        Written out;
        std::uint64_t written = 0;  // bytes of `chunks` now in the files
        std::size_t index = 0;
        std::size_t offset = 0;  // into chunks[index]
        while (index < chunks.size()) {
            if (offset == chunks[index].size()) {
                ++index;
                offset = 0;
                continue;
            }
            if (!open_) {
                if (auto failed = open_next(true)) {
                    out.failure = std::move(failed);
                    break;
                }
            }
            std::array<iovec, k_write_pieces> pieces{};
            std::size_t count = 0;
            std::uint64_t room = owed_;
            while (count < pieces.size() && room > 0 && index < chunks.size()) {
                const auto& chunk = chunks[index];
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - offset, room));
                pieces[count++] = iovec{const_cast<std::uint8_t*>(chunk.data() + offset), n};
                room -= n;
                offset += n;
                if (offset == chunk.size()) {
                    ++index;
                    offset = 0;
                }
            }
            std::uint64_t wrote = 0;
            std::error_code error;
            const bool ok = writev_all(open_.get(), std::span(pieces.data(), count), wrote, error);
            written += wrote;
            owed_ -= wrote;
            if (!ok) {
                out.failure = format_with_cause("cannot write a received file", error);
                break;
            }
            if (owed_ == 0) {
                if (auto e = open_.close()) {
                    out.failure = format_with_cause("cannot flush a received file", e);
                    // The chunk that ended the file failed with it.
                    --written;
                    break;
                }
            }
        }
        // A chunk counts once all its bytes are in (and a file it ended is closed).
        std::uint64_t end = 0;
        for (const auto& chunk : chunks) {
            end += chunk.size();
            if (end > written) break;
            ++out.chunks;
        }
        return out;
    }

    // `sha` has taken every byte written.
    std::optional<std::string> finish(Sha256& sha, const core::Bytes& sha256) {
        if (open_) return std::string("stream ended mid-file");
        const auto digest = sha.finish();
        if (sha256.size() != k_sha256_size || !std::equal(digest.begin(), digest.end(), sha256.begin())) {
            return std::string("the received bytes fail the integrity check (SHA-256 mismatch)");
        }
        while (staged_.size() < names_.size()) {
            if (size_of(staged_.size()) > 0) return std::string("stream ended early");
            if (auto failed = open_next(false)) return failed;
        }
        return std::nullopt;
    }

    std::expected<std::vector<ReceivedEntry>, std::string> materialize() {
        return materialize_at(dir_.get(), folder_, names_, dirs_, staged_);
    }

    // Only a folder this task made is removed, and only through the descriptors it holds.
    void remove() {
        open_.reset();
        dir_.reset();
        if (created_) remove_tree_at(root_.get(), name_.c_str());
        created_ = false;
    }

private:
    void take(const std::vector<std::string>& names, const std::vector<std::uint64_t>& sizes,
              const std::vector<std::string>& dirs) {
        names_ = names;
        sizes_ = sizes;
        dirs_ = dirs;
    }
    std::uint64_t size_of(std::size_t index) const { return index < sizes_.size() ? sizes_[index] : 0; }

    // Creates the next staged file; empty ones are closed at once and, while data waits
    // (`for_data`), the next one is opened the same way.
    std::optional<std::string> open_next(bool for_data) {
        for (;;) {
            if (staged_.size() == names_.size()) return std::string("more bytes than offered");
            const auto index = staged_.size();
            const auto name = staged_name(index);
            const int fd = ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) return format_with_cause("cannot create a received file", errno_code());
            staged_.push_back(name);
            Fd file(fd);
            owed_ = size_of(index);
            if (owed_ > 0) {
                open_ = std::move(file);
                return std::nullopt;
            }
            if (auto e = file.close()) return format_with_cause("cannot flush a received file", e);
            if (!for_data) return std::nullopt;
        }
    }

    fs::path folder_;
    std::vector<std::string> names_;
    std::vector<std::uint64_t> sizes_;
    std::vector<std::string> dirs_;
    Fd root_;  // the ".partial" folder
    Fd dir_;   // this transfer's folder
    std::string name_;
    bool created_ = false;
    std::vector<std::string> staged_;  // names of the staged files, in manifest order
    Fd open_;
    std::uint64_t owed_ = 0;
};

asio::awaitable<void> pool_job(rt::Runtime* runtime, std::function<void()> job) {
    auto op = runtime->spawn_blocking(std::move(job));
    co_await std::move(op);
}

asio::awaitable<void> inline_job(std::function<void()> job) {
    job();
    co_return;
}

std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Awaits `job` on `run`; the text of what it threw, if it threw.
asio::awaitable<std::optional<std::string>> run_caught(const RunBlocking& run, const std::function<void()>& job) {
    std::exception_ptr thrown;
    std::function<void()> guarded = [&] {
        try {
            job();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    auto op = run(std::move(guarded));
    co_await std::move(op);
    if (!thrown) co_return std::nullopt;
    co_return what_of(thrown);
}

// The chunks of a transfer, queued for the one job that writes and hashes them. The job
// goes on with what comes while it works and returns only once there is nothing left, so
// chunks that come faster than a hand-over to a pool thread pay for it once, not each.
class ChunkQueue {
public:
    // True when no job is running: the caller starts one.
    bool push(core::Bytes chunk) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        chunks_.push_back(std::move(chunk));
        return !std::exchange(running_, true);
    }
    // For the job: up to `most` chunks. None while `more_to_do` means there is nothing to
    // write for now; none otherwise, or once stopped, ends the job (`ended`).
    std::vector<core::Bytes> next(std::size_t most, bool more_to_do, bool& ended) {
        std::lock_guard lock(mutex_);
        if (stopped_) chunks_.clear();
        ended = stopped_ || (chunks_.empty() && !more_to_do);
        if (ended) running_ = false;
        std::vector<core::Bytes> out;
        while (out.size() < most && !chunks_.empty()) {
            out.push_back(std::move(chunks_.front()));
            chunks_.pop_front();
        }
        return out;
    }
    // Nothing more is taken or started: the running job ends after its batch.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

private:
    std::mutex mutex_;
    std::deque<core::Bytes> chunks_;
    bool running_ = false;
    bool stopped_ = false;
};

// What the job says after each write: how many of its chunks are on disk and what stopped
// the rest; then once more when it has returned (`ended`, with the text of what it threw).
struct JobReport {
    std::size_t chunks = 0;
    std::optional<std::string> failure;
    bool ended = false;
};

// A write takes at most a quarter of the sender's window: the acknowledgements of a write
// wait for its last chunk.
constexpr std::size_t k_write_batch = 4;
// Chunks written and not yet hashed, at most: beyond that the job hashes before it writes
// on, which holds the acknowledgements, and with them the sender, back.
constexpr std::size_t k_hash_lag = 32;

// The staged files, the digest and the job's queue, shared with the job: one still running
// when the task ends keeps them alive until it returns.
struct StreamState {
    StreamState(fs::path folder, const core::TransferKind& kind) : files(std::move(folder), kind) {}

    // The job's loop, blocking. Writes come first and are reported at once; the digest
    // takes the written chunks one at a time in between, so that a chunk that comes waits
    // at most one chunk's hashing for its write.
    void write_and_hash(const rt::Sender<JobReport>& reports) {
        for (;;) {
            if (unhashed.size() < k_hash_lag) {
                bool ended = false;
                auto batch = queue.next(k_write_batch, !unhashed.empty(), ended);
                if (ended) return;
                if (!batch.empty()) {
                    auto written = files.write_chunks(batch);
                    const bool failed = written.failure.has_value();
                    (void)reports.try_send(JobReport{written.chunks, std::move(written.failure), false});
                    if (failed) {
                        queue.stop();
                        return;
                    }
                    for (auto& chunk : batch) unhashed.push_back(std::move(chunk));
                    continue;
                }
            }
            sha.update(unhashed.front());
            unhashed.pop_front();
        }
    }

    Staging files;
    Sha256 sha;
    ChunkQueue queue;
    std::deque<core::Bytes> unhashed;  // the job's own
};

// Runs one pass of a receive job on the blocking pool, then reports its end: with what it
// threw, as `failing` plus the cause, when it threw.
template <typename State>
asio::awaitable<void> blocking_job(RunBlocking run, std::shared_ptr<State> state,
                                   void (State::*pass)(const rt::Sender<JobReport>&), std::string_view failing,
                                   rt::Sender<JobReport> reports) {
    std::function<void()> job = [&] { ((*state).*pass)(reports); };
    auto op = run_caught(run, job);
    auto thrown = co_await std::move(op);
    JobReport ended{0, std::nullopt, true};
    if (thrown) ended.failure = format_with_cause(failing, *thrown);
    (void)reports.try_send(std::move(ended));
}

asio::awaitable<void> chunk_job(RunBlocking run, std::shared_ptr<StreamState> state, rt::Sender<JobReport> reports) {
    return blocking_job(std::move(run), std::move(state), &StreamState::write_and_hash, "cannot write a received file",
                        std::move(reports));
}

}  // namespace

// Not an anonymous namespace: Select handlers must be types with linkage (g++ warns
// about coroutine frames that refer to types without one).
namespace receive_detail {

// An item of the feed, or its close.
struct FeedTaken {
    std::optional<ReceiveFeed>* out;
    bool* closed;
    void operator()(std::optional<ReceiveFeed> item) const {
        if (item) {
            out->emplace(std::move(*item));
        } else {
            *closed = true;
        }
    }
};

}  // namespace receive_detail

namespace {

// The task's side of the job: chunks in, acknowledgements out once they are on disk.
class ChunkFlow {
public:
    ChunkFlow(std::shared_ptr<StreamState> state, RunBlocking run_blocking)
        : state_(std::move(state)), run_blocking_(std::move(run_blocking)) {}

    // Until the feed ends (the digest in `digest`), the job fails (`failure`) or the
    // acknowledgements find no session (`session_gone`); returns once no job is running.
    asio::awaitable<void> run(rt::Receiver<ReceiveFeed>& feed, const rt::Sender<core::Packet>& bulk,
                              const std::shared_ptr<std::atomic<std::uint64_t>>& unwritten, std::uint64_t id,
                              std::optional<std::string>& failure, std::optional<core::Bytes>& digest,
                              bool& session_gone) {
        executor_ = co_await asio::this_coro::executor;
        // The core dropped the transfer: the job is let end, unreported.
        bool dropped = false;
        for (;;) {
            const bool stopping = failure || session_gone || dropped;
            if (stopping) state_->queue.stop();
            // What is on disk is acknowledged while the job goes on.
            while (!session_gone && !dropped && acks_ < written_) {
                core::Packet ack = core::TransferAck{id, acks_};
                auto send = rt::send_waiting(bulk, ack);
                if (!co_await std::move(send)) {
                    session_gone = true;
                    break;
                }
                ++acks_;
            }
            // A job that has ended has written and hashed all it was given.
            if (jobs_ == 0 && (failure || session_gone || dropped || digest)) co_return;
            std::optional<ReceiveFeed> item;
            std::optional<JobReport> report;
            {
                rt::Select wait;
                if (!stopping && !digest) wait.on(feed, receive_detail::FeedTaken{&item, &dropped});
                if (jobs_ > 0) wait.on(reports_.receiver, rt::TakeInto<JobReport>{&report});
                co_await wait.run_once();
            }
            if (item) {
                take(std::move(*item), digest);
                while (!digest) {
                    auto more = feed.try_recv();
                    if (!more) break;  // a close is seen by the next wait
                    take(std::move(*more), digest);
                }
            }
            // Every report that is in is taken, so that its acknowledgements go out together.
            while (report) {
                if (report->ended) --jobs_;
                for (std::size_t i = 0; i < report->chunks; ++i) {
                    if (unwritten) unwritten->fetch_sub(in_job_.front(), std::memory_order_acq_rel);
                    in_job_.pop_front();
                }
                written_ += static_cast<std::uint32_t>(report->chunks);
                if (report->failure && !failure && !dropped) failure = std::move(report->failure);
                report.reset();
                if (auto more = reports_.receiver.try_recv()) report.emplace(std::move(*more));
            }
        }
    }

private:
    // A chunk goes to the job at once, starting it when it has run out of work.
    void take(ReceiveFeed item, std::optional<core::Bytes>& digest) {
        auto* chunk = std::get_if<ReceiveFeed::Chunk>(&item.value);
        if (!chunk) {
            digest = std::move(std::get<ReceiveFeed::Done>(item.value).sha256);
            return;
        }
        in_job_.push_back(chunk->bytes.size());
        if (!state_->queue.push(std::move(chunk->bytes))) return;
        ++jobs_;
        rt::spawn(executor_, chunk_job(run_blocking_, state_, reports_.sender), "transfer-write");
    }

    std::shared_ptr<StreamState> state_;
    RunBlocking run_blocking_;
    asio::any_io_executor executor_;
    std::deque<std::size_t> in_job_;  // sizes of the chunks given to the job, not yet written
    std::size_t jobs_ = 0;            // started and not yet ended
    std::uint32_t written_ = 0;
    std::uint32_t acks_ = 0;
    rt::Channel<JobReport> reports_ = rt::make_unbounded_channel<JobReport>();
};

}  // namespace

// ---- in-memory transfers ------------------------------------------------------------

namespace {

// Chunks appended per turn of the job, and per report: the acknowledgements of a turn
// wait for its last chunk.
constexpr std::size_t k_gather_batch = 4;

// The buffer and digest of an in-memory transfer and the job's queue, shared with the job:
// one still running when the task ends keeps them alive until it returns.
struct GatherState {
    // The job's loop, blocking: appends and hashes what is queued until nothing is left,
    // reporting each turn. The buffer grows as a vector does, with what arrived, never to
    // what was offered; growing copies it, which is why this runs here and not on the core.
    void gather(const rt::Sender<JobReport>& reports) {
        for (;;) {
            bool ended = false;
            auto batch = queue.next(k_gather_batch, false, ended);
            if (ended) return;
            for (const auto& chunk : batch) {
                bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                sha.update(chunk);
            }
            (void)reports.try_send(JobReport{batch.size(), std::nullopt, false});
        }
    }

    // Blocking: the digest, then what the kind asks of its bytes. The buffer is handed on
    // or freed here, so no thread of the runtime frees it.
    std::expected<std::variant<std::string, core::Bytes>, std::string> check(const core::Bytes& digest,
                                                                          const core::TransferKind& kind) {
        core::Bytes taken = std::move(bytes);
        const auto got = sha.finish();
        if (!std::ranges::equal(got, digest)) return std::unexpected(std::string("failed the integrity check"));
        if (!kind.is<core::TransferKind::Text>()) return std::variant<std::string, core::Bytes>(std::move(taken));
        const std::string_view text(reinterpret_cast<const char*>(taken.data()), taken.size());
        if (core::to_valid_utf8(text) != text) return std::unexpected(std::string("the text is not valid UTF-8"));
        return std::variant<std::string, core::Bytes>(std::string(text));
    }

    ChunkQueue queue;
    Sha256 sha;
    core::Bytes bytes;
};

asio::awaitable<void> gather_job(RunBlocking run, std::shared_ptr<GatherState> state, rt::Sender<JobReport> reports) {
    return blocking_job(std::move(run), std::move(state), &GatherState::gather, "cannot gather the received bytes",
                        std::move(reports));
}

}  // namespace

asio::awaitable<void> receive_bytes(rt::Receiver<ReceiveFeed> feed, rt::Sender<core::Packet> bulk,
                                    CoreEventSender events, IncomingBytesFinished finished, RunBlocking run_blocking) {
    auto state = std::make_shared<GatherState>();
    auto reports = rt::make_unbounded_channel<JobReport>();
    const auto executor = co_await asio::this_coro::executor;
    std::size_t jobs = 0;  // started and not yet ended
    std::uint32_t acks = 0;
    std::optional<std::string> failure;
    std::optional<core::Bytes> digest;
    bool dropped = false;
    bool session_gone = false;
    // A failed job ends the gathering, not the feed: the chunks still coming are let go,
    // and the failure is reported once the digest says the stream is over.
    while (!dropped && (!digest || jobs > 0)) {
        std::optional<ReceiveFeed> item;
        std::optional<JobReport> report;
        {
            rt::Select wait;
            if (!digest) wait.on(feed, receive_detail::FeedTaken{&item, &dropped});
            if (jobs > 0) wait.on(reports.receiver, rt::TakeInto<JobReport>{&report});
            co_await wait.run_once();
        }
        while (item && !digest) {
            if (auto* chunk = std::get_if<ReceiveFeed::Chunk>(&item->value)) {
                if (!failure && state->queue.push(std::move(chunk->bytes))) {
                    ++jobs;
                    rt::spawn(executor, gather_job(run_blocking, state, reports.sender), "transfer-gather");
                }
            } else {
                digest = std::move(std::get<ReceiveFeed::Done>(item->value).sha256);
            }
            item.reset();
            if (digest) break;
            if (auto more = feed.try_recv()) item.emplace(std::move(*more));  // a close is seen by the next wait
        }
        // What is gathered is acknowledged: the sender's window then bounds what waits
        // here, and the chunks' room is reused as the stream goes on.
        std::uint32_t gathered = 0;
        while (report) {
            if (report->ended) --jobs;
            gathered += static_cast<std::uint32_t>(report->chunks);
            if (report->failure && !failure) {
                failure = std::move(report->failure);
                state->queue.stop();
            }
            report.reset();
            if (auto more = reports.receiver.try_recv()) report.emplace(std::move(*more));
        }
        for (; gathered > 0 && !session_gone && !dropped; --gathered) {
            core::Packet ack = core::TransferAck{finished.id, acks};
            auto send = rt::send_waiting(bulk, ack);
            if (!co_await std::move(send)) session_gone = true;
            ++acks;
        }
    }
    // What was gathered is handed on or freed on the pool, never here; a running job
    // touches the buffer, so it is let end first.
    state->queue.stop();
    while (jobs > 0) {
        auto report = reports.receiver.recv();
        auto got = co_await std::move(report);
        if (got && got->ended) --jobs;
    }
    std::function<void()> job = [&] {
        if (!dropped && !failure) {
            finished.result = state->check(*digest, finished.kind);
        } else {
            core::Bytes().swap(state->bytes);
        }
    };
    {
        auto op = run_caught(run_blocking, job);
        auto thrown = co_await std::move(op);
        if (thrown && !failure) failure = format_with_cause("cannot check the received bytes", *thrown);
    }
    // The core dropped the transfer: a silent end.
    if (dropped) co_return;
    if (failure) finished.result = std::unexpected(std::move(*failure));
    CoreEvent event = std::move(finished);
    auto send = rt::send_waiting(events, event);
    (void)co_await std::move(send);
}

RunBlocking run_on_pool(rt::Runtime& runtime) {
    return [runtime = &runtime](std::function<void()> job) { return pool_job(runtime, std::move(job)); };
}

RunBlocking run_inline() {
    return [](std::function<void()> job) { return inline_job(std::move(job)); };
}

std::string format_with_cause(std::string_view text, const std::error_code& error) {
    return format_with_cause(text, error.message());
}

std::string format_with_cause(std::string_view text, std::string_view error) {
    return fmt::format("{}: {}", text, error);
}

void add_top_level_entry(const fs::path& tree, std::vector<ReceivedEntry>& entries,
                         const std::vector<std::string>& components) {
    if (components.empty()) return;
    const auto& first = components.front();
    const bool known = std::ranges::any_of(entries, [&](const ReceivedEntry& e) { return e.name == first; });
    if (!known) entries.push_back(ReceivedEntry{first, tree / first});
}

std::expected<std::vector<ReceivedEntry>, std::string> materialize_received_tree(
    const fs::path& staging, const std::vector<std::string>& names, const std::vector<std::string>& dirs,
    const std::vector<fs::path>& staged) {
    const int raw = ::open(staging.c_str(), k_dir_flags);
    if (raw < 0) return std::unexpected(format_with_cause("cannot create a received folder", errno_code()));
    Fd dir(raw);
    std::vector<std::string> relative;
    relative.reserve(staged.size());
    for (const auto& p : staged) relative.push_back(p.parent_path() == staging ? p.filename().string() : p.string());
    return materialize_at(dir.get(), staging, names, dirs, relative);
}

asio::awaitable<void> receive_files(fs::path staging, core::TransferKind kind, rt::Receiver<ReceiveFeed> feed,
                                    rt::Sender<core::Packet> bulk,
                                    std::shared_ptr<std::atomic<std::uint64_t>> unwritten, CoreEventSender events,
                                    std::uint64_t id, core::DeviceId peer, std::uint64_t hash,
                                    RunBlocking run_blocking) {
    // Every await below is of a named local: g++ 12 mishandles temporaries that live
    // across a co_await.
    // Shared with the jobs in flight: one still running when the task ends keeps it alive.
    auto state = std::make_shared<StreamState>(staging, kind);
    Staging& files = state->files;
    std::optional<std::string> failure;
    // Runs `step` as a blocking job; one that throws fails the transfer with `what`.
    std::function<void()> step;
    std::string_view what;
    auto run_step = [&]() -> asio::awaitable<void> {
        auto op = run_caught(run_blocking, step);
        auto thrown = co_await std::move(op);
        if (thrown && !failure) failure = format_with_cause(what, *thrown);
    };

    step = [&] { failure = files.create(); };
    what = "cannot create the receive folder";
    {
        auto op = run_step();
        co_await std::move(op);
    }
    bool complete = false;
    bool session_gone = false;
    std::optional<core::Bytes> digest;  // the Done that ended the feed
    ChunkFlow flow(state, run_blocking);
    {
        auto op = flow.run(feed, bulk, unwritten, id, failure, digest, session_gone);
        co_await std::move(op);
    }
    if (session_gone) {
        // The session is gone: the end is silent, as it would have been before the later
        // chunks were written.
        failure.reset();
    } else if (digest && !failure) {
        step = [&] { failure = files.finish(state->sha, *digest); };
        what = "cannot create a received file";
        auto op = run_step();
        co_await std::move(op);
        complete = !failure;
    }

    std::expected<std::vector<ReceivedEntry>, std::string> result = std::unexpected(std::string());
    if (complete) {
        step = [&] { result = files.materialize(); };
        auto op = run_caught(run_blocking, step);
        auto thrown = co_await std::move(op);
        if (thrown) result = std::unexpected(fmt::format("materialize task failed: {}", *thrown));
    } else if (failure) {
        result = std::unexpected(std::move(*failure));
    }

    if (!complete || !result) {
        step = [&] { files.remove(); };
        auto op = run_caught(run_blocking, step);
        (void)co_await std::move(op);
    }
    if (!complete && !failure) co_return;  // a silent end: the core knows already
    CoreEvent finished = IncomingTransferFinished{std::move(peer), id, std::move(kind), std::move(result),
                                                  std::move(staging), hash};
    auto send = rt::send_waiting(events, finished);
    (void)co_await std::move(send);
}

std::optional<fs::path> prepare_partial_root(const fs::path& drop_dir) {
    const fs::path root = drop_dir / k_partial_root;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return std::nullopt;
    // The numbers of earlier runs that were never cleared are skipped, not replaced.
    for (unsigned n = 1; n <= 10'000; ++n) {
        const fs::path aside = drop_dir / fmt::format("{}{}", k_old_partial_prefix, n);
        if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EINVAL) {
            // A file system without the flag: look first.
            if (::lstat(aside.c_str(), &st) == 0) continue;
            if (::rename(root.c_str(), aside.c_str()) == 0) return aside;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) return std::nullopt;
    }
    return std::nullopt;
}

void remove_old_partials(const fs::path& drop_dir) {
    const int raw = ::open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return;
    Fd dir(raw);
    std::vector<std::string> old;
    const int listing = ::dup(dir.get());
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(k_old_partial_prefix)) continue;
        const auto digits = name.substr(k_old_partial_prefix.size());
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) old.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : old) remove_tree_at(dir.get(), name.c_str());
}

asio::awaitable<void> remove_old_partials_task(RunBlocking run_blocking, fs::path drop_dir) {
    std::function<void()> job = [&] { remove_old_partials(drop_dir); };
    auto op = run_blocking(std::move(job));
    co_await std::move(op);
}

}  // namespace tandemdesk::app
