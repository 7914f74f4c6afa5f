// The local hand on a controlled computer: detecting it, PointerHeld, the takeover notice.
#include "app/control/local_hand.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/state/outbound.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// How long one detection keeps local_hand_recent true.
constexpr std::uint64_t k_local_hand_recent_ms = 500;

using namespace std::chrono_literals;
using rt::log::field;

// One interval for both notices in this file: they share last_takeover_notice, so either one
// silences the other.
constexpr auto k_notice_every = 30s;
constexpr auto k_peer_hand_give_up = 30s;
constexpr auto k_captured_quiet = 5s;

// Detection: samples further apart than this say nothing about motion.
constexpr std::uint64_t k_sample_gap_ms = 80;
// Movement between two samples below this counts as standing still.
constexpr double k_jitter_floor = 1.5;
// While the controller's injection is recent, one sample adds at most this much.
constexpr double k_injected_cap = 3.0;
constexpr std::uint64_t k_injection_recent_ms = 80;
constexpr std::uint64_t k_travel_window_ms = 300;
constexpr double k_local_hand_threshold = 8.0;

std::string name_or_other(const CoreState& state, const core::DeviceId& id) {
    if (const auto* e = find_device(state.net.devices, id)) return e->name;
    return "the other computer";
}

}  // namespace

void set_local_hand_active(CoreState& state, bool active) {
    if (state.control.local_hand_active == active) return;
    state.control.local_hand_active = active;
    rt::log::info(log_target::local_hand, "local-hand arbitration transition — broadcasting PointerHeld",
                  {field("held", active)});
    const auto ids = collect_session_ids(state);
    // PointerHeld carries this computer's id while the local hand is active and an empty value
    // when it lets go.
    std::optional<core::Uuid> by;
    if (active) by = state.self();
    for (const auto& id : ids) send_control_packet(state, id, core::PointerHeld{0, by});
}

void notify_local_hand_takeover(CoreState& state, const core::DeviceId& controller, bool blocked_edge) {
    if (state.control.takeover_named) return;
    // The flag is set and the line logged before the time check, so each takeover is logged once
    // even if its desktop notice is held back.
    state.control.takeover_named = true;
    rt::log::info(log_target::local_hand, "local hand on a controlled machine — naming the takeover state",
                  {field("controller", controller.to_string()), field("blocked_edge", blocked_edge),
                   field("locked", state.control.input_locked)});
    const auto now = state.now();
    if (state.control.last_takeover_notice && now - *state.control.last_takeover_notice < k_notice_every) return;
    // The time is taken even when no notice callback is set. A takeover 20 s after the last notice
    // shows nothing, one after 30 s does.
    state.control.last_takeover_notice = now;
    const auto name = name_or_other(state, controller);
    std::string body;
    // The lock is named ahead of a blocked edge, because pushing through an edge can't help while
    // input is locked.
    if (state.control.input_locked) {
        body = state.config().switch_hotkeys
                   ? "Input is locked to this screen — press Ctrl+Alt+L to unlock."
                   : "Input is locked to this screen — unlock from the Tandemdesk window or tray.";
    } else if (blocked_edge) {
        body = fmt::format("{0} is controlling this screen. That edge doesn't lead to a connected computer — push "
                           "through the edge toward {0} to take control back.",
                           name);
    } else {
        body = fmt::format("{0} is controlling this screen. Your mouse wins while you move it — push through {0}'s "
                           "edge to take control back.",
                           name);
    }
    if (state.services.notify_desktop) state.services.notify_desktop("Tandemdesk", body);
}

void set_peer_local_hand(CoreState& state, const core::DeviceId& peer, bool held) {
    if (!state.control.peer_local_hand) {
        if (!held) return;
        state.control.peer_local_hand = std::pair{peer, state.now()};
    } else {
        // The same peer holding again, or another peer letting go, changes nothing.
        if (held == (state.control.peer_local_hand->first == peer)) return;
        if (held) {
            state.control.peer_local_hand = std::pair{peer, state.now()};
        } else {
            state.control.peer_local_hand.reset();
        }
    }
    auto name = name_or_other(state, peer);
    rt::log::info(log_target::local_hand, fmt::format("controlled peer's local hand — stream paused there = {}", held),
                  {field("peer", peer.to_string()), field("held", held)});
    UiEvent hand = ui::PeerLocalHand{std::move(name), peer, held};
    // This function is not a coroutine, so the event is offered without waiting.
    try_send_ui_event(state.net.ui_tx, std::move(hand));
}

// A stored pair means the hand is holding, so the report has no released form and is empty
// instead.
std::optional<ui::PeerLocalHand> peer_local_hand_report(const CoreState& state) {
    if (!state.control.peer_local_hand) return std::nullopt;
    const auto& peer = state.control.peer_local_hand->first;
    return ui::PeerLocalHand{name_or_other(state, peer), peer, true};
}

void reset_local_hand_detector(CoreState& state, std::optional<platform::PointerPos> baseline, std::uint64_t time_ms) {
    // Without a baseline there is no expected position, and detect_local_hand then counts no
    // movement that falls close to an injection, unless the idle time shows local input.
    state.control.pointer_estimate = baseline;
    // The sample goes too: one from before the new baseline would count the warp as the
    // user's motion.
    state.control.local_hand_detector = LocalHandDetector{std::nullopt, 0, time_ms, 0};
}

void detect_local_hand(CoreState& state) {
    if (!state.control.controlled_by || !state.capture || !state.geometry) return;
    auto pos = state.geometry->pointer_position();
    if (!pos) return;
    const std::uint64_t now = state.wall_ms();
    // Zero means nothing was injected yet. The order check keeps the unsigned difference from
    // wrapping after the clock went back.
    const bool recent = state.control.last_injection_ms != 0 && now >= state.control.last_injection_ms &&
                        now - state.control.last_injection_ms <= k_injection_recent_ms;
    const auto idle = state.capture->local_pointer_idle();
    auto& d = state.control.local_hand_detector;
    double distance = 0;
    if (state.control.pointer_estimate) distance = std::hypot(pos->x - state.control.pointer_estimate->x, pos->y - state.control.pointer_estimate->y);
    // The sample is replaced before any of the returns below, so the next call compares with this
    // one even if this one proves nothing.
    auto previous = std::exchange(d.sample,
                                  LocalHandSample{*pos, now, state.control.pointer_estimate.has_value(), distance});
    if (!previous || now < previous->at_ms || now - previous->at_ms > k_sample_gap_ms) return;
    const double movement = std::hypot(pos->x - previous->at.x, pos->y - previous->at.y);
    double step = movement >= k_jitter_floor ? movement : 0;
    if (movement >= k_jitter_floor && recent) {
        // Mostly the controller's own motion: only the drift away from where it put the
        // pointer counts.
        step = 0;
        if (previous->had_expected && state.control.pointer_estimate) {
            // If the pointer moved 10 and its distance from the estimate grew from 0 to 5, the
            // drift is 5 and is capped to 3. If the distance shrank from 5 to 1, the drift is -4,
            // which takes travel away below. The cap limits growth only.
            step = std::min(std::clamp(distance - previous->distance_to_expected, -movement, movement), k_injected_cap);
        }
    }
    bool skip_negative = false;
    // Where the platform reports how long the local pointer has been idle, that outranks the
    // geometry. Above 30 the sample is ignored, and up to 12 it counts for at least 3.0 even if
    // the pointer barely moved. In between, the step computed above stands.
    if (idle) {
        if (idle->count() > 30) return;
        if (idle->count() <= 12) {
            step = std::max(step, k_injected_cap);
            skip_negative = true;
        }
    }
    if (step < 0 && !skip_negative) {
        // Motion back toward the expected position pays off earlier travel, never below zero: 6
        // with a step of -4 leaves 2. travel_ms is not touched, so this doesn't extend the window.
        d.travel = std::max(0.0, d.travel + step);
        return;
    }
    if (step == 0) return;
    // The window runs from the last sample that added travel, not from the first, so steady motion
    // keeps adding up while a pause of more than 300 ms starts from zero.
    const bool in_window = now >= d.travel_ms && now - d.travel_ms <= k_travel_window_ms;
    const double base = in_window ? d.travel : 0.0;
    d.travel_ms = now;
    d.travel = base + step;
    if (d.travel < k_local_hand_threshold) return;
    // Travel starts again from zero, so renewing the stamp takes another full threshold of motion.
    d.travel = 0;
    d.stamp = now;
    const auto controller = state.control.controlled_by->first;
    // The level is checked first to spare building the id string on a path that repeats while the
    // hand moves.
    if (rt::log::enabled(rt::log::Level::Trace)) {
        rt::log::write(rt::log::Level::Trace, log_target::local_hand,
                       "local hand detected on the controlled machine",
                       {field("controller", controller.to_string())});
    }
    notify_local_hand_takeover(state, controller, false);
}

// This only ends an active state; it never starts one.
void lapse_local_hand(CoreState& state) {
    if (state.control.local_hand_active && !local_hand_recent(state)) set_local_hand_active(state, false);
}

bool peer_hand_kept_pointer(CoreState& state) {
    if (!state.control.peer_local_hand) return false;
    // The pair is copied, not referenced: set_peer_local_hand resets the optional that holds it
    // and still uses the peer id afterwards.
    const auto [peer, since] = *state.control.peer_local_hand;
    // The record outlived control of that peer, so it is dropped through the setter, which also
    // tells the UI.
    if (state.control.focus != peer) {
        set_peer_local_hand(state, peer, false);
        return false;
    }
    const auto now = state.now();
    // Both limits must be met. A hand that held for 40 s doesn't end control if input was captured
    // here 2 s ago.
    if (now - since < k_peer_hand_give_up || now - state.control.last_captured_input < k_captured_quiet) return false;
    const auto name = name_or_other(state, peer);
    const auto held_secs = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    rt::log::info(log_target::control, "peer's local hand kept the pointer — auto-releasing control",
                  {field("peer", peer.to_string()), field("held_secs", held_secs)});
    if (!state.control.last_takeover_notice || now - *state.control.last_takeover_notice >= k_notice_every) {
        state.control.last_takeover_notice = now;
        if (state.services.notify_desktop) {
            state.services.notify_desktop("Tandemdesk",
                                          fmt::format("Released control of {} — its user kept using the mouse.", name));
        }
    }
    // True only reports the decision; ending control is left to the caller.
    return true;
}

bool local_hand_recent(const CoreState& state) {
    // A zero stamp means no local motion was detected since the reset.
    if (!state.control.controlled_by || state.control.local_hand_detector.stamp == 0 || state.transfer.pending_drop) return false;
    const auto now = state.wall_ms();
    // A clock that went back gives age 0, so the hand still counts as recent.
    const std::uint64_t age = now > state.control.local_hand_detector.stamp ? now - state.control.local_hand_detector.stamp : 0;
    if (age > k_local_hand_recent_ms || !state.platform_present()) return false;
    // A left button reported as held means the motion isn't treated as the local hand. With no
    // drag_drop or no answer, the button counts as up.
    const auto held = state.drag_drop ? state.drag_drop->left_button_held() : std::nullopt;
    return !(held && *held);
}

}  // namespace tandemdesk::app
