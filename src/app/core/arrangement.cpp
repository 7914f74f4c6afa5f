/*
 * Brings a newly admitted session into the core's state and keeps the stored arrangement in step
 * with it, with this computer's desktop size and with the UI. Edits made here change
 * state.config().layout in place and then go through commit_layout_change, which raises the
 * revision, saves, sends the layout to the live sessions, re-arms the edges and posts the result
 * to the UI. admit_session commits only when the peer had no place yet. arrangement_upkeep builds
 * a first layout from the per-device edge settings when there is none, and afterwards repairs the
 * layout when the local desktop size changes.
 */
#include "app/core/arrangement.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "app/core/control.hpp"
#include "core/layout.hpp"
#include "core/layout_edit.hpp"
#include "core/packet_helpers.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif


namespace tandemdesk::app {

namespace {

void send_desktop_changed(CoreState& state, const core::DeviceId& device, std::pair<double, double> size) {
    auto it = state.sessions.find(device);
    if (it == state.sessions.end()) return;
    (void)it->second.second.try_send(core::DesktopChanged{core::desktop_size_from(size.first, size.second)});
}

}  // namespace

asio::awaitable<void> admit_session(CoreState& state, net::PeerIntro intro, net::SessionHandle session,
                                    bool initiated_by_us) {
    const auto peer = intro.uuid;
    // Read before set_device_state below overwrites it with Connected; the "Reconnected" notice at
    // the end depends on this earlier state.
    const auto* before = find_device(state.net.devices, peer);
    const bool was_reconnecting = before && before->state == DeviceState::Reconnecting;

    // The same number goes into the entry and into the runner, so what a runner reports can be
    // matched with the session it belongs to, even after the peer has connected again.
    const std::uint64_t gen = ++state.session_gen;
    auto runner_config = state.services.runner;
    runner_config.clock = state.services.clock;
    runner_config.wall_ms = state.services.wall_ms;
    SessionEntry entry;
    // Both senders are stored before the spawn below, which moves session.priority into the
    // runner; the entry needs a copy of its own.
    entry.priority = session.priority;
    entry.second = std::move(session.second);
    entry.gen = gen;
    entry.registered = state.now();
    entry.initiated_by_us = initiated_by_us;
    // Beside the session's pumps, so that packets pass between them on one thread.
    const asio::any_io_executor runner_executor = session.executor ? session.executor : state.net.executor;
    entry.runner = rt::spawn(runner_executor,
                             sessions::run_session(peer, gen, std::move(session.inbound), std::move(session.priority),
                                                   state.net.core_tx, runner_config),
                             "session-runner");
    // A second session for the same peer replaces the first. The old runner is stopped first,
    // because insert_or_assign overwrites the entry that holds its handle.
    if (auto old = state.sessions.find(peer); old != state.sessions.end()) old->second.runner.abort();
    state.sessions.insert_or_assign(peer, std::move(entry));

    state.peer_features[peer] = intro.features;
    state.user_disconnected.erase(peer);
    state.recover.erase(peer);
    set_device_trusted(state.net.devices, peer, true);
    set_device_state(state.net.devices, peer, DeviceState::Connected);

    const auto size = local_desktop_size(state);
    auto& layout = state.config().layout;
    // Our own size is refreshed first, as the new place is laid out relative to ours. 1920 by 1080
    // serves as the peer's size until a better one is known. The peer is already in state.sessions
    // here, so the commit's broadcast includes it.
    if (!core::has_place(layout, peer)) {
        core::set_place_size(layout, state.self(), size.first, size.second);
        core::auto_place(layout, peer, state.self(), 1920, 1080);
        co_await commit_layout_change(state);
        rt::log::info(log_target::arrangement, "device placed in the arrangement",
                      {rt::log::field("uuid", peer.to_string())});
    }
    if (auto side = core::side_of_neighbour(state.config().layout, state.self(), peer)) {
        rt::log::info(log_target::arrangement, "device sits on a screen edge",
                      {rt::log::field("uuid", peer.to_string()), rt::log::field("edge", core::debug_name(*side))});
    } else {
        rt::log::info(log_target::arrangement, "device is reached by chaining, not a shared edge",
                      {rt::log::field("uuid", peer.to_string())});
    }

    // Sent whether or not a place was just made: a peer that already had one skipped the commit
    // above and would otherwise start without our size and layout.
    send_desktop_changed(state, peer, size);
    send_layout_to_peer(state, peer);

    // Needed for the same reason: without a commit, nothing above has armed the edges for this
    // session.
    arm_capture_edges(state);
    co_await report_capture_unavailable(state);
    co_await publish_device_list(state.net);

    if (state.config().clipboard_sync) (void)state.clipboard_tx.try_send(clipcmd::Resync{});
    // This session has had no Focus packet yet, so a focus that is already held has to be told to
    // it now.
    if (state.focus_held) queue_input_packet(state, peer, core::Focus{0, true});
    update_follow_focus_keyboard(state);

    if (was_reconnecting) {
        if (state.services.notify_desktop) state.services.notify_desktop("Tandemdesk", "Reconnected to " + intro.name);
        rt::log::info(log_target::lifecycle, "recovered after an unexpected drop", {rt::log::field("peer", peer.to_string())});
    }
    rt::log::info(log_target::lifecycle, "connected", {rt::log::field("peer", peer.to_string())});
}

core::Packet layout_sync_packet(const CoreState& state) { return core::layout_sync_from(state.config().layout); }

void send_layout_to_peer(CoreState& state, const core::DeviceId& device) {
    auto it = state.sessions.find(device);
    if (it == state.sessions.end()) return;
    (void)it->second.second.try_send(layout_sync_packet(state));
}

asio::awaitable<void> post_layout_to_ui(CoreState& state) {
    UiEvent layout = ui::Layout{state.config().layout};
    co_await send_ui_event(state.net.ui_tx, std::move(layout));
}

// The caller edits the layout first, then calls this. Revision and editor are set before anything
// is written or sent, so that the file, the peers and the UI carry the same stamp. A failed save
// is only logged: the change stays in memory and still goes out.
asio::awaitable<void> commit_layout_change(CoreState& state) {
    auto& layout = state.config().layout;
    layout.revision = next_layout_revision(layout.revision);
    layout.edited_by = state.self();
    if (auto saved = state.services.save_config(state.config()); !saved) {
        rt::log::warn(log_target::arrangement, fmt::format("saving the arrangement failed: {}", saved.error().text()));
    }
    const auto packet = layout_sync_packet(state);
    for (auto& [id, session] : state.sessions) (void)session.second.try_send(packet);
    arm_capture_edges(state);
    co_await post_layout_to_ui(state);
    co_await publish_device_list(state.net);
}

// Two separate causes, a missing arrangement and a changed desktop size, lead to at most one
// commit at the end. A run that finds neither writes and sends nothing.
asio::awaitable<void> arrangement_upkeep(CoreState& state) {
    const auto size = local_desktop_size(state);
    bool migrated = false;
    auto& config = state.config();
    // Revision 0 means that no arrangement exists yet. The new one starts at 1 and the commit
    // below raises it again, so this branch does not run on the next tick.
    if (config.layout.revision == 0) {
        const auto own = core::size_or_default(size.first, size.second);
        core::Layout fresh;
        fresh.revision = 1;
        fresh.edited_by = state.self();
        fresh.places[state.self()] = core::Place{0, 0, own.w, own.h};
        std::vector<core::DeviceId> set_aside;
        for (const auto& [key, settings] : config.devices) {
            const auto id = core::Uuid::parse(key);
            // Skips keys that are no device id, and our own id, which already has its place at the
            // origin.
            if (!id || *id == state.self()) continue;
            // A hand-edited file may hold anything here; a non-finite align is no offset.
            const double align = std::isfinite(settings.align) ? settings.align : 0.0;
            core::Place rect{0, 0, 1920, 1080};
            // The pinned edge fixes one coordinate and align shifts the other by a share of our
            // own size. With our desktop at 2560 by 1440, Left and an align of 0.25 give x = -1920
            // and y = 360, so the peer's right side touches our left side at x = 0.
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
                    // Held back until every pinned device has been handled, so that an automatic
                    // place cannot take a pinned spot. The continue below belongs to the for loop
                    // and skips the placing code after the switch.
                    set_aside.push_back(*id);
                    continue;
            }
            // Two devices pinned to the same edge with the same align get the same rectangle; the
            // one met first keeps it and the other is placed automatically.
            if (core::overlaps_any_other(fresh, *id, rect)) {
                core::auto_place(fresh, *id, state.self(), 1920, 1080);
            } else {
                fresh.places[*id] = rect;
            }
        }
        for (const auto& id : set_aside) core::auto_place(fresh, id, state.self(), 1920, 1080);
        config.layout = std::move(fresh);
        migrated = true;
        rt::log::info(log_target::arrangement, "migrated the old edge pins into the arrangement");
    }
    const bool changed = core::set_place_size(config.layout, state.self(), size.first, size.second);
    // A layout just built from this very size needs no repair, and the commit below distributes
    // it.
    if (changed && !migrated) {
        // A larger desktop can run into its neighbours and a smaller one can leave them apart:
        // shrinking from 2560 to 1920 wide leaves a neighbour at x = 2560 with a gap of 640.
        // Overlaps are resolved first, then what no longer connects is attached again.
        core::resolve_overlaps(config.layout, state.self());
        if (core::reattach_stranded(config.layout, state.self()) > 0) {
            rt::log::info(log_target::arrangement, "re-attached machines stranded by our desktop resize");
        }
        for (auto& [id, session] : state.sessions) {
            (void)session.second.try_send(core::DesktopChanged{core::desktop_size_from(size.first, size.second)});
        }
    }
    if (migrated || changed) co_await commit_layout_change(state);
}

// Unlike commit_layout_change, which only logs a failed save, this shows the failure to the user.
// The settings in memory stay as they are either way.
asio::awaitable<void> save_config_or_report(CoreState& state) {
    if (auto saved = state.services.save_config(state.config()); !saved) {
        UiEvent error = ui::Error{fmt::format("failed to save settings: {}", saved.error().text())};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    }
}

// Only builds the path and creates nothing on disk. The same peer and transfer id give the same
// path each time, for example .partial/1a2b3c4d-7 for transfer 7.
std::filesystem::path partial_path(const std::filesystem::path& folder, const core::DeviceId& peer,
                                   std::uint64_t transfer_id) {
    return folder / ".partial" / fmt::format("{}-{}", peer.to_string().substr(0, 8), transfer_id);
}

}  // namespace tandemdesk::app
