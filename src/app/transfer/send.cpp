// The send task of one outgoing transfer and its reader.
#include "app/transfer/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/state/log_targets.hpp"
#include "app/transfer/walk.hpp"
#include "core/overloaded.hpp"
#include "core/sanitize.hpp"
#include "platform/file_mode.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

// Not an anonymous namespace: Select handlers must be types with linkage (g++ warns
// about coroutine frames that refer to types without one).
namespace send_detail {

// What a wait on the control queue got: a message, or the queue's close (nullopt).
struct ControlTaken {
    std::optional<std::optional<TransferControl>>* out;
    void operator()(std::optional<TransferControl> message) const { out->emplace(std::move(message)); }
};

struct TimeIsUp {
    void operator()() const {}
};

}  // namespace send_detail

namespace {

using rt::log::field;

constexpr std::string_view k_file_changed = "a file changed while it was being sent";

std::string describe_kind(const core::TransferKind& kind) {
    return std::visit(core::Overloaded{
                          [](const core::TransferKind::Text&) { return std::string("text"); },
                          [](const core::TransferKind::ImagePng&) { return std::string("an image"); },
                          [](const core::TransferKind::PulledFiles& p) {
                              return fmt::format("{} pasted file(s)", p.names.size());
                          },
                          [](const core::TransferKind::DragFiles& d) {
                              return fmt::format("{} dragged file(s)", d.names.size());
                          },
                      },
                      kind.value);
}

SendOutcome done() { return SendOutcome{SendOutcome::Kind::Done, {}}; }
SendOutcome rejected(std::string reason) { return SendOutcome{SendOutcome::Kind::Rejected, std::move(reason)}; }
SendOutcome cancelled() { return SendOutcome{SendOutcome::Kind::Cancelled, {}}; }
SendOutcome failed(std::string message) { return SendOutcome{SendOutcome::Kind::Failed, std::move(message)}; }

std::string outcome_text(const SendOutcome& o) {
    switch (o.kind) {
    case SendOutcome::Kind::Done: return "done";
    case SendOutcome::Kind::Rejected: return fmt::format("rejected: {}", o.text);
    case SendOutcome::Kind::Cancelled: return "cancelled";
    case SendOutcome::Kind::Failed: return fmt::format("failed: {}", o.text);
    }
    return "failed";
}

bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& s) {
        return s.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    void update(const std::uint8_t* data, std::size_t n) {
        if (n != 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw std::runtime_error("SHA-256 update failed");
    }
    core::Bytes finish() {
        core::Bytes out(32);
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
            throw std::runtime_error("SHA-256 final failed");
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// A chunk, none at the end of the data, or the failure text.
using ChunkResult = std::expected<std::optional<core::Bytes>, std::string>;

struct ByteReader {
    const std::vector<std::uint8_t>* data = nullptr;
    std::size_t offset = 0;

    ChunkResult next(Sha256& sha) {
        if (offset >= data->size()) return std::optional<core::Bytes>();
        const std::size_t n = std::min(k_transfer_chunk, data->size() - offset);
        core::Bytes chunk(data->begin() + static_cast<std::ptrdiff_t>(offset),
                          data->begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
        sha.update(chunk.data(), chunk.size());
        return std::optional<core::Bytes>(std::move(chunk));
    }
};

// Reads exactly the walked size of each file, in list order. A file is opened without
// following a link and without blocking on a pipe, and must be a regular file at least
// that long: anything else changed since the walk.
class FileReader {
public:
    explicit FileReader(const std::vector<std::pair<std::filesystem::path, std::uint64_t>>* files) : files_(files) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    // Blocking: run on the blocking pool. The digest takes the bytes here too, off the
    // runtime's threads.
    ChunkResult next(Sha256& sha) {
        while (fd_ < 0) {
            if (next_ >= files_->size()) return std::optional<core::Bytes>();
            const auto& [path, size] = (*files_)[next_++];
            if (auto failure = open(path, size)) return std::unexpected(std::move(*failure));
            if (left_ == 0) close();
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k_transfer_chunk, left_));
        core::Bytes chunk(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd_, chunk.data() + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::unexpected(std::string(k_file_changed));
            got += static_cast<std::size_t>(r);
        }
        left_ -= n;
        if (left_ == 0) close();
        sha.update(chunk.data(), chunk.size());
        return std::optional<core::Bytes>(std::move(chunk));
    }

private:
    std::optional<std::string> open(const std::filesystem::path& path, std::uint64_t size) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            // O_NOFOLLOW refuses a link put where the walked file was.
            if (e == ELOOP) return std::string(k_file_changed);
            return fmt::format("cannot open {}: {}", core::to_valid_utf8(path.native()),
                               platform::io_error_text(std::error_code(e, std::system_category())));
        }
        fd_ = fd;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < size) {
            close();
            return std::string(k_file_changed);
        }
        left_ = size;
        return std::nullopt;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        left_ = 0;
    }

    const std::vector<std::pair<std::filesystem::path, std::uint64_t>>* files_;
    std::size_t next_ = 0;
    int fd_ = -1;
    std::uint64_t left_ = 0;
};

// What the reader has handed over: chunks, then maybe its end or what stopped it.
struct Batch {
    std::vector<core::Bytes> chunks;
    bool end = false;  // the reader has no more data
    std::optional<std::string> failure;  // the read after `chunks` failed

    // Adds the reader's next result; false once it has ended.
    bool add(ChunkResult chunk) {
        if (!chunk) {
            failure = std::move(chunk.error());
            end = true;
        } else if (!*chunk) {
            end = true;
        } else {
            chunks.push_back(std::move(**chunk));
        }
        return !end;
    }
};

template <typename Reader>
Batch read_batch(Reader& reader, Sha256& sha, std::uint32_t room) {
    Batch batch;
    while (batch.chunks.size() < room && batch.add(reader.next(sha))) {
    }
    return batch;
}

// A read job's nudge: chunks are there for a task that waits for them.
struct ChunksRead {};

// How far the reader runs ahead of what the window lets out, and how much room it waits
// for before it starts again once it has run out: a start costs a hand-over to a pool
// thread, which a few chunks of room pays for many times.
constexpr std::size_t k_read_ahead = 2 * k_send_window;
constexpr std::size_t k_read_restart = k_send_window / 2;

// A file reader and the digest it feeds, shared with the read job: a job still running
// when the task ends keeps them alive until it returns. The job leaves each chunk here as
// soon as it is read; the task takes them when its window has room, and asks to be woken
// only when it has run out.
struct FileReadState {
    explicit FileReadState(std::vector<std::pair<std::filesystem::path, std::uint64_t>> list)
        : files(std::move(list)) {}
    FileReadState(const FileReadState&) = delete;
    FileReadState& operator=(const FileReadState&) = delete;

    // Blocking: reads and hashes chunks while it has credit. Returns once the credit is
    // used up, or the data has ended or failed.
    void read_ahead() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (finished_ || credit_ == 0) {
                    running_ = false;
                    return;
                }
                --credit_;
            }
            auto chunk = reader.next(sha);
            bool ended = false;
            bool woken = false;
            {
                std::lock_guard lock(mutex_);
                ended = !ready_.add(std::move(chunk));
                if (ended) {
                    finished_ = true;
                    running_ = false;
                }
                woken = std::exchange(waiting_, false);
            }
            if (woken) (void)wake.try_send(ChunksRead{});
            if (ended) return;
        }
    }

    // The job failed in a way of its own (it threw): the data ends there.
    void fail(std::string text) {
        bool woken = false;
        {
            std::lock_guard lock(mutex_);
            if (!ready_.end) ready_.add(std::unexpected(std::move(text)));
            finished_ = true;
            running_ = false;
            woken = std::exchange(waiting_, false);
        }
        if (woken) (void)wake.try_send(ChunksRead{});
    }

    // For the task: what was read since the last call. With `wake_me`, a call that finds
    // nothing has the next chunk (or the end) nudge the task.
    Batch take(bool wake_me) {
        std::lock_guard lock(mutex_);
        Batch out = std::exchange(ready_, Batch{});
        if (out.end) ready_.end = true;
        waiting_ = wake_me && out.chunks.empty() && !out.end;
        return out;
    }

    // Gives credit for `n` more chunks; true when the reader has stopped for the lack of
    // it and has enough now: the caller starts it.
    bool grant(std::size_t n) {
        std::lock_guard lock(mutex_);
        credit_ += n;
        if (running_ || finished_ || credit_ < k_read_restart) return false;
        running_ = true;
        return true;
    }

    // Nothing more is read: the task has gone.
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }

    const std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
    FileReader reader{&files};
    Sha256 sha;
    rt::Sender<ChunksRead> wake;  // set before the first read job starts

private:
    std::mutex mutex_;
    Batch ready_;
    std::size_t credit_ = 0;
    bool running_ = false;
    bool finished_ = false;
    bool waiting_ = false;
};

struct Offer {
    core::TransferKind kind;
    std::uint64_t total_bytes = 0;
    std::uint64_t hash = 0;
};

class SendTask {
public:
    SendTask(rt::Runtime& runtime, rt::Clock& clock, std::uint64_t id, core::DeviceId peer, TransferSource source,
             rt::Sender<core::Packet>& bulk, rt::Receiver<TransferControl>& control, CoreEventSender& events)
        : runtime_(runtime), clock_(clock), id_(id), peer_(std::move(peer)), source_(std::move(source)),
          bulk_(bulk), control_(control), events_(events) {}
    SendTask(const SendTask&) = delete;
    SendTask& operator=(const SendTask&) = delete;
    // A read job still running stops at its next chunk.
    ~SendTask() {
        if (files_) files_->finish();
    }

    asio::awaitable<SendOutcome> run() {
        auto prepared = co_await prepare();
        if (!prepared) co_return failed(std::move(prepared.error()));
        // A cancel that came before the offer went out (while the selection was walked, say)
        // ends the task before its offer can supersede a newer transfer at the peer.
        if (cancel_waiting()) co_return cancelled();

        total_ = prepared->total_bytes;
        core::Packet offer = core::TransferOffer{id_, std::move(prepared->kind), prepared->total_bytes, prepared->hash};
        auto sent = co_await bulk_.send(std::move(offer));
        if (!sent) co_return failed("session closed");

        auto answer = co_await answer_wait();
        if (answer) co_return std::move(*answer);
        co_return co_await stream();
    }

    // What was sent, once run() has returned.
    TransferSource take_source() {
        bytes_ = std::monostate{};
        return std::move(source_);
    }

private:
    asio::awaitable<std::expected<Offer, std::string>> prepare() {
        if (auto* bytes = std::get_if<TransferSource::Bytes>(&source_.value)) {
            bytes_.emplace<ByteReader>(ByteReader{bytes->data.get(), 0});
            co_return Offer{bytes->kind, bytes->size(), bytes->hash};
        }
        if (auto* files = std::get_if<TransferSource::Files>(&source_.value)) {
            files_ = std::make_shared<FileReadState>(std::move(files->files));
            co_return Offer{core::TransferKind::PulledFiles{files->clip_seq, {}, {}, {}}, files->total_bytes, 0};
        }
        auto& selection = std::get<TransferSource::Selection>(source_.value);
        std::expected<WalkedSelection, std::string> walked = std::unexpected(std::string());
        std::exception_ptr error;
        try {
            walked = co_await runtime_.spawn_blocking(
                [&paths = selection.paths] { return walk_selection(paths, k_drag_walk_items, k_drag_walk_name_bytes); });
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (is_abort(error)) std::rethrow_exception(error);
            co_return std::unexpected(fmt::format("selection walk failed: {}", exception_text(error)));
        }
        if (!walked) co_return std::unexpected(std::move(walked.error()));
        files_ = std::make_shared<FileReadState>(std::move(walked->files));
        core::TransferKind kind =
            core::TransferKind::DragFiles{std::move(walked->names), std::move(walked->sizes), std::move(walked->dirs)};
        co_return Offer{std::move(kind), walked->total_bytes, 0};
    }

    bool cancel_waiting() {
        for (;;) {
            auto item = control_.try_recv();
            if (!item) return item.error() == rt::RecvError::closed;
            if (std::holds_alternative<TransferControl::Cancel>(item->value)) return true;
        }
    }

    // The next control message, at once when one is queued, else waiting at most `limit`:
    // none when the time ran out, an empty message once the queue has closed. One armed
    // timer and no extra tasks: an acknowledgement wait comes once per chunk.
    asio::awaitable<std::optional<std::optional<TransferControl>>> next_control(rt::Clock::duration limit) {
        std::optional<std::optional<TransferControl>> out;
        auto ready = control_.try_recv();
        if (ready) {
            out.emplace(std::move(*ready));
            co_return out;
        }
        if (ready.error() == rt::RecvError::closed) {
            out.emplace(std::nullopt);
            co_return out;
        }
        rt::Select wait(clock_);
        wait.on(control_, send_detail::ControlTaken{&out});
        wait.on_timer(clock_.now() + limit, send_detail::TimeIsUp{});
        co_await wait.run_once();
        co_return out;
    }

    // None once accepted, else how the task ends.
    asio::awaitable<std::optional<SendOutcome>> answer_wait() {
        for (;;) {
            auto message = co_await next_control(k_offer_answer_wait);
            if (!message) co_return failed("offer timed out");
            if (!*message) co_return cancelled();
            auto& value = (*message)->value;
            if (std::holds_alternative<TransferControl::Accepted>(value)) co_return std::nullopt;
            if (auto* r = std::get_if<TransferControl::Rejected>(&value)) co_return rejected(std::move(r->reason));
            if (std::holds_alternative<TransferControl::Cancel>(value)) co_return cancelled();
            // An acknowledgement before the answer only restarts the wait.
        }
    }

    // Lets the reader of a file transfer run `n` chunks further, starting it on the
    // blocking pool when it has stopped. It reads while the task goes on sending and taking
    // acknowledgements, so the window never waits for the disk and the digest.
    void read_further(std::size_t n) {
        if (!files_ || !files_->grant(n)) return;
        auto job = [](rt::Runtime& runtime, std::shared_ptr<FileReadState> state) -> asio::awaitable<void> {
            std::exception_ptr error;
            try {
                // A plain pointer: the frame holds `state` until the job returns, and a
                // lambda with a non-trivial capture inside co_await is destroyed twice by g++ 12.
                FileReadState* s = state.get();
                co_await runtime.spawn_blocking([s] { s->read_ahead(); });
            } catch (...) {
                error = std::current_exception();
            }
            if (!error) co_return;
            if (is_abort(error)) {
                state->finish();
                co_return;
            }
            state->fail(exception_text(error));
        };
        rt::spawn(executor_, job(runtime_, files_), "transfer-read");
    }

    // Takes what was read. A failed read ends the data: the transfer fails once what was
    // read before it has gone out, wherever the read-ahead happened to be.
    void absorb(Batch batch, bool& end_of_data) {
        for (auto& data : batch.chunks) ahead_.push_back(std::move(data));
        if (batch.failure) read_failure_ = std::move(batch.failure);
        end_of_data = batch.end;
    }

    // A control message while streaming; how the task ends, or none to go on.
    std::optional<SendOutcome> on_control(TransferControl message) {
        auto& value = message.value;
        if (auto* ack = std::get_if<TransferControl::Acked>(&value)) {
            // An acknowledgement of a chunk not sent yet is the peer's mistake: ignored.
            if (ack->seq >= next_seq_) return std::nullopt;
            acked_ = std::max(acked_, ack->seq + 1);
            const auto now = clock_.now();
            if (now - last_progress_ >= k_send_progress_every) {
                last_progress_ = now;
                CoreEvent progress = TransferProgress{peer_, id_, std::uint64_t{acked_} * k_transfer_chunk, total_};
                (void)events_.try_send(std::move(progress));
            }
            return std::nullopt;
        }
        if (auto* r = std::get_if<TransferControl::Rejected>(&value)) return rejected(std::move(r->reason));
        if (std::holds_alternative<TransferControl::Cancel>(value)) return cancelled();
        return std::nullopt;  // Accepted again: nothing to do
    }

    // Queues a packet for the session, waiting only when the queue is full; false once closed.
    asio::awaitable<bool> send_bulk(core::Packet packet) {
        auto tried = bulk_.try_send(std::move(packet));
        if (tried) co_return true;
        if (tried.error().is_closed()) co_return false;
        auto sent = co_await bulk_.send(std::move(tried.error().value));
        co_return sent.has_value();
    }

    asio::awaitable<SendOutcome> stream() {
        bool end_of_data = false;
        executor_ = co_await asio::this_coro::executor;
        if (files_) files_->wake = wake_.sender;
        read_further(k_read_ahead);
        last_progress_ = clock_.now();
        // The acknowledgement wait restarts with every control message, not with a read.
        auto last_message = clock_.now();
        for (;;) {
            if (files_ && !end_of_data) absorb(files_->take(false), end_of_data);
            if (end_of_data && ahead_.empty() && read_failure_) co_return failed(std::move(*read_failure_));
            if (end_of_data && ahead_.empty() && acked_ >= next_seq_) {
                core::Packet packet = core::TransferDone{id_, digest().finish()};
                auto sent = send_bulk(std::move(packet));
                if (!co_await std::move(sent)) co_return failed("session closed");
                co_return done();
            }
            const std::uint32_t room = k_send_window - (next_seq_ - acked_);
            if (room > 0 && !ahead_.empty()) {
                for (std::uint32_t i = 0; i < room && !ahead_.empty(); ++i) {
                    core::Packet packet = core::TransferChunk{id_, next_seq_, std::move(ahead_.front())};
                    ahead_.pop_front();
                    auto sent = send_bulk(std::move(packet));
                    if (!co_await std::move(sent)) co_return failed("session closed");
                    ++next_seq_;
                    read_further(1);
                }
                continue;
            }
            // In memory: a window at a time, cheap enough to take on this thread.
            auto* bytes = std::get_if<ByteReader>(&bytes_);
            if (bytes && !end_of_data && ahead_.size() < k_send_window) {
                absorb(read_batch(*bytes, bytes_sha_, k_send_window), end_of_data);
                continue;
            }
            // Nothing read yet: the reader's next chunk, or its end, wakes the task.
            const bool starved = files_ && !end_of_data && ahead_.empty();
            if (starved) {
                absorb(files_->take(true), end_of_data);
                if (!ahead_.empty() || end_of_data) continue;
            }
            const bool waiting_for_acks = next_seq_ != acked_;
            std::optional<std::optional<TransferControl>> message;
            std::optional<ChunksRead> read;
            {
                rt::Select wait(clock_);
                wait.on(control_, send_detail::ControlTaken{&message});
                if (starved) wait.on(wake_.receiver, rt::TakeInto<ChunksRead>{&read});
                if (waiting_for_acks) wait.on_timer(last_message + k_ack_wait, send_detail::TimeIsUp{});
                co_await wait.run_once();
            }
            if (read) continue;
            if (!message) {
                if (waiting_for_acks && clock_.now() >= last_message + k_ack_wait) co_return failed("peer stopped acking");
                continue;
            }
            if (!*message) co_return cancelled();
            last_message = clock_.now();
            if (auto end = on_control(std::move(**message))) co_return std::move(*end);
            // What else has come is taken now too, so that the sends fill the room all of
            // them made.
            for (;;) {
                auto more = control_.try_recv();
                if (!more) {
                    if (more.error() == rt::RecvError::closed) co_return cancelled();
                    break;
                }
                if (auto end = on_control(std::move(*more))) co_return std::move(*end);
            }
        }
    }

    Sha256& digest() { return files_ ? files_->sha : bytes_sha_; }

    rt::Runtime& runtime_;
    rt::Clock& clock_;
    std::uint64_t id_;
    core::DeviceId peer_;
    TransferSource source_;
    rt::Sender<core::Packet>& bulk_;
    rt::Receiver<TransferControl>& control_;
    CoreEventSender& events_;
    std::variant<std::monostate, ByteReader> bytes_;
    Sha256 bytes_sha_;
    std::shared_ptr<FileReadState> files_;
    rt::Channel<ChunksRead> wake_ = rt::make_unbounded_channel<ChunksRead>();
    asio::any_io_executor executor_;  // where the read job is started from
    std::deque<core::Bytes> ahead_;  // read (and hashed), waiting for room in the window
    std::optional<std::string> read_failure_;  // what stopped the reading, once ahead_ has gone out
    std::uint64_t total_ = 0;
    std::uint32_t next_seq_ = 0;  // the seq of the next chunk
    std::uint32_t acked_ = 0;     // one more than the highest acknowledged seq
    rt::Clock::time_point last_progress_{};
};

}  // namespace

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{} KB", bytes / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string transfer_label(const TransferSource& source) {
    return std::visit(core::Overloaded{
                          [](const TransferSource::Bytes& b) {
                              return fmt::format("{} ({})", describe_kind(b.kind), format_size(b.size()));
                          },
                          [](const TransferSource::Files& f) {
                              return fmt::format("{} file(s) ({})", f.files.size(), format_size(f.total_bytes));
                          },
                          [](const TransferSource::Selection& s) { return fmt::format("{} file(s)", s.paths.size()); },
                      },
                      source.value);
}

asio::awaitable<void> send_transfer_task(rt::Runtime& runtime, rt::Clock& clock, std::uint64_t id,
                                         core::DeviceId peer, TransferSource source, rt::Sender<core::Packet> bulk,
                                         rt::Receiver<TransferControl> control, CoreEventSender events) {
    SendOutcome outcome;
    std::optional<TransferSource> sent;
    {
        SendTask task(runtime, clock, id, peer, std::move(source), bulk, control, events);
        outcome = co_await task.run();
        sent.emplace(task.take_source());
    }
    // This task may hold a shared buffer (a copied image, a long text) last: it is let go
    // on the blocking pool, as freeing hundreds of megabytes stops a thread for a while.
    if (std::holds_alternative<TransferSource::Bytes>(sent->value)) {
        auto let_go = runtime.spawn_blocking([&sent] { sent.reset(); });
        co_await std::move(let_go);
    }
    if (outcome.kind == SendOutcome::Kind::Cancelled || outcome.kind == SendOutcome::Kind::Failed) {
        std::string reason = outcome.kind == SendOutcome::Kind::Cancelled ? std::string("cancelled by the sender")
                                                                           : outcome.text;
        core::Packet cancel = core::TransferCancel{id, std::move(reason)};
        (void)bulk.try_send(std::move(cancel));
    }
    rt::log::info(log_target::transfer_send, "outgoing transfer finished",
                  {field("peer", peer.to_string()), field("id", id), field("result", outcome_text(outcome))});
    CoreEvent finished = OutgoingTransferFinished{peer, id, std::move(outcome)};
    (void)co_await events.send(std::move(finished));
}

}  // namespace tandemdesk::app
