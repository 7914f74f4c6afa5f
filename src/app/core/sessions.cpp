// The core's session flows: admission, the end of a session, the user's Disconnect and
// the answers to a pairing. Each part's share of them is a hook (parts.cpp).
#include "app/core/sessions.hpp"

#include <fmt/format.h>

#include "app/core/parts.hpp"
#include "app/link/link.hpp"
#include "app/messages/ui_event.hpp"
#include "app/pairing/pairing.hpp"
#include "app/state/outbound.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

// Both computers compare the same two ids, so they agree on which is lower; the duplicate rule for
// SessionEstablished depends on that agreement.
bool smaller_id(const core::DeviceId& a, const core::DeviceId& b) { return a.bytes < b.bytes; }

// Registers the session with a new generation and starts its runner beside the session's
// pumps, so that packets pass between them on one thread.
void register_session(CoreState& state, const core::DeviceId& peer, net::SessionHandle session, bool initiated_by_us) {
    // The generation goes both to the runner and into the table entry, so handle_session_closed
    // can tell the close of this session from that of an earlier one with the same peer.
    const std::uint64_t gen = ++state.session_gen;
    auto runner_config = state.services.runner;
    runner_config.clock = state.services.clock;
    runner_config.wall_ms = state.services.wall_ms;
    SessionEntry entry;
    // Copied, not moved: the runner takes the original below, while the entry keeps its own sender
    // so that peer_gone can still queue a Bye.
    entry.priority = session.priority;
    entry.second = std::move(session.second);
    entry.gen = gen;
    entry.registered = state.now();
    entry.initiated_by_us = initiated_by_us;
    // The runner belongs on the executor of the session's pumps; the core's executor is the
    // fallback when the handle names none.
    const asio::any_io_executor runner_executor = session.executor ? session.executor : state.net.executor;
    entry.runner = rt::spawn(runner_executor,
                             sessions::run_session(peer, gen, std::move(session.inbound), std::move(session.priority),
                                                   state.net.core_tx, runner_config),
                             "session-runner");
    // Stops the old runner before its entry is overwritten. A replacement through
    // SessionEstablished has already extracted the old entry, so this serves admissions that come
    // another way.
    if (auto old = state.sessions.find(peer); old != state.sessions.end()) old->second.runner.abort();
    state.sessions.insert_or_assign(peer, std::move(entry));
}

// The peer is gone: every part forgets it, its session leaves the table (told Bye when
// the user ended it), and the device list shows what comes next.
asio::awaitable<void> peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    // The order matters: on_peer_gone runs while the session is still in the table,
    // after_peer_gone once it has left. Both run even when the peer has no session.
    co_await on_peer_gone(state, peer, why);
    if (auto node = state.sessions.extract(peer)) {
        // The Bye must be queued before abort_task_entry drops the entry and closes its queues.
        if (by_user(why)) send_bye(node.mapped().priority, core::ByeReason::UserDisconnected);
        abort_task_entry(std::move(node.mapped()));
    }
    after_peer_gone(state, peer, why);
}

}  // namespace

// Shared by trusted sessions and accepted pairings; the caller has already decided that the peer
// may connect. The session is registered first, so the on_session_admitted hooks find it in the
// table.
asio::awaitable<void> admit_session(CoreState& state, net::PeerIntro intro, net::SessionHandle session,
                                    bool initiated_by_us) {
    const auto peer = intro.uuid;
    const auto* before = find_device(state.net.devices, peer);
    // Read before the state becomes Connected below, or a recovery would look like a first
    // connection. A computer with no device entry counts as not reconnecting.
    const bool was_reconnecting = before && before->state == DeviceState::Reconnecting;
    register_session(state, peer, std::move(session), initiated_by_us);
    set_device_trusted(state.net.devices, peer, true);
    set_device_state(state.net.devices, peer, DeviceState::Connected);
    co_await on_session_admitted(state, peer, intro.features);
    co_await publish_device_list(state.net);
    if (was_reconnecting) {
        if (state.services.notify_desktop) state.services.notify_desktop("Tandemdesk", "Reconnected to " + intro.name);
        rt::log::info(log_target::lifecycle, "recovered after an unexpected drop", {field("peer", peer.to_string())});
    }
    rt::log::info(log_target::lifecycle, "connected", {field("peer", peer.to_string())});
}

asio::awaitable<void> on_event(Owner<CoreFlows>, CoreState& state, SessionEstablished&& ev) {
    // A copy, because the event's intro is moved away before the last use of the id.
    const auto peer = ev.intro.uuid;
    if (ev.peer_ip) note_peer_addr(state, peer, *ev.peer_ip);

    // Checked before trust and duplicates, so while the user's answer is awaited a further session
    // from that peer is dropped and the held one stays.
    if (state.pairing.pending.contains(peer)) {
        rt::log::info(log_target::lifecycle, "second session dropped — a pairing is pending",
                      {field("peer", peer.to_string())});
        co_return;
    }
    if (auto it = state.sessions.find(peer); it != state.sessions.end()) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.now() - it->second.registered);
        // Whole seconds, rounded down: at 14.9 s the age is 14 and the tie-break below decides;
        // from 15 s on the new session may replace the old one, whoever dialled.
        bool replace = age.count() >= 15;
        if (!replace) {
            const bool lower = smaller_id(state.self(), peer);
            // When both computers dial at once, both must keep the same connection, the one
            // dialled by the lower id. If our id is lower and the peer dialled the existing
            // session, a new one dialled by us replaces it; on the other side the two flags are
            // reversed and the result is the same. Two sessions dialled by the same side keep the
            // first.
            replace = it->second.initiated_by_us != lower && ev.initiated_by_us == lower;
        }
        if (!replace) {
            rt::log::info(log_target::lifecycle, "duplicate session dropped",
                          {field("peer", peer.to_string()), field("initiated_by_us", ev.initiated_by_us)});
            co_return;
        }
    }
    // Ensures a row for a computer not in the list yet, before the state changes below. An
    // existing row keeps its name and version here.
    if (!find_device(state.net.devices, peer)) {
        DeviceEntry entry;
        entry.name = ev.intro.name;
        entry.app_version = ev.intro.app_version;
        entry.uuid = peer;
        entry.last_seen_ms = state.wall_ms();
        entry.os = ev.intro.os;
        state.net.devices.emplace(peer, std::move(entry));
    }

    const auto trusted = state.pairing.trusted.get(peer);
    // The stored key is hex text, so the session's key is encoded before the comparison. A known
    // id without the matching key does not get past this point.
    if (trusted && trusted->public_key == net::hex_encode(ev.session.peer_static)) {
        // The setting refuses new automatic connections, but not one that replaces a live session,
        // since that peer is already connected.
        if (ev.intro.intent == core::DialIntent::Auto && !state.config().auto_connect && !state.sessions.contains(peer)) {
            rt::log::info(log_target::lifecycle, "refusing an automatic dial — Connect Automatically is off here",
                          {field("peer", peer.to_string())});
            send_bye(std::move(ev.session.priority), core::ByeReason::AutoConnectOff);
            co_return;
        }
        rt::log::info(log_target::lifecycle, "session established (trusted)",
                      {field("peer", peer.to_string()), field("initiated_by_us", ev.initiated_by_us)});
        // Replacement skips peer_gone, so the parts are not told that the peer left. A later close
        // from the old runner carries the old generation and is ignored.
        if (auto old = state.sessions.extract(peer)) {
            rt::log::info(log_target::lifecycle, "replacing the previous session", {field("peer", peer.to_string())});
            abort_task_entry(std::move(old.mapped()));
        }
        co_await admit_session(state, std::move(ev.intro), std::move(ev.session), ev.initiated_by_us);
        co_return;
    }
    // The id is known but the key differs. The trust record stays as it was, so the computer
    // holding the recorded key can still be admitted later.
    if (trusted) {
        rt::log::warn(log_target::lifecycle, "KEY MISMATCH — rejecting session", {field("peer", peer.to_string())});
        set_device_state(state.net.devices, peer, DeviceState::Discovered);
        UiEvent error = ui::Error{fmt::format(
            "'{}' presented a different identity key than when it was trusted — possible impersonation. Connection "
            "rejected.",
            ev.intro.name)};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
        co_await publish_device_list(state.net);
        co_return;
    }

    // A computer nobody trusts: it reaches only a pending pairing.
    if (state.sessions.contains(peer)) co_return;
    // The whole event moves into the pending pairing. The TrustDevice command later takes the held
    // session back through take_pairing_answer and admits it.
    co_await hold_for_answer(state, std::move(ev));
}

asio::awaitable<void> on_event(Owner<CoreFlows>, CoreState& state, SessionClosed&& ev) {
    co_await handle_session_closed(state, ev);
}

asio::awaitable<void> handle_session_closed(CoreState& state, SessionClosed ev) {
    const auto peer = ev.uuid;
    // A close with no entry in the table passes this check, so a session already taken out by
    // remove_session still gets the rest of its cleanup.
    if (auto it = state.sessions.find(peer); it != state.sessions.end() && it->second.gen != ev.gen) {
        rt::log::debug(log_target::lifecycle, "ignoring the close of a replaced session",
                       {field("uuid", peer.to_string()), field("gen", ev.gen)});
        co_return;
    }
    co_await peer_gone(state, peer, ev.by_peer ? PeerGone::PeerSaidGoodbye : PeerGone::SessionLost);
    bool reconnect = false;
    // Reconnecting needs a trusted peer that the user did not disconnect, plus either automatic
    // connection or a mark in recover. With auto_connect off, a peer in recover therefore still
    // ends as Reconnecting. The sets are read after peer_gone, so changes made by its hooks count.
    if (state.pairing.trusted.is_trusted(peer) && !state.link.user_disconnected.contains(peer)) {
        reconnect = state.config().auto_connect || state.link.recover.contains(peer);
    }
    if (set_device_state(state.net.devices, peer, reconnect ? DeviceState::Reconnecting : DeviceState::Discovered)) {
        co_await publish_device_list(state.net);
    }
    rt::log::info(log_target::lifecycle, "session closed", {field("uuid", peer.to_string()), field("reconnect", reconnect)});
}

// Unlike a lost session, this leaves the device Discovered without weighing a reconnect. It also
// works for a device with no session.
asio::awaitable<void> disconnect_by_user(CoreState& state, core::DeviceId device) {
    co_await peer_gone(state, device, PeerGone::UserDisconnect);
    set_device_state(state.net.devices, device, DeviceState::Discovered);
    co_await publish_device_list(state.net);
}

asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::Disconnect c) {
    co_await disconnect_by_user(state, c.device);
}

asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::TrustDevice c) {
    auto admitted = co_await take_pairing_answer(state, c);
    // An empty answer leaves nothing to admit, and the command ends here.
    if (!admitted) co_return;
    co_await admit_session(state, std::move(admitted->intro), std::move(admitted->session), admitted->initiated_by_us);
}

asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::ForgetDevice c) {
    const auto device = c.device;
    // Disconnecting comes before the trust is revoked, so a live session is told Bye and leaves
    // the table first. The list is published here and again below, once the trusted flag is
    // cleared.
    co_await disconnect_by_user(state, device);
    std::string name;
    // The name stays empty when the device has no entry.
    if (const auto* e = find_device(state.net.devices, device)) name = e->name;
    revoke_trust(state, device);
    set_device_trusted(state.net.devices, device, false);
    rt::log::info(log_target::command, "device forgotten — trust revoked",
                  {field("uuid", device.to_string()), field("name", name)});
    co_await publish_device_list(state.net);
    UiEvent error = ui::Error{fmt::format("Forgot '{}'. It can no longer connect until you pair with it again.", name)};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
}

bool CoreSessionSide::has_session(const core::DeviceId& peer) const { return state_.sessions.contains(peer); }

bool CoreSessionSide::has_pending_pairing(const core::DeviceId& peer) const {
    return state_.pairing.pending.contains(peer);
}

// Takes the session out without a Bye and without the parts' hooks. The returned generation lets
// the caller name this session in a later SessionClosed; no session gives nullopt.
std::optional<std::uint64_t> CoreSessionSide::remove_session(const core::DeviceId& peer) {
    auto node = state_.sessions.extract(peer);
    if (!node) return std::nullopt;
    const auto gen = node.mapped().gen;
    abort_task_entry(std::move(node.mapped()));
    return gen;
}

asio::awaitable<void> CoreSessionSide::handle_session_closed(SessionClosed closed) {
    // The app:: qualifier is needed: inside the class the plain name finds this member, not the
    // free function.
    co_await app::handle_session_closed(state_, closed);
}

}  // namespace tandemdesk::app
