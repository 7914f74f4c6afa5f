// The paste promise behind a peer's copied files, and the manifest checks.
#include "app/clipboard/clipboard_state.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/state/log_targets.hpp"
#include "core/sanitize.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// Armed and Pulling are the unsettled states. PullFailed ends a wait, although fetch may pull
// again from it later.
bool settled(const PastePromise::State& s) {
    return std::holds_alternative<PastePromise::Ready>(s) || std::holds_alternative<PastePromise::PullFailed>(s) ||
           std::holds_alternative<PastePromise::Revoked>(s);
}

}  // namespace

PastePromise::State PastePromise::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

namespace {

using Clock = std::chrono::steady_clock;

using rt::log::field;

platform::PlatformError fetch_error(std::string reason) { return platform::PlatformError::api(std::move(reason)); }

}  // namespace

// Zero stands for no progress noted yet. The value is atomic, so fetch can read it with or without
// mutex_ held.
std::optional<Clock::time_point> PastePromise::last_progress() const {
    const auto ticks = progress_.load(std::memory_order_acquire);
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
}

// Moves the bound of a waiting fetch: with a stall limit of 30 s, progress at second 20 moves the
// end from second 30 to second 50.
void PastePromise::note_progress() { progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }

// Blocks its thread until the pull is settled or stalls. One caller sets Pulling and asks the core
// through pulls_; others wait on settled_ and take the state it left. It must not run on the core
// task, which has to answer the request in handle_pull_request.
std::expected<std::vector<PromisedEntry>, platform::PlatformError> PastePromise::fetch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (const auto* ready = std::get_if<Ready>(&state_)) return ready->entries;
        if (const auto* revoked = std::get_if<Revoked>(&state_)) return std::unexpected(fetch_error(revoked->reason));
        if (const auto* failed = std::get_if<PullFailed>(&state_)) {
            // A recent failure is repeated to callers, so a burst of reads after a failed pull
            // does not send a request each.
            if (Clock::now() - failed->at < k_pull_retry_after) return std::unexpected(fetch_error(failed->reason));
            break;  // long enough ago: pull again
        }
        if (std::holds_alternative<Armed>(state_)) break;
        // Pulling: wait behind the fetch that asked.
        const auto deadline = last_progress().value_or(Clock::now()) + stall_limit_;
        // The deadline is computed anew each round, so progress noted meanwhile prolongs the wait.
        // A waiter that gives up leaves state_ alone, as the pull belongs to another caller.
        if (Clock::now() >= deadline) {
            log_gave_up("timed out waiting for the transfer");
            return std::unexpected(fetch_error("timed out waiting for the transfer"));
        }
        settled_.wait_until(lock, deadline);
    }

    state_ = Pulling{};
    // Restarts the stall window; on a retry, the time left from the earlier pull could already be
    // past the limit and end the new wait at once.
    note_progress();
    // The wait runs unlocked so that fail_promise can revoke meanwhile, and because failed() takes
    // the same mutex.
    lock.unlock();

    PromiseOutcome outcome = std::unexpected(std::string("Tandemdesk is shutting down"));
    auto reply = rt::make_unbounded_channel<PullReply>();
    if (pulls_.try_send(PullRequest{from_, clip_seq_, std::move(reply.sender)})) {
        outcome = std::unexpected(std::string("the transfer never resolved (internal timeout)"));
        for (;;) {
            const auto deadline = last_progress().value_or(Clock::now()) + stall_limit_;
            const auto now = Clock::now();
            if (now >= deadline) {
                log_gave_up(outcome.error());
                break;
            }
            // Short slices, so that progress noted meanwhile moves the bound and a
            // revocation ends the wait.
            auto got = reply.receiver.blocking_recv_for(
                std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(250)));
            if (got) {
                // `got` tells whether a reply came in this slice, `*got` whether the pull
                // succeeded.
                if (*got) {
                    std::vector<PromisedEntry> entries;
                    entries.reserve((*got)->size());
                    for (auto& e : **got) entries.push_back(PromisedEntry{std::move(e.name), std::move(e.path)});
                    outcome = std::move(entries);
                } else {
                    outcome = std::unexpected(std::move(got->error()));
                }
                break;
            }
            if (got.error() == rt::RecvError::closed) {
                outcome = std::unexpected(std::string("Tandemdesk is shutting down"));
                break;
            }
            if (failed()) break;
        }
    }

    lock.lock();
    std::expected<std::vector<PromisedEntry>, platform::PlatformError> result;
    // A revocation wins even over files that arrived: if a newer copy revoked the promise during
    // the pull, the caller gets that reason and the state stays Revoked.
    if (const auto* revoked = std::get_if<Revoked>(&state_)) {
        result = std::unexpected(fetch_error(revoked->reason));
    } else if (outcome) {
        state_ = Ready{*outcome};
        result = std::move(*outcome);
    } else {
        state_ = PullFailed{outcome.error(), Clock::now()};
        result = std::unexpected(fetch_error(std::move(outcome.error())));
    }
    lock.unlock();
    settled_.notify_all();
    return result;
}

void PastePromise::log_gave_up(std::string_view reason) const {
    rt::log::info(log_target::clipboard, "paste stopped waiting: the pull made no progress",
                  {field("from", from_.to_string()), field("clip_seq", clip_seq_), field("reason", reason)});
}

bool PastePromise::pull_started() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Pulling>(state_) || std::holds_alternative<Ready>(state_);
}

// True for a revocation alone; PullFailed is left out since fetch can still retry from it.
bool PastePromise::failed() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Revoked>(state_);
}

// At the limit the state is returned as it is, so callers must expect Armed or Pulling too.
PastePromise::State PastePromise::wait_settled(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, limit, [this] { return settled(state_); });
    return state_;
}

std::shared_ptr<PastePromise> new_clipboard_promise(rt::Sender<PullRequest> pulls, const core::DeviceId& from,
                                                    std::uint64_t clip_seq) {
    return std::make_shared<PastePromise>(std::move(pulls), from, clip_seq);
}

// The first result stands: a promise already settled, or revoked, is left unchanged.
void settle_promise(PastePromise& promise, PromiseOutcome outcome) {
    {
        std::lock_guard lock(promise.mutex_);
        if (settled(promise.state_)) return;
        if (outcome) {
            promise.state_ = PastePromise::Ready{std::move(*outcome)};
        } else {
            promise.state_ = PastePromise::PullFailed{std::move(outcome.error()), std::chrono::steady_clock::now()};
        }
    }
    promise.settled_.notify_all();
}

// Unlike settle_promise, this overwrites a settled state, Ready included, so later fetches fail
// with the reason.
void fail_promise(PastePromise& promise, std::string reason) {
    {
        std::lock_guard lock(promise.mutex_);
        promise.state_ = PastePromise::Revoked{std::move(reason)};
    }
    promise.settled_.notify_all();
}

bool unsafe_manifest_path(std::string_view path) { return !core::sanitize_relative_path(path).has_value(); }

// Compares cleaned paths, so two spellings that clean to the same path count as one file. Folders
// may repeat, files may not.
std::optional<std::string_view> cleaned_manifest_fault(std::span<const std::string> names,
                                                       std::span<const std::string> dirs) {
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    // A cleaned component holds no "/", so the joined form is unambiguous.
    const auto note_folders = [&folders](const std::vector<std::string>& parts, std::size_t count) {
        // Adds each leading folder: a/b/c.txt with a count of 2 inserts a, then a/b.
        std::string path;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) path += '/';
            path += parts[i];
            folders.insert(path);
        }
    };
    for (const auto& name : names) {
        const auto parts = core::sanitize_relative_path(name);
        if (!parts || parts->empty()) return "unsafe path";
        std::string joined;
        for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
        if (!files.insert(std::move(joined)).second) return "a file named twice";
        // Leaves out the last component, the file itself. There is at least one component here, so
        // the subtraction cannot wrap.
        note_folders(*parts, parts->size() - 1);
    }
    for (const auto& dir : dirs) {
        const auto parts = core::sanitize_relative_path(dir);
        if (!parts || parts->empty()) return "unsafe path";
        note_folders(*parts, parts->size());
    }
    // Waits for both lists, as a later entry can turn an earlier file into a folder: the names a
    // and a/b.txt put a in both sets.
    if (std::ranges::any_of(files, [&](const std::string& f) { return folders.contains(f); })) {
        return "a file that is also a folder";
    }
    return std::nullopt;
}

// Counts bytes, not characters: the name a.txt and the folder docs give 5 + 4 = 9.
std::uint64_t manifest_text_bytes(std::span<const std::string> names, std::span<const std::string> dirs) {
    std::uint64_t total = 0;
    for (const auto& n : names) total += n.size();
    for (const auto& d : dirs) total += d.size();
    return total;
}

}  // namespace tandemdesk::app
