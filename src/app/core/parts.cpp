// The one list of the parts' hooks, in order.
#include "app/core/parts.hpp"

#include <algorithm>
#include <chrono>

#include "app/arrangement/arrangement.hpp"
#include "app/bridge/bridge.hpp"
#include "app/clipboard/clipboard_packets.hpp"
#include "app/control/control_part.hpp"
#include "app/extend/extend.hpp"
#include "app/link/link.hpp"
#include "app/pairing/pairing.hpp"
#include "app/service/diagnostics.hpp"
#include "app/service/service_part.hpp"
#include "app/state/dial.hpp"
#include "app/state/outbound.hpp"
#include "app/transfer/transfer.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;

constexpr auto k_keep_awake_input = 600s;
constexpr auto k_session_age = 3600s;

// Awake while linked to a computer that something is busy with, or input went out in
// the last ten minutes.
void update_keep_awake(CoreState& state) {
    if (!state.services.set_keep_awake) return;
    // Input sent nine minutes ago still counts; after eleven, only a busy peer does.
    const bool linked = std::ranges::any_of(state.sessions, [&](const auto& kv) { return busy_with(state, kv.first); }) ||
                        state.now() - state.last_outbound_input < k_keep_awake_input;
    state.services.set_keep_awake(!state.sessions.empty() && state.config().keep_awake && linked);
}

// Sessions older than an hour get fresh keys: the computer with the lower id redials,
// unless something is busy with the peer or there is no address to dial.
asio::awaitable<void> rotate_aged_sessions(CoreState& state) {
    const auto now = state.now();
    std::vector<core::DeviceId> aged;
    for (const auto& [id, session] : state.sessions) {
        // A session of exactly one hour is not yet aged.
        if (!(now - session.registered > k_session_age)) continue;
        // Both ends see the same age, so one side must be chosen; otherwise both would redial at
        // once.
        if (!(state.self().bytes < id.bytes)) continue;
        if (busy_with(state, id)) continue;
        // A redial needs an address to dial: without one it would only end the session.
        const auto* entry = find_device(state.net.devices, id);
        if (!entry || !entry->addr || entry->addr->port == 0) continue;
        aged.push_back(id);
    }
    // The redials wait until the scan is over: each one awaits, and the session table may change
    // meanwhile, which could invalidate the loop's iterator.
    for (const auto& id : aged) {
        std::string why = "rotating aged session to fresh keys";
        co_await redial_session(state.net, id, std::move(why));
    }
}

}  // namespace

// The parts run one after another, and an awaited hook finishes before the next one starts. The
// link part goes first and is the one that receives the peer's features.
asio::awaitable<void> on_session_admitted(CoreState& state, const core::DeviceId& peer,
                                          const std::vector<std::string>& features) {
    link_session_admitted(state, peer, features);
    co_await arrangement_session_admitted(state, peer);
    co_await control_session_admitted(state, peer);
    clipboard_session_admitted(state, peer);
}

// The link part comes last here, though it is first on admission.
asio::awaitable<void> on_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    control_peer_gone(state, peer, why);
    transfer_peer_gone(state, peer, why);
    clipboard_peer_gone(state, peer, why);
    co_await extend_peer_gone(state, peer, why);
    link_peer_gone(state, peer, why);
}

void after_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    control_after_peer_gone(state, peer, why);
}

// A part with work in flight must answer here: key rotation redials a peer that nobody reports as
// busy, and keep-awake depends on the same answer.
bool busy_with(const CoreState& state, const core::DeviceId& peer) {
    return control_busy_with(state, peer) || transfer_busy_with(state, peer) || clipboard_busy_with(state, peer) ||
           extend_busy_with(state, peer);
}

// `list_due` counts too, because the fast tick is what flushes a device list that was held back.
bool wants_fast_tick(const CoreState& state) {
    return control_wants_fast_tick(state) || transfer_wants_fast_tick(state) || service_wants_fast_tick(state) ||
           state.net.list_due;
}

asio::awaitable<void> fast_tick_parts(CoreState& state) {
    // First, so that parked packets move ahead of whatever the parts send in this tick.
    drain_deferred_queues(state);
    co_await flush_device_list(state.net, state.now());
    co_await control_fast_tick(state);
    transfer_fast_tick(state);
    service_fast_tick(state);
    extend_fast_tick(state);
}

asio::awaitable<void> housekeeping_parts(CoreState& state) {
    co_await arrangement_upkeep(state);
    // The list is published only when the marking reports a change.
    if (mark_silent_devices_offline(state.net.devices, state.wall_ms()))
        co_await publish_device_list_paced(state.net, state.now());
    co_await pairing_housekeeping(state);
    transfer_housekeeping(state);
    clipboard_housekeeping(state);
    co_await control_housekeeping(state);
    // Raised before the service part runs, so that part sees the number of the current round.
    ++state.housekeeping_ticks;
    co_await service_housekeeping(state);
    // Read once, so that discovery and the web bridge judge the same address within a round.
    const auto lan = state.current_lan_address();
    co_await restart_discovery_on_network_change(state, lan);
    co_await restart_web_bridge(state, lan);
    update_keep_awake(state);
    co_await rotate_aged_sessions(state);
    co_await extend_housekeeping(state);
}

std::string report(const CoreState& state) { return diagnostics_report(state); }

}  // namespace tandemdesk::app
