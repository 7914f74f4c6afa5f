#pragma once

// Receiving a transfer the core accepted. Files: one `receive_files` task per transfer
// writes the byte stream into numbered staging files, acknowledges each chunk once it is
// on disk, checks the counts and the SHA-256 digest, assembles the tree and reports.
//
//   auto feed = rt::make_unbounded_channel<ReceiveFeed>();
//   rt::spawn(ex, receive_files(partial_path(drop, peer, id), kind, std::move(feed.receiver),
//                               session.second, unwritten, events, id, peer, hash,
//                               run_on_pool(runtime)));
//   feed.sender.try_send(ReceiveFeed{ReceiveFeed::Chunk{data}});   // in order, checked by the core
//   feed.sender.try_send(ReceiveFeed{ReceiveFeed::Done{sha256}});
//
// Dropping the feed's sender ends the task silently: its staging folder is removed and
// no event is sent. Every other end sends one `IncomingTransferFinished`. The task logs
// nothing itself; the core reports the result.
//
// Staging: the drop folder's ".partial" is mode 0700, and refused when it is a link or
// not ours. Each transfer's folder is made with mkdir (an existing one fails the task and
// is left alone), staged files with O_CREAT|O_EXCL|O_NOFOLLOW, and everything under the
// staging folder is reached from its descriptor, so no link planted there is followed.
// A task removes only a folder it made.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::rt {
class Runtime;
}

namespace tandemdesk::app {

// What the core hands a receive task, in stream order.
struct ReceiveFeed {
    // The data of one accepted chunk (seq and running total already checked).
    struct Chunk {
        core::Bytes bytes;
    };
    // The sender's digest; sent only once the bytes forwarded equal the offer's total.
    struct Done {
        core::Bytes sha256;
    };
    std::variant<Chunk, Done> value;
};

// Runs a blocking job away from the calling task and resumes it once the job returned;
// an exception of the job is rethrown in the caller.
using RunBlocking = std::function<asio::awaitable<void>(std::function<void()>)>;

// Jobs on the runtime's blocking pool (the program's choice). The runtime must outlive
// the tasks that use it.
RunBlocking run_on_pool(rt::Runtime& runtime);
// Jobs run at once on the caller's thread: for tests that drive one executor by hand.
RunBlocking run_inline();

// The receive task; see the top of this file. `staging` is `partial_path(drop, peer, id)`:
// its parent is the drop folder's ".partial". The manifest comes from `kind`, PulledFiles
// or DragFiles (another kind has no files). `unwritten` is decreased by each chunk's
// length after the write; `bulk` carries the acknowledgements (waiting for room).
asio::awaitable<void> receive_files(std::filesystem::path staging, core::TransferKind kind,
                                    rt::Receiver<ReceiveFeed> feed, rt::Sender<core::Packet> bulk,
                                    std::shared_ptr<std::atomic<std::uint64_t>> unwritten, CoreEventSender events,
                                    std::uint64_t id, core::DeviceId peer, std::uint64_t hash,
                                    RunBlocking run_blocking);

// Receiving an in-memory transfer (a long text, an image) the core accepted: the
// `receive_bytes` task appends each chunk to one buffer and hashes it on the blocking
// pool, and acknowledges it on `bulk` once appended, so the core only moves chunks along
// and never touches the whole content. At the sender's digest it checks the stream there
// too (and that a text is UTF-8), then sends `finished` with its result filled in. The
// feed is the same as a file task's; dropping its sender ends the task silently.
asio::awaitable<void> receive_bytes(rt::Receiver<ReceiveFeed> feed, rt::Sender<core::Packet> bulk,
                                    CoreEventSender events, IncomingBytesFinished finished, RunBlocking run_blocking);

// Moves the staged files (`staged[i]` holds `names[i]`) to their names under
// staging/"tree" and makes the `dirs` there; the top-level entries, files first, in
// order of first appearance, or the failure text. Blocking. Follows no link below
// `staging`.
std::expected<std::vector<ReceivedEntry>, std::string> materialize_received_tree(
    const std::filesystem::path& staging, const std::vector<std::string>& names, const std::vector<std::string>& dirs,
    const std::vector<std::filesystem::path>& staged);

// Appends (components[0], tree / components[0]) unless an entry of that name is there.
void add_top_level_entry(const std::filesystem::path& tree, std::vector<ReceivedEntry>& entries,
                         const std::vector<std::string>& components);

// "{text}: {the error's text}".
std::string format_with_cause(std::string_view text, const std::error_code& error);
std::string format_with_cause(std::string_view text, std::string_view error);

// At program start, before the core runs: sets the drop folder's ".partial" of an earlier
// run aside (as ".partial-old-<n>"), so that removing it cannot take the folder of a
// transfer accepted meanwhile. The path set aside, or none when there was nothing to move
// (or the move failed; a later transfer then refuses a bad ".partial" itself).
std::optional<std::filesystem::path> prepare_partial_root(const std::filesystem::path& drop_dir);
// Removes every ".partial-old-<n>" in the drop folder, following no link; blocking.
void remove_old_partials(const std::filesystem::path& drop_dir);
// The same on a blocking job, for spawning beside the core.
asio::awaitable<void> remove_old_partials_task(RunBlocking run_blocking, std::filesystem::path drop_dir);

}  // namespace tandemdesk::app
