// The link part: discovery and dialling, Features and Bye, round trips, Ping ages, and
// whom to dial again.
#include "app/link/link.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/extend/extend_session.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/dial.hpp"
#include "app/state/lifecycle.hpp"
#include "app/state/outbound.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

}  // namespace

// Keeps a sliding minimum without rescanning the window. Ages 50, 70 and 60 leave the candidates
// 50 and 60, because the later 60 outlives the 70; once the 50 expires, 60 is the minimum. The
// sample just added carries now_ms itself, so the expiry loops stop at it at the latest and both
// deques still have a front to read. A sample exactly k_span_ms old stays.
void PingWindow::record(std::uint64_t now_ms, std::int64_t age_ms) {
    std::lock_guard lock(mutex);
    samples.emplace_back(now_ms, age_ms);
    while (!minima.empty() && minima.back().age_ms >= age_ms) minima.pop_back();
    minima.push_back({next_seq++, age_ms});
    // A sample stamped after now (the wall clock stepped back) counts as fresh.
    while (now_ms > samples.front().first && now_ms - samples.front().first > k_span_ms) {
        // Sequence numbers are consecutive, so the front's number follows from the size: with
        // next_seq at 10 and four samples left after this pop, first_kept is 6 and candidates
        // numbered 5 or lower go.
        samples.pop_front();
        // The oldest sample left has this place; candidates before it are gone with theirs.
        const std::uint64_t first_kept = next_seq - samples.size();
        while (minima.front().seq < first_kept) minima.pop_front();
    }
    min_age_ms = minima.front().age_ms;
}

// Replaces the list stored for the peer when its session was admitted, so a peer that changes its
// mind has to send the full list again.
asio::awaitable<void> on_packet(LinkOwner, CoreState& state, const core::DeviceId& from, core::Features&& features) {
    rt::log::info(log_target::lifecycle, "peer features",
                  {field("from", from.to_string()), field("features", fmt::format("{}", fmt::join(features.features, ",")))});
    // Worked out before the list is moved into the map below, which leaves the packet's own vector
    // unusable.
    const bool hides =
        std::ranges::find(features.features, "pref:hide-stats-overlay") != features.features.end();
    state.link.peer_features[from] = std::move(features.features);
    // The peer's preference matters to the UI while this computer is the receiver of an extend
    // session with that same peer; otherwise it is just stored.
    if (state.extend.session && state.extend.session->peer == from && state.extend.session->receiver) {
        UiEvent overlay = ui::StatsOverlay{hides};
        co_await send_ui_event(state.net.ui_tx, std::move(overlay));
    }
}

// The user_disconnected mark makes on_discovery pass this peer over until a manual Connect or a
// newly admitted session lifts it. The recovery mark goes too, because Connect leaves it in place
// and on_discovery would then redial the peer even with auto-connect off.
void on_packet(LinkOwner, CoreState& state, const core::DeviceId& from, core::Bye&& bye) {
    rt::log::info(log_target::lifecycle,
                  bye.reason == core::ByeReason::AutoConnectOff ? "peer does not auto-connect — not dialing it again"
                                                                : "peer disconnected us — not dialing back",
                  {field("from", from.to_string())});
    state.link.user_disconnected.insert(from);
    state.link.recover.erase(from);
}

asio::awaitable<void> on_event(LinkOwner, CoreState& state, DialFailed&& ev) {
    // Two computers can dial each other at once, so a dial may fail after a session or a pairing
    // with the same peer has begun. Going on would put that device back to Discovered and show an
    // error for a link that works.
    if (state.sessions.contains(ev.uuid) || state.pairing.pending.contains(ev.uuid)) {
        rt::log::debug(log_target::lifecycle, "stale dial failed — a session is already up",
                       {field("uuid", ev.uuid.to_string()), field("error", ev.error)});
        co_return;
    }
    // The list is published when the state really changed; the error below is sent either way.
    if (set_device_state(state.net.devices, ev.uuid, DeviceState::Discovered)) co_await publish_device_list(state.net);
    UiEvent error = ui::Error{fmt::format("connection failed: {}", ev.error)};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
}

asio::awaitable<void> on_event(LinkOwner, CoreState& state, RoundTrip&& ev) {
    // The extend host's bitrate control reads the link's round trip.
    record_link_rtt(state, ev.uuid, ev.rtt_ms);
    // Info level during an extend session with this peer, debug otherwise, so idle links do not
    // fill the log with round trips.
    if (state.extend.session && state.extend.session->peer == ev.uuid) {
        rt::log::info(log_target::lifecycle, "latency",
                      {field("uuid", ev.uuid.to_string()), field("rtt_ms", ev.rtt_ms), field("extend_active", true)});
    } else {
        rt::log::debug(log_target::lifecycle, "latency", {field("uuid", ev.uuid.to_string()), field("rtt_ms", ev.rtt_ms)});
    }
    UiEvent rtt = ui::RoundTrip{ev.uuid, ev.rtt_ms};
    co_await send_ui_event(state.net.ui_tx, std::move(rtt));
}

void on_event(LinkOwner, CoreState& state, PingAge&& ev) {
    auto& window = state.link.ping_windows[ev.uuid];
    // The map lookup inserts a null pointer for a new peer, which is filled here. link_peer_gone
    // drops the entry, so a new session starts with an empty window, while a holder of the old
    // pointer keeps the old one.
    if (!window) window = std::make_shared<PingWindow>();
    window->record(state.wall_ms(), ev.age_ms);
}

asio::awaitable<void> on_command(LinkOwner, CoreState& state, cmd::Connect c) {
    // Lifted before the dial and not put back if it fails, so later sightings may dial the device
    // automatically again.
    state.link.user_disconnected.erase(c.device);
    co_await dial_device(state.net, c.device, core::DialIntent::Manual);
}

asio::awaitable<void> on_command(LinkOwner, CoreState& state, cmd::StartDiscovery) {
    co_await discovery_start(state.net);
}

void on_command(LinkOwner, CoreState& state, cmd::StopDiscovery) { stop_discovery(state); }

void stop_discovery(CoreState& state) {
    // The optional doubles as the "is running" flag. Emptying it before the handle is used makes a
    // second call do nothing.
    if (auto handle = std::exchange(state.net.discovery, std::nullopt)) {
        net::stop_discovery(std::move(*handle));
        rt::log::info(log_target::command, "discovery stopped");
    }
}

asio::awaitable<void> on_discovery(CoreState& s, net::DiscoveryEvent event) {
    const auto id = event.announcement.uuid;
    auto entry = entry_from_discovery(event, s.wall_ms(), s.pairing.trusted.is_trusted(id));
    // The table takes in every sighting before the checks below decide about dialling, so
    // computers that are not dialled still show up. The checks come after this suspension and
    // therefore see the state as it is then.
    if (upsert_discovered_device(s.net.devices, std::move(entry))) co_await publish_device_list_paced(s.net, s.now());
    // A recovery mark is enough without auto-connect: a link that was lost is restored even when
    // the setting is off.
    if (!(s.config().auto_connect || s.link.recover.contains(id))) co_return;
    if (!s.pairing.trusted.is_trusted(id) || s.link.user_disconnected.contains(id)) co_return;
    if (s.sessions.contains(id) || s.pairing.pending.contains(id)) co_return;
    const auto* known = find_device(s.net.devices, id);
    // A device that is not idle is left alone, so repeated sightings do not each start a dial.
    if (!known || !is_idle_state(known->state)) co_return;
    // Recover wins when both reasons hold, as for a marked peer while auto-connect is on.
    const auto intent = s.link.recover.contains(id) ? core::DialIntent::Recover : core::DialIntent::Auto;
    rt::log::info(log_target::lifecycle, "auto-connecting to trusted device",
                  {field("uuid", id.to_string()), field("intent", core::debug_name(intent))});
    co_await dial_device(s.net, id, intent);
}

asio::awaitable<void> restart_discovery_on_network_change(CoreState& state, std::optional<asio::ip::address> lan) {
    // Having no address counts as no news: the last one stays, and coming back to it after a gap
    // restarts nothing.
    if (!state.net.discovery || !lan) co_return;
    if (!state.lan_address) {
        // The first address seen is just remembered, since discovery is already running and there
        // is no older one to compare with.
        state.lan_address = lan;
    } else if (*state.lan_address != *lan) {
        rt::log::info(log_target::lifecycle, "network changed — restarting discovery",
                      {field("old", state.lan_address->to_string()), field("new", lan->to_string())});
        net::stop_discovery(std::move(*std::exchange(state.net.discovery, std::nullopt)));
        co_await discovery_start(state.net);
        state.lan_address = lan;
    }
}

void note_peer_addr(CoreState& state, const core::DeviceId& peer, const asio::ip::address& addr) {
    state.link.peer_addrs[peer] = addr;
}

void forget_recovery_without_session(CoreState& state) {
    // on_discovery dials a marked computer even while auto-connect is off, so a mark left behind
    // here would keep the dialling going.
    std::erase_if(state.link.recover, [&](const auto& id) { return !state.sessions.contains(id); });
}

std::vector<std::string> advertised_features(const Config& config) {
    std::vector<std::string> features;
    // Just the wish to hide is advertised; an empty list means the overlay may be shown.
    if (!config.extend_stats_overlay) features.emplace_back("pref:hide-stats-overlay");
    return features;
}

void readvertise_features(CoreState& state) {
    auto features = advertised_features(state.config());
    state.features_tx.set(features);
    // Each peer gets the whole list, because the receiving side replaces what it stored. The
    // result is dropped so that one peer cannot hold up the rest.
    for (const auto& id : collect_session_ids(state)) (void)send_to_peer(state, id, core::Features{features});
}

void link_session_admitted(CoreState& state, const core::DeviceId& peer, const std::vector<std::string>& features) {
    state.link.peer_features[peer] = features;
    // A session that is up settles both questions, whichever side dialled: an earlier disconnect
    // no longer counts and there is nothing left to recover.
    state.link.user_disconnected.erase(peer);
    state.link.recover.erase(peer);
}

void link_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    switch (why) {
        case PeerGone::UserDisconnect:
            state.link.user_disconnected.insert(peer);
            state.link.recover.erase(peer);
            break;
        case PeerGone::SessionLost:
            // If a Bye came first, its user_disconnected mark is still set and on_discovery
            // refuses the peer despite this recovery mark.
            state.link.recover.insert(peer);
            break;
        case PeerGone::PeerSaidGoodbye:
            // Unlike a user's disconnect this sets no bar, so with auto-connect on the next
            // sighting may dial the peer again.
            state.link.recover.erase(peer);
            break;
    }
    // What belonged to the session goes in every case; peer_addrs keeps the last address.
    state.link.peer_features.erase(peer);
    state.link.ping_windows.erase(peer);
}

}  // namespace tandemdesk::app
