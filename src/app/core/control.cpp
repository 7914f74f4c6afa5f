/*
 * Moves control between this computer and its neighbours in the layout, and brings it back. An
 * edge hit enters at handle_edge_activation, which looks for a connected neighbour on that
 * stretch, closes a controlled span if one is running and calls take_control_of_remote;
 * return_control_home undoes the hand-over. Which edges are live follows from focus and
 * input_locked in CoreState, so a handler changes those first and then calls update_edge_barriers
 * and arm_capture_edges, which read them. Peers learn of a change through queued EdgeEnter and
 * EdgeLeave packets, the UI through status events.
 */
#include "app/core/control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/core/keyboard.hpp"
#include "app/core/outbound.hpp"
#include "app/core/overloaded.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif


namespace tandemdesk::app {

namespace {

constexpr double k_entry_inset = 12.0;
// Tolerance, as a fraction of the side, when a position is matched to a neighbour's stretch.
// Without it, rounding could leave a position on the border of two stretches in neither.
constexpr double k_stretch_slack = 1e-6;
constexpr std::uint64_t k_double_tap_ms = 400;

// Returns a copy, so the name stays valid if the device table changes later. An id missing from
// the table gives the fallback.
std::string device_name_or(const CoreState& state, const core::DeviceId& id, std::string_view fallback) {
    if (const auto* e = find_device(state.net.devices, id)) return e->name;
    return std::string(fallback);
}

// Length along the edge, not across it: the left and right sides run vertically, so they use the
// height.
double side_length(const core::Place& p, core::Edge e) {
    return (e == core::Edge::Left || e == core::Edge::Right) ? p.h : p.w;
}
double side_start(const core::Place& p, core::Edge e) {
    return (e == core::Edge::Left || e == core::Edge::Right) ? p.y : p.x;
}

// Needs controlled_by to be set. The controller's id is copied out first because
// end_controlled_span clears controlled_by, and the EdgeLeave still has to be addressed to it.
void release_controller(CoreState& state, double position) {
    const auto controller = state.controlled_by->first;
    end_controlled_span(state);
    queue_input_packet(state, controller, core::EdgeLeave{0, position});
}

}  // namespace

bool double_tap_check(CoreState& state, std::uint64_t now_ms) {
    // While armed the stored time is the last counted press; a clock that went back
    // counts as no gap.
    const auto last = state.double_tap_armed_ms;
    // The first comparison also guards the unsigned subtraction, which would wrap to a huge gap if
    // the clock went back. Presses at 1000 and 1400 give a gap of 400 and count as a double; at
    // 1401 the second press is too late and becomes the new armed one.
    const bool twice = last && (now_ms <= *last || now_ms - *last <= k_double_tap_ms);
    if (twice) {
        // Disarming here means a third quick press starts a new pair and does not complete a
        // second double with the press before it.
        state.double_tap_armed_ms.reset();
    } else {
        state.double_tap_armed_ms = now_ms;
    }
    return twice;
}

asio::awaitable<void> handle_hotkey_chord(CoreState& state, platform::ChordKind kind, std::uint8_t number) {
    (void)state;
    rt::log::debug(log_target::control, "hotkey chord not handled yet",
                   {rt::log::field("kind", static_cast<int>(kind)), rt::log::field("number", static_cast<int>(number))});
    co_return;
}

// Builds the point on the bounding box of all monitors, then checks that a monitor really covers
// it. With 1920x1080 at (0,0) and 1280x1024 at (1920,0), the right edge at position 1.0 gives
// (3188,1080), which is below the second monitor; the search then picks (3188,1012) inside it. No
// bounding box gives no point.
std::optional<platform::PointerPos> entry_point_on_edge(std::span<const platform::ScreenRect> rects, core::Edge edge,
                                                        double position) {
    const auto b = bounding_box(rects);
    if (!b) return std::nullopt;
    const double p = core::float_clamp(position, 0.0, 1.0);
    platform::PointerPos at;
    switch (edge) {
        case core::Edge::Left:
            at = {b->min_x + k_entry_inset, b->min_y + p * (b->max_y - b->min_y)};
            break;
        case core::Edge::Right:
            at = {b->max_x - k_entry_inset, b->min_y + p * (b->max_y - b->min_y)};
            break;
        case core::Edge::Top:
            at = {b->min_x + p * (b->max_x - b->min_x), b->min_y + k_entry_inset};
            break;
        case core::Edge::Bottom:
            at = {b->min_x + p * (b->max_x - b->min_x), b->max_y - k_entry_inset};
            break;
    }
    for (const auto& r : rects) {
        if (r.x <= at.x && at.x <= r.x + r.w && r.y <= at.y && at.y <= r.y + r.h) return at;
    }
    // In a gap between monitors: the nearest point 12 px inside one of them.
    std::optional<platform::PointerPos> best;
    double best_d = std::numeric_limits<double>::infinity();
    for (const auto& r : rects) {
        const platform::PointerPos c{core::float_clamp(at.x, r.x + k_entry_inset, r.x + r.w - k_entry_inset),
                                     core::float_clamp(at.y, r.y + k_entry_inset, r.y + r.h - k_entry_inset)};
        // Squared distance is enough to rank the monitors, so no root is taken.
        const double d = (c.x - at.x) * (c.x - at.x) + (c.y - at.y) * (c.y - at.y);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    // The raw point is the fallback when no monitor gave a distance below infinity, as happens
    // with NaN coordinates.
    return best ? best : at;
}

// Goes by the layout alone and does not ask whether a neighbour has a session. An edge towards an
// unconnected computer is therefore live too, and handle_edge_activation has to deal with that
// case.
std::vector<core::Edge> crossable_edges(const CoreState& state) {
    std::vector<core::Edge> out;
    for (auto e : {core::Edge::Left, core::Edge::Right, core::Edge::Top, core::Edge::Bottom}) {
        if (!core::neighbours_on_side(state.config().layout, state.self(), e).empty()) out.push_back(e);
    }
    return out;
}

// Converts the fraction to layout units, shifts it to the target's origin and divides by the
// target's side. With own y 0 and height 1080, target y 540 and height 1080, a right-edge p of
// 0.75 is 810, then 270, then 0.25; p of 0.25 falls above the target and clamps to 0.
double position_on_target(const core::Place& own, const core::Place& target, core::Edge edge, double p) {
    const double lt = side_length(target, edge);
    // Written as a negation so that a NaN length is caught along with zero and negative ones,
    // before the division.
    if (!(lt > 0)) return 0.5;
    const double v = (p * side_length(own, edge) + side_start(own, edge) - side_start(target, edge)) / lt;
    return core::float_clamp(v, 0.0, 1.0);
}

// While a remote computer has the focus or input is locked, the list stays empty and is still
// sent, which switches off the edges set before.
void update_edge_barriers(CoreState& state) {
    if (!state.capture) return;
    std::vector<core::Edge> edges;
    if (!state.focus && !state.input_locked) edges = crossable_edges(state);
    state.capture->set_active_edges(std::move(edges));
}

// The counterpart of update_edge_barriers for backends that report themselves edge-triggered: they
// also need a sink for their events. A failure is only logged, so callers carry on with their
// state change.
void arm_capture_edges(CoreState& state) {
    if (!state.capture || !state.capture->edge_triggered()) return;
    std::vector<core::Edge> edges;
    if (!state.focus && !state.input_locked) edges = crossable_edges(state);
    if (auto r = state.capture->arm_edges(std::move(edges), make_capture_sink(state)); !r) {
        rt::log::warn(log_target::control, fmt::format("arming capture edges failed: {}", r.error().text()));
    }
}

// Passes no sink when the setting is off, which takes the chords away again. The first failure is
// logged as a warning and later ones at debug level, so repeated retries do not flood the log.
void arm_switch_hotkeys(CoreState& state) {
    if (!state.capture) return;
    const bool on = state.config().switch_hotkeys;
    auto r = state.capture->arm_switch_chords(on ? std::optional(make_capture_sink(state)) : std::nullopt);
    if (r) {
        if (on && !state.chords_applied) rt::log::info(log_target::control, "switch/lock chords armed in the platform tap");
        state.chords_applied = true;
        return;
    }
    if (!state.chords_warned) {
        state.chords_warned = true;
        rt::log::warn(log_target::control,
                      fmt::format("switch hotkeys not armed (will keep retrying): {}", r.error().text()));
    } else {
        rt::log::debug(log_target::control, fmt::format("switch hotkeys still not armed: {}", r.error().text()));
    }
}

// Each sink leads to the same capture channel, whether it was made for starting capture, arming
// edges or arming chords.
platform::CaptureSink make_capture_sink(CoreState& state) { return platform::CaptureSink(state.capture_tx); }

// The target is taken by value because the coroutine still uses it after it has been suspended.
// The position is already a fraction of the target's side, not of this computer's.
asio::awaitable<void> take_control_of_remote(CoreState& state, core::DeviceId target, core::Edge edge,
                                             double position) {
    queue_input_packet(state, target, core::EdgeEnter{0, edge, position});
    // Focus is set before the barrier calls below, since they switch the edges off only when they
    // see it. The focus and the per-span fields are also complete before the first co_await, so
    // nothing that runs meanwhile finds half a hand-over.
    state.focus = target;
    state.active_peer = target;
    state.focus_held = false;
    state.edge_armed = false;
    state.double_tap_armed_ms.reset();
    state.chord_modifiers = {};
    state.keys_sent = 0;
    state.last_motion_flush = state.now();
    update_follow_focus_keyboard(state);
    update_edge_barriers(state);
    arm_capture_edges(state);
    UiEvent status = ui::ControlStatus{ui::ControlTarget{target, device_name_or(state, target, "")}};
    co_await send_ui_event(state.net.ui_tx, std::move(status));
    if (!state.control_notice_shown) {
        state.control_notice_shown = true;
        if (state.services.notify_desktop) {
            state.services.notify_desktop("Controlling another computer",
                                          "Double-tap Ctrl to bring your mouse back to this computer.");
        }
    }
    rt::log::info(log_target::control, "control transferred to remote", {rt::log::field("peer", target.to_string())});
}

// Capture has to start first: if it fails, the focus stays unchanged and no EdgeEnter is queued.
asio::awaitable<void> start_capture_and_take_control(CoreState& state, core::DeviceId target, core::Edge edge,
                                                     double position) {
    if (!state.capture) co_return;
    if (auto r = state.capture->start(make_capture_sink(state)); !r) {
        rt::log::warn(log_target::control, fmt::format("input capture failed: {}", r.error().text()));
        // Clearing the flag lets report_capture_unavailable send its notice again for this new
        // attempt, even if one went out earlier.
        state.capture_notice_sent = false;
        co_await report_capture_unavailable(state);
        co_return;
    }
    co_await take_control_of_remote(state, target, edge, position);
}

// A plain function with no suspension point, so the return completes in one step; this is why the
// UI event goes out by try_send_ui_event and is not awaited.
void return_control_home(CoreState& state, bool tell_peer, std::optional<platform::PointerPos> warp) {
    if (!state.focus) return;
    // Copied because focus is reset below while the peer is still needed for the EdgeLeave.
    const auto peer = *state.focus;
    if (state.capture) {
        // A failed release is logged and the return goes on; stopping here would leave the focus
        // on the remote computer.
        if (auto r = state.capture->release_at(warp); !r) {
            rt::log::warn(log_target::control, fmt::format("input capture stop failed: {}", r.error().text()));
        }
    }
    if (tell_peer) queue_input_packet(state, peer, core::EdgeLeave{0, 0.5});
    // Must come before update_edge_barriers and arm_capture_edges, which would otherwise still see
    // a focus and leave the edges off.
    state.focus.reset();
    state.edge_armed = false;
    state.outbound_modifiers = 0;
    state.outbound_held_keys.clear();
    state.outbound_held_source.reset();
    state.motion_accum = {0, 0};
    state.double_tap_armed_ms.reset();
    state.chord_modifiers = {};
    state.keys_sent = 0;
    set_focus_held(state, true);
    update_edge_barriers(state);
    arm_capture_edges(state);
    update_follow_focus_keyboard(state);
    UiEvent status = ui::ControlStatus{};
    try_send_ui_event(state.net.ui_tx, std::move(status));
    rt::log::info(log_target::control, "control returned to local");
}

// Cleans up this side only and sends the controller nothing; release_controller adds the EdgeLeave
// for the case where this computer ends the span.
void end_controlled_span(CoreState& state) {
    state.controlled_by.reset();
    rt::log::info(log_target::control, "controlled span ended — keyboard tally",
                  {rt::log::field("text", state.input_tally.text), rt::log::field("downs", state.input_tally.downs),
                   rt::log::field("dropped", state.input_tally.dropped),
                   rt::log::field("bare_ups", state.input_tally.bare_ups)});
    state.focus_held = false;
    state.local_hand_active = false;
    state.edge_armed = false;
    // Lets go of input still held for the controller, which could otherwise stay pressed here
    // after the span.
    if (state.injector) (void)state.injector->release_held();
    arm_capture_edges(state);
    update_follow_focus_keyboard(state);
}

asio::awaitable<void> report_capture_unavailable(CoreState& state) {
    if (!state.capture || state.capture_notice_sent || state.capture->is_ready()) co_return;
    // Set before the co_await, so a second call made while this one is suspended does not send the
    // notice twice.
    state.capture_notice_sent = true;
    UiEvent notice = ui::CaptureNotice{state.capture->unavailable_notice(), false};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

// The flag changes before the two edge calls because they read it. Focus is not touched, so
// locking does not by itself end control of a remote computer.
asio::awaitable<void> set_input_lock(CoreState& state, bool locked) {
    state.input_locked = locked;
    state.edge_armed = false;
    update_edge_barriers(state);
    arm_capture_edges(state);
    if (state.services.notify_desktop) {
        state.services.notify_desktop("Tandemdesk", locked ? "Input is locked to this screen." : "Input is unlocked.");
    }
    UiEvent lock = ui::InputLock{locked};
    co_await send_ui_event(state.net.ui_tx, std::move(lock));
}

asio::awaitable<void> handle_edge_activation(CoreState& state, core::Edge edge, double position) {
    const double p = core::float_clamp(position, 0.0, 1.0);
    const auto edge_field = rt::log::field("edge", core::debug_name(edge));
    const bool controlled = state.controlled_by.has_value();
    // Being controlled qualifies even if a focus is set; otherwise there must be none. A lock
    // rules out both.
    const bool eligible = !state.input_locked && (controlled || !state.focus);
    if (eligible) {
        const auto& layout = state.config().layout;
        const core::Place* own = core::place_of(layout, state.self());
        std::optional<core::DeviceId> unconnected;
        if (own) {
            for (const auto& n : core::neighbours_on_side(layout, state.self(), edge)) {
                // Stretches are fractions of this computer's side. With neighbours at 0 to 0.5 and
                // 0.5 to 1, a p of 0.5 matches both, and the first one in the list with a session
                // wins.
                if (!(n.start - k_stretch_slack <= p && p <= n.end + k_stretch_slack)) continue;
                if (!state.sessions.contains(n.uuid)) {
                    // Only the first unconnected match is kept, and the search goes on because a
                    // connected neighbour may cover the same point.
                    if (!unconnected) unconnected = n.uuid;
                    continue;
                }
                const core::Place* other = core::place_of(layout, n.uuid);
                const double target_pos = other ? position_on_target(*own, *other, edge, p) : 0.5;
                // The peer is already in a screen extension session with this computer, so the hit
                // only releases the pointer, with no warp and no change of focus.
                if (state.extend && state.extend->peer == n.uuid) {
                    rt::log::debug(log_target::control, "barrier hit while extending — released, not a crossing",
                                   {edge_field});
                    if (state.capture) (void)state.capture->release_at(std::nullopt);
                    co_return;
                }
                if (controlled) {
                    // A copy for the log line, since release_controller clears controlled_by. The
                    // old span is closed before control is taken, so its cleanup cannot undo the
                    // fields the new hand-over sets.
                    const auto controller = state.controlled_by->first;
                    release_controller(state, position);
                    rt::log::info(log_target::control, "local barrier hit while controlled — flipping control",
                                  {rt::log::field("controller", controller.to_string()), edge_field});
                }
                co_await take_control_of_remote(state, n.uuid, edge, target_pos);
                co_return;
            }
        }
        // Reached only when no connected neighbour covers the point, so a crossing that worked is
        // never recorded as blocked.
        if (unconnected) state.blocked_crossing = unconnected;
        if (!controlled) {
            rt::log::warn(log_target::control, "capture activated with no active device mapped — releasing", {edge_field});
        } else {
            const auto controller = state.controlled_by->first;
            rt::log::debug(log_target::control,
                           "local barrier hit while controlled, but nothing reachable owns that stretch", {edge_field});
            release_controller(state, position);
            rt::log::info(log_target::control,
                          "local hand pushed an unreachable edge while controlled — releasing the controller",
                          {rt::log::field("controller", controller.to_string()), edge_field});
        }
    } else if (!controlled) {
        rt::log::debug(log_target::control, "barrier hit while locked/controlling — ignored", {edge_field});
    } else {
        rt::log::debug(log_target::control, "local barrier hit while controlled, but nothing reachable owns that stretch",
                       {edge_field});
    }
    if (!state.capture) co_return;
    // Stays empty when there is no geometry, the monitors cannot be read or they give no entry
    // point; the release then happens without moving the pointer. Otherwise the pointer is put
    // back inside the edge it hit.
    std::optional<platform::PointerPos> warp;
    if (state.geometry) {
        if (auto rects = state.geometry->monitor_rects()) warp = entry_point_on_edge(*rects, edge, position);
    }
    (void)state.capture->release_at(warp);
}

}  // namespace tandemdesk::app
