// The transfer part: its records, the crossed drag, the pending drop and their clean-up.
#include "app/transfer/transfer.hpp"

#include <algorithm>
#include <utility>

#include "app/clipboard/clipboard_state.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/outbound.hpp"
#include "app/transfer/transfer_start.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

constexpr auto k_transfer_stall = 30s;
constexpr auto k_drag_abandoned = 60s;

bool is_older(TimePoint now, TimePoint then, Duration limit) { return now - then > limit; }

}  // namespace

void note_transfer_packet(const core::DeviceId& from, std::string_view name) {
    rt::log::debug(log_target::control, "inbound packet not handled yet",
                   {field("from", from.to_string()), field("packet", name), field("handler", "transfer")});
}

void note_transfer_event(std::size_t index) {
    rt::log::debug(log_target::lifecycle, "core event not handled yet", {field("index", index)});
}

asio::awaitable<void> on_command(TransferOwner, CoreState& state, cmd::CancelTransfer c) {
    const TransferKey key{c.device, c.id};
    if (state.transfer.outgoing.contains(key)) co_return;  // its task reports the end
    if (state.transfer.incoming.erase(key) == 0) co_return;
    (void)send_to_peer(state, c.device, core::TransferCancel{c.id, "cancelled by the receiver"});
    UiEvent row = ui::Transfer{"", ui::TransferFailed{"cancelled"}, c.device, c.id, 0, 0, false};
    co_await send_ui_event(state.net.ui_tx, std::move(row));
}

std::optional<std::uint64_t> start_drag_transfer(CoreState& state, const core::DeviceId& device,
                                                 std::optional<std::vector<std::filesystem::path>> files) {
    if (!files || files->empty()) return std::nullopt;
    if (!state.sessions.contains(device)) return std::nullopt;
    const auto id = ++state.transfer.next_id;
    // Offered, never parked: a drop announced after the input that follows it would
    // land nowhere.
    (void)send_to_peer(state, device, core::FileDragStart{id});
    rt::log::info(log_target::dragdrop, "drag crossing — starting file drop",
                  {field("target", device.to_string()), field("id", id), field("files", files->size())});
    start_transfer(state, device, id, TransferSource{TransferSource::Selection{std::move(*files)}});
    return id;
}

void begin_drag_crossing(CoreState& state, const core::DeviceId& target,
                         std::optional<std::vector<std::filesystem::path>> files) {
    if (auto id = start_drag_transfer(state, target, std::move(files))) state.transfer.drag_crossing = DragCrossing{target, *id};
}

void drag_dropped_on_peer(CoreState& state, const core::DeviceId& peer) {
    if (state.transfer.drag_crossing && state.transfer.drag_crossing->peer == peer) state.transfer.drag_crossing.reset();
}

void fall_back_to_drop_folder(CoreState& state) {
    if (!state.transfer.pending_drop) return;
    if (auto promise = std::exchange(state.transfer.pending_drop->native_promise, nullptr)) {
        settle_promise(*promise, std::unexpected(std::string("the native drag never started")));
    }
    state.transfer.pending_drop->native = false;
    state.transfer.pending_drop->released_at.reset();
}

std::vector<std::uint64_t> drop_incoming_pulls(CoreState& state, const core::DeviceId& peer) {
    std::vector<std::uint64_t> dropped;
    std::erase_if(state.transfer.incoming, [&](const auto& kv) {
        if (kv.first.first != peer || !kv.second.clip_seq) return false;
        dropped.push_back(kv.first.second);
        return true;
    });
    return dropped;
}

void set_drop_dir(CoreState& state, std::filesystem::path folder) { state.transfer.drop_dir = std::move(folder); }

void transfer_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone) {
    std::erase_if(state.transfer.outgoing, [&](const auto& kv) { return kv.first.first == peer; });
    std::erase_if(state.transfer.incoming, [&](const auto& kv) { return kv.first.first == peer; });
    if (state.transfer.pending_drop && state.transfer.pending_drop->from == peer) state.transfer.pending_drop.reset();
    if (state.transfer.drag_crossing && state.transfer.drag_crossing->peer == peer) state.transfer.drag_crossing.reset();
}

bool transfer_busy_with(const CoreState& state, const core::DeviceId& peer) {
    const auto involves = [&](const auto& kv) { return kv.first.first == peer; };
    return std::ranges::any_of(state.transfer.outgoing, involves) || std::ranges::any_of(state.transfer.incoming, involves) ||
           (state.transfer.pending_drop && state.transfer.pending_drop->from == peer);
}

bool transfer_wants_fast_tick(const CoreState& state) {
    return state.transfer.drag_crossing || state.transfer.pending_drop;
}

void transfer_fast_tick(CoreState& state) {
    // Native drops: no backend of this platform synthesises one, so nothing to time.
    if (!state.transfer.drag_crossing || state.control.focus || !state.drag_drop) return;
    const auto held = state.drag_drop->left_button_held();
    if (!held || *held) return;
    const auto drag = *std::exchange(state.transfer.drag_crossing, std::nullopt);
    rt::log::info(log_target::dragdrop, "drag released at home — cancelling the crossed drag",
                  {field("peer", drag.peer.to_string()), field("id", drag.id)});
    (void)send_to_peer(state, drag.peer, core::TransferCancel{drag.id, "the drag ended on the source machine"});
}

std::vector<std::pair<core::DeviceId, std::uint64_t>> transfer_housekeeping(CoreState& state) {
    const auto now = state.now();
    std::vector<std::pair<core::DeviceId, std::uint64_t>> dropped_pulls;
    for (auto it = state.transfer.incoming.begin(); it != state.transfer.incoming.end();) {
        if (!is_older(now, it->second.last_activity, k_transfer_stall)) {
            ++it;
            continue;
        }
        rt::log::info(log_target::lifecycle, "dropping stale incoming transfer",
                      {field("peer", it->first.first.to_string()), field("id", it->first.second)});
        const auto peer = it->first.first;
        const auto clip_seq = it->second.clip_seq;
        it = state.transfer.incoming.erase(it);
        if (clip_seq) dropped_pulls.emplace_back(peer, *clip_seq);
    }
    if (state.transfer.pending_drop && is_older(now, state.transfer.pending_drop->created, k_drag_abandoned)) {
        const auto drop = *std::exchange(state.transfer.pending_drop, std::nullopt);
        rt::log::info(log_target::lifecycle, "dropping abandoned drag (never dropped)",
                      {field("from", drop.from.to_string()), field("id", drop.id)});
        if (state.transfer.incoming.erase({drop.from, drop.id}) > 0) {
            (void)send_to_peer(state, drop.from, core::TransferCancel{drop.id, "drag abandoned"});
        }
    }
    return dropped_pulls;
}

}  // namespace tandemdesk::app
