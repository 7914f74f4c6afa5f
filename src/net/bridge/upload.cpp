// Uploads: staging, bodies to files, landing under a free name, the chunked protocol.
#include "net/bridge/upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sanitize.hpp"
#include "net/bridge/respond.hpp"
#include "net/bridge/shared.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::net::bridge {

namespace {

namespace fs = std::filesystem;

// The most bytes gathered before a disk write. receive_body alternates between two such buffers,
// so one upload holds at most 2 MiB of body in memory, and a body shorter than this gets a buffer
// of just its own length.
constexpr std::size_t k_write_gather = 1'048'576;
constexpr auto k_progress_every = std::chrono::milliseconds(250);

// Call it straight after the failing system call: anything run in between, a close included, may
// overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// An exhausted quota counts as a full disk. std::errc has no name for EDQUOT, so it is compared by
// its raw value, which works because last_error stores the errno itself.
bool is_no_space(std::error_code ec) { return ec == std::errc::no_space_on_device || ec.value() == EDQUOT; }

// Writes everything at fixed positions, without using or moving the descriptor's own offset. A
// short write moves the pointer, the size and the offset on together, and the loop goes round for
// the rest. A size of 0 succeeds without a call.
std::error_code pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const auto n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // No progress without an error would loop forever, so it is turned into a failure.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The directory descriptors stay open beside the file so that landing or unlinking later works in
// the very directories the file was created in, whatever happens to their paths meanwhile.
struct Staged {
    rt::UniqueFd folder;
    rt::UniqueFd staging;
    rt::UniqueFd file;
};

// Folder, staging folder and a new staged file named `id`.
std::expected<Staged, std::error_code> create_staged(const fs::path& folder, const std::string& id) {
    Staged s;
    auto f = open_folder(folder, true);
    if (!f) return std::unexpected(f.error());
    s.folder = std::move(*f);
    auto st = open_staging(s.folder.get());
    if (!st) return std::unexpected(st.error());
    s.staging = std::move(*st);
    // O_EXCL makes an existing entry of that name an error, so two uploads can't write into one
    // file. Landing is a rename, so the mode given here, 0666 less the umask, is the one the
    // received file keeps.
    const int fd = ::openat(s.staging.get(), id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    s.file = rt::UniqueFd(fd);
    return s;
}

// The staged file of a registered upload, for one more chunk.
std::expected<Staged, std::error_code> open_staged(const fs::path& folder, const std::string& id) {
    Staged s;
    // Nothing is created on this path: if the folder or its staging has gone since the upload
    // began, the chunk fails instead of carrying on in an empty replacement.
    auto f = open_folder(folder, false);
    if (!f) return std::unexpected(f.error());
    s.folder = std::move(*f);
    auto st = open_staging(s.folder.get(), false);
    if (!st) return std::unexpected(st.error());
    s.staging = std::move(*st);
    // Without O_CREAT or O_TRUNC: the file must exist already, and the chunks written before stay
    // in it.
    const int fd = ::openat(s.staging.get(), id.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    s.file = rt::UniqueFd(fd);
    return s;
}

// Best effort: it finds the file again from the folder's path and ignores every failure. It makes
// blocking calls on the calling thread, so coroutines here run it through spawn_blocking.
void unlink_staged(const fs::path& folder, const std::string& id) {
    auto f = open_folder(folder, false);
    if (!f) return;
    auto st = open_staging(f->get(), false);
    if (!st) return;
    ::unlinkat(st->get(), id.c_str(), 0);
}

// By default dump throws on a string that isn't valid UTF-8. Names may hold such bytes, so they
// are replaced instead.
std::string json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string lossy(std::string_view s) { return core::to_valid_utf8(s); }

struct BodyError {
    // Decides the answer: NoSpace becomes a 413 that tells how much still fits, while Peer (a
    // failed read or an early close) and Disk become a plain 400.
    enum class Kind { Peer, Disk, NoSpace };
    Kind kind;
    std::string text;
};

// Buffer and result are shared with write_piece, which holds its own references, so a write
// outlasting an aborted receive_body still has memory to read from and a place for its outcome.
struct WriteSlot {
    std::shared_ptr<std::vector<std::uint8_t>> bytes = std::make_shared<std::vector<std::uint8_t>>();
    std::size_t filled = 0;  // bytes of `bytes` gathered so far
    std::shared_ptr<std::error_code> result = std::make_shared<std::error_code>();
    rt::TaskHandle task;
};

// One gathered write on the blocking pool; owns what it writes, so that an aborted
// connection does not pull the buffer from under it.
asio::awaitable<void> write_piece(rt::Runtime& runtime, std::shared_ptr<rt::UniqueFd> file,
                                  std::shared_ptr<std::vector<std::uint8_t>> bytes, std::size_t size,
                                  std::uint64_t offset, std::shared_ptr<std::error_code> result) {
    *result = co_await runtime.spawn_blocking([&] { return pwrite_all(file->get(), bytes->data(), size, offset); });
}

// Streams `length` body bytes into `file` from `offset` on: each read takes what the socket
// holds, up to the room left in the gathered piece. `progress` hears the bytes received so
// far, at most every 250 ms.
asio::awaitable<std::expected<void, BodyError>> receive_body(BridgeShared& shared, Conn& conn,
                                                             std::shared_ptr<rt::UniqueFd> file, std::uint64_t offset,
                                                             std::uint64_t length, std::string_view closed_text,
                                                             const std::function<void(std::uint64_t)>& progress) {
    // One slot fills from the socket while the other is written, with at most one write in flight.
    // A body of 2.5 MiB makes three writes: 1 MiB at offset, 1 MiB at offset + 1 MiB, and 0.5 MiB
    // at offset + 2 MiB. A disk error therefore shows up only when the next piece is ready, or at
    // the last settle.
    const auto ex = co_await asio::this_coro::executor;
    auto& clock = *shared.options.clock;
    WriteSlot slots[2];
    int filling = 0;
    std::optional<int> writing;
    std::uint64_t received = 0;
    std::uint64_t write_at = offset;
    auto last_progress = clock.now();

    // Waits for the write in flight; its error, if any.
    const auto settle = [&]() -> asio::awaitable<std::error_code> {
        // With nothing in flight it returns success at once, so it can be called before the first
        // write. It also forgets the write it waited for: an error is reported once, and the
        // caller must act on it then.
        if (!writing) co_return std::error_code{};
        auto& slot = slots[*writing];
        co_await slot.task.join();
        writing.reset();
        co_return *slot.result;
    };
    const auto disk_error = [](std::error_code ec) {
        return BodyError{is_no_space(ec) ? BodyError::Kind::NoSpace : BodyError::Kind::Disk, ec.message()};
    };

    // Sized once: a resize per read would clear every byte before the socket fills it.
    const auto gather = static_cast<std::size_t>(std::min<std::uint64_t>(k_write_gather, length));
    // A length of 0 skips the loop altogether: nothing is read or written, and the result is
    // success.
    while (received < length) {
        auto& slot = slots[filling];
        auto& buf = *slot.bytes;
        if (buf.size() < gather) buf.resize(gather);
        // Never 0 here: bytes are still missing, and a full slot was handed to the disk at the end
        // of the previous round. A read of 0 bytes can therefore only mean that the peer closed
        // the connection.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - received, gather - slot.filled));
        auto got = co_await conn.read_body(std::span(buf.data() + slot.filled, want));
        if (!got || *got == 0) {
            // The write in flight must end before the caller cleans up: upload_chunk cuts the file
            // back after a failure, and a late write would lengthen it again. Its own error is
            // dropped, since the peer's failure is what gets reported.
            const auto pending = co_await settle();
            (void)pending;
            if (!got) co_return std::unexpected(BodyError{BodyError::Kind::Peer, got.error().text()});
            co_return std::unexpected(BodyError{BodyError::Kind::Peer, std::string(closed_text)});
        }
        slot.filled += *got;
        received += *got;
        if (slot.filled == gather || received == length) {
            // This wait is the brake: while the disk is a whole piece behind, nothing more is read
            // from the socket. It also makes the other slot free to be refilled below.
            const auto failed = co_await settle();
            if (failed) co_return std::unexpected(disk_error(failed));
            const auto at = write_at;
            write_at += slot.filled;
            slot.task = rt::spawn(ex, write_piece(shared.runtime, file, slot.bytes, slot.filled, at, slot.result),
                                  "bridge write");
            writing = filling;
            filling = 1 - filling;
            slots[filling].filled = 0;
        }
        const auto now = clock.now();
        if (now - last_progress >= k_progress_every) {
            last_progress = now;
            // Counts bytes received, which can run ahead of what the disk holds. last_progress
            // starts at the time of entry, so a body that arrives within 250 ms reports nothing.
            progress(received);
        }
    }
    // The loop ends with the last piece still being written; without this wait its failure would
    // pass for success.
    const auto failed = co_await settle();
    if (failed) co_return std::unexpected(disk_error(failed));
    co_return std::expected<void, BodyError>{};
}

// Removes a staged file when its upload ends any other way than landing, an aborted
// task included.
class StagedGuard {
public:
    StagedGuard(fs::path folder, std::string id) : folder_(std::move(folder)), id_(std::move(id)) {}
    // Unlinks on whatever thread destroys the guard. The handled failures in upload_single unlink
    // on the blocking pool and disarm first, which leaves this for an abort or an exception.
    ~StagedGuard() {
        if (armed_) unlink_staged(folder_, id_);
    }
    StagedGuard(const StagedGuard&) = delete;
    StagedGuard& operator=(const StagedGuard&) = delete;
    void disarm() { armed_ = false; }

private:
    fs::path folder_;
    std::string id_;
    bool armed_ = true;
};

// A missing header and a malformed one both give none; callers answer 400 to either.
std::optional<std::uint64_t> number_header(const http::Request& request, std::string_view name) {
    const auto value = request.header(name);
    if (!value) return std::nullopt;
    return http::parse_content_length(*value);
}

// The value is whatever the browser sent. Look it up in the uploads table before letting it name a
// staged file, as upload_chunk, upload_finish and upload_abort do.
std::optional<std::string> id_header(const http::Request& request) {
    const auto value = request.header("x-id");
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
}

asio::awaitable<SpaceReading> read_space(BridgeShared& shared) {
    // The owner's reading is taken as it stands, without touching the disk; only without one is
    // the folder measured, on the blocking pool.
    if (shared.options.space) co_return shared.options.space->get();
    const auto folder = shared.options.folder;
    co_return co_await shared.runtime.spawn_blocking([&] { return measure_space(folder); });
}

// After ENOSPC the owner's reading is behind: what the disk itself says now.
asio::awaitable<std::string> refusal_after_no_space(BridgeShared& shared) {
    const auto folder = shared.options.folder;
    const auto reading = co_await shared.runtime.spawn_blocking([&] { return measure_space(folder); });
    std::uint64_t owed = 0;
    {
        std::lock_guard lock(shared.mutex);
        owed = shared.owed_locked();
    }
    co_return room_refusal(reading.usable > owed ? reading.usable - owed : 0);
}

// Remembers finished chunked uploads so that a repeated finish, say after a lost answer, gets the
// same reply. The oldest go first; once an id has dropped out, finishing it again gives 404.
void keep_landed(BridgeShared& shared, LandedUpload landed) {
    std::lock_guard lock(shared.mutex);
    shared.landed.push_back(std::move(landed));
    while (shared.landed.size() > k_landed_kept) shared.landed.pop_front();
}

}  // namespace

std::optional<std::string> name_from_header(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    // Decoding comes before sanitizing so that the sanitizer sees the real characters: "%2F" has
    // already become a slash when it is checked.
    auto decoded = http::percent_decode(*header);
    if (!decoded) return std::nullopt;
    return core::sanitize_file_name(*decoded);
}

std::string numbered_name(std::string_view name, unsigned n) {
    // The number goes before the last extension: "photo.jpg" with 2 gives "photo (2).jpg", and
    // "a.tar.gz" gives "a.tar (2).gz". Without a dot, or with only a leading one, it goes at the
    // end: "README (2)", ".profile (2)".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

// Units are powers of 1024: 1,572,864 bytes read "1.5 MB" and 1023 read "1023 bytes". Kilobytes
// are cut to whole numbers, so 1536 reads "1 KB".
std::string room_refusal(std::uint64_t room) {
    std::string amount;
    if (room >= (1ULL << 30)) {
        amount = fmt::format("{:.2f} GB", static_cast<double>(room) / static_cast<double>(1ULL << 30));
    } else if (room >= (1ULL << 20)) {
        amount = fmt::format("{:.1f} MB", static_cast<double>(room) / static_cast<double>(1ULL << 20));
    } else if (room >= 1024) {
        amount = fmt::format("{} KB", room / 1024);
    } else {
        amount = fmt::format("{} bytes", room);
    }
    return fmt::format("not enough disk space on the computer — {} sendable", amount);
}

asio::awaitable<std::optional<std::string>> check_room(BridgeShared& shared, std::uint64_t size) {
    const auto reading = co_await read_space(shared);
    // A total of 0 is taken as no usable reading. The upload is let through, and a disk that is
    // really full shows itself when the body is written.
    if (reading.total == 0) co_return std::nullopt;
    std::uint64_t owed = 0;
    {
        // Taken only after the reading has arrived, because the mutex must not be held across a
        // wait.
        std::lock_guard lock(shared.mutex);
        owed = shared.owed_locked();
    }
    // Space promised to other uploads isn't free, though the disk still says so. With 10 MB usable
    // and 4 MB owed, 6 MB fit, and a file of exactly 6 MB passes. When more is owed than usable,
    // the room is 0; the unsigned subtraction would wrap to a huge number.
    const auto room = reading.usable > owed ? reading.usable - owed : 0;
    if (size <= room) co_return std::nullopt;
    co_return room_refusal(room);
}

std::expected<rt::UniqueFd, std::error_code> open_folder(const fs::path& folder, bool create) {
    if (create) {
        std::error_code ec;
        // The error is dropped because the open below decides: it succeeds if the folder exists in
        // any case, and reports the reason if it doesn't.
        fs::create_directories(folder, ec);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return rt::UniqueFd(fd);
}

std::expected<rt::UniqueFd, std::error_code> open_staging(int folder_fd, bool create) {
    const std::string name(k_staging_name);
    // EEXIST is the usual case, since all uploads share one staging folder. What exists under the
    // name is checked below.
    if (create && ::mkdirat(folder_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    // O_NOFOLLOW: a link planted under the name is refused, never followed.
    const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    rt::UniqueFd dir(fd);
    struct stat st {};
    // The checks look at the opened descriptor, not at the path, so the directory that passes them
    // is the one returned, even if the name is changed meanwhile.
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(last_error());
    // A directory belonging to another user is refused, since its owner could read or swap the
    // staged files.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    // Takes away group and other access from a directory that was already there: mode 0755 has 055
    // set and becomes 0700, while 0700 needs no call.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return std::unexpected(last_error());
    return dir;
}

std::expected<std::string, std::error_code> land_file(int staging_fd, const std::string& staged, int folder_fd,
                                                      const std::string& name) {
    // RENAME_NOREPLACE tests and takes the name in one step, so two uploads of the same name can't
    // overwrite each other. With "a.txt" and "a (2).txt" present, n = 1 and n = 2 fail with EEXIST
    // and the file lands as "a (3).txt". Staging lies inside the folder, so normally no data is
    // copied.
    for (unsigned n = 1; n < 1'000'000; ++n) {
        const auto candidate = n == 1 ? name : numbered_name(name, n);
        if (::renameat2(staging_fd, staged.c_str(), folder_fd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        // Only a taken name is worth another try. On any failure the staged file stays where it
        // is, and removing it is up to the caller.
        if (errno != EEXIST) return std::unexpected(last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Every step is best effort and nothing is reported. The final removal works only on an empty
// directory, so if an entry could not be deleted, the staging folder stays.
void remove_staging(const fs::path& folder) {
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return;
    rt::UniqueFd f(folder_fd);
    const std::string name(k_staging_name);
    const int fd = ::openat(f.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (a planted link, say): the entry itself goes, never what it names.
        if (errno == ELOOP || errno == ENOTDIR) ::unlinkat(f.get(), name.c_str(), 0);
        return;
    }
    // On success the stream takes over fd and closedir closes it; only when fdopendir fails must
    // fd be closed by hand.
    if (DIR* dir = ::fdopendir(fd)) {
        // Names are gathered first and deleted afterwards, because removing entries while readdir
        // walks the directory can disturb the walk.
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        for (const auto& n : names) {
            // unlinkat without AT_REMOVEDIR doesn't remove directories and says EISDIR on Linux;
            // such an entry is removed with its contents.
            if (::unlinkat(::dirfd(dir), n.c_str(), 0) != 0 && errno == EISDIR) {
                std::error_code ignored;
                fs::remove_all(folder / name / n, ignored);
            }
        }
        ::closedir(dir);
    } else {
        ::close(fd);
    }
    ::unlinkat(f.get(), name.c_str(), AT_REMOVEDIR);
}

asio::awaitable<Handled> upload_single(BridgeShared& shared, Conn& conn, const http::Request& request,
                                       std::uint64_t connection) {
    const auto name = name_from_header(request.header("x-name"));
    if (!name) co_return co_await respond_error(conn, 400, "missing or malformed X-Name");
    if (!request.content_length) co_return co_await respond_error(conn, 400, "Content-Length required");
    const auto length = *request.content_length;
    if (auto refused = co_await check_room(shared, length)) co_return co_await respond_error(conn, 413, *refused);

    const auto id = make_upload_id();
    {
        std::lock_guard lock(shared.mutex);
        // Registered before the first byte arrives, so that the room checks of other uploads count
        // this whole body as owed.
        shared.running[id] = RunningUpload{*name, connection, length};
    }
    // Takes the entry out however the task ends. It locks the mutex, so this function must not
    // return from inside a locked scope. Being declared before the StagedGuard, it is destroyed
    // after it: the file goes first, then the claim on its space.
    struct Unregister {
        BridgeShared& shared;
        std::string id;
        ~Unregister() {
            std::lock_guard lock(shared.mutex);
            shared.running.erase(id);
        }
    } unregister{shared, id};
    // Sent before staging so that each later failure has a started row to fail. The refusals above
    // send no event at all.
    shared.send(ev::UploadStarted{id, *name, length});

    const auto folder = shared.options.folder;
    auto staged = co_await shared.runtime.spawn_blocking([&] { return create_staged(folder, id); });
    if (!staged) {
        shared.send(ev::UploadFailed{id, *name, staged.error().message()});
        co_return co_await respond_error(conn, 400, "upload failed");
    }
    StagedGuard guard(folder, id);
    // Shared with the disk writes, which keep the descriptor open if this task is aborted. The two
    // directory descriptors stay in `staged` for landing or unlinking.
    auto file = std::make_shared<rt::UniqueFd>(std::move(staged->file));
    const auto progress = [&](std::uint64_t done) {
        {
            std::lock_guard lock(shared.mutex);
            // The claim shrinks as bytes come in: after 4 MB of a 10 MB body, 6 MB are still owed.
            if (auto it = shared.running.find(id); it != shared.running.end()) it->second.owed = length - done;
        }
        shared.send(ev::UploadProgress{id, *name, done, length});
    };
    auto body = co_await receive_body(shared, conn, file, 0, length, "connection closed mid-upload", progress);
    // Holds an empty error until the body is complete; it is read only when `body` succeeded.
    std::expected<std::string, std::error_code> landed = std::unexpected(std::error_code());
    if (body) {
        landed = co_await shared.runtime.spawn_blocking([&] {
            // Closed before the rename because some file systems report a failed write only at
            // close. The file appears in the folder only once that has gone well.
            const auto closed = file->close();
            if (closed) return std::expected<std::string, std::error_code>(std::unexpected(closed));
            return land_file(staged->staging.get(), id, staged->folder.get(), *name);
        });
    }
    if (!body || !landed) {
        const auto reason = !body ? body.error().text : landed.error().message();
        const bool no_space = (!body && body.error().kind == BodyError::Kind::NoSpace) ||
                              (body && !landed && is_no_space(landed.error()));
        // Unlink first, disarm second: if the task is aborted between the two, the guard still
        // removes the file.
        co_await shared.runtime.spawn_blocking([&] { ::unlinkat(staged->staging.get(), id.c_str(), 0); });
        guard.disarm();
        shared.send(ev::UploadFailed{id, *name, reason});
        if (no_space) {
            const auto refusal = co_await refusal_after_no_space(shared);
            co_return co_await respond_error(conn, 413, refusal);
        }
        co_return co_await respond_error(conn, 400, "upload failed");
    }
    guard.disarm();
    // Comes before the event and the answer, so a browser that asks for the list on hearing of
    // success gets a fresh walk with the new file in it.
    shared.folder_changed();
    // The event carries the name asked for and the path actually used. The two differ when the
    // name was taken, and the answer below gives the browser the one used.
    shared.send(ev::FileReceived{id, *name, shared.options.folder / *landed, length});
    const auto answer = json_text({{"name", lossy(*landed)}, {"size", length}});
    co_return co_await respond_json(conn, 200, answer);
}

asio::awaitable<Handled> upload_begin(BridgeShared& shared, Conn& conn, const http::Request& request) {
    const auto name = name_from_header(request.header("x-name"));
    if (!name) co_return co_await respond_error(conn, 400, "missing or malformed X-Name");
    const auto size = number_header(request, "x-size");
    if (!size) co_return co_await respond_error(conn, 400, "missing or malformed X-Size");
    if (auto refused = co_await check_room(shared, *size)) co_return co_await respond_error(conn, 413, *refused);
    // Clears abandoned uploads first, so that they don't use up the places counted below.
    co_await sweep_idle(shared);

    const auto id = make_upload_id();
    const auto folder = shared.options.folder;
    // The file is made before the id enters the table, so an id found there has had its file
    // created. The descriptors close when this function ends; each chunk opens the file anew.
    auto staged = co_await shared.runtime.spawn_blocking([&] { return create_staged(folder, id); });
    if (!staged) {
        const auto text = fmt::format("could not start the upload: {}", staged.error().message());
        co_return co_await respond_error(conn, 500, text);
    }
    bool full = false;
    {
        std::lock_guard lock(shared.mutex);
        // Counting and inserting happen under one lock, so simultaneous begins can't push the
        // table past the limit. When it is full, the new file is deleted only after the lock is
        // released.
        full = shared.uploads.size() >= k_max_registered;
        if (!full) {
            shared.uploads[id] = ChunkedUpload{*name, id, *size, 0, false, shared.options.clock->now()};
        }
    }
    if (full) {
        co_await shared.runtime.spawn_blocking([&] { ::unlinkat(staged->staging.get(), id.c_str(), 0); });
        co_return co_await respond_error(conn, 503, "too many uploads in flight — try again");
    }
    shared.send(ev::UploadStarted{id, *name, *size});
    const auto answer = json_text({{"id", id}});
    co_return co_await respond_json(conn, 200, answer);
}

asio::awaitable<Handled> upload_chunk(BridgeShared& shared, Conn& conn, const http::Request& request) {
    const auto id = id_header(request);
    if (!id) co_return co_await respond_error(conn, 400, "missing X-Id");
    const auto offset = number_header(request, "x-offset");
    if (!offset) co_return co_await respond_error(conn, 400, "missing or malformed X-Offset");
    if (!request.content_length) co_return co_await respond_error(conn, 400, "Content-Length required");
    const auto length = *request.content_length;
    if (length > k_max_chunk) co_return co_await respond_error(conn, 413, "chunk too large");

    // The verdict is reached under the lock and answered after it, since sending an answer waits
    // on the socket.
    enum class Refusal { None, Unknown, InFlight, Mismatch, PastSize } refusal = Refusal::None;
    std::uint64_t written = 0;
    std::string name;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(shared.mutex);
        const auto it = shared.uploads.find(*id);
        if (it == shared.uploads.end()) {
            refusal = Refusal::Unknown;
        } else if (it->second.in_flight) {
            refusal = Refusal::InFlight;
        } else if (*offset != it->second.written) {
            // Chunks must arrive in order, each starting where the last one ended. The answer
            // names the length reached, from which the browser can resume.
            refusal = Refusal::Mismatch;
            written = it->second.written;
        } else if (length > it->second.size - *offset) {
            // The test subtracts instead of adding offset and length, which could overflow. The
            // offset equals `written` here, so it isn't past the size. With size 100 and 60
            // written, a chunk of 40 fits and one of 41 is refused.
            refusal = Refusal::PastSize;
        } else {
            // Claimed under the same lock that found it free. Until Touch clears it, another chunk
            // or a finish gets 409 and sweep_idle leaves the upload alone.
            it->second.in_flight = true;
            it->second.last_activity = shared.options.clock->now();
            name = it->second.name;
            size = it->second.size;
            written = it->second.written;
        }
    }
    switch (refusal) {
        case Refusal::Unknown: co_return co_await respond_error(conn, 404, "unknown upload");
        case Refusal::InFlight: co_return co_await respond_error(conn, 409, "a chunk for this upload is already in flight");
        case Refusal::Mismatch: {
            const auto answer = json_text({{"error", "offset mismatch"}, {"written", written}});
            co_return co_await respond_json(conn, 409, answer);
        }
        case Refusal::PastSize: co_return co_await respond_error(conn, 400, "chunk runs past the declared size");
        case Refusal::None: break;
    }

    // Ends the chunk in the table however this task ends, an abort included.
    struct Touch {
        BridgeShared& shared;
        std::string id;
        std::optional<std::uint64_t> advance_to;
        ~Touch() {
            std::lock_guard lock(shared.mutex);
            const auto it = shared.uploads.find(id);
            // The entry can be gone by now: upload_abort removes it even while a chunk is in
            // flight.
            if (it == shared.uploads.end()) return;
            it->second.in_flight = false;
            it->second.last_activity = shared.options.clock->now();
            // Without a value the length stays as it was, so a failed or aborted chunk can be sent
            // again from the same offset.
            if (advance_to) it->second.written = *advance_to;
        }
    } touch{shared, *id, std::nullopt};

    const auto folder = shared.options.folder;
    const auto staged_id = *id;
    auto staged = co_await shared.runtime.spawn_blocking([&] { return open_staged(folder, staged_id); });
    std::expected<void, BodyError> body;
    if (!staged) {
        body = std::unexpected(BodyError{BodyError::Kind::Disk, staged.error().message()});
    } else {
        auto file = std::make_shared<rt::UniqueFd>(std::move(staged->file));
        const auto progress = [&](std::uint64_t done) {
            {
                std::lock_guard lock(shared.mutex);
                if (auto it = shared.uploads.find(*id); it != shared.uploads.end()) {
                    // Keeps a long, slow chunk counting as activity. The entry is looked up each
                    // time because an abort may have removed it since.
                    it->second.last_activity = shared.options.clock->now();
                }
            }
            // Progress is for the whole file: 1 MB into a chunk that starts at 8 MB reports 9 MB.
            shared.send(ev::UploadProgress{*id, name, *offset + done, size});
        };
        body = co_await receive_body(shared, conn, file, *offset, length, "connection closed mid-chunk", progress);
        // If a chunk at 8 MB breaks off after 3 MB, the file is cut back to 8 MB. receive_body has
        // waited for its last write by then, so nothing lands after the cut.
        if (!body) {
            // Back to the length the table knows, so the same chunk can come again.
            co_await shared.runtime.spawn_blocking([&] { (void)::ftruncate(file->get(), static_cast<off_t>(written)); });
        }
    }
    // A failed chunk doesn't end the upload: the entry and the file stay, and no UploadFailed is
    // sent.
    if (!body) {
        rt::log::debug(k_log_target, "chunk failed: " + body.error().text, {rt::log::field("id", *id)});
        if (body.error().kind == BodyError::Kind::NoSpace) {
            const auto no_space = co_await refusal_after_no_space(shared);
            co_return co_await respond_error(conn, 413, no_space);
        }
        co_return co_await respond_error(conn, 400, "chunk failed");
    }
    touch.advance_to = *offset + length;
    const auto answer = json_text({{"written", *offset + length}});
    co_return co_await respond_json(conn, 200, answer);
}

asio::awaitable<Handled> upload_finish(BridgeShared& shared, Conn& conn, const http::Request& request) {
    const auto id = id_header(request);
    if (!id) co_return co_await respond_error(conn, 400, "missing X-Id");
    std::optional<LandedUpload> again;
    enum class Refusal { None, Unknown, InFlight, Incomplete } refusal = Refusal::None;
    ChunkedUpload upload;
    {
        std::lock_guard lock(shared.mutex);
        // Landed uploads are looked at first, since their ids are no longer in the table and would
        // otherwise be answered as unknown.
        for (const auto& l : shared.landed) {
            if (l.id == *id) again = l;
        }
        const auto it = shared.uploads.find(*id);
        if (again) {
            // Landed already: answered below as the first finish was.
            refusal = Refusal::None;
        } else if (it == shared.uploads.end()) {
            refusal = Refusal::Unknown;
        } else if (it->second.in_flight) {
            refusal = Refusal::InFlight;
        } else if (it->second.written != it->second.size) {
            // Copied for its `written` alone: with 60 of 100 bytes there, the browser is told 60
            // and can send the rest. The upload stays registered.
            refusal = Refusal::Incomplete;
            upload = it->second;
        } else {
            upload = it->second;
            // Removed under the lock that found it complete, so from here no abort or sweep can
            // delete the staged file while it is being landed.
            shared.uploads.erase(it);
        }
    }
    if (again) {
        const auto answer = json_text({{"name", lossy(again->name)}, {"size", again->size}});
        co_return co_await respond_json(conn, 200, answer);
    }
    switch (refusal) {
        case Refusal::Unknown: co_return co_await respond_error(conn, 404, "unknown upload");
        case Refusal::InFlight: co_return co_await respond_error(conn, 409, "a chunk for this upload is still in flight");
        case Refusal::Incomplete: {
            const auto answer = json_text({{"error", "upload incomplete"}, {"written", upload.written}});
            co_return co_await respond_json(conn, 409, answer);
        }
        case Refusal::None: break;
    }
    const auto folder = shared.options.folder;
    auto landed = co_await shared.runtime.spawn_blocking([&] {
        auto f = open_folder(folder, false);
        if (!f) return std::expected<std::string, std::error_code>(std::unexpected(f.error()));
        auto st = open_staging(f->get(), false);
        if (!st) return std::expected<std::string, std::error_code>(std::unexpected(st.error()));
        auto out = land_file(st->get(), upload.staged, f->get(), upload.name);
        // The entry has left the table already, so a sweep would no longer find this file. For the
        // same reason a finish that fails here can't be repeated.
        if (!out) ::unlinkat(st->get(), upload.staged.c_str(), 0);
        return out;
    });
    if (!landed) {
        shared.send(ev::UploadFailed{*id, upload.name, landed.error().message()});
        co_return co_await respond_error(conn, 500, "could not land the file");
    }
    shared.folder_changed();
    // Stores the final name, numbered if need be, so that a repeated finish answers with the name
    // the file really has.
    keep_landed(shared, LandedUpload{*id, *landed, upload.size});
    shared.send(ev::FileReceived{*id, upload.name, shared.options.folder / *landed, upload.size});
    const auto answer = json_text({{"name", lossy(*landed)}, {"size", upload.size}});
    co_return co_await respond_json(conn, 200, answer);
}

asio::awaitable<Handled> upload_abort(BridgeShared& shared, Conn& conn, const http::Request& request) {
    const auto id = id_header(request);
    if (!id) co_return co_await respond_error(conn, 400, "missing X-Id");
    std::optional<ChunkedUpload> removed;
    {
        std::lock_guard lock(shared.mutex);
        // A chunk in flight doesn't prevent the abort; its Touch then finds no entry and changes
        // nothing.
        if (auto it = shared.uploads.find(*id); it != shared.uploads.end()) {
            removed = std::move(it->second);
            shared.uploads.erase(it);
        }
    }
    if (removed) {
        const auto folder = shared.options.folder;
        const auto staged = removed->staged;
        co_await shared.runtime.spawn_blocking([&] { unlink_staged(folder, staged); });
        shared.send(ev::UploadFailed{*id, removed->name, "cancelled in the browser"});
    }
    // An unknown id gets the same answer, so aborting twice, or after the upload has ended, is no
    // error.
    co_return co_await respond_json(conn, 200, "{}");
}

asio::awaitable<void> sweep_idle(BridgeShared& shared) {
    std::vector<std::pair<std::string, ChunkedUpload>> idle;
    {
        std::lock_guard lock(shared.mutex);
        const auto now = shared.options.clock->now();
        for (auto it = shared.uploads.begin(); it != shared.uploads.end();) {
            // An upload with a chunk in flight is exempt however old its last activity. Otherwise
            // reaching the limit is enough: with the default of 1800 s, exactly 1800 s of quiet
            // counts as idle.
            if (!it->second.in_flight && now - it->second.last_activity >= shared.options.idle_after) {
                // Entries move out of the table under the lock, while files and events wait until
                // it is released. Once out, no chunk or finish can pick the upload up again.
                idle.emplace_back(it->first, std::move(it->second));
                it = shared.uploads.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (idle.empty()) co_return;
    const auto folder = shared.options.folder;
    co_await shared.runtime.spawn_blocking([&] {
        for (const auto& [id, upload] : idle) unlink_staged(folder, upload.staged);
    });
    for (const auto& [id, upload] : idle) shared.send(ev::UploadFailed{id, upload.name, "upload abandoned (idle 30 min)"});
}

}  // namespace tandemdesk::net::bridge
