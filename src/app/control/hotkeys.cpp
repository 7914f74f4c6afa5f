// Keyboard steering: the Ctrl double tap, the Ctrl+Alt chords, input lock, hand-offs.
#include "app/control/hotkeys.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/control/control.hpp"
#include "app/extend/extend_session.hpp"
#include "app/control/keyboard.hpp"
#include "app/state/outbound.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;


constexpr std::string_view k_extend_no_target =
    "extend chord: press it while controlling a device, or with exactly one device connected";

// Where control enters `target`: through the first side of this computer's place
// (right, left, top, bottom) that `target` shares, at the middle of the shared span;
// else through the side that faces it, at 0.5. None when either place is missing.
std::optional<std::pair<core::Edge, double>> switch_entry(const CoreState& state, const core::DeviceId& target) {
    const auto& layout = state.config().layout;
    for (auto side : {core::Edge::Right, core::Edge::Left, core::Edge::Top, core::Edge::Bottom}) {
        for (const auto& n : core::neighbours_on_side(layout, state.self(), side)) {
            if (n.uuid != target) continue;
            // The probe point is the middle of the shared span, so a span from 0.2 to 0.6 is
            // tested at 0.4. The position handed on is the one edge_target reports for that point,
            // not the 0.4 measured along this computer's side.
            const auto hit = core::edge_target(layout, state.self(), side, (n.start + n.end) * 0.5);
            // Another computer answering for that spot would put the entry on the wrong screen.
            if (hit && hit->uuid == target) return std::pair{side, hit->position};
        }
    }
    // Reached when no side is shared, or when another computer answered at the middle of each
    // shared span.
    const auto* own = core::place_of(layout, state.self());
    const auto* other = core::place_of(layout, target);
    if (!own || !other) return std::nullopt;
    // The centres are compared, not the corners, so differing sizes don't skew the direction. With
    // this computer at (0,0) sized 2x1 and the other at (3,2) of the same size, dx is 3 and dy is
    // 2, which gives Right.
    const double dx = (other->x + other->w * 0.5) - (own->x + own->w * 0.5);
    const double dy = (other->y + other->h * 0.5) - (own->y + own->h * 0.5);
    core::Edge edge;
    // A tie goes to the horizontal side, and identical centres give Right. The y axis grows
    // downward here, so a negative dy means the other computer lies above.
    if (std::abs(dx) >= std::abs(dy)) {
        edge = dx >= 0 ? core::Edge::Right : core::Edge::Left;
    } else {
        edge = dy < 0 ? core::Edge::Top : core::Edge::Bottom;
    }
    return std::pair{edge, 0.5};
}

// Works as a toggle: a running session is stopped, whichever device it is with. Otherwise the
// target is the device being controlled, or else the sole connected one, and with neither the UI
// gets an error event.
asio::awaitable<void> extend_chord(CoreState& state) {
    if (state.extend.session) {
        // The id is copied out because the session that holds it is about to be stopped.
        const auto peer = state.extend.session->peer;
        rt::log::info(log_target::control, "extend chord — stopping the session", {field("peer", peer.to_string())});
        co_await stop_extend(state, peer);
        co_return;
    }
    std::optional<core::DeviceId> target = state.control.focus;
    if (!target && state.sessions.size() == 1) target = state.sessions.begin()->first;
    if (!target) {
        UiEvent error = ui::Error{std::string(k_extend_no_target)};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
        co_return;
    }
    const auto to = *target;
    // Control comes home before the extend request goes out. `to` is a separate copy of the focus,
    // so whatever return_control_home does to that field can't change whom request_extend asks.
    if (state.control.focus) return_control_home(state, true, std::nullopt);
    rt::log::info(log_target::control, "extend chord — starting an extend session", {field("target", to.to_string())});
    co_await request_extend(state, to);
}

// While a peer is driven, the toggle is only relayed to it and this computer's own input_locked
// stays as it is. The local lock flips only when there is no focus.
asio::awaitable<void> lock_chord(CoreState& state) {
    if (state.control.focus) {
        // The lock belongs to the computer the pointer is on.
        const auto peer = *state.control.focus;
        send_control_packet(state, peer, core::InputLockToggle{0});
        rt::log::info(log_target::control, "input-lock toggle relayed to controlled machine",
                      {field("target", peer.to_string())});
        co_return;
    }
    co_await set_input_lock(state, !state.control.input_locked);
}

// Control of a peer takes precedence over the shared keyboard, so one chord undoes one of the two
// states.
void switch_home(CoreState& state) {
    if (state.control.focus) {
        rt::log::info(log_target::control, "switch chord — control back to local");
        return_control_home(state, true, std::nullopt);
    } else if (state.control.forwarding_keyboard) {
        rt::log::info(log_target::control, "switch chord 1 — reclaiming the shared keyboard");
        // The flag has to be set first: update_follow_focus_keyboard reads focus_held and drops
        // the grab because of it. handle_forwarded_key uses the same two steps for the Ctrl double
        // tap.
        set_focus_held(state, true);
        update_follow_focus_keyboard(state);
    } else {
        rt::log::info(log_target::control, "switch chord 1 — control is already local");
    }
}

asio::awaitable<void> switch_to(CoreState& state, std::uint8_t n) {
    // Only devices with a live session get a number, so the numbers close up over absent ones.
    // With A, B, C in reading order and B not connected, chord 2 means A and chord 3 means C.
    std::vector<core::DeviceId> candidates;
    for (const auto& id : core::reading_order(state.config().layout, state.self())) {
        if (state.sessions.contains(id)) candidates.push_back(id);
    }
    const auto number = field("n", static_cast<int>(n));
    // Number 1 is home, so the list starts at 2. With one candidate, n = 3 gives index 1, which is
    // not below the size of 1, and the chord ends here.
    if (static_cast<std::size_t>(n - 2) >= candidates.size()) {
        rt::log::info(log_target::control, "switch chord — no such connected device",
                      {number, field("candidates", candidates.size())});
        co_return;
    }
    const auto target = candidates[n - 2];
    // The entry is worked out before anything is sent or changed, so a device without a place
    // leaves the current control untouched.
    const auto entry = switch_entry(state, target);
    if (!entry) {
        rt::log::info(log_target::control, "switch chord — device is not in the arrangement",
                      {number, field("target", target.to_string())});
        co_return;
    }
    const auto [edge, position] = *entry;
    if (state.control.controlled_by) {
        rt::log::info(log_target::control, "switch chord ignored — a peer is controlling this machine", {number});
        co_return;
    }
    // The chord of the device already being driven acts as a way back home.
    if (state.control.focus == target) {
        rt::log::info(log_target::control, "switch chord — already controlling that machine, returning home", {number});
        return_control_home(state, true, std::nullopt);
        co_return;
    }
    if (state.control.focus) {
        const auto current = *state.control.focus;
        // The old peer is told to let go here, because complete_edge_handoff writes only to the
        // new one and then overwrites the focus.
        send_control_packet(state, current, core::EdgeLeave{0, 0.5});
        rt::log::info(log_target::control, "switch chord — retargeting",
                      {field("current", current.to_string()), field("target", target.to_string())});
        // Mind the argument order: the hand-off takes position before edge, while
        // start_capture_and_take_control below takes edge before position.
        co_await complete_edge_handoff(state, target, position, edge);
        co_return;
    }
    rt::log::info(log_target::control, "switch chord — taking control",
                  {field("target", target.to_string()), field("edge", core::debug_name(edge))});
    co_await start_capture_and_take_control(state, target, edge, position);
    // Taking control can leave the focus empty, so the chord's modifiers are recorded only when a
    // focus exists after the wait.
    if (state.control.focus) {
        // Ctrl and Alt are still down from the chord; their releases come as captured input.
        state.control.chord_modifiers.ctrl = true;
        state.control.chord_modifiers.alt = true;
    }
}

}  // namespace

// `number` matters for Switch alone, where 1 goes home and 2 to 9 pick a device; any other value
// does nothing.
asio::awaitable<void> handle_hotkey_chord(CoreState& state, platform::ChordKind kind, std::uint8_t number) {
    if (!state.config().switch_hotkeys) co_return;
    switch (kind) {
        case platform::ChordKind::Extend: co_await extend_chord(state); break;
        case platform::ChordKind::Lock: co_await lock_chord(state); break;
        case platform::ChordKind::Switch:
            if (number == 1) {
                switch_home(state);
            } else if (number >= 2 && number <= 9) {
                co_await switch_to(state, number);
            }
            break;
    }
}

// `to` is taken by value, so the coroutine keeps its own copy across the suspension at the end. A
// caller that leaves another peer must send that peer its EdgeLeave beforehand, as switch_to does.
asio::awaitable<void> complete_edge_handoff(CoreState& state, core::DeviceId to, double position, core::Edge edge) {
    // Motion accumulated for the previous peer must not be added to the first movement on the new
    // one.
    state.control.motion_accum = {0, 0};
    send_control_packet(state, to, core::EdgeEnter{0, edge, position});
    state.control.focus = to;
    // A Ctrl press made before the hand-off must not pair with one made after it and count as a
    // double tap.
    state.control.double_tap.armed = false;
    update_edge_barriers(state);
    auto name = device_display_name(state, to);
    rt::log::info(log_target::control, "control chain handed off", {field("to", to.to_string())});
    UiEvent status = ui::ControlStatus{ui::ControlTarget{to, std::move(name)}};
    co_await send_ui_event(state.net.ui_tx, std::move(status));
}

asio::awaitable<void> set_input_lock(CoreState& state, bool locked) {
    if (locked == state.control.input_locked) co_return;
    // The new value is stored before arm_capture_edges runs, so the edges are re-armed with the
    // new lock in place.
    state.control.input_locked = locked;
    state.control.edge_armed = false;
    arm_capture_edges(state);
    rt::log::info(log_target::control, "input lock toggled", {field("locked", locked)});
    // The desktop notice is optional, as the callback may be unset; the UI event below is sent
    // either way.
    if (state.services.notify_desktop) {
        state.services.notify_desktop("Tandemdesk", locked ? "Input locked to this screen — Ctrl+Alt+L to unlock"
                                                           : "Input unlocked");
    }
    UiEvent lock = ui::InputLock{locked};
    co_await send_ui_event(state.net.ui_tx, std::move(lock));
}

void arm_switch_hotkeys(CoreState& state) {
    if (!state.capture) return;
    const bool on = state.config().switch_hotkeys;
    auto r = state.capture->arm_switch_chords(on ? std::optional(make_capture_sink(state)) : std::nullopt);
    if (r) {
        if (on && !state.control.chords_applied) rt::log::info(log_target::control, "switch/lock chords armed in the platform tap");
        // This records that the backend accepted the last request. Disarming counts too, so the
        // flag doesn't tell whether the chords are on.
        state.control.chords_applied = true;
        state.control.chords_warned = false;
        return;
    }
    state.control.chords_applied = false;
    // The first failure warns and later ones go to the debug log. A success clears chords_warned,
    // so a failure after that warns again.
    if (state.control.chords_warned) {
        rt::log::debug(log_target::control, fmt::format("switch hotkeys still not armed: {}", r.error().text()));
    } else {
        state.control.chords_warned = true;
        rt::log::warn(log_target::control,
                      fmt::format("switch hotkeys not armed (will keep retrying): {}", r.error().text()));
    }
}

}  // namespace tandemdesk::app
