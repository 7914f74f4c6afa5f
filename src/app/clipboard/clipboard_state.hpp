#pragma once

// The clipboard records of the core state and the promise behind files that a peer
// copied. The records are the core task's alone; a PastePromise is shared with the
// clipboard watcher and the platform's paste threads and guards itself with a lock.
//
//   auto promise = new_clipboard_promise(pulls, from, clip_seq);   // Armed
//   auto entries = promise->fetch();      // any thread: the first fetch asks the core
//   settle_promise(*promise, entries);    // the first outcome wins; waiters wake
//   fail_promise(*promise, "clipboard changed");                   // final, whatever it was

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/messages/core_sources.hpp"
#include "core/uuid.hpp"
#include "platform/file_promise.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

// Limits of a manifest received in parts: entries count names and folders together.
inline constexpr std::size_t k_manifest_max_entries = 50'000;
inline constexpr std::uint64_t k_manifest_max_name_bytes = 4'194'304;
// Longer clipboard texts are not published on the text watch.
inline constexpr std::size_t k_published_text_max_bytes = 65'536;

// One pulled top-level entry as a paste sees it.
using platform::PromisedEntry;

// How long a pull may stand still before a fetch gives up on it.
inline constexpr std::chrono::seconds k_pull_stall_limit{600};
// A failed pull is answered from memory for this long before a fetch tries again.
inline constexpr std::chrono::seconds k_pull_retry_after{2};

// The end of a pull: the landed entries, or the failure's text.
using PromiseOutcome = std::expected<std::vector<PromisedEntry>, std::string>;

class PastePromise final : public platform::FilePromise {
public:
    struct Armed {
        friend bool operator==(const Armed&, const Armed&) = default;
    };
    struct Pulling {
        friend bool operator==(const Pulling&, const Pulling&) = default;
    };
    struct Ready {
        std::vector<PromisedEntry> entries;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // May be fetched again later; `at` is when the pull failed.
    struct PullFailed {
        std::string reason;
        std::chrono::steady_clock::time_point at;
        friend bool operator==(const PullFailed&, const PullFailed&) = default;
    };
    // Final.
    struct Revoked {
        std::string reason;
        friend bool operator==(const Revoked&, const Revoked&) = default;
    };
    using State = std::variant<Armed, Pulling, Ready, PullFailed, Revoked>;

    // `stall_limit`: how long a pull may stand still before fetches give up on it.
    PastePromise(rt::Sender<PullRequest> pulls, core::DeviceId from, std::uint64_t clip_seq,
                 std::chrono::steady_clock::duration stall_limit = k_pull_stall_limit)
        : pulls_(std::move(pulls)), from_(from), clip_seq_(clip_seq), stall_limit_(stall_limit) {}
    PastePromise(const PastePromise&) = delete;
    PastePromise& operator=(const PastePromise&) = delete;

    const core::DeviceId& from() const { return from_; }
    std::uint64_t clip_seq() const { return clip_seq_; }
    // Where a paste asks the core for the files.
    const rt::Sender<PullRequest>& pull_sender() const { return pulls_; }

    // Every accessor below is thread-safe.
    State state() const;
    // The first fetch of a pull sends a PullRequest and waits for the core's answer;
    // fetches meanwhile wait for the same outcome. A waiter gives up once the pull has
    // not moved for the stall limit (a pull that keeps moving is never cut off); the
    // pulling fetch returns as soon as the promise is revoked.
    std::expected<std::vector<PromisedEntry>, platform::PlatformError> fetch() override;
    bool pull_started() const override;  // Pulling or Ready
    bool failed() const override;        // Revoked only: a failed pull may be fetched again
    std::optional<std::chrono::steady_clock::time_point> last_progress() const override;
    // The pull moved (data arrived): waiters count their bound from now. Cheap enough
    // for every chunk: waiters are not woken, they re-read it at their old bound.
    void note_progress();
    // Blocks until the promise holds an outcome (Ready, PullFailed or Revoked) or the
    // time is up; the state at that moment.
    State wait_settled(std::chrono::milliseconds limit) const;

private:
    friend void settle_promise(PastePromise& promise, PromiseOutcome outcome);
    friend void fail_promise(PastePromise& promise, std::string reason);
    void log_gave_up(std::string_view reason) const;

    const rt::Sender<PullRequest> pulls_;
    const core::DeviceId from_;
    const std::uint64_t clip_seq_;
    const std::chrono::steady_clock::duration stall_limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    State state_ = Armed{};  // guarded by mutex_
    // steady_clock ticks of the last progress; 0: none yet.
    std::atomic<std::chrono::steady_clock::rep> progress_{0};
};

// A fresh promise in state Armed.
std::shared_ptr<PastePromise> new_clipboard_promise(rt::Sender<PullRequest> pulls, const core::DeviceId& from,
                                                    std::uint64_t clip_seq);
// Settles a promise that is still Armed or Pulling: entries make it Ready, a failure
// PullFailed. A promise already settled keeps its outcome. Wakes every waiter.
void settle_promise(PastePromise& promise, PromiseOutcome outcome);
// Revokes the promise whatever its state and wakes every waiter.
void fail_promise(PastePromise& promise, std::string reason);

// A received manifest gathered from its parts.
struct ManifestPart {
    core::DeviceId from;
    std::uint64_t clip_seq = 0;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;
    bool over_cap = false;  // the parts passed the caps; the final offer is refused
};

// The files a peer copied, whose promise this computer's clipboard holds.
struct PeerClipOffer {
    core::DeviceId from;
    std::uint64_t clip_seq = 0;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;
    std::uint64_t hash = 0;
};

// The files this computer copied, as last announced to its peers.
struct LocalClipCopy {
    std::uint64_t clip_seq = 0;
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;  // local path, size; one per name
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;
    std::uint64_t hash = 0;
};

// The last pull that landed: its staging folder, kept while the paste reads from it.
struct PulledClipFiles {
    std::filesystem::path folder;
    std::vector<ReceivedEntry> entries;
    core::DeviceId from;
    std::uint64_t clip_seq = 0;
};

struct ClipboardRecords {
    std::optional<ManifestPart> partial_offer;
    std::optional<PulledClipFiles> pulled;
    std::optional<PeerClipOffer> peer_offer;
    std::shared_ptr<PastePromise> promise;  // with peer_offer; handed to the watcher
    std::uint64_t promise_hash = 0;
    std::optional<LocalClipCopy> local_copy;
};

// True when a received path must not be used (absolute, "..", empty components, …).
bool unsafe_manifest_path(std::string_view path);
// What the clip folder and the pull's staging could not hold, comparing names as they are
// once cleaned: an unsafe path, a file named twice (or two names that clean alike), a file
// that is also a folder (listed as one, or on the way to another entry). None when fine.
std::optional<std::string_view> cleaned_manifest_fault(std::span<const std::string> names,
                                                       std::span<const std::string> dirs);
// The byte length of every name and folder name together.
std::uint64_t manifest_text_bytes(std::span<const std::string> names, std::span<const std::string> dirs);

}  // namespace tandemdesk::app
