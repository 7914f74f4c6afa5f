#pragma once

// File transfer and drag-and-drop in the core task: the eight transfer packets of peers
// (offers checked and answered, chunks fed into memory or to a receive task, digests,
// cancels, the drag marker), the events of the send and receive tasks turned into
// transfer rows, the drop waiting for its release and its landing, and the clean-up when
// a peer goes or a transfer stalls. Nothing here waits on a session or the disk: replies
// are offered without waiting, and file work runs in the transfer tasks and on the
// runtime's blocking pool (the room check's statvfs is the one disk call). Core task
// only; log targets "tandemdesk_app::core::transfers" and "tandemdesk_app::core::dragdrop".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/peer_gone.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"

namespace tandemdesk::app {

using TransferOwner = Owner<TransferState>;

// Limits of the receiving side.
inline constexpr std::uint64_t k_memory_transfer_limit = 268'435'456;  // text and images
inline constexpr std::uint64_t k_file_transfer_limit = 68'719'476'736;
inline constexpr std::uint64_t k_free_space_margin = 1'073'741'824;
inline constexpr std::uint64_t k_unwritten_limit = 3'145'728;

// One of the eight transfer packets from `from`; replies go out at once, never parked.
void handle_transfer_packet(CoreState& state, const core::DeviceId& from, core::Packet packet);

template <typename P>
    requires core::list_holds<TransferState::Packets, P>
void on_packet(TransferOwner, CoreState& state, const core::DeviceId& from, P&& packet) {
    handle_transfer_packet(state, from, core::Packet(std::forward<P>(packet)));
}

// The events of the transfer tasks: rows for the UI, a completed incoming transfer
// handed to its drop or its paste (or discarded), and a checked text or image put on the
// clipboard.
void on_event(TransferOwner, CoreState& state, TransferProgress&& e);
asio::awaitable<void> on_event(TransferOwner, CoreState& state, OutgoingTransferFinished&& e);
void on_event(TransferOwner, CoreState& state, IncomingTransferFinished&& e);
void on_event(TransferOwner, CoreState& state, IncomingBytesFinished&& e);
// The user's cancel: an outgoing transfer's task is told; an incoming one ends here and
// the sender hears "cancelled by the receiver".
asio::awaitable<void> on_command(TransferOwner, CoreState& state, cmd::CancelTransfer c);

// "text", "an image", "{} pasted file(s)", "{} dragged file(s)".
std::string describe_transfer_kind(const core::TransferKind& kind);
// "Receiving {} from {}" or "Sending {} to {}" with the peer's name, "peer" without one.
std::string transfer_row_title(const CoreState& state, const core::DeviceId& peer, bool incoming,
                               std::string_view description);
// The row of an incoming transfer, offered to the UI without waiting; `done` is shown
// capped at `total`.
void post_transfer_progress(CoreState& state, const core::DeviceId& peer, std::uint64_t id,
                            const core::TransferKind& kind, std::uint64_t done, std::uint64_t total,
                            ui::TransferStatus status);

// Offers the drag's files to `device` (FileDragStart, never parked) and starts their
// transfer; its id, or none without files or a session.
std::optional<std::uint64_t> start_drag_transfer(CoreState& state, const core::DeviceId& device,
                                                 std::optional<std::vector<std::filesystem::path>> files);
// The drag the local user carries across the edge to `target`: started as above, and
// remembered as the crossed drag until its release.
void begin_drag_crossing(CoreState& state, const core::DeviceId& target,
                         std::optional<std::vector<std::filesystem::path>> files);
// The crossed drag was dropped on the peer: its left release went out.
void drag_dropped_on_peer(CoreState& state, const core::DeviceId& peer);
// The controller's left release of a drop it dragged here: the files land now when they
// are all here, else as soon as they are.
void drop_released(CoreState& state, const core::DeviceId& from);
// A native drop session that never engaged: the drop falls back to the drop folder.
void fall_back_to_drop_folder(CoreState& state);
// Ends the incoming pulled-files transfers from `peer`: their rows fail with `reason`,
// and the peer is told it as their cancel.
void drop_incoming_pulls(CoreState& state, const core::DeviceId& peer, std::string_view reason);
void set_drop_dir(CoreState& state, std::filesystem::path folder);
// Removes a received transfer's staging folder on the blocking pool; errors are ignored.
void remove_transfer_folder(CoreState& state, std::filesystem::path folder);
// The first id of this run: random, below 2^62.
std::uint64_t random_transfer_id_base();
// Starts this run's transfer ids at such a value.
void start_transfer_ids(CoreState& state);

void transfer_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
bool transfer_busy_with(const CoreState& state, const core::DeviceId& peer);
bool transfer_wants_fast_tick(const CoreState& state);
void transfer_fast_tick(CoreState& state);
// Drops incoming transfers without activity for 30 s and a drop without activity for 60 s.
void transfer_housekeeping(CoreState& state);

}  // namespace tandemdesk::app
