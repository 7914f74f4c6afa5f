// The arrangement part: placing and tidying commands, commits with LayoutSync, the upkeep.
#include "app/arrangement/arrangement.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/keyboard.hpp"
#include "app/state/outbound.hpp"
#include "core/layout.hpp"
#include "core/layout_edit.hpp"
#include "core/packet_helpers.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

// Edits the saved arrangement of computers and spreads the result. Placing, removing, tidying,
// admitting a session and the periodic upkeep change config().layout in place and then go through
// commit_layout_change, which stamps a new revision, saves, sends the packet to the sessions,
// re-arms the capture edges and refreshes the UI. An edit must be complete before the commit,
// because the file, the packet and the UI event are all made from the layout there. Desktop sizes
// also travel on their own, as DesktopChanged.
void send_desktop_changed(CoreState& state, const core::DeviceId& device, std::pair<double, double> size) {
    (void)send_bulk(state, device, core::DesktopChanged{core::desktop_size_from(size.first, size.second)});
}

}  // namespace

asio::awaitable<void> arrangement_session_admitted(CoreState& state, const core::DeviceId& peer) {
    const auto size = local_desktop_size(state);
    auto& layout = state.config().layout;
    if (!core::has_place(layout, peer)) {
        // Our own rectangle is brought up to date first, so that the peer is placed against the
        // current desktop size.
        core::set_place_size(layout, state.self(), size.first, size.second);
        // 1920 by 1080 stands in until the peer reports its real size; handle_desktop_changed then
        // resizes the place.
        core::auto_place(layout, peer, state.self(), 1920, 1080);
        co_await commit_layout_change(state);
        rt::log::info(log_target::arrangement, "device placed in the arrangement",
                      {rt::log::field("uuid", peer.to_string())});
    }
    // The edge is looked up for the log alone; nothing below depends on it.
    if (auto side = core::side_of_neighbour(state.config().layout, state.self(), peer)) {
        rt::log::info(log_target::arrangement, "device sits on a screen edge",
                      {rt::log::field("uuid", peer.to_string()), rt::log::field("edge", core::debug_name(*side))});
    } else {
        rt::log::info(log_target::arrangement, "device is reached by chaining, not a shared edge",
                      {rt::log::field("uuid", peer.to_string())});
    }
    send_desktop_changed(state, peer, size);
    // Sent even when nothing was committed above, so that a peer that already had a place still
    // gets our arrangement to compare with its own.
    send_layout_to_peer(state, peer);
}

core::Packet layout_sync_packet(const CoreState& state) { return core::layout_sync_from(state.config().layout); }

void send_layout_to_peer(CoreState& state, const core::DeviceId& device) {
    (void)send_bulk(state, device, layout_sync_packet(state));
}

asio::awaitable<void> post_layout_to_ui(CoreState& state) {
    UiEvent layout = ui::Layout{state.config().layout};
    co_await send_ui_event(state.net.ui_tx, std::move(layout));
}

asio::awaitable<void> commit_layout_change(CoreState& state) {
    auto& layout = state.config().layout;
    // Nothing suspends from here until the edges are armed, so the saved file and the packets hold
    // the same layout under the same revision.
    layout.revision = next_layout_revision(layout.revision);
    layout.edited_by = state.self();
    // A failed save is only logged: the edit stays in memory and still goes to the peers and the
    // UI.
    if (auto saved = state.services.save_config(state.config()); !saved) {
        rt::log::warn(log_target::arrangement, fmt::format("saving the arrangement failed: {}", saved.error().text()));
    }
    // Built once, after the revision and the editor are stamped; a packet made earlier would carry
    // the old revision and could lose against the copy a peer already has.
    const auto packet = layout_sync_packet(state);
    for (const auto& id : collect_session_ids(state)) (void)send_bulk(state, id, packet);
    arm_capture_edges(state);
    co_await post_layout_to_ui(state);
    co_await publish_device_list(state.net);
}

asio::awaitable<void> arrangement_upkeep(CoreState& state) {
    // Every 3 s: an answer one upkeep old will do, and the core never waits for it.
    const auto size = local_desktop_size_lagged(state);
    bool migrated = false;
    auto& config = state.config();
    // Revision 0 marks an arrangement that no commit has stamped yet. It is rebuilt from the
    // per-device edge settings and starts at 1; the commit at the end raises that to 2, so the
    // next upkeep does not rebuild it again.
    if (config.layout.revision == 0) {
        const auto own = core::size_or_default(size.first, size.second);
        core::Layout fresh;
        fresh.revision = 1;
        fresh.edited_by = state.self();
        // This computer is the origin, and the pinned places below are computed around its
        // rectangle.
        fresh.places[state.self()] = core::Place{0, 0, own.w, own.h};
        std::vector<core::DeviceId> set_aside;
        std::size_t pins = 0;
        for (const auto& [key, settings] : config.devices) {
            const auto id = core::Uuid::parse(key);
            // Keys that are not a device id, and our own id, are passed over and do not count as
            // pins.
            if (!id || *id == state.self()) continue;
            ++pins;
            // A hand-edited file may hold anything here; a non-finite align is no offset.
            const double align = std::isfinite(settings.align) ? settings.align : 0.0;
            core::Place rect{0, 0, 1920, 1080};
            // The pinned side touches ours, and align shifts the place along that side as a
            // fraction of our own length. On a 2560 by 1440 desktop, Right with align 0.25 gives x
            // = 2560 and y = 360; Left gives x = -1920, so that the place ends at our x = 0.
            switch (settings.edge) {
                case EdgeChoice::Left:
                    rect.x = -1920;
                    rect.y = align * own.h;
                    break;
                case EdgeChoice::Right:
                    rect.x = own.w;
                    rect.y = align * own.h;
                    break;
                case EdgeChoice::Top:
                    rect.x = align * own.w;
                    rect.y = -1080;
                    break;
                case EdgeChoice::Bottom:
                    rect.x = align * own.w;
                    rect.y = own.h;
                    break;
                case EdgeChoice::Auto:
                    // Devices without a fixed edge wait until the pinned ones are placed, so they
                    // cannot take a spot that a pin asks for. The continue goes to the next device
                    // and skips the overlap test below.
                    set_aside.push_back(*id);
                    continue;
            }
            // Two devices pinned to the same edge with the same align ask for the same rectangle:
            // the first in the order of config.devices keeps it, the later one is placed
            // automatically.
            if (core::overlaps_any_other(fresh, *id, rect)) {
                core::auto_place(fresh, *id, state.self(), 1920, 1080);
            } else {
                fresh.places[*id] = rect;
            }
        }
        for (const auto& id : set_aside) core::auto_place(fresh, id, state.self(), 1920, 1080);
        config.layout = std::move(fresh);
        migrated = true;
        // A first start has nothing to carry over; it only gets its own place.
        if (pins > 0) rt::log::info(log_target::arrangement, "migrated the old edge pins into the arrangement");
    }
    // After a migration our place can already have this size, so changed may be false; the
    // migrated flag makes sure that the commit still happens.
    const bool changed = core::set_place_size(config.layout, state.self(), size.first, size.second);
    if (changed && !migrated) {
        // Growing can push our rectangle into a neighbour and shrinking can leave a gap: going
        // from 2560 to 1920 wide, a machine at x = 2560 no longer touches our right side. Overlaps
        // are resolved first, because moving places apart can itself leave one detached.
        core::resolve_overlaps(config.layout, state.self());
        if (core::reattach_stranded(config.layout, state.self()) > 0) {
            rt::log::info(log_target::arrangement, "re-attached machines stranded by our desktop resize");
        }
        for (const auto& id : collect_session_ids(state)) send_desktop_changed(state, id, size);
    }
    // A tick that changes nothing writes no file, raises no revision and sends nothing.
    if (migrated || changed) co_await commit_layout_change(state);
}

asio::awaitable<void> save_config_or_report(CoreState& state) {
    if (auto saved = state.services.save_config(state.config()); !saved) {
        UiEvent error = ui::Error{fmt::format("failed to save settings: {}", saved.error().text())};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    }
}

std::filesystem::path partial_path(const std::filesystem::path& folder, const core::DeviceId& peer,
                                   std::uint64_t transfer_id) {
    // Only builds the path and creates no folder. The transfer id keeps several transfers from one
    // peer apart.
    return folder / ".partial" / fmt::format("{}-{}", peer.to_string().substr(0, 8), transfer_id);
}


asio::awaitable<void> on_command(ArrangementOwner, CoreState& state, cmd::PlaceDevice c) {
    if (c.device == state.self()) {
        rt::log::debug(log_target::arrangement, "ignoring a request to move this machine's own rectangle");
        co_return;
    }
    auto& layout = state.config().layout;
    // This size is used only when the device has no place to take one from.
    core::Place rect{c.x, c.y, 1920, 1080};
    if (const auto* p = core::place_of(layout, c.device)) {
        // The place holds the size the device last reported; a damaged one (NaN, zero)
        // falls back per side, so a move also repairs it.
        const auto size = core::size_or_default(p->w, p->h);
        rect.w = size.w;
        rect.h = size.h;
    }
    // The size must be settled before this call, since the free spot is sought for the whole
    // rectangle and not just for its corner.
    const auto spot = core::suggest_place(layout, c.device, rect);
    // When the position is not taken, the command ends before the commit, so no revision is spent
    // and nothing is sent.
    if (!core::set_place_position(layout, c.device, spot.x, spot.y)) co_return;
    core::set_place_size(layout, c.device, rect.w, rect.h);
    co_await commit_layout_change(state);
    rt::log::info(log_target::arrangement, "device moved in the arrangement",
                  {field("uuid", c.device.to_string()), field("x", spot.x), field("y", spot.y)});
}

asio::awaitable<void> on_command(ArrangementOwner, CoreState& state, cmd::UnplaceDevice c) {
    const auto device = c.device;
    auto& layout = state.config().layout;
    if (device == state.self() || !core::has_place(layout, device)) co_return;
    // The removal lasts until the device's next session: arrangement_session_admitted gives a
    // place to a peer that has none.
    layout.places.erase(device);
    co_await commit_layout_change(state);
    rt::log::info(log_target::arrangement, "device removed from the arrangement", {field("uuid", device.to_string())});
}

asio::awaitable<void> on_command(ArrangementOwner, CoreState& state, cmd::TidyLayout) {
    const auto size = local_desktop_size(state);
    core::tidy_layout(state.config().layout, state.self(), size.first, size.second);
    // Committed without checking whether anything moved, so each tidy raises the revision.
    co_await commit_layout_change(state);
    rt::log::info(log_target::arrangement, "arrangement tidied");
}

}  // namespace tandemdesk::app
