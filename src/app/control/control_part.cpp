// Remote control's routes, its timed work and its part in the session hooks.
#include "app/control/control_part.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/control/control.hpp"
#include "app/control/control_chain.hpp"
#include "app/control/controlled.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/keyboard.hpp"
#include "app/control/local_hand.hpp"
#include "app/control/motion.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/dial.hpp"
#include "app/state/outbound.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// The local pointer must travel k_claim_threshold within this window to claim the focus, so a
// small jolt or slow drift does not take it.
constexpr auto k_claim_window = 300ms;
constexpr double k_claim_threshold = 8.0;
constexpr double k_edge_band = 1.0;
// Kept apart from k_stray_distance although the values match: this one is measured from the
// screen's sides, the other from the pointer's expected place.
constexpr double k_arm_distance = 8.0;
constexpr double k_stray_distance = 8.0;
constexpr std::uint64_t k_local_hand_crossing_ms = 150;
constexpr auto k_travel_blocked_every = 8s;
constexpr auto k_input_held_every = 150ms;
// How long the pointer is polled every 10 ms after its last reported motion: ten ticks,
// well above the 10 ms between two reports of a burst.
constexpr auto k_motion_quiet = 100ms;
// How often a pointer that reports no motion is looked at anyway, for warps: each slow
// tick (500 ms; a little less here, so that a tick that comes early still looks), so an
// idle link wakes no more for it.
constexpr auto k_warp_poll_every = 400ms;

// Measured inward from the side, so a point beyond it gives a negative distance. With max_x at
// 1920, a pointer at x 1910 is 10 from Right.
double distance_to_edge(const Bounds& b, core::Edge e, const platform::PointerPos& p) {
    switch (e) {
        case core::Edge::Left:
            return p.x - b.min_x;
        case core::Edge::Right:
            return b.max_x - p.x;
        case core::Edge::Top:
            return p.y - b.min_y;
        case core::Edge::Bottom:
            return b.max_y - p.y;
    }
    return 0;
}

// Gives the fraction of the way from lo to hi, held within 0 to 1: 270 between 0 and 1080 is 0.25.
// An empty or reversed span gives 0 instead of a division by zero.
double relative(double v, double lo, double hi) {
    if (!(hi - lo > 0)) return 0;
    return core::float_clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

// Without an estimate nothing counts as strayed. The distance is a straight line and must exceed
// 8: an offset of 8 and 0 does not stray, one of 6 and 6 (about 8.5) does.
bool strayed_from_expected(const CoreState& state, const platform::PointerPos& p) {
    return state.control.pointer_estimate &&
           std::hypot(p.x - state.control.pointer_estimate->x, p.y - state.control.pointer_estimate->y) > k_stray_distance;
}

// One look at the pointer: it may claim the focus, then arm the edges, then find the side being
// pushed and the neighbour there. It ends in taking control, in releasing a controller, or in a
// note for blocked_crossing. The caller has checked that geometry is present.
asio::awaitable<void> poll_edges(CoreState& state) {
    auto edges = placed_edges(state);
    if (edges.empty()) co_return;
    auto rects = state.geometry->monitor_rects();
    auto pos = state.geometry->pointer_position();
    if (!rects || !pos) co_return;
    // Stored before any later return, because poll_pointer compares this field before and after
    // the call to learn whether the pointer moved. On the first look there is no previous position
    // and so no travel.
    const auto previous = std::exchange(state.control.last_polled_pointer, *pos);
    const auto now = state.now();
    if (!state.control.focus_held && !state.control.controlled_by && previous) {
        // A window that has run out starts again from zero, so travel from separate small moves is
        // not added up over minutes.
        if (now - state.control.focus_claim_window_start > k_claim_window) {
            state.control.focus_claim_window_start = now;
            state.control.focus_claim_travel = 0;
        }
        // Travel is the sum of both axes over successive looks: a step of 3 and 2 followed by one
        // of 2 and 1 makes 8 and claims the focus.
        state.control.focus_claim_travel += std::abs(pos->x - previous->x) + std::abs(pos->y - previous->y);
        if (state.control.focus_claim_travel >= k_claim_threshold) {
            state.control.focus_claim_travel = 0;
            rt::log::info(log_target::local_hand, "local pointer in use — claiming the active-machine fact");
            set_focus_held(state, true);
            update_follow_focus_keyboard(state);
        }
    } else if (state.control.focus_held || state.control.controlled_by) {
        state.control.focus_claim_travel = 0;
    }
    const auto box = bounding_box(*rects);
    // Unarmed edges do nothing until the pointer is more than 8 px from every placed side, which
    // keeps a pointer resting near an edge from crossing. With Right at 1920, x 1912 stays unarmed
    // and x 1911 arms. The look that arms never crosses; a controlled computer skips this step.
    if (!state.control.edge_armed && !state.control.controlled_by) {
        if (!box) co_return;
        bool away = true;
        for (auto e : edges) away = away && distance_to_edge(*box, e, *pos) > k_arm_distance;
        state.control.edge_armed = away;
        co_return;
    }
    if (!box) co_return;
    std::optional<core::Edge> edge;
    // The sides are tried in a fixed order and the first match wins, so in a corner Left or Right
    // is taken before Top or Bottom.
    if (pos->x <= box->min_x + k_edge_band) {
        edge = core::Edge::Left;
    } else if (pos->x >= box->max_x - k_edge_band) {
        edge = core::Edge::Right;
    } else if (pos->y <= box->min_y + k_edge_band) {
        edge = core::Edge::Top;
    } else if (pos->y >= box->max_y - k_edge_band) {
        edge = core::Edge::Bottom;
    }
    if (!edge) co_return;
    // Left and Right are measured down their height, Top and Bottom across their width. The whole
    // bounding box is the scale, not the monitor under the pointer.
    const bool vertical = *edge == core::Edge::Left || *edge == core::Edge::Right;
    const double position = vertical ? relative(pos->y, box->min_y, box->max_y) : relative(pos->x, box->min_x, box->max_x);
    // While controlled, the pointer also moves on the controller's behalf, so touching an edge
    // proves nothing. It counts only when the pointer is away from its expected place or a local
    // hand was noticed within the last 150 ms; a stamp of 0 means none was noticed.
    if (state.control.controlled_by) {
        const bool hand_recent =
            state.control.local_hand_detector.stamp != 0 && state.wall_ms() - state.control.local_hand_detector.stamp <= k_local_hand_crossing_ms;
        if (!strayed_from_expected(state, *pos) && !hand_recent) co_return;
    }
    const auto& layout = state.config().layout;
    const core::Place* own = core::place_of(layout, state.self());
    std::optional<core::SideNeighbour> first_covering;
    if (own) {
        const double p = std::min(position, 1.0);
        for (const auto& n : core::neighbours_on_side(layout, state.self(), *edge)) {
            // The tolerance keeps rounding from opening a gap between neighbours. Where one ends
            // at 0.5 and the next starts there, both cover 0.5, and the first with a session is
            // taken.
            if (!(n.start - 1e-6 <= p && p <= n.end + 1e-6)) continue;
            // Remembered even without a session, but the search goes on, so a connected neighbour
            // covering the same spot is preferred to an unconnected one listed earlier.
            if (!first_covering) first_covering = n;
            if (!state.sessions.contains(n.uuid)) continue;
            const core::Place* target = core::place_of(layout, n.uuid);
            const double entry = target ? position_on_target(*own, *target, *edge, position) : 0.5;
            // A peer in the current extend session is not taken under control from this edge; the
            // look ends here without marking it unreachable.
            if (state.extend.session && state.extend.session->peer == n.uuid) co_return;
            if (state.control.controlled_by) {
                // Crossing out to a reachable neighbour asks for more than the test above: a
                // recent hand alone is not enough, the pointer must really have strayed.
                if (!strayed_from_expected(state, *pos)) co_return;
                // Copied out first, so the id stays good for the packet and the log whatever
                // ending the span does to controlled_by.
                const auto controller = state.control.controlled_by->first;
                end_controlled_span(state);
                state.last_outbound_input = state.now();
                send_control_packet(state, controller, core::EdgeLeave{0, position});
                rt::log::info(log_target::control, "local mouse crossed out while controlled — flipping control",
                              {field("controller", controller.to_string()), field("edge", core::debug_name(*edge))});
            }
            // Reached after any controlled span has been ended, so this computer does not start
            // driving a neighbour while it is still driven itself.
            co_await start_capture_and_take_control(state, n.uuid, *edge, entry);
            co_return;
        }
    }
    // The loop returns on a neighbour with a session, so none covering this spot was reachable.
    // The note is picked up by blocked_crossing later in the same tick.
    if (first_covering && !state.sessions.contains(first_covering->uuid)) state.control.unreachable_neighbour = first_covering->uuid;
    // This also runs when no neighbour covers the spot at all: a local hand pushing against such
    // an edge is enough to take the computer back from its controller.
    if (state.control.controlled_by) {
        const auto controller = state.control.controlled_by->first;
        end_controlled_span(state);
        state.last_outbound_input = state.now();
        send_control_packet(state, controller, core::EdgeLeave{0, position});
        rt::log::info(log_target::control,
                      "local hand pushed an unreachable edge while controlled — releasing the controller",
                      {field("controller", controller.to_string()), field("edge", core::debug_name(*edge))});
        notify_local_hand_takeover(state, controller, true);
    }
}

// Answers a push toward a computer without a session: a trusted one is dialled again, an unpaired
// one brings a hint in the UI.
asio::awaitable<void> blocked_crossing(CoreState& state) {
    // Taking the note out means one push is handled once, and it also lets control_polls_pointer
    // stop asking for fast ticks on its account.
    auto device = std::exchange(state.control.unreachable_neighbour, std::nullopt);
    if (!device) co_return;
    const auto now = state.now();
    // The pause is kept per device and runs from the last push acted on, not the last one seen:
    // pushes at 0, 5 and 9 seconds act at 0 and 9.
    if (auto it = state.control.travel_blocked_at.find(*device); it != state.control.travel_blocked_at.end() &&
                                                          now - it->second < k_travel_blocked_every) {
        co_return;
    }
    state.control.travel_blocked_at[*device] = now;
    if (state.pairing.trusted.is_trusted(*device)) {
        rt::log::info(log_target::lifecycle, "travel blocked on a trusted peer — redialing",
                      {field("uuid", device->to_string())});
        co_await dial_device(state.net, *device, core::DialIntent::Manual);
        co_return;
    }
    // The fallback stands when the device list has no entry for this id.
    std::string name = "That computer";
    if (const auto* e = find_device(state.net.devices, *device)) name = e->name;
    rt::log::info(log_target::lifecycle, "travel blocked — the two machines have never paired",
                  {field("uuid", device->to_string()), field("name", name)});
    UiEvent hint = ui::NeverPairedHint{name, *device};
    co_await send_ui_event(state.net.ui_tx, std::move(hint));
}

// While keys, buttons or modifiers are held toward a peer it hears InputHeld every
// 150 ms: the keys it lists, and by its coming that the rest is still held too.
void held_keys(CoreState& state) {
    auto& c = state.control;
    if (c.outbound_held_keys.empty() && c.outbound_held_buttons.empty() && c.outbound_modifiers == 0) return;
    if (!state.control.outbound_held_source) {
        state.control.outbound_held_keys.clear();
        state.control.outbound_held_buttons.clear();
        return;
    }
    // Copied, because the source is reset below when it no longer holds.
    const auto target = *state.control.outbound_held_source;
    // Two cases keep the held state alive: the pointer is on that peer, or the shared keyboard
    // goes to it while this computer has no focus, no controller and no peer under control.
    // Otherwise the lists are dropped, so the peer is not told of keys that are no longer meant
    // for it.
    const bool valid = state.control.focus == target ||
                       (state.config().share_keyboard && keyboard_target(state) == target && !state.control.focus_held &&
                        !state.control.controlled_by && !state.control.focus);
    if (!valid) {
        state.control.outbound_held_keys.clear();
        state.control.outbound_held_buttons.clear();
        state.control.outbound_held_source.reset();
        return;
    }
    const auto now = state.now();
    // Ticks come more often than the packets, so those in between stop here; the first tick at or
    // past 150 ms sends.
    if (now - state.control.last_input_held < k_input_held_every) return;
    state.control.last_input_held = now;
    // With only buttons or modifiers held the key list is empty, yet the packet must still go out.
    send_control_packet(state, target, core::InputHeld{0, state.control.outbound_held_keys});
}


}  // namespace

// In these routes a packet that arrives without the platform layer is dropped, not queued, so
// nothing stale is injected when the layer comes back.
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::MouseMove&& p) {
    if (state.platform_present()) route_controller_input(state, from, std::move(p));
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::MouseWarp&& p) {
    if (state.platform_present()) route_controller_input(state, from, std::move(p));
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::MouseButton&& p) {
    if (state.platform_present()) route_controller_input(state, from, std::move(p));
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::Scroll&& p) {
    if (state.platform_present()) route_controller_input(state, from, std::move(p));
}
// Keys take a different path from pointer input: keyboard_gate decides on them, not
// route_controller_input.
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::KeyDown&& p) {
    if (state.platform_present()) keyboard_gate(state, from, std::move(p));
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::KeyUp&& p) {
    if (state.platform_present()) keyboard_gate(state, from, std::move(p));
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::KeyText&& p) {
    if (state.platform_present()) keyboard_gate(state, from, std::move(p));
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::InputHeld&& p) {
    if (state.platform_present()) confirm_held_keys(state, from, p);
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::EdgeEnter&& p) {
    if (state.platform_present()) accept_edge_enter(state, from, p);
}
// From the computer this one drives it brings control back; from the controller it ends
// the span.
asio::awaitable<void> on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::EdgeLeave&& p) {
    if (!state.platform_present()) co_return;
    if (state.control.focus == from) {
        handle_peer_edge_leave(state, from, p);
    } else {
        controller_edge_leave(state, from);
    }
}
// The references are used after the coroutine has been created, so the caller must keep the id and
// the packet alive until it is awaited.
asio::awaitable<void> on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::EdgeHandoff&& p) {
    if (state.platform_present()) co_await handle_edge_handoff(state, from, p);
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::Focus&& p) {
    if (state.platform_present()) handle_peer_focus(state, from, p);
}
void on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::PointerHeld&& p) {
    if (state.platform_present()) handle_pointer_held(state, from, p);
}
asio::awaitable<void> on_packet(ControlOwner, CoreState& state, const core::DeviceId& from, core::InputLockToggle&&) {
    if (state.platform_present()) co_await toggle_input_lock_from(state, from);
}

asio::awaitable<void> on_command(ControlOwner, CoreState& state, cmd::SetInputLock c) {
    co_await set_input_lock(state, c.locked);
}

// Must run before the first tick. The timers start at the present moment, so their intervals count
// from here: the first InputHeld, for example, can go out 150 ms later at the earliest.
void control_start(CoreState& state) {
    auto& c = state.control;
    c.move_interval = parse_move_interval(state.services.move_interval_env);
    const auto now = state.now();
    if (state.services.input_stats_env) c.move_stats = MoveStats{now, 0};
    c.motion_deadline = c.last_motion_flush = c.last_captured_input = c.last_input_held = now;
    c.focus_claim_window_start = now;
    c.pointer_moved_at = now;
    // Backends that report edge hits themselves need no motion reports; for the others, motion
    // tells control_polls_pointer when to look.
    if (state.capture && !state.capture->edge_triggered()) state.capture->watch_motion(make_capture_sink(state));
}

// Local-hand work comes first and runs even while the pointer itself will not be polled. After
// that come the cheap reasons to stop, then the rate limit for warps, and last the full look in
// poll_edges.
asio::awaitable<void> poll_pointer(CoreState& state) {
    const bool polled = state.capture && state.geometry && !state.capture->edge_triggered();
    if (polled) detect_local_hand(state);
    // These two need no pointer: backends that report edges themselves get them too.
    lapse_local_hand(state);
    if (peer_hand_kept_pointer(state)) {
        // Copied before control goes home, as the mark is still needed to clear this peer's hand
        // afterwards.
        const auto peer = state.control.peer_local_hand->first;
        return_control_home(state, true, std::nullopt);
        set_peer_local_hand(state, peer, false);
    }
    // While this computer drives a peer the pointer's place on this screen decides nothing, and
    // without sessions or under an input lock it may not cross.
    if (!polled || state.control.focus || state.sessions.empty() || state.control.input_locked) co_return;
    // With motion reported a still pointer gives the same answer as on the last poll, so the
    // server is asked only now and then: a warp (another program's, or a test tool's) makes
    // no motion, and is seen within that while; if it moved the pointer, polling goes on
    // every tick as after motion.
    const auto now = state.now();
    auto& c = state.control;
    // Taken before the look, since the look can change what control_polls_pointer answers; the
    // rest of this call must treat it as the kind of look it began as.
    const bool for_warps = !control_polls_pointer(state);
    if (for_warps && now - c.pointer_polled_at < k_warp_poll_every) co_return;
    c.pointer_polled_at = now;
    // The look for a warp takes the answer to the question the last look asked (so the core
    // never waits for the server when nothing moved: a warp is seen a look later); the edges
    // are asked only when it moved.
    if (for_warps && c.last_polled_pointer) {
        const auto pos = state.geometry->pointer_position_lagged();
        if (pos && *pos == *c.last_polled_pointer) co_return;
    }
    const auto before = c.last_polled_pointer;
    co_await poll_edges(state);
    // A warp makes no motion report, so it is counted as motion here; that opens 100 ms of polling
    // on every tick, in which a crossing can be noticed.
    if (for_warps && c.last_polled_pointer != before) c.pointer_moved_at = now;
}

// Says whether the 10-ms cadence is needed. The order matters: pending work and flowing input are
// tested before the edge-triggered exit, because they need ticks on every backend.
bool control_polls_pointer(const CoreState& state) {
    const auto& c = state.control;
    // An open note for blocked_crossing, a peer's hand and the local hand are all settled by
    // ticks, so sleeping would leave them standing longer.
    if (c.unreachable_neighbour || c.peer_local_hand || c.local_hand_active) return true;
    // Control needs no look at the pointer, but while its input flows the 10-ms cadence goes
    // on, so that a key pressed and let go between two ticks moves no timer; it ends 100 ms
    // after the last input, and an idle controlling link sleeps.
    const auto now = state.now();
    if (c.focus && now - c.last_captured_input < k_motion_quiet) return true;
    if (c.controlled_by && now - c.driver_heard < k_motion_quiet) return true;
    // Barrier hits come as events; a backend that reports motion says when to look.
    if (state.capture && state.capture->edge_triggered()) return false;
    // A controlled computer looks for its own user's hand on every tick.
    if (c.controlled_by) return true;
    // Until a backend has reported motion once it cannot be relied on to say when to look, so the
    // pointer is polled on every tick.
    return !c.motion_reported || now - c.pointer_moved_at < k_motion_quiet;
}

// Outbound keys and buttons need their InputHeld on time, injected ones must be let go promptly if
// the controller falls silent, and a repeating key needs its beat.
bool control_wants_fast_tick(const CoreState& state) {
    const auto& c = state.control;
    return !c.outbound_held_keys.empty() || !c.outbound_held_buttons.empty() || !c.injected_held.empty() ||
           !c.injected_buttons.empty() || c.injected_modifiers != 0 || c.repeat_slot;
}

// The pointer comes first: a blocked edge found there is answered in the same tick, and held_keys
// then judges its target by the focus as it stands after any crossing.
asio::awaitable<void> control_fast_tick(CoreState& state) {
    co_await poll_pointer(state);
    co_await blocked_crossing(state);
    held_keys(state);
    release_stalled_keys(state);
    repeat_guarded_key(state);
}

asio::awaitable<void> control_housekeeping(CoreState& state) {
    if (state.control.capture_notice_sent && state.capture && state.capture->is_ready()) {
        // Cleared before the co_await, so another pass during the wait does not send the event
        // again.
        state.control.capture_notice_sent = false;
        UiEvent resolved = ui::CaptureNotice{"", true};
        co_await send_ui_event(state.net.ui_tx, std::move(resolved));
        rt::log::info(log_target::control, "input-capture permission granted");
        arm_switch_hotkeys(state);
    }
    // Tried again on each housekeeping pass until the chords are in place, which covers an earlier
    // attempt that did not succeed.
    if (!state.control.chords_applied) arm_switch_hotkeys(state);
}

asio::awaitable<void> control_session_admitted(CoreState& state, const core::DeviceId& peer) {
    // A live session makes its side crossable, so the edges are set anew as soon as a peer is
    // admitted.
    arm_capture_edges(state);
    co_await report_capture_unavailable(state);
    // Focus is otherwise told as it changes, so a newcomer has to hear of a focus already held; if
    // it is not held, nothing is sent.
    if (state.control.focus_held) send_control_packet(state, peer, core::Focus{0, true});
    update_follow_focus_keyboard(state);
}

// The peer is told by EdgeLeave only when the user ended the session; after any other loss control
// simply comes home.
void control_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    if (state.control.focus == peer) return_control_home(state, by_user(why), std::nullopt);
    if (state.control.controlled_by && state.control.controlled_by->first == peer) end_controlled_span(state);
}

void control_after_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    auto& c = state.control;
    // Both roles are read before either is cleared, so a peer that had both causes one keyboard
    // update, made when both records are gone.
    const bool target = c.active_peer == peer;
    const bool owner = c.kbd_owner && c.kbd_owner->first == peer;
    if (target) c.active_peer.reset();
    if (owner) c.kbd_owner.reset();
    if (target || owner) update_follow_focus_keyboard(state);
    // After an unplanned loss no KeyUp can arrive from the peer, so what was injected is released
    // here. A failure is ignored, as the clean-up goes on either way.
    if (!by_user(why) && c.focus_held && state.config().share_keyboard && state.injector) {
        (void)state.injector->release_held();
    }
    // Crossable sides depend on live sessions, so the peer's session must already be gone by now
    // or its side would stay open.
    arm_capture_edges(state);
}

// True in either direction: this computer drives the peer, or the peer drives it.
bool control_busy_with(const CoreState& state, const core::DeviceId& peer) {
    return state.control.focus == peer || (state.control.controlled_by && state.control.controlled_by->first == peer);
}

}  // namespace tandemdesk::app
