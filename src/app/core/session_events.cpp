/*
 * Applies the events of session life to CoreState: a finished handshake is admitted, turned into a
 * pending pairing or dropped, and a closed session is cleared out of the state that refers to it.
 * handle_core_event picks the handler by event type and awaits it. Sessions are told apart by peer
 * id and by `gen`, so the late close of a replaced session does not tear down its successor. The
 * CoreSessionSide methods at the end expose the same session table and the same close routine to
 * code that holds that object.
 */
#include "app/core/session_events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/core/arrangement.hpp"
#include "app/core/control.hpp"
#include "app/core/inbound.hpp"
#include "app/core/overloaded.hpp"
#include "app/core/service_jobs.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif


namespace tandemdesk::app {

namespace {

using rt::log::field;

bool smaller_id(const core::DeviceId& a, const core::DeviceId& b) { return a.bytes < b.bytes; }

// Pairing requests from computers nobody trusts yet: one per computer, at most 16 at
// once; a newcomer beyond them is told Bye and dropped here, so no session that is
// neither trusted nor pairing stays open.
bool refuse_pairing_overflow(CoreState& state, const core::DeviceId& peer, net::SessionHandle& session) {
    // The limit applies to the map before the newcomer is added, so at most 16 are ever pending
    // through this path. On a refusal the session's sender has been moved out, and the caller must
    // not use the session again.
    if (state.pending_pairings.size() < k_max_pending_pairings) return false;
    const auto now = state.now();
    // An empty time means that nothing was logged yet, so the first refusal is reported at once;
    // later ones are reported at most once per interval, however many arrive.
    if (!state.pairing_overflow_logged_at || now - *state.pairing_overflow_logged_at >= k_pairing_overflow_log_every) {
        state.pairing_overflow_logged_at = now;
        rt::log::warn(log_target::lifecycle, "too many pending pairings — refusing new ones",
                      {field("peer", peer.to_string()), field("pending", state.pending_pairings.size())});
    }
    send_bye(std::move(session.priority), core::ByeReason::UserDisconnected);
    return true;
}

asio::awaitable<void> on_established(CoreState& state, SessionEstablished ev) {
    const auto peer = ev.intro.uuid;
    // Noted before any decision below, so even a session that is then dropped updates the peer's
    // address.
    if (ev.peer_ip) state.peer_addrs[peer] = *ev.peer_ip;

    // The pairing already shown to the user belongs to the first session and its verification
    // code; a second one must not swap the session underneath that code.
    if (state.pending_pairings.contains(peer)) {
        rt::log::info(log_target::lifecycle, "second session dropped — a pairing is pending",
                      {field("peer", peer.to_string())});
        co_return;
    }
    if (auto it = state.sessions.find(peer); it != state.sessions.end()) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.now() - it->second.registered);
        // The age is cut to whole seconds, so 14.9 s still counts as 14. An older session gives
        // way to the newcomer whichever side dialled.
        bool replace = age.count() >= 15;
        if (!replace) {
            // When both computers dial at once, the session dialled by the lower id survives. On
            // the lower side that is the one with `initiated_by_us` true, on the other side the
            // one with it false, so both keep the same connection. The newcomer wins only if it
            // has that direction and the present session does not.
            const bool lower = smaller_id(state.self(), peer);
            replace = it->second.initiated_by_us != lower && ev.initiated_by_us == lower;
        }
        if (!replace) {
            rt::log::info(log_target::lifecycle, "duplicate session dropped",
                          {field("peer", peer.to_string()), field("initiated_by_us", ev.initiated_by_us)});
            co_return;
        }
    }
    // Added before the trust check, because the branches below set this device's state and look
    // its entry up again for the pairing request.
    if (!find_device(state.net.devices, peer)) {
        DeviceEntry entry;
        entry.name = ev.intro.name;
        entry.app_version = ev.intro.app_version;
        entry.uuid = peer;
        entry.last_seen_ms = state.wall_ms();
        entry.os = ev.intro.os;
        state.net.devices.emplace(peer, std::move(entry));
    }

    const auto trusted = state.trusted_devices.get(peer);
    // Trust needs both the id and the key: a known id with another key falls through to the
    // mismatch branch, never to a new pairing.
    if (trusted && trusted->public_key == net::hex_encode(ev.session.peer_static)) {
        // An automatic dial may still replace a live session while the setting is off; it is
        // refused only when it would bring up a new link.
        if (ev.intro.intent == core::DialIntent::Auto && !state.config().auto_connect && !state.sessions.contains(peer)) {
            rt::log::info(log_target::lifecycle, "refusing an automatic dial — Connect Automatically is off here",
                          {field("peer", peer.to_string())});
            send_bye(std::move(ev.session.priority), core::ByeReason::AutoConnectOff);
            co_return;
        }
        rt::log::info(log_target::lifecycle, "session established (trusted)",
                      {field("peer", peer.to_string()), field("initiated_by_us", ev.initiated_by_us)});
        // The old entry leaves the table before the new one is admitted, so the two never share
        // it. A close event that the old runner still delivers carries the old `gen` and is
        // ignored once the new session is registered.
        if (auto old = state.sessions.extract(peer)) {
            rt::log::info(log_target::lifecycle, "replacing the previous session", {field("peer", peer.to_string())});
            abort_task_entry(std::move(old.mapped()));
        }
        co_await admit_session(state, std::move(ev.intro), std::move(ev.session), ev.initiated_by_us);
        co_return;
    }
    // The key was compared above, so a trusted device that gets here presented a different one.
    // The new session is dropped on return; a session already in the table is left running.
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
    if (state.sessions.contains(peer) || refuse_pairing_overflow(state, peer, ev.session)) co_return;
    // Derived from this handshake's hash, so the code belongs to this session and no other.
    const auto code = net::digest_fingerprint(ev.session.handshake_hash);
    rt::log::info(log_target::lifecycle, "pairing required", {field("peer", peer.to_string()), field("verification", code)});
    set_device_state(state.net.devices, peer, DeviceState::Authenticating);
    std::optional<DeviceEntry> copy;
    // Copied after the state became Authenticating, so the request shows that state, and before
    // the awaits below, during which the device table may change.
    if (const auto* e = find_device(state.net.devices, peer)) copy = *e;
    // A new pairing for this computer starts, so its earlier mark as evicted no longer holds.
    std::erase(state.evicted_pairings, peer);
    PendingPairing pairing;
    pairing.intro = std::move(ev.intro);
    pairing.since = state.now();
    pairing.session = std::move(ev.session);
    pairing.initiated_by_us = ev.initiated_by_us;
    state.pending_pairings.emplace(peer, std::move(pairing));
    co_await publish_device_list(state.net);
    if (copy) {
        UiEvent request = ui::PairRequest{std::move(*copy), code};
        co_await send_ui_event(state.net.ui_tx, std::move(request));
    }
}

// A dial can fail after the peer has connected from its own side; reporting it then would show an
// error and reset the state of a working link.
asio::awaitable<void> on_dial_failed(CoreState& state, DialFailed ev) {
    if (state.sessions.contains(ev.uuid) || state.pending_pairings.contains(ev.uuid)) {
        rt::log::debug(log_target::lifecycle, "stale dial failed — a session is already up",
                       {field("uuid", ev.uuid.to_string()), field("error", ev.error)});
        co_return;
    }
    // The list goes out only if the state changed, but the user sees the error either way.
    if (set_device_state(state.net.devices, ev.uuid, DeviceState::Discovered)) co_await publish_device_list(state.net);
    UiEvent error = ui::Error{fmt::format("connection failed: {}", ev.error)};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
}

asio::awaitable<void> on_round_trip(CoreState& state, RoundTrip ev) {
    // Logged at info level during an extend session with this peer, at debug level otherwise; the
    // UI gets the value in both cases.
    if (state.extend && state.extend->peer == ev.uuid) {
        rt::log::info(log_target::lifecycle, "latency",
                      {field("uuid", ev.uuid.to_string()), field("rtt_ms", ev.rtt_ms), field("extend_active", true)});
    } else {
        rt::log::debug(log_target::lifecycle, "latency", {field("uuid", ev.uuid.to_string()), field("rtt_ms", ev.rtt_ms)});
    }
    UiEvent rtt = ui::RoundTrip{ev.uuid, ev.rtt_ms};
    co_await send_ui_event(state.net.ui_tx, std::move(rtt));
}

asio::awaitable<void> on_ping_age(CoreState& state, const PingAge& ev) {
    // The first sample of a device creates its window. The window is held by shared pointer and
    // has its own lock, so a holder can keep it beyond this map entry.
    auto& window = state.ping_windows[ev.uuid];
    if (!window) window = std::make_shared<PingWindow>();
    window->record(state.wall_ms(), ev.age_ms);
    co_return;
}

asio::awaitable<void> on_inbound(CoreState& state, Inbound ev) {
    co_await handle_inbound_packet(state, std::move(ev.packet), ev.uuid);
}

}  // namespace

void PingWindow::record(std::uint64_t now_ms, std::int64_t age_ms) {
    std::lock_guard lock(mutex);
    // The new sample is added before the trimming: its own age is zero, so the loop below stops at
    // it at the latest and the window is never empty when the minimum is taken.
    samples.emplace_back(now_ms, age_ms);
    // A sample stamped after now (the wall clock stepped back) counts as fresh.
    while (now_ms > samples.front().first && now_ms - samples.front().first > k_span_ms) samples.pop_front();
    // Computed afresh each time, since the sample that held the minimum may just have been
    // trimmed.
    std::int64_t min = samples.front().second;
    for (const auto& s : samples) min = std::min(min, s.second);
    min_age_ms = min;
}

// Offers the Bye without waiting and ignores a refusal, so a full or closed queue cannot hold up
// the caller. The sender is taken by value and is released on return.
void send_bye(rt::Sender<core::Packet> priority, core::ByeReason reason) {
    (void)priority.try_send(core::Bye{reason});
}

// Takes the entry by value, so everything else it holds is released on return, after the runner
// was told to stop.
void abort_task_entry(SessionEntry entry) { entry.runner.abort(); }

// The list names just the departure from the default: with the overlay on it is empty, which is
// itself the message that nothing is to be hidden.
std::vector<std::string> advertised_features(const Config& config) {
    std::vector<std::string> features;
    if (!config.extend_stats_overlay) features.emplace_back("pref:hide-stats-overlay");
    return features;
}

void readvertise_features(CoreState& state) {
    auto features = advertised_features(state.config());
    // The shared value is set first, then the live sessions are told one by one without waiting
    // for any of them.
    state.features_tx.set(features);
    for (auto& [id, session] : state.sessions) (void)session.priority.try_send(core::Features{features});
}

asio::awaitable<void> handle_session_closed(CoreState& state, SessionClosed ev) {
    const auto peer = ev.uuid;
    // A peer missing from the table is not a stale close: CoreSessionSide::remove_session takes
    // the entry out beforehand, and the clean-up below must still run. Only an entry with another
    // `gen` stops it.
    if (auto it = state.sessions.find(peer); it != state.sessions.end() && it->second.gen != ev.gen) {
        rt::log::debug(log_target::lifecycle, "ignoring the close of a replaced session",
                       {field("uuid", peer.to_string()), field("gen", ev.gen)});
        co_return;
    }
    // Done while the session is still in the table; the entry is taken out further down.
    if (state.focus == peer) return_control_home(state, false, std::nullopt);
    if (state.controlled_by && state.controlled_by->first == peer) end_controlled_span(state);
    // Transfers are keyed by a pair whose first half is the peer, so all transfers with this
    // computer go and those with others stay.
    std::erase_if(state.outgoing_transfers, [&](const auto& kv) { return kv.first.first == peer; });
    std::erase_if(state.incoming_transfers, [&](const auto& kv) { return kv.first.first == peer; });
    if (state.pending_drop && state.pending_drop->from == peer) state.pending_drop.reset();
    if (state.drag_crossing && state.drag_crossing->peer == peer) state.drag_crossing.reset();
    if (state.pending_paste && state.pending_paste->peer == peer) state.pending_paste.reset();
    if (state.extend && state.extend->peer == peer) state.extend.reset();
    state.peer_features.erase(peer);
    if (auto old = state.sessions.extract(peer)) abort_task_entry(std::move(old.mapped()));
    if (state.kbd_owner && state.kbd_owner->first == peer) {
        state.kbd_owner.reset();
        update_follow_focus_keyboard(state);
    }
    if (state.focus_held && state.config().share_keyboard && state.injector) (void)state.injector->release_held();
    arm_capture_edges(state);
    // A link that the peer did not close is marked for recovery; a close by the peer removes the
    // mark, so that an older failure does not bring the link back.
    if (ev.by_peer) {
        state.recover.erase(peer);
    } else {
        state.recover.insert(peer);
    }
    bool reconnect = false;
    // With automatic connecting off, a trusted peer whose link broke still shows as Reconnecting
    // through its recovery mark, while one that closed the link itself shows as Discovered. A
    // user's own disconnect overrules both.
    if (state.trusted_devices.is_trusted(peer) && !state.user_disconnected.contains(peer)) {
        reconnect = state.config().auto_connect || state.recover.contains(peer);
    }
    if (set_device_state(state.net.devices, peer, reconnect ? DeviceState::Reconnecting : DeviceState::Discovered)) {
        co_await publish_device_list(state.net);
    }
    rt::log::info(log_target::lifecycle, "session closed", {field("uuid", peer.to_string()), field("reconnect", reconnect)});
}

// The handlers with a named event type win over the generic one, since overload resolution prefers
// a non-template on an equal match. An event type without its own handler therefore ends up in the
// generic one without a build error.
asio::awaitable<void> handle_core_event(CoreState& state, CoreEvent event) {
    // Visitor and awaitable as named locals: g++ 12 mishandles temporaries in co_await.
    auto visitor = Overloaded{
        [&](SessionEstablished& e) { return on_established(state, std::move(e)); },
        [&](DialFailed& e) { return on_dial_failed(state, std::move(e)); },
        [&](SessionClosed& e) { return handle_session_closed(state, e); },
        [&](RoundTrip& e) { return on_round_trip(state, e); },
        [&](PingAge& e) { return on_ping_age(state, e); },
        [&](Inbound& e) { return on_inbound(state, std::move(e)); },
        [&](VideoSessionUp& e) -> asio::awaitable<void> {
            // No extend session asks for video yet; dropping the handle closes it.
            rt::log::debug(log_target::lifecycle, "video session without an extend session dropped",
                           {field("uuid", e.uuid.to_string())});
            co_return;
        },
        [&](UpdateCheckResult& e) { return on_update_check_result(state, std::move(e)); },
        [&](StartupUpdateCheck& e) { return on_startup_update_check(state, std::move(e)); },
        [&](SelfUpdateStatus& e) { return on_self_update_status(state, std::move(e)); },
        [&](SelfUpdateResult& e) { return on_self_update_result(state, std::move(e)); },
        [&](CrashReportResult& e) { return on_crash_report_result(state, std::move(e)); },
        [&](NoticesFetched& e) { return on_notices_fetched(state, std::move(e)); },
        // The screen-extension and transfer events arrive with their subsystems.
        [&](auto&) -> asio::awaitable<void> {
            rt::log::debug(log_target::lifecycle, "core event not handled yet", {field("index", event.index())});
            co_return;
        },
    };
    // Several handlers are given references into `event`; it lives in this coroutine's frame and
    // so outlasts the await below.
    asio::awaitable<void> work = std::visit(visitor, event);
    co_await std::move(work);
}

bool CoreSessionSide::has_session(const core::DeviceId& peer) const { return state_.sessions.contains(peer); }

bool CoreSessionSide::has_pending_pairing(const core::DeviceId& peer) const {
    return state_.pending_pairings.contains(peer);
}

// Returns the generation of the session it removed, or none if there was no session. It does not
// run the close clean-up; that is left to handle_session_closed.
std::optional<std::uint64_t> CoreSessionSide::remove_session(const core::DeviceId& peer) {
    auto node = state_.sessions.extract(peer);
    if (!node) return std::nullopt;
    const auto gen = node.mapped().gen;
    abort_task_entry(std::move(node.mapped()));
    return gen;
}

asio::awaitable<void> CoreSessionSide::handle_session_closed(SessionClosed closed) {
    // The `app::` prefix picks the free function; without it the name would find this method.
    co_await app::handle_session_closed(state_, closed);
}

}  // namespace tandemdesk::app
