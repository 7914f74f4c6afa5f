#pragma once

// File transfer and drag-and-drop as the core sees them today: the records of transfers
// in flight, the drag that crossed the edge, the drop waiting for its release, and the
// received-files folder. The streaming tasks and the landing come with the transfer
// subsystem; until then transfer packets and events are only noted. Core task only; log
// targets "tandemdesk_app::core::transfers" and "tandemdesk_app::core::dragdrop".

#include <cstdint>
#include <filesystem>
#include <optional>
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

void note_transfer_packet(const core::DeviceId& from, std::string_view name);
void note_transfer_event(std::size_t index);

// Transfer packets and events: noted until the transfer subsystem handles them.
template <typename P>
    requires core::list_holds<TransferState::Packets, P>
void on_packet(TransferOwner, CoreState&, const core::DeviceId& from, P&&) {
    note_transfer_packet(from, core::packet_name(core::packet_tag_of<P>()));
}
template <typename E>
    requires core::list_holds<TransferState::Events, E>
void on_event(TransferOwner, CoreState&, E&&) {
    note_transfer_event(AlternativeIndex<CoreEvent, E>::value);
}
asio::awaitable<void> on_command(TransferOwner, CoreState& state, cmd::CancelTransfer c);

// Offers the drag's files to `device` (FileDragStart, never parked) and records the
// transfer; its id, or none without files or a session.
std::optional<std::uint64_t> start_drag_transfer(CoreState& state, const core::DeviceId& device,
                                                 std::optional<std::vector<std::filesystem::path>> files);
// The drag the local user carries across the edge to `target`: offers it (FileDragStart,
// never parked), records its transfer and remembers the crossing. Nothing without files
// or a session.
void begin_drag_crossing(CoreState& state, const core::DeviceId& target,
                         std::optional<std::vector<std::filesystem::path>> files);
// The crossed drag was dropped on the peer: its left release went out.
void drag_dropped_on_peer(CoreState& state, const core::DeviceId& peer);
// A native drop session that never engaged: the drop falls back to the drop folder.
void fall_back_to_drop_folder(CoreState& state);
// Removes the incoming pulled-files transfers from `peer` and returns their ids.
std::vector<std::uint64_t> drop_incoming_pulls(CoreState& state, const core::DeviceId& peer);
void set_drop_dir(CoreState& state, std::filesystem::path folder);

void transfer_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
bool transfer_busy_with(const CoreState& state, const core::DeviceId& peer);
bool transfer_wants_fast_tick(const CoreState& state);
void transfer_fast_tick(CoreState& state);
// Drops incoming transfers stalled for 30 s and a drop never released within 60 s; the
// pulled-files transfers dropped, as (peer, clip_seq), for the paste waiting on them.
std::vector<std::pair<core::DeviceId, std::uint64_t>> transfer_housekeeping(CoreState& state);

}  // namespace tandemdesk::app
