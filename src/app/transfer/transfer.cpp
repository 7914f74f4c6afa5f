// The transfer part: the packets of peers, the events of the transfer tasks, the crossed
// drag, the pending drop and their clean-up.
#include "app/transfer/transfer.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <sys/statvfs.h>

#include "app/arrangement/arrangement.hpp"
#include "app/clipboard/clipboard_packets.hpp"
#include "app/clipboard/clipboard_sync.hpp"
#include "app/clipboard/clipboard_state.hpp"
#include "app/control/control.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/outbound.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/transfer_start.hpp"
#include "core/overloaded.hpp"
#include "core/sanitize.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// Counted from last_activity, which is set at acceptance and by each chunk that passes its checks.
// transfer_housekeeping ends an incoming transfer once it has been silent for longer than this.
constexpr auto k_transfer_stall = 30s;
// Counted from the drop's stamp, which chunks, the release and the completion refresh. A drop that
// is moving data therefore outlives this limit, however long the transfer takes.
constexpr auto k_drag_abandoned = 60s;
// The least time between two in-progress rows of one incoming transfer. Failure and completion
// rows are posted without regard to it.
constexpr auto k_progress_every = 200ms;

using Kind = core::TransferKind;

// Strictly older: at exactly the limit the answer is still no, so a transfer silent for 30 s sharp
// survives that round of housekeeping.
bool is_older(TimePoint now, TimePoint then, Duration limit) { return now - then > limit; }

// Rounds down, for message texts only: 1,572,864 bytes reads as 1 MB, and anything below 1,048,576
// reads as 0 MB. The limits themselves are compared in bytes.
std::uint64_t megabytes(std::uint64_t bytes) { return bytes >> 20; }

// The kinds that go to disk. Everything else is gathered in memory, and on_offer and reject choose
// their whole path by this answer.
bool is_file_kind(const Kind& kind) { return kind.is<Kind::PulledFiles>() || kind.is<Kind::DragFiles>(); }

// The names, sizes and folders of a file kind.
struct Manifest {
    // The three pointers borrow from the kind they were taken from and own nothing, so a Manifest
    // must not outlive that kind. They are set together by manifest_of and are null only in a
    // default-constructed value.
    const std::vector<std::string>* names = nullptr;
    const std::vector<std::uint64_t>* sizes = nullptr;
    const std::vector<std::string>* dirs = nullptr;
};
// Empty for text and images. A caller that dereferences the result without a check must already
// know that it holds a file kind, as on_offer does.
std::optional<Manifest> manifest_of(const Kind& kind) {
    if (const auto* p = kind.get_if<Kind::PulledFiles>()) return Manifest{&p->names, &p->sizes, &p->dirs};
    if (const auto* d = kind.get_if<Kind::DragFiles>()) return Manifest{&d->names, &d->sizes, &d->dirs};
    return std::nullopt;
}

// The sum of a manifest's sizes, saturating.
std::uint64_t manifest_size(const Kind& kind) {
    const auto m = manifest_of(kind);
    if (!m) return 0;
    std::uint64_t total = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The comparison is made before the addition, so the sum cannot wrap. With total at max - 1
    // and s = 5, 5 > 1 picks max, and it stays there for the remaining sizes.
    for (const auto s : *m->sizes) total = s > max - total ? max : total + s;
    return total;
}

// Free space on the drop folder's file system, measured on the folder or its nearest
// existing ancestor; none when it cannot be told.
std::optional<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder) {
    auto at = folder;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::exists(at, ec)) break;
        // Stops at the root, which is its own parent, and at a relative path with nothing left
        // above it. Without both tests the loop would never end for a path whose ancestors cannot
        // be found.
        if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    struct statvfs vfs {};
    if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, which is less than f_bfree where the
    // file system keeps a reserve. It is counted in units of f_frsize, not f_bsize.
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t frag = vfs.f_frsize;
    // Tests the product before computing it, and the zero test guards the division. A result that
    // would not fit in 64 bits is reported as unknown, not as a wrapped small number.
    if (frag != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frag) return std::nullopt;
    return blocks * frag;
}

// A free_space service, when one is set, replaces the statvfs measurement entirely, including its
// answer of "unknown".
std::optional<std::uint64_t> free_space(const CoreState& state, const std::filesystem::path& folder) {
    return state.services.free_space ? state.services.free_space(folder) : statvfs_free_space(folder);
}

// Bytes the running file transfers of other peers still have to put on the disk.
std::uint64_t bytes_owed_to_disk(const CoreState& state, const core::DeviceId& except) {
    std::uint64_t owed = 0;
    for (const auto& [key, record] : state.transfer.incoming) {
        if (key.first == except) continue;  // superseded by the offer being checked
        // Memory transfers use no disk space here and are passed over.
        const auto* s = std::get_if<IncomingTransfer::Streamed>(&record.mode);
        if (!s) continue;
        const std::uint64_t unwritten = s->unwritten ? s->unwritten->load() : 0;
        // received counts bytes handed to the task, not bytes on disk, so both parts are needed.
        // With total 100, received 60 and unwritten 10, 40 are still to come and 10 are queued: 50
        // owed. The min keeps the subtraction from wrapping.
        const std::uint64_t left = record.total_bytes - std::min(record.total_bytes, s->received);
        owed += left + unwritten;
    }
    return owed;
}

// A manifest the receive side can build as offered: every name and folder safe, one
// item per cleaned path, no file where another item needs a folder, sizes that add up.
bool consistent_manifest(const Manifest& m, std::uint64_t total_bytes) {
    const auto& names = *m.names;
    const auto& sizes = *m.sizes;
    const auto& dirs = *m.dirs;
    // Names and sizes are parallel lists, so a different length would leave a file without a size.
    // A list of folders alone is accepted; one with neither files nor folders is not.
    if (names.size() != sizes.size()) return false;
    if (names.empty() && dirs.empty()) return false;
    if (names.size() + dirs.size() > k_manifest_max_entries) return false;
    if (manifest_text_bytes(names, dirs) > k_manifest_max_name_bytes) return false;
    std::uint64_t sum = 0;
    for (const auto s : sizes) {
        // Refuses a sum that would wrap, unlike manifest_size, which saturates. A wrapped sum
        // could otherwise equal a small total_bytes and pass the comparison below.
        if (s > std::numeric_limits<std::uint64_t>::max() - sum) return false;
        sum += s;
    }
    if (sum != total_bytes) return false;

    enum class Item : std::uint8_t { File, Folder };
    // Keyed by the cleaned path joined with '/', so two spellings that clean to the same path
    // count as one item.
    std::map<std::string, Item> seen;
    // Marks every folder above the item (and the item itself when it is a folder).
    const auto place = [&](const std::vector<std::string>& parts, bool is_file) {
        std::string path;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) path += '/';
            path += parts[i];
            const bool last = i + 1 == parts.size();
            // Only the last part of a file name is a File; the parts above it are Folders.
            // "a/b.txt" records "a" as Folder and "a/b.txt" as File, and a later folder "a" then
            // agrees with what is there.
            auto [it, fresh] = seen.try_emplace(path, last && is_file ? Item::File : Item::Folder);
            if (fresh) continue;
            if (last && is_file) return false;       // anything already there
            // With the names "a" and "a/b", the first makes "a" a File and the second needs it as
            // a Folder, so the list is refused. A folder met again as a folder is fine, which lets
            // many files share a parent.
            if (it->second == Item::File) return false;  // a file where a folder must be
        }
        return true;
    };
    // Files are placed before folders, but the order does not change the verdict: a clash between
    // a file and a folder is found from either side.
    for (const auto& name : names) {
        auto parts = core::sanitize_relative_path(name);
        if (!parts || !place(*parts, true)) return false;
    }
    for (const auto& dir : dirs) {
        auto parts = core::sanitize_relative_path(dir);
        if (!parts || !place(*parts, false)) return false;
    }
    return true;
}

// Returns at once and reports nothing: removal errors are swallowed. It does nothing without a
// runtime or for an empty path, so callers need not test either.
void remove_folder_in_background(CoreState& state, std::filesystem::path folder) {
    if (!state.services.runtime || folder.empty()) return;
    rt::spawn(
        state.net.executor,
        [](rt::Runtime& runtime, std::filesystem::path f) -> asio::awaitable<void> {
            // The folder and the runtime reach the coroutine as parameters, not captures, because
            // the lambda object is gone before the coroutine finishes. The inner job may borrow f
            // since the coroutine waits for it.
            co_await runtime.spawn_blocking([&f] {
                std::error_code ec;
                std::filesystem::remove_all(f, ec);
            });
        }(*state.services.runtime, std::move(folder)),
        "staging-removal");
}

// Where the receive tasks run their blocking jobs: the pool, or in line on a core
// without a runtime.
RunBlocking pool_or_inline(const CoreState& state) {
    return state.services.runtime ? run_on_pool(*state.services.runtime) : run_inline();
}

// Without a clip_seq any paste waiting on this peer matches; with one, the paste must be of that
// same clipboard generation. Offers are screened with the loose form, completions with the strict
// one.
bool paste_waits_on(const CoreState& state, const core::DeviceId& peer, std::optional<std::uint64_t> clip_seq) {
    const auto& paste = state.clipboard.pending_paste;
    return paste && paste->peer == peer && (!clip_seq || paste->clip_seq == *clip_seq);
}

// ---- the pending drop ---------------------------------------------------------------

std::filesystem::path drop_staging(const CoreState& state, const PendingDrop& drop) {
    return partial_path(state.transfer.drop_dir, drop.from, drop.id);
}

// `task_cleans`: a receive task still owns the staging folder and removes it itself.
void tear_down_pending_drop(CoreState& state, PendingDrop drop, std::string_view reason, bool task_cleans) {
    rt::log::info(log_target::dragdrop, "pending drop torn down",
                  {field("from", drop.from.to_string()), field("id", drop.id), field("native", drop.native),
                   field("reason", reason)});
    if (drop.native) {
        // Whoever waits on the promise gets the reason as an error and does not go on waiting for
        // files that will not come.
        if (drop.native_promise) settle_promise(*drop.native_promise, std::unexpected(std::string(reason)));
        if (state.drag_drop) state.drag_drop->cancel_native_drop();
        // Only a RemoteRelease drop has a button press injected here, so only then is the left
        // button let go. For a LocalRelease drop the button belongs to this computer's own user.
        if (drop.trigger == DropTrigger::RemoteRelease && state.injector) {
            (void)state.injector->button(core::PointerButton::left(), false);
        }
        update_edge_barriers(state);
    }
    // Covers a finished or never started transfer, where no task is left to delete the folder.
    // Removing it while a task still writes there would pull the files from under it.
    if (!task_cleans) remove_folder_in_background(state, drop_staging(state, drop));
}

// Hands the finished files to the clipboard side as name and path pairs. The names and paths are
// moved out, so entries is used up afterwards.
void land_drop(CoreState& state, std::vector<ReceivedEntry> entries) {
    rt::log::info(log_target::dragdrop, "drop landed", {field("count", entries.size())});
    clipcmd::LandFiles land;
    land.files.reserve(entries.size());
    for (auto& e : entries) land.files.emplace_back(std::move(e.name), std::move(e.path));
    (void)state.clipboard_tx.try_send(std::move(land));
}

// The drop's release: refreshes its stamp and marks it released; the completed entries
// when they are here (the drop is then taken out to land).
std::optional<std::vector<ReceivedEntry>> mark_drop_released(CoreState& state) {
    auto& drop = *state.transfer.pending_drop;
    drop.stamp = state.now();
    if (drop.entries) {
        // Moved out before the reset, which destroys the drop and the entries inside it.
        auto entries = std::move(*drop.entries);
        state.transfer.pending_drop.reset();
        return entries;
    }
    // The transfer is still running: its completion event sees this flag and lands the files at
    // once.
    drop.already_dropped = true;
    return std::nullopt;
}

// ---- ending an incoming transfer ----------------------------------------------------

struct EndIncoming {
    std::string_view row;                   // the row's failure text
    std::optional<std::string_view> tell;   // the TransferCancel reason for the sender
    std::optional<std::string_view> paste;  // ends the paste this transfer answers
    std::optional<std::string_view> drop;   // tears down the drop this transfer carries
};

// One reason for everything.
EndIncoming for_all(std::string_view why) { return {why, why, why, why}; }

// Drops an incoming transfer the core gives up on: its row fails, the sender is told
// while its session lives, and what waited for it (a paste, a drop) ends. Dropping the
// record closes a receive task's feed, and the task removes its staging folder.
void end_incoming(CoreState& state, const TransferKey& key, const EndIncoming& how) {
    auto node = state.transfer.incoming.extract(key);
    if (!node) return;
    const auto& [peer, id] = key;
    auto& record = node.mapped();
    post_transfer_progress(state, peer, id, record.kind, record.bytes_so_far(), record.total_bytes,
                           ui::TransferFailed{std::string(how.row)});
    if (how.tell) (void)send_to_peer(state, peer, core::TransferCancel{id, std::string(*how.tell)});
    // Copied out now, because the record it is read from is destroyed by the next statement.
    const auto clip_seq = record.clip_seq();
    node = {};  // closes the feed before anything else runs
    // Ends only a paste of the same generation as this transfer. Text, images and dragged files
    // have no clip_seq and so never touch a paste.
    if (how.paste && clip_seq && paste_waits_on(state, peer, clip_seq)) end_paste_pull(state, *how.paste);
    auto& drop = state.transfer.pending_drop;
    if (how.drop && drop && drop->from == peer && drop->id == id) {
        // The drop leaves the state before it is torn down, so it cannot be ended a second time.
        // The last argument is true because the record was just dropped and its receive task does
        // the clean-up.
        auto taken = *std::exchange(drop, std::nullopt);
        tear_down_pending_drop(state, std::move(taken), *how.drop, true);
    }
}

// ---- packets ------------------------------------------------------------------------

void reject(CoreState& state, const core::DeviceId& from, const core::TransferOffer& offer, std::string reason) {
    // A refused text or image is answered to the peer but shows no row here; a refused file
    // transfer shows a failed one.
    if (is_file_kind(offer.kind)) {
        post_transfer_progress(state, from, offer.id, offer.kind, 0, offer.total_bytes, ui::TransferFailed{reason});
    }
    (void)send_to_peer(state, from, core::TransferReject{offer.id, std::move(reason)});
}

// What a refused file offer leaves behind: a waiting paste ends, a waiting drop goes.
void refuse_file_offer(CoreState& state, const core::DeviceId& from, const core::TransferOffer& offer,
                       std::string reason) {
    if (offer.kind.is<Kind::PulledFiles>()) {
        // The reason is used here before it is moved into reject below; the order matters.
        if (paste_waits_on(state, from, std::nullopt)) end_paste_pull(state, reason);
    } else if (state.transfer.pending_drop && state.transfer.pending_drop->from == from) {
        state.transfer.pending_drop.reset();
    }
    // The drop is already out of the state by now, so a further drag offer from this peer is
    // refused until it announces a new crossing.
    reject(state, from, offer, std::move(reason));
}

// Checks run from cheap to costly, and the peer's earlier transfer is ended only once this offer
// has passed them. A refused offer therefore leaves a running transfer alone.
void on_offer(CoreState& state, const core::DeviceId& from, core::TransferOffer offer) {
    const auto id = offer.id;
    // An empty pulled offer refers to the manifest this computer holds from the peer.
    auto* pulled = std::get_if<Kind::PulledFiles>(&offer.kind.value);
    if (pulled && pulled->names.empty() && pulled->dirs.empty()) {
        const auto& held = state.clipboard.records.peer_offer;
        // The held manifest must come from the offering peer; one copied from another device would
        // describe different files.
        if (!held || held->from != from) {
            rt::log::warn(log_target::transfers, "pulled offer references a manifest we don't hold — rejected",
                          {field("from", from.to_string()), field("id", id)});
            reject(state, from, offer, "no manifest held for this pull");
            return;
        }
        // Filled into the offer itself, so the size check, the row, the record and the receive
        // task all see the full list. The held list is then also checked against the total_bytes
        // of this offer.
        pulled->names = held->names;
        pulled->sizes = held->sizes;
        pulled->dirs = held->dirs;
    }
    // Whether anything here waits for such a transfer.
    const bool memory = !is_file_kind(offer.kind);
    if (memory && !state.config().clipboard_sync) {
        reject(state, from, offer, "clipboard sync is off on this computer");
        return;
    }
    // The peer announces a drag with FileDragStart before it offers the files, and on_drag_marker
    // turns that into the pending drop looked for here.
    if (offer.kind.is<Kind::DragFiles>() && !(state.transfer.pending_drop && state.transfer.pending_drop->from == from)) {
        reject(state, from, offer, "no drag crossing is in progress here");
        return;
    }
    if (offer.kind.is<Kind::PulledFiles>() && !paste_waits_on(state, from, std::nullopt)) {
        reject(state, from, offer, "no paste is waiting for this transfer");
        return;
    }
    // Size, and room for files.
    if (memory) {
        // Checked against the offered size, before any content arrives. on_chunk later holds the
        // sender to that same number, so the memory used stays within the limit.
        if (offer.total_bytes > k_memory_transfer_limit) {
            reject(state, from, offer,
                   fmt::format("too big: {} MB > the {} MB limit on this computer", megabytes(offer.total_bytes),
                               megabytes(k_memory_transfer_limit)));
            return;
        }
    } else {
        if (offer.total_bytes > k_file_transfer_limit) {
            refuse_file_offer(state, from, offer,
                              fmt::format("too big: {} MB is over the {} MB limit for a single transfer on this computer",
                                          megabytes(offer.total_bytes), megabytes(k_file_transfer_limit)));
            return;
        }
        // When free space cannot be told, the check is skipped and the offer goes on.
        if (const auto free = free_space(state, state.transfer.drop_dir)) {
            // Bytes other transfers still owe the same disk are not free for this one.
            const auto owed = bytes_owed_to_disk(state, from);
            // Clamped at zero: 500 free with 120 owed leaves 380 usable, while 100 free with 120
            // owed leaves 0 and not a huge wrapped number.
            const auto usable = *free - std::min(*free, owed);
            if (offer.total_bytes + k_free_space_margin > usable) {
                refuse_file_offer(state, from, offer,
                                  fmt::format("not enough disk space: needs {} MB plus a {} MB safety margin, but only {} "
                                              "MB is free",
                                              megabytes(offer.total_bytes), megabytes(k_free_space_margin),
                                              megabytes(usable)));
                return;
            }
        }
        // The manifest as a whole.
        if (!consistent_manifest(*manifest_of(offer.kind), offer.total_bytes)) {
            refuse_file_offer(state, from, offer, "inconsistent file list");
            return;
        }
        if (!state.services.runtime) {
            refuse_file_offer(state, from, offer, "file transfers are not available on this computer");
            return;
        }
    }
    // Accepted. The peer's earlier incoming transfer is superseded.
    std::vector<TransferKey> earlier;
    // Keys are gathered first, since end_incoming erases from this map and would invalidate the
    // iterator. Kind plays no part: a new text offer also supersedes a running file transfer of
    // the same peer.
    for (const auto& [key, record] : state.transfer.incoming) {
        if (key.first == from) earlier.push_back(key);
    }
    for (const auto& key : earlier) {
        const auto& old = state.transfer.incoming.at(key);
        // The paste or drop this offer answers stays for it.
        const auto old_clip_seq = old.clip_seq();
        // A peer may answer one paste twice, and the second offer carries the same clip_seq. The
        // paste then keeps waiting and is served by the new transfer.
        const bool same_paste = pulled && old_clip_seq && *old_clip_seq == pulled->clip_seq;
        // The same id offered again: a cancel of it would stop the new offer's sender.
        const bool same_id = key.second == id;
        const std::optional<std::string_view> why = "superseded by a newer transfer";
        // Example: a text with id 7 is running when drag offer 8 arrives. The sender is told about
        // 7, and the drop, whose id is 8, does not match 7 and stays.
        end_incoming(state, key,
                     {*why, same_id ? std::nullopt : why, same_paste ? std::nullopt : why, same_id ? std::nullopt : why});
    }
    if (offer.kind.is<Kind::DragFiles>() && !state.transfer.pending_drop) {
        // The superseded transfer carried the drop: nothing waits for this one.
        reject(state, from, offer, "no drag crossing is in progress here");
        return;
    }
    // Posted after the earlier transfers are ended, so for a repeated id the new in-progress row
    // follows the failed row of the old one.
    post_transfer_progress(state, from, id, offer.kind, 0, offer.total_bytes, ui::TransferInProgress{});

    IncomingTransfer record;
    record.kind = offer.kind;
    record.hash = offer.hash;
    record.total_bytes = offer.total_bytes;
    // One reading of the clock for all three times. The stall limit runs from acceptance, and the
    // first in-progress row after this one comes no sooner than k_progress_every.
    record.last_activity = state.now();
    record.last_progress = record.last_activity;
    record.offered_at = record.last_activity;
    // Accepting the offer counts as progress of the paste, as does each later chunk.
    if (pulled) note_paste_progress(state, from, pulled->clip_seq);
    const auto session = state.sessions.find(from);
    if (session == state.sessions.end()) return;
    // Unbounded, so the core never waits on a receive task. What may pile up is limited elsewhere:
    // by total_bytes for memory transfers and by k_unwritten_limit for files.
    auto feed = rt::make_unbounded_channel<ReceiveFeed>();
    if (memory) {
        // Carries what the completion handler needs later, since the record will be gone by then:
        // on_done removes it before the task reports.
        IncomingBytesFinished finished{from, id, offer.kind, offer.hash, offer.total_bytes, record.offered_at};
        rt::spawn(state.net.executor,
                  receive_bytes(std::move(feed.receiver), session->second.second, state.net.core_tx, std::move(finished),
                                pool_or_inline(state)),
                  "transfer-receive");
        record.mode = IncomingTransfer::Memory{0, std::move(feed.sender)};
    } else {
        // Shared by the record and the task: on_chunk adds to it and the task subtracts as it
        // writes. It is atomic because the two may run on different threads.
        auto unwritten = std::make_shared<std::atomic<std::uint64_t>>(0);
        rt::spawn(state.net.executor,
                  receive_files(partial_path(state.transfer.drop_dir, from, id), offer.kind, std::move(feed.receiver),
                                session->second.second, unwritten, state.net.core_tx, id, from, offer.hash,
                                pool_or_inline(state)),
                  "transfer-receive");
        record.mode = IncomingTransfer::Streamed{0, std::move(feed.sender), std::move(unwritten)};
    }
    // Stored before the acceptance goes out, because on_chunk drops chunks of unknown ids. The
    // receive task is also already spawned by then.
    state.transfer.incoming.insert_or_assign(TransferKey{from, id}, std::move(record));
    (void)send_to_peer(state, from, core::TransferAccept{id});
}

// Works in the order check, hand over, count. Chunks of an unknown id are ignored without an
// answer, as they may still be on their way after a transfer has ended.
void on_chunk(CoreState& state, const core::DeviceId& from, core::TransferChunk chunk) {
    const TransferKey key{from, chunk.id};
    const auto it = state.transfer.incoming.find(key);
    if (it == state.transfer.incoming.end()) return;
    auto& record = it->second;
    const auto so_far = record.bytes_so_far();
    const auto len = static_cast<std::uint64_t>(chunk.data.size());
    // Chunks must come in order from 0, be non-empty and fit in what was offered. With total 100
    // and 90 received, a chunk of 20 exceeds the 10 left and ends the transfer. No gap is ever
    // repaired.
    if (chunk.seq != record.next_seq || len == 0 || len > record.total_bytes - std::min(record.total_bytes, so_far)) {
        rt::log::warn(log_target::transfers, "transfer stream inconsistent — cancelling",
                      {field("from", from.to_string()), field("id", chunk.id), field("seq", chunk.seq)});
        end_incoming(state, key, for_all("stream inconsistent"));
        return;
    }
    if (auto* s = std::get_if<IncomingTransfer::Streamed>(&record.mode)) {
        // fetch_add returns the value before the addition, so len is added again to get the new
        // level. The chunk that crosses the limit is not queued: the transfer ends instead.
        if (s->unwritten->fetch_add(len) + len > k_unwritten_limit) {
            rt::log::warn(log_target::transfers, "peer ignores flow control — cancelling transfer",
                          {field("from", from.to_string()), field("id", chunk.id)});
            end_incoming(state, key, for_all("flow control ignored"));
            return;
        }
        if (!s->feed.try_send(ReceiveFeed{ReceiveFeed::Chunk{std::move(chunk.data)}})) {
            // The receive task is gone; it reported why, or its session did.
            state.transfer.incoming.erase(it);
            return;
        }
        s->received += len;
    } else {
        // Moved on as it came: the core never copies the content, nor grows a buffer for it.
        auto& m = std::get<IncomingTransfer::Memory>(record.mode);
        // The send fails when the task's end of the feed is closed. The record is just erased,
        // with no row or cancel from here.
        if (!m.feed.try_send(ReceiveFeed{ReceiveFeed::Chunk{std::move(chunk.data)}})) {
            state.transfer.incoming.erase(it);
            return;
        }
        // Counted only after a successful hand-over, so on_done compares the total with what the
        // task really got.
        m.received += len;
    }
    ++record.next_seq;
    const auto now = state.now();
    // Only a chunk that was accepted counts as activity; a refused one has already returned above.
    record.last_activity = now;
    if (const auto clip_seq = record.clip_seq()) note_paste_progress(state, from, *clip_seq);
    // Without this a drag held through a long transfer would pass k_drag_abandoned and be torn
    // down while its files still arrive. Any chunk of that peer counts, whatever its id.
    if (auto& drop = state.transfer.pending_drop; drop && drop->from == from) drop->stamp = now;
    // With rows at most every 200 ms, chunks at 50, 210 and 300 ms after the last row post one at
    // 210 ms only. The final state comes from the completion events, so a skipped row loses
    // nothing.
    if (now - record.last_progress >= k_progress_every) {
        record.last_progress = now;
        post_transfer_progress(state, from, chunk.id, record.kind, record.bytes_so_far(), record.total_bytes,
                               ui::TransferInProgress{});
    }
}

void on_done(CoreState& state, const core::DeviceId& from, const core::TransferDone& done) {
    const TransferKey key{from, done.id};
    const auto it = state.transfer.incoming.find(key);
    if (it == state.transfer.incoming.end()) return;
    const auto got = it->second.bytes_so_far();
    const auto want = it->second.total_bytes;
    // This can only mean too few bytes, because on_chunk refuses any chunk that would go beyond
    // the total.
    if (got != want) {
        rt::log::warn(log_target::transfers, "transfer ended with wrong size — dropped",
                      {field("from", from.to_string()), field("id", done.id), field("got", got), field("want", want)});
        end_incoming(state, key,
                     {"the transfer ended with the wrong size", "the transfer ended with the wrong size",
                      "the transfer failed", "the transfer ended with the wrong size"});
        return;
    }
    // The receive task checks the digest and reports; dropping the record leaves the
    // feed open for what is queued in it.
    auto record = std::move(state.transfer.incoming.extract(it).mapped());
    // Both modes keep their sender in a member of the same name. The explicit return type is
    // needed: without it the lambda would return a copy instead of a reference.
    auto& feed = std::visit([](auto& mode) -> rt::Sender<ReceiveFeed>& { return mode.feed; }, record.mode);
    (void)feed.try_send(ReceiveFeed{ReceiveFeed::Done{done.sha256}});
}

// The sender's address is part of the key, so a peer can only steer transfers that go to it.
// Answers for an id that has already ended are ignored.
void on_control(CoreState& state, const core::DeviceId& from, std::uint64_t id, TransferControl control) {
    const auto it = state.transfer.outgoing.find({from, id});
    if (it != state.transfer.outgoing.end()) (void)it->second.control.try_send(std::move(control));
}

// Either side's cancel. Ids of the two directions come from different counters, so a
// cancel names ours or the peer's by id alone; the counters start at random values far
// apart, so in practice only one of them matches.
void on_cancel(CoreState& state, const core::DeviceId& from, const core::TransferCancel& cancel) {
    if (auto& drop = state.transfer.pending_drop; drop && drop->from == from && drop->id == cancel.id) {
        auto taken = *std::exchange(drop, std::nullopt);
        rt::log::info(log_target::dragdrop, "drag transfer cancelled — drop disarmed",
                      {field("from", from.to_string()), field("id", cancel.id), field("reason", cancel.reason)});
        // Must be read before end_incoming removes the record. A running task deletes its own
        // staging folder; without one the tear-down has to do it.
        const bool task_cleans = state.transfer.incoming.contains({from, cancel.id});
        tear_down_pending_drop(state, std::move(taken), cancel.reason, task_cleans);
    }
    const TransferKey key{from, cancel.id};
    // The entry goes at once, before the task reports. Its OutgoingTransferFinished then finds no
    // label and falls back to the plain word "transfer".
    if (auto out = state.transfer.outgoing.extract(key)) {
        rt::log::info(log_target::transfers, "peer cancelled our transfer",
                      {field("from", from.to_string()), field("id", cancel.id), field("reason", cancel.reason)});
        cancel_transfer_task(out.mapped());
        return;
    }
    if (state.transfer.incoming.contains(key)) {
        rt::log::info(log_target::transfers, "peer cancelled its transfer",
                      {field("from", from.to_string()), field("id", cancel.id), field("reason", cancel.reason)});
        // The sender is not told, since the cancel came from it. Its reason is passed on to the
        // paste and the drop.
        end_incoming(state, key, {"cancelled by the sender", std::nullopt, cancel.reason, cancel.reason});
    }
}

void on_drag_marker(CoreState& state, const core::DeviceId& from, const core::FileDragStart& marker) {
    DropTrigger trigger;
    // Decides whose mouse button ends the drag. If the peer controls this computer, its release is
    // injected here; if this computer controls the peer, the button is the local user's. A device
    // in neither role cannot start a drag.
    if (state.control.controlled_by && state.control.controlled_by->first == from) {
        trigger = DropTrigger::RemoteRelease;
    } else if (state.control.focus && *state.control.focus == from) {
        trigger = DropTrigger::LocalRelease;
    } else {
        rt::log::debug(log_target::dragdrop, "drag marker from an unrelated device — ignored",
                       {field("from", from.to_string()), field("id", marker.id)});
        return;
    }
    // A new crossing replaces the old one. It is taken out first, so end_incoming leaves the drop
    // alone and the tear-down below is the only one.
    if (auto old = std::exchange(state.transfer.pending_drop, std::nullopt)) {
        const TransferKey key{old->from, old->id};
        // Asked before end_incoming, which removes the record and would make the answer always
        // false.
        const bool running = state.transfer.incoming.contains(key);
        end_incoming(state, key, {"superseded by a newer drag", "superseded by a newer drag", std::nullopt, std::nullopt});
        tear_down_pending_drop(state, std::move(*old), "superseded by a newer drag", running);
    }
    PendingDrop drop{from, marker.id, state.now(), trigger};
    if (trigger == DropTrigger::LocalRelease) {
        // An empty answer means the button cannot be read, so no release would ever be seen. The
        // drop is then treated as released and lands when its transfer completes. A readable
        // button is left to transfer_fast_tick.
        const auto held = state.drag_drop ? state.drag_drop->left_button_held() : std::nullopt;
        if (!held) {
            drop.already_dropped = true;
            rt::log::info(log_target::dragdrop, "reverse drag: button not pollable — landing on completion",
                          {field("from", from.to_string()), field("id", marker.id)});
        }
    }
    rt::log::info(log_target::dragdrop, "drag crossing announced — holding until the drop",
                  {field("from", from.to_string()), field("id", marker.id),
                   field("trigger", trigger == DropTrigger::RemoteRelease ? "RemoteRelease" : "LocalRelease")});
    state.transfer.pending_drop = std::move(drop);
}

// Keeps a failed row from having a total of 0, as with a list of empty files or of folders alone:
// it then shows 0 of 1.
std::uint64_t size_or_one(std::uint64_t size) { return size == 0 ? 1 : size; }

}  // namespace

// ---- rows ---------------------------------------------------------------------------

std::string describe_transfer_kind(const core::TransferKind& kind) {
    return std::visit(core::Overloaded{
                          [](const Kind::Text&) { return std::string("text"); },
                          [](const Kind::ImagePng&) { return std::string("an image"); },
                          [](const Kind::PulledFiles& p) { return fmt::format("{} pasted file(s)", p.names.size()); },
                          [](const Kind::DragFiles& d) { return fmt::format("{} dragged file(s)", d.names.size()); },
                      },
                      kind.value);
}

std::string transfer_row_title(const CoreState& state, const core::DeviceId& peer, bool incoming,
                               std::string_view description) {
    // A device that is no longer listed is still given a title, with the word "peer" in place of
    // its name.
    const auto* entry = find_device(state.net.devices, peer);
    const std::string_view name = entry ? std::string_view(entry->name) : std::string_view("peer");
    return incoming ? fmt::format("Receiving {} from {}", description, name)
                    : fmt::format("Sending {} to {}", description, name);
}

// For incoming rows only; outgoing ones are built by their event handlers. Peer, id and direction
// are the same in every row of a transfer, while the title is built anew each time.
void post_transfer_progress(CoreState& state, const core::DeviceId& peer, std::uint64_t id,
                            const core::TransferKind& kind, std::uint64_t done, std::uint64_t total,
                            ui::TransferStatus status) {
    UiEvent row = ui::Transfer{transfer_row_title(state, peer, true, describe_transfer_kind(kind)), std::move(status), peer,
                               id, std::min(done, total), total, true};
    try_send_ui_event(state.net.ui_tx, std::move(row));
}

// ---- packets, events, commands ------------------------------------------------------

void handle_transfer_packet(CoreState& state, const core::DeviceId& from, core::Packet packet) {
    // The packet is held by value and visited by reference, so offers, chunks and reasons can be
    // moved out of it without copying. Packet types that are not listed do nothing.
    std::visit(core::Overloaded{
                   [&](core::TransferOffer& p) { on_offer(state, from, std::move(p)); },
                   [&](core::TransferAccept& p) { on_control(state, from, p.id, TransferControl::Accepted{}); },
                   [&](core::TransferReject& p) {
                       on_control(state, from, p.id, TransferControl::Rejected{std::move(p.reason)});
                   },
                   [&](core::TransferChunk& p) { on_chunk(state, from, std::move(p)); },
                   [&](core::TransferAck& p) { on_control(state, from, p.id, TransferControl::Acked{p.seq}); },
                   [&](core::TransferDone& p) { on_done(state, from, p); },
                   [&](core::TransferCancel& p) { on_cancel(state, from, p); },
                   [&](core::FileDragStart& p) { on_drag_marker(state, from, p); },
                   [](auto&) {},
               },
               packet);
}

void on_event(TransferOwner, CoreState& state, TransferProgress&& e) {
    const auto it = state.transfer.outgoing.find({e.uuid, e.id});
    // Progress that was still queued when the transfer was removed is dropped, so it cannot bring
    // a finished row back to life.
    if (it == state.transfer.outgoing.end()) return;
    UiEvent row = ui::Transfer{transfer_row_title(state, e.uuid, false, it->second.label), ui::TransferInProgress{}, e.uuid,
                               e.id, std::min(e.done, e.total), e.total, false};
    try_send_ui_event(state.net.ui_tx, std::move(row));
}

// The end of every send task arrives here. Unlike progress rows, the last row is awaited and not
// merely tried, and everything needed from e is read before that wait.
asio::awaitable<void> on_event(TransferOwner, CoreState& state, OutgoingTransferFinished&& e) {
    std::string label = "transfer";
    if (auto node = state.transfer.outgoing.extract({e.uuid, e.id})) label = std::move(node.mapped().label);
    ui::TransferStatus status = ui::TransferDone{};
    switch (e.outcome.kind) {
        case TransferOutcome::Kind::Done:
            break;
        case TransferOutcome::Kind::Rejected:
            status = ui::TransferFailed{fmt::format("declined: {}", e.outcome.text)};
            break;
        case TransferOutcome::Kind::Cancelled:
            status = ui::TransferFailed{"cancelled"};
            break;
        case TransferOutcome::Kind::Failed:
            status = ui::TransferFailed{e.outcome.text};
            break;
    }
    const bool done = e.outcome.kind == TransferOutcome::Kind::Done;
    // The row has no byte counts to show at this point, so it reports 1 of 1 for success and 0 of
    // 1 for any other end.
    UiEvent row = ui::Transfer{transfer_row_title(state, e.uuid, false, label), std::move(status), e.uuid, e.id,
                               done ? 1u : 0u, 1, false};
    co_await send_ui_event(state.net.ui_tx, std::move(row));
}

void on_event(TransferOwner, CoreState& state, IncomingTransferFinished&& e) {
    // After a normal end on_done has already removed the record and this does nothing. When the
    // task fails midway the record is still here, and erasing it makes later chunks of this id
    // fall away.
    state.transfer.incoming.erase({e.from, e.id});
    const auto size = manifest_size(e.kind);
    if (!e.result) {
        const auto& reason = e.result.error();
        rt::log::warn(log_target::dragdrop, "incoming file transfer failed",
                      {field("from", e.from.to_string()), field("id", e.id), field("reason", reason)});
        (void)send_to_peer(state, e.from, core::TransferCancel{e.id, reason});
        // Shown as nothing done, whatever had arrived, because a failed transfer leaves no usable
        // files.
        post_transfer_progress(state, e.from, e.id, e.kind, 0, size_or_one(size), ui::TransferFailed{reason});
        if (e.kind.is<Kind::DragFiles>()) {
            auto& drop = state.transfer.pending_drop;
            // Both peer and id must match: a newer crossing may have replaced the drop while this
            // transfer was ending.
            if (drop && drop->from == e.from && drop->id == e.id) {
                auto taken = *std::exchange(drop, std::nullopt);
                // The receive task removed the staging folder itself.
                tear_down_pending_drop(state, std::move(taken), "the transfer failed", true);
            }
        } else if (e.kind.is<Kind::PulledFiles>() && paste_waits_on(state, e.from, std::nullopt)) {
            end_paste_pull(state, "the transfer failed");
        }
        return;
    }
    auto& entries = *e.result;
    rt::log::info(log_target::dragdrop, "incoming file transfer complete",
                  {field("from", e.from.to_string()), field("id", e.id), field("count", entries.size())});
    if (const auto* pulled = e.kind.get_if<Kind::PulledFiles>()) {
        // The generation must match here. Files pulled for clip_seq 4 are thrown away if the paste
        // now waiting is for 5, since they belong to an older copy.
        if (!paste_waits_on(state, e.from, pulled->clip_seq)) {
            rt::log::warn(log_target::dragdrop, "pulled files completed with no waiting paste — discarded",
                          {field("from", e.from.to_string()), field("id", e.id)});
            remove_folder_in_background(state, std::move(e.folder));
            return;
        }
        post_transfer_progress(state, e.from, e.id, e.kind, size, size, ui::TransferDone{});
        // The folder goes along with the entries, so from here the paste side is responsible for
        // it.
        complete_paste_pull(state, PulledClipFiles{std::move(e.folder), std::move(entries), e.from, pulled->clip_seq});
        return;
    }
    auto& drop = state.transfer.pending_drop;
    // The drop may have been cancelled, replaced or abandoned while the last bytes were written.
    // Nobody else would remove the folder then, so it is done here.
    if (!drop || drop->from != e.from || drop->id != e.id) {
        rt::log::warn(log_target::dragdrop, "drag payload completed with no pending drop — discarded",
                      {field("from", e.from.to_string()), field("id", e.id)});
        remove_folder_in_background(state, std::move(e.folder));
        return;
    }
    post_transfer_progress(state, e.from, e.id, e.kind, size, size, ui::TransferDone{});
    drop->stamp = state.now();
    // Release and completion can come in either order. Released first: the files land now.
    // Completed first: they are stored in the drop, and mark_drop_released hands them out later.
    if (drop->already_dropped) {
        state.transfer.pending_drop.reset();
        land_drop(state, std::move(entries));
        return;
    }
    // The stamp was just refreshed, so the user has k_drag_abandoned from the completion to let go
    // before the files are dropped.
    drop->entries = std::move(entries);
}

void on_event(TransferOwner, CoreState& state, IncomingBytesFinished&& e) {
    const auto total = e.total_bytes;
    if (!e.result) {
        rt::log::warn(log_target::transfers, "incoming transfer dropped",
                      {field("from", e.from.to_string()), field("id", e.id), field("reason", e.result.error())});
        post_transfer_progress(state, e.from, e.id, e.kind, total, total, ui::TransferFailed{e.result.error()});
        return;
    }
    rt::log::info(log_target::transfers, "incoming transfer complete",
                  {field("from", e.from.to_string()), field("id", e.id), field("bytes", total)});
    post_transfer_progress(state, e.from, e.id, e.kind, total, total, ui::TransferDone{});
    auto& content = *e.result;
    // A copy of ours may have crossed it meanwhile.
    if (!take_peer_copy(state, e.from, e.offered_at)) {
        std::visit(
            [&](auto& c) {
                using Content = std::decay_t<decltype(c)>;
                // The content may be large, so it is moved into a shared pointer and handed away
                // to be freed, and is not destroyed on the core.
                let_go_off_core(state, std::make_shared<const Content>(std::move(c)));
            },
            content);
        return;
    }
    // Content is either image bytes or a string, so what is not an image is read as text below
    // without a further check.
    if (auto* png = std::get_if<core::Bytes>(&content)) {
        (void)state.clipboard_tx.try_send(
            clipcmd::SetImage{std::make_shared<const core::Bytes>(std::move(*png)), e.hash});
        return;
    }
    auto& text = std::get<std::string>(content);
    // Must come before the send below, which moves the text away.
    publish_clipboard_text(state, text);
    (void)state.clipboard_tx.try_send(clipcmd::SetText{std::move(text), e.hash, {}});
}

// The user's cancel, for either direction. Outgoing is tried first; an id that matches neither is
// ignored by end_incoming.
asio::awaitable<void> on_command(TransferOwner, CoreState& state, cmd::CancelTransfer c) {
    const TransferKey key{c.device, c.id};
    if (const auto it = state.transfer.outgoing.find(key); it != state.transfer.outgoing.end()) {
        // The entry is left in the map, unlike in on_cancel, so the final row still finds its
        // label.
        cancel_transfer_task(it->second);  // its task reports the end
        co_return;
    }
    end_incoming(state, key, {"cancelled", "cancelled by the receiver", "cancelled", "cancelled"});
}

// ---- drags --------------------------------------------------------------------------

std::optional<std::uint64_t> start_drag_transfer(CoreState& state, const core::DeviceId& device,
                                                 std::optional<std::vector<std::filesystem::path>> files) {
    // No list and an empty list both mean there is nothing to drag. This and the session check
    // come before an id is taken or anything is sent.
    if (!files || files->empty()) return std::nullopt;
    if (!state.sessions.contains(device)) return std::nullopt;
    // next_id holds the last id used, so it is raised first: from 41 the transfer gets 42. The
    // marker and the offer share this id, which is how the receiver ties the files to the drop.
    const auto id = ++state.transfer.next_id;
    // Offered, never parked: a drop announced after the input that follows it would
    // land nowhere.
    (void)send_to_peer(state, device, core::FileDragStart{id});
    rt::log::info(log_target::dragdrop, "drag crossing — starting file drop",
                  {field("target", device.to_string()), field("id", id), field("files", files->size())});
    // After the marker: the receiver refuses a drag offer when no drop is pending for the sender.
    start_transfer(state, device, id, TransferSource{TransferSource::Selection{std::move(*files)}});
    return id;
}

void begin_drag_crossing(CoreState& state, const core::DeviceId& target,
                         std::optional<std::vector<std::filesystem::path>> files) {
    // Recorded only if the transfer really started. An attempt that starts nothing leaves an
    // earlier crossing as it was.
    if (auto id = start_drag_transfer(state, target, std::move(files))) state.transfer.drag_crossing = DragCrossing{target, *id};
}

void drag_dropped_on_peer(CoreState& state, const core::DeviceId& peer) {
    // The drag has found its target, so transfer_fast_tick must no longer take a later release at
    // home for an abandoned drag and cancel the transfer.
    if (state.transfer.drag_crossing && state.transfer.drag_crossing->peer == peer) state.transfer.drag_crossing.reset();
}

void drop_released(CoreState& state, const core::DeviceId& from) {
    if (!state.transfer.pending_drop) return;
    // Read before mark_drop_released sets it, so that repeated releases write the log line only
    // once.
    const bool again = state.transfer.pending_drop->already_dropped;
    if (auto entries = mark_drop_released(state)) {
        land_drop(state, std::move(*entries));
        return;
    }
    if (!again) {
        rt::log::info(log_target::dragdrop, "drop released — landing when the transfer completes",
                      {field("from", from.to_string())});
    }
}

void fall_back_to_drop_folder(CoreState& state) {
    if (!state.transfer.pending_drop) return;
    // Exchanged for null, so the promise is settled once and a later tear-down does not meet it
    // again.
    if (auto promise = std::exchange(state.transfer.pending_drop->native_promise, nullptr)) {
        settle_promise(*promise, std::unexpected(std::string("the native drag never started")));
    }
    // The drop itself stays pending, now as an ordinary one: its files land in the drop folder at
    // the release, and a tear-down skips the native steps.
    state.transfer.pending_drop->native = false;
    state.transfer.pending_drop->released_at.reset();
}

void drop_incoming_pulls(CoreState& state, const core::DeviceId& peer, std::string_view reason) {
    std::vector<TransferKey> pulls;
    for (const auto& [key, record] : state.transfer.incoming) {
        // Only pulled files have a clip_seq, so drags, text and images of the same peer go on.
        if (key.first == peer && record.clip_seq()) pulls.push_back(key);
    }
    // The paste is deliberately left out, so the caller has to settle any paste that waited for
    // these pulls.
    for (const auto& key : pulls) end_incoming(state, key, {reason, reason, std::nullopt, std::nullopt});
}

void set_drop_dir(CoreState& state, std::filesystem::path folder) { state.transfer.drop_dir = std::move(folder); }

std::uint64_t random_transfer_id_base() {
    std::random_device entropy;
    // random_device yields 32 bits at a time, so two draws make one 64-bit value. Both halves are
    // random, so the order in which the draws are evaluated does not matter.
    const std::uint64_t wide = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    // The mask keeps the low 62 bits. Counting up from there leaves at least 3 × 2^62 ids before
    // the counter could wrap.
    return wide & ((std::uint64_t{1} << 62) - 1);
}

void start_transfer_ids(CoreState& state) { state.transfer.next_id = random_transfer_id_base(); }

void remove_transfer_folder(CoreState& state, std::filesystem::path folder) {
    remove_folder_in_background(state, std::move(folder));
}

// ---- hooks --------------------------------------------------------------------------

void transfer_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone) {
    for (auto it = state.transfer.outgoing.begin(); it != state.transfer.outgoing.end();) {
        if (it->first.first != peer) {
            ++it;
            continue;
        }
        // Cancelled before the erase, which destroys the control queue the cancel goes through.
        cancel_transfer_task(it->second);
        it = state.transfer.outgoing.erase(it);
    }
    std::vector<TransferKey> incoming;
    for (const auto& [key, record] : state.transfer.incoming) {
        if (key.first == peer) incoming.push_back(key);
    }
    for (const auto& key : incoming) {
        // No TransferCancel is sent, as the session is gone. A matching drop is torn down in the
        // same call.
        end_incoming(state, key,
                     {"the peer disconnected", std::nullopt, "the copying machine disconnected", "the peer disconnected"});
    }
    if (auto& drop = state.transfer.pending_drop; drop && drop->from == peer) {
        auto taken = *std::exchange(drop, std::nullopt);
        // A drop still here has no running record of its own: either its transfer never began or
        // it has completed. No task will delete the folder, hence false.
        tear_down_pending_drop(state, std::move(taken), "the peer disconnected", false);
    }
    if (state.transfer.drag_crossing && state.transfer.drag_crossing->peer == peer) state.transfer.drag_crossing.reset();
}

// A completed drag still counts as busy while its drop waits for the release, although it is no
// longer in either map.
bool transfer_busy_with(const CoreState& state, const core::DeviceId& peer) {
    const auto involves = [&](const auto& kv) { return kv.first.first == peer; };
    return std::ranges::any_of(state.transfer.outgoing, involves) || std::ranges::any_of(state.transfer.incoming, involves) ||
           (state.transfer.pending_drop && state.transfer.pending_drop->from == peer);
}

// Has to agree with the conditions in transfer_fast_tick: these are the two cases in which a
// button release is noticed only by polling. A RemoteRelease drop needs no polling, as its release
// comes in through drop_released.
bool transfer_wants_fast_tick(const CoreState& state) {
    const auto& drop = state.transfer.pending_drop;
    return state.transfer.drag_crossing ||
           (drop && drop->trigger == DropTrigger::LocalRelease && !drop->already_dropped);
}

void transfer_fast_tick(CoreState& state) {
    // A reverse drag lands at this computer's own release.
    if (auto& drop = state.transfer.pending_drop; drop && drop->trigger == DropTrigger::LocalRelease && !drop->already_dropped) {
        const auto held = state.drag_drop ? state.drag_drop->left_button_held() : std::nullopt;
        // Compared with false on purpose: an unreadable button gives an empty value, which is not
        // equal to false, so the drop does not land by mistake.
        if (held == false) {
            const auto from = drop->from;
            if (drop->entries) {
                rt::log::info(log_target::dragdrop, "local release — reverse drag lands", {field("from", from.to_string())});
            } else {
                rt::log::info(log_target::dragdrop, "local release — landing when the transfer completes",
                              {field("from", from.to_string())});
            }
            // Lands now if the files are complete. Otherwise the drop is only marked, and this
            // branch is not entered again for it.
            if (auto entries = mark_drop_released(state)) land_drop(state, std::move(*entries));
        }
    }
    // Native drops: no backend of this platform synthesises one, so nothing to time.
    if (!state.transfer.drag_crossing || state.control.focus || !state.drag_drop) return;
    // Reached only while a drag is out and control is back on this computer, so a release now
    // happened at home and not on the peer.
    const auto held = state.drag_drop->left_button_held();
    if (!held || *held) return;
    // Taken out of the state first, so the cancel goes out once and not on every later tick.
    const auto drag = *std::exchange(state.transfer.drag_crossing, std::nullopt);
    rt::log::info(log_target::dragdrop, "drag released at home — cancelling the crossed drag",
                  {field("peer", drag.peer.to_string()), field("id", drag.id)});
    (void)send_to_peer(state, drag.peer, core::TransferCancel{drag.id, "the drag ended on the source machine"});
    // Our send task stops too, instead of waiting out its acknowledgements.
    if (const auto it = state.transfer.outgoing.find({drag.peer, drag.id}); it != state.transfer.outgoing.end()) {
        // The entry stays until the task reports its end, so the row closes with its proper label.
        cancel_transfer_task(it->second);
    }
}

void transfer_housekeeping(CoreState& state) {
    const auto now = state.now();
    // Collected first because end_incoming erases from the map being walked.
    std::vector<TransferKey> stale;
    for (const auto& [key, record] : state.transfer.incoming) {
        if (is_older(now, record.last_activity, k_transfer_stall)) stale.push_back(key);
    }
    for (const auto& key : stale) {
        rt::log::info(log_target::lifecycle, "dropping stale incoming transfer",
                      {field("peer", key.first.to_string()), field("id", key.second)});
        // Also tears down a drop carried by the stalled transfer, so the check below only meets
        // drops that are left.
        end_incoming(state, key, for_all("the transfer stalled"));
    }
    // Catches both a crossing announced but never followed by data and files that arrived but were
    // never let go. A marker at 0 s with no chunk after it is removed on the first round past 60
    // s.
    if (state.transfer.pending_drop && is_older(now, state.transfer.pending_drop->stamp, k_drag_abandoned)) {
        auto drop = *std::exchange(state.transfer.pending_drop, std::nullopt);
        rt::log::info(log_target::lifecycle, "dropping abandoned drag (never dropped)",
                      {field("from", drop.from.to_string()), field("id", drop.id)});
        const TransferKey key{drop.from, drop.id};
        // Read before end_incoming drops the record, so that exactly one side, the task or the
        // tear-down, removes the staging folder.
        const bool running = state.transfer.incoming.contains(key);
        end_incoming(state, key, {"the drag was abandoned", "drag abandoned", std::nullopt, std::nullopt});
        tear_down_pending_drop(state, std::move(drop), "the drag was abandoned", running);
    }
}

}  // namespace tandemdesk::app
