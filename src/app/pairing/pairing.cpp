// The pairing part: trusted computers and the sessions that wait for the user's answer.
#include "app/pairing/pairing.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/messages/ui_event.hpp"
#include "app/state/network_state.hpp"
#include "app/state/outbound.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// Sessions of untrusted computers wait in a map keyed by device id until the user answers, 90
// seconds pass or the session closes. hold_for_answer puts a session in and asks the UI,
// take_pairing_answer takes it out and trusts or turns away the computer, and pairing_housekeeping
// must be called regularly to clear the rest. The evicted list links the last two, so a late
// answer can be explained. Each coroutine changes this state before its first co_await, so
// whatever runs while it is suspended finds it consistent.
constexpr auto k_pairing_wait = 90s;

// Pairing requests from computers nobody trusts yet: one per computer, at most 16 at
// once; a newcomer beyond them is told Bye and dropped here, so no session that is
// neither trusted nor pairing stays open.
bool refuse_pairing_overflow(CoreState& state, const core::DeviceId& peer, net::SessionHandle& session) {
    if (state.pairing.pending.size() < k_max_pending_pairings) return false;
    const auto now = state.now();
    // Only the warning is rate limited, to one per 10 seconds, so a flood of handshakes cannot
    // fill the log; the refusal itself happens every time.
    if (!state.pairing.overflow_logged_at || now - *state.pairing.overflow_logged_at >= k_pairing_overflow_log_every) {
        state.pairing.overflow_logged_at = now;
        rt::log::warn(log_target::lifecycle, "too many pending pairings — refusing new ones",
                      {field("peer", peer.to_string()), field("pending", state.pairing.pending.size())});
    }
    send_bye(std::move(session.priority), core::ByeReason::UserDisconnected);
    return true;
}

}  // namespace

void load_trusted_devices(CoreState& state) { state.pairing.trusted = state.services.load_trust(); }

asio::awaitable<void> hold_for_answer(CoreState& state, SessionEstablished ev) {
    const auto peer = ev.intro.uuid;
    if (refuse_pairing_overflow(state, peer, ev.session)) co_return;
    const auto code = net::digest_fingerprint(ev.session.handshake_hash);
    rt::log::info(log_target::lifecycle, "pairing required", {field("peer", peer.to_string()), field("verification", code)});
    set_device_state(state.net.devices, peer, DeviceState::Authenticating);
    // A copy, because a pointer into the device list may not survive the suspension in
    // publish_device_list.
    std::optional<DeviceEntry> copy;
    if (const auto* e = find_device(state.net.devices, peer)) copy = *e;
    // A new request replaces the timed-out one; if the id stayed, a later stray answer would
    // report a timeout that no longer applies.
    std::erase(state.pairing.evicted, peer);
    PendingPairing pairing;
    pairing.intro = std::move(ev.intro);
    pairing.since = state.now();
    pairing.session = std::move(ev.session);
    pairing.initiated_by_us = ev.initiated_by_us;
    state.pairing.pending.emplace(peer, std::move(pairing));
    co_await publish_device_list(state.net);
    if (copy) {
        UiEvent request = ui::PairRequest{std::move(*copy), code};
        co_await send_ui_event(state.net.ui_tx, std::move(request));
    }
}

asio::awaitable<std::optional<PendingPairing>> take_pairing_answer(CoreState& state, cmd::TrustDevice c) {
    // extract takes the pairing out before anything suspends, so neither a second answer nor the
    // housekeeping can act on the same session.
    auto node = state.pairing.pending.extract(c.device);
    if (!node) {
        if (auto it = std::ranges::find(state.pairing.evicted, c.device); it != state.pairing.evicted.end()) {
            state.pairing.evicted.erase(it);
            UiEvent error = ui::Error{"the pairing request timed out — connect again to pair"};
            co_await send_ui_event(state.net.ui_tx, std::move(error));
        }
        co_return std::nullopt;
    }
    auto pairing = std::move(node.mapped());
    if (c.accepted) {
        // The store is replaced as a whole: copy the map, set one entry, build a new store on the
        // same path, save. Trusting a computer again overwrites its name, key and time.
        TrustedDevices devices = state.pairing.trusted.devices();
        devices[c.device] = TrustedDevice{pairing.intro.name, net::hex_encode(pairing.session.peer_static), state.wall_ms()};
        state.pairing.trusted = TrustStore(state.pairing.trusted.path(), std::move(devices));
        save_trusted_devices(state.pairing.trusted);
        std::optional<PendingPairing> admitted(std::move(pairing));
        co_return admitted;
    }
    // Bye first, so the other computer does not dial again and ask once more.
    send_bye(std::move(pairing.session.priority), core::ByeReason::UserDisconnected);
    // Drops the session now; otherwise this local would keep it open in the coroutine frame while
    // publish_device_list waits.
    pairing = PendingPairing{};
    set_device_state(state.net.devices, c.device, DeviceState::Discovered);
    co_await publish_device_list(state.net);
    co_return std::nullopt;
}

// Changes only the trust list; an open session or a waiting pairing stays as it is.
void revoke_trust(CoreState& state, const core::DeviceId& device) {
    if (!state.pairing.trusted.is_trusted(device)) return;
    TrustedDevices devices = state.pairing.trusted.devices();
    devices.erase(device);
    state.pairing.trusted = TrustStore(state.pairing.trusted.path(), std::move(devices));
    save_trusted_devices(state.pairing.trusted);
}

asio::awaitable<void> pairing_housekeeping(CoreState& state) {
    const auto now = state.now();
    // Ids are announced after the loop, because a co_await inside it would let other core work
    // change the map under the iterator.
    std::vector<core::DeviceId> withdrawn;
    for (auto it = state.pairing.pending.begin(); it != state.pairing.pending.end();) {
        const auto id = it->first;
        const bool expired = now - it->second.since > k_pairing_wait;
        // No runner reads a waiting session, so its end shows only as closed ends: the
        // read pump closes inbound, the write pump drops priority's receiver.
        const bool closed = it->second.session.inbound.is_closed() || it->second.session.priority.is_closed();
        if (!expired && !closed) {
            ++it;
            continue;
        }
        it = state.pairing.pending.erase(it);  // dropping the handle closes its session
        set_device_state(state.net.devices, id, DeviceState::Discovered);
        if (expired) {
            rt::log::info(log_target::lifecycle, "evicting unanswered pending pairing", {field("uuid", id.to_string())});
            // The 65th id pushes out the oldest, whose late answer then stays silent. Sessions the
            // peer closed are not remembered at all.
            state.pairing.evicted.push_back(id);
            if (state.pairing.evicted.size() > k_evicted_pairings_kept) state.pairing.evicted.pop_front();
        } else {
            rt::log::info(log_target::lifecycle, "pending pairing closed by the peer", {field("uuid", id.to_string())});
        }
        withdrawn.push_back(id);
    }
    if (withdrawn.empty()) co_return;
    co_await publish_device_list(state.net);
    for (const auto& id : withdrawn) {
        UiEvent gone = ui::PairingWithdrawn{id};
        co_await send_ui_event(state.net.ui_tx, std::move(gone));
    }
}

}  // namespace tandemdesk::app
