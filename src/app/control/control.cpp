// Taking and giving back control: entry points on an edge, crossable edges, barriers.
#include "app/control/control.hpp"
#include "app/transfer/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/control/keyboard.hpp"
#include "app/control/local_hand.hpp"
#include "app/state/outbound.hpp"
#include "app/transfer/transfer_start.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

// Pixels between a border and a pointer placed beside it, so that the pointer does not start out
// on the border itself.
constexpr double k_entry_inset = 12.0;
// Tolerance, as a fraction of the edge, for rounding at the ends of a neighbour's stretch: one
// that ends at 0.5 still accepts 0.5000005.
constexpr double k_stretch_slack = 1e-6;

// The length along the edge: left and right edges run vertically and are measured by height, top
// and bottom by width. `side_start` must use the same axis.
double side_length(const core::Place& p, core::Edge e) {
    return (e == core::Edge::Left || e == core::Edge::Right) ? p.h : p.w;
}
double side_start(const core::Place& p, core::Edge e) {
    return (e == core::Edge::Left || e == core::Edge::Right) ? p.y : p.x;
}

// `v` kept 12 px inside [start, start + length]; a monitor too small for that gets
// its middle.
double inside(double v, double start, double length) {
    // Written as a negation so a NaN length also takes the middle. It also keeps the clamp's lower
    // bound below its upper one: a 20 px side starting at 100 gives 110.
    if (!(length > 2 * k_entry_inset)) return start + length / 2;
    return core::float_clamp(v, start + k_entry_inset, start + length - k_entry_inset);
}

// Control ending moves the pointer without the local hand (warped home, or left where the
// controller put it): it is polled for a while, as after motion.
void mark_control_ended(CoreState& state) { state.control.pointer_moved_at = state.now(); }

// Ends the controlled span and sends the controller home with `position` as the
// backend reported it.
void release_controller(CoreState& state, double position) {
    // Copied first, because ending the span resets `controlled_by`, which must be set when this is
    // called.
    const auto controller = state.control.controlled_by->first;
    end_controlled_span(state);
    send_control_packet(state, controller, core::EdgeLeave{0, position});
}

void log_keyboard_span(CoreState& state) {
    // Both exchanges leave the fields ready for the next span. The hook figures are logged only
    // when a reading exists from the start of the span and from now.
    const auto sent = std::exchange(state.control.keys_sent, 0);
    const auto baseline = std::exchange(state.control.hook_stats_baseline, std::nullopt);
    const auto now = state.capture ? state.capture->keyboard_hook_stats() : std::nullopt;
    if (baseline && now) {
        // Counters that went back (a restarted hook) count as none.
        const auto since = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
        // A baseline of 100 and a reading of 130 log 30; a reading of 5 after a restart logs 0.
        rt::log::info(log_target::control, "controlling span ended — keyboard",
                      {field("sent", sent), field("hook_seen", since(now->first, baseline->first)),
                       field("hook_fwd", since(now->second, baseline->second))});
        return;
    }
    rt::log::info(log_target::control, "controlling span ended — keyboard", {field("sent", sent)});
}

}  // namespace

std::optional<platform::PointerPos> entry_point_on_edge(std::span<const platform::ScreenRect> rects, core::Edge edge,
                                                        double position) {
    const auto b = bounding_box(rects);
    if (!b) return std::nullopt;
    // Positions outside the edge go to its nearer end, and NaN or infinity goes to the middle.
    const double p = std::isfinite(position) ? core::float_clamp(position, 0.0, 1.0) : 0.5;
    // Both coordinates are interpolated here and the switch then replaces the one across the edge.
    // For a 1920 by 1080 box at the origin, Left at 0.25 gives (480, 270), then (12, 270).
    platform::PointerPos at{b->min_x + p * (b->max_x - b->min_x), b->min_y + p * (b->max_y - b->min_y)};
    switch (edge) {
        case core::Edge::Left:
            at.x = b->min_x + k_entry_inset;
            break;
        case core::Edge::Right:
            at.x = b->max_x - k_entry_inset;
            break;
        case core::Edge::Top:
            at.y = b->min_y + k_entry_inset;
            break;
        case core::Edge::Bottom:
            at.y = b->max_y - k_entry_inset;
            break;
    }
    // The box around monitors of different size or offset also covers areas that no monitor shows,
    // so the point is accepted only if a monitor contains it, borders included.
    for (const auto& r : rects) {
        if (r.x <= at.x && at.x <= r.x + r.w && r.y <= at.y && at.y <= r.y + r.h) return at;
    }
    // In a gap between monitors: the nearest point 12 px inside one of them.
    std::optional<platform::PointerPos> best;
    double best_d = std::numeric_limits<double>::infinity();
    for (const auto& r : rects) {
        const platform::PointerPos c{inside(at.x, r.x, r.w), inside(at.y, r.y, r.h)};
        // Squared distances order the same way as real ones, so no root is taken. The strict
        // comparison below lets the first monitor win a tie.
        const double d = (c.x - at.x) * (c.x - at.x) + (c.y - at.y) * (c.y - at.y);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    // `best` stays empty only if no distance compared below infinity; the unadjusted point is then
    // returned.
    return best ? best : at;
}

// One neighbour with a session is enough to make the whole edge crossable. Which stretch of it
// really leads somewhere is settled in `handle_edge_activation`.
std::vector<core::Edge> crossable_edges(const CoreState& state) {
    std::vector<core::Edge> out;
    for (auto e : {core::Edge::Right, core::Edge::Left, core::Edge::Top, core::Edge::Bottom}) {
        const auto neighbours = core::neighbours_on_side(state.config().layout, state.self(), e);
        if (std::ranges::any_of(neighbours, [&](const auto& n) { return state.sessions.contains(n.uuid); })) {
            out.push_back(e);
        }
    }
    return out;
}

// The same walk without the session test, so it also includes edges whose neighbours are all
// offline.
std::vector<core::Edge> placed_edges(const CoreState& state) {
    std::vector<core::Edge> out;
    for (auto e : {core::Edge::Right, core::Edge::Left, core::Edge::Top, core::Edge::Bottom}) {
        if (!core::neighbours_on_side(state.config().layout, state.self(), e).empty()) out.push_back(e);
    }
    return out;
}

// Turns a fraction of this computer's edge into layout units and then into a fraction of the
// target's. With own start 0 and length 1000, target start 500 and length 1000, 0.75 becomes (750
// - 500) / 1000 = 0.25.
double position_on_target(const core::Place& own, const core::Place& target, core::Edge edge, double p) {
    const double lt = side_length(target, edge);
    // A zero or NaN length cannot be divided by, so the pointer enters at the middle.
    if (!(lt > 0)) return 0.5;
    const double v = (p * side_length(own, edge) + side_start(own, edge) - side_start(target, edge)) / lt;
    return core::float_clamp(v, 0.0, 1.0);
}

// Works out the barriers from the current state, so it has to run after a change of focus, lock,
// pending drop, layout or sessions, not before.
void update_edge_barriers(CoreState& state) {
    if (!state.platform_present()) return;
    std::vector<core::Edge> edges;
    const bool native_drop = state.transfer.pending_drop && state.transfer.pending_drop->native;
    if (!state.control.focus && !state.control.input_locked && !native_drop) edges = crossable_edges(state);
    // The list is passed on even when empty: that is how the barriers are lifted while
    // controlling, locked or holding a native drop.
    state.capture->set_active_edges(std::move(edges));
}

void arm_capture_edges(CoreState& state) {
    // New edges or sessions may meet a pointer resting on an edge: it is polled for a while
    // as after motion.
    state.control.pointer_moved_at = state.now();
    update_edge_barriers(state);
    // Barriers are set for every backend, while arming is only for those that report edges
    // themselves.
    if (!state.capture || !state.capture->edge_triggered()) return;
    std::vector<core::Edge> edges;
    if (!state.control.input_locked) edges = crossable_edges(state);
    // A failure is logged and otherwise ignored; the barriers set above stay as they are.
    if (auto r = state.capture->arm_edges(std::move(edges), make_capture_sink(state)); !r) {
        rt::log::warn(log_target::control, fmt::format("arming capture edges failed: {}", r.error().text()));
    }
}


std::optional<std::vector<std::filesystem::path>> harvest_drag_at_crossing(CoreState& state) {
    if (!state.drag_drop) return std::nullopt;
    auto files = state.drag_drop->drag_files_at_crossing();
    // Only a definite false discards the files: with the button already up there is no drag to
    // carry across.
    if (state.drag_drop->left_button_held() == false) return std::nullopt;
    return files;
}

asio::awaitable<void> take_control_of_remote(CoreState& state, core::DeviceId target, core::Edge edge,
                                             double position,
                                             std::optional<std::vector<std::filesystem::path>> files,
                                             bool drag_cancelled) {
    // Queued before the focus is set, so the peer is told of the entry ahead of any input routed
    // to it.
    send_control_packet(state, target, core::EdgeEnter{0, edge, position});
    const bool harvested = files && !files->empty();
    // A caller that had to end the local drag earlier passes `drag_cancelled`, so it is not
    // cancelled twice. `harvested` is worked out before the files are moved away below.
    if (harvested && !drag_cancelled && state.drag_drop) state.drag_drop->cancel_local_drag();
    begin_drag_crossing(state, target, std::move(files));
    state.control.focus = target;
    state.control.keys_sent = 0;
    // The hook counters at the start of the span; `log_keyboard_span` subtracts them at its end.
    state.control.hook_stats_baseline = state.platform_present() ? state.capture->keyboard_hook_stats() : std::nullopt;
    state.control.last_motion_flush = state.now();
    set_focus_held(state, false);
    update_follow_focus_keyboard(state);
    // With the focus now set this lifts all barriers.
    update_edge_barriers(state);
    // Taps and modifiers from before the crossing do not count: one Ctrl tap here and one on the
    // peer must not make an escape.
    state.control.double_tap.armed = false;
    state.control.chord_modifiers = {};
    UiEvent status = ui::ControlStatus{ui::ControlTarget{target, device_display_name(state, target)}};
    // The first suspension point. Focus, counters and barriers are already settled, so whatever
    // runs meanwhile sees control as taken.
    co_await send_ui_event(state.net.ui_tx, std::move(status));
    if (!state.control.control_notice_shown) {
        state.control.control_notice_shown = true;
        if (state.services.notify_desktop) {
            state.services.notify_desktop("Controlling another computer",
                                          "Double-tap Ctrl to bring your mouse back to this computer.");
        }
    }
    rt::log::info(log_target::control, "control transferred to remote",
                  {field("target", target.to_string()), field("edge", core::debug_name(edge)),
                   field("position", position)});
}

asio::awaitable<void> start_capture_and_take_control(CoreState& state, core::DeviceId target, core::Edge edge,
                                                     double position) {
    if (!state.platform_present()) co_return;
    auto files = harvest_drag_at_crossing(state);
    // A local drag source holds the pointer grab until its drag ends: end it first, or
    // the capture cannot grab.
    const bool harvested = files && !files->empty();
    if (harvested) state.drag_drop->cancel_local_drag();
    // Capture starts before the peer is told or the focus changes, so a failure has no crossing to
    // undo. A local drag ended above stays ended.
    if (auto r = state.capture->start(make_capture_sink(state)); !r) {
        rt::log::warn(log_target::control, fmt::format("input capture failed: {}", r.error().text()));
        state.control.edge_armed = false;
        co_await report_capture_unavailable(state);
        co_return;
    }
    co_await take_control_of_remote(state, target, edge, position, std::move(files), harvested);
}

void return_control_home(CoreState& state, bool tell_peer, std::optional<platform::PointerPos> warp) {
    // Makes a second call harmless, for example when an escape and an OS deactivation arrive close
    // together.
    if (!state.control.focus) return;
    const auto peer = *state.control.focus;
    if (state.platform_present()) {
        // A failed release is only logged. The steps below still run, or input would go on being
        // routed to the peer.
        if (auto r = state.capture->release_at(warp); !r) {
            rt::log::warn(log_target::control, fmt::format("input capture stop failed: {}", r.error().text()));
        }
    }
    // There is no edge position to report here, so the middle is sent.
    if (tell_peer) send_control_packet(state, peer, core::EdgeLeave{0, 0.5});
    state.control.focus.reset();
    mark_control_ended(state);
    state.control.edge_armed = false;
    // What was held on the old peer must not be taken as held on the next one.
    state.control.outbound_modifiers = 0;
    state.control.outbound_held_keys.clear();
    state.control.outbound_held_buttons.clear();
    state.control.outbound_held_source.reset();
    // Unsent motion was meant for the peer; it must not move anything here.
    state.control.motion_accum = {0, 0};
    // Must follow the focus reset: with the focus still set it would compute an empty list and
    // leave the edges closed.
    update_edge_barriers(state);
    state.control.double_tap.armed = false;
    state.control.chord_modifiers = {};
    set_focus_held(state, true);
    update_follow_focus_keyboard(state);
    UiEvent status = ui::ControlStatus{};
    // Sent without waiting, since this function is no coroutine and cannot suspend.
    try_send_ui_event(state.net.ui_tx, std::move(status));
    log_keyboard_span(state);
    rt::log::info(log_target::control, "control returned to local", {field("target", peer.to_string())});
}

void end_controlled_span(CoreState& state) {
    state.control.controlled_by.reset();
    mark_control_ended(state);
    const auto tally = std::exchange(state.control.input_tally, InputTally{});
    // A span without any keyboard activity leaves no tally line in the log.
    if (tally.text + tally.downs + tally.dropped + tally.bare_ups != 0) {
        rt::log::info(log_target::control, "controlled span ended — keyboard tally",
                      {field("text", tally.text), field("downs", tally.downs), field("dropped", tally.dropped),
                       field("bare_ups", tally.bare_ups)});
    }
    set_focus_held(state, false);
    state.control.repeat_slot.reset();
    reset_local_hand_detector(state, std::nullopt, state.wall_ms());
    state.control.last_injection_ms = 0;
    state.control.moves_suppressed = false;
    set_local_hand_active(state, false);
    state.control.edge_armed = false;
    if (state.platform_present()) {
        const bool native_drop = state.transfer.pending_drop && state.transfer.pending_drop->native;
        // A pending native drop takes `reset` in place of `release_held`. If either fails, that is
        // logged and the records below are cleared all the same.
        auto r = native_drop ? state.injector->reset() : state.injector->release_held();
        if (!r) rt::log::warn(log_target::control, fmt::format("releasing held input failed: {}", r.error().text()));
    }
    state.control.injected_modifiers = 0;
    state.control.injected_held.clear();
    state.control.stall_released.clear();
    state.control.injected_buttons.clear();
    update_edge_barriers(state);
    update_follow_focus_keyboard(state);
}

asio::awaitable<void> report_capture_unavailable(CoreState& state) {
    // The notice is given once. A capture that turns out to be ready leaves the flag unset, so a
    // later failure can still be reported.
    if (state.control.capture_notice_sent || !state.platform_present()) co_return;
    if (state.capture->is_ready()) co_return;
    // Set before the wait, so a second call during the suspension sends no duplicate.
    state.control.capture_notice_sent = true;
    UiEvent notice = ui::CaptureNotice{state.capture->unavailable_notice(), false};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

asio::awaitable<void> repost_control_notices(CoreState& state) {
    // Only a notice that was already given is repeated, with its text fetched anew from the
    // backend.
    if (state.control.capture_notice_sent && state.capture) {
        UiEvent notice = ui::CaptureNotice{state.capture->unavailable_notice(), false};
        co_await send_ui_event(state.net.ui_tx, std::move(notice));
    }
    if (auto hand = peer_local_hand_report(state)) {
        UiEvent held = std::move(*hand);
        co_await send_ui_event(state.net.ui_tx, std::move(held));
    }
}

asio::awaitable<void> handle_edge_activation(CoreState& state, core::Edge edge, double position) {
    // The clamped value serves for matching stretches and mapping onto the target; the controller
    // and the warp get `position` as it came.
    const double p = core::float_clamp(position, 0.0, 1.0);
    const auto edge_field = field("edge", core::debug_name(edge));
    const bool controlled = state.control.controlled_by.has_value();
    // Being controlled takes precedence over a focus here, while the input lock rules out a
    // crossing in both cases.
    const bool eligible = !state.control.input_locked && (controlled || !state.control.focus);
    if (eligible) {
        const auto& layout = state.config().layout;
        const core::Place* own = core::place_of(layout, state.self());
        std::optional<core::DeviceId> unconnected;
        if (own) {
            for (const auto& n : core::neighbours_on_side(layout, state.self(), edge)) {
                if (!(n.start - k_stretch_slack <= p && p <= n.end + k_stretch_slack)) continue;
                if (!state.sessions.contains(n.uuid)) {
                    // Only the first offline neighbour is remembered. The search goes on, as a
                    // connected one may own the same stretch.
                    if (!unconnected) unconnected = n.uuid;
                    continue;
                }
                const core::Place* other = core::place_of(layout, n.uuid);
                const double target_pos = other ? position_on_target(*own, *other, edge, p) : 0.5;
                if (state.extend.session && state.extend.session->peer == n.uuid) {
                    rt::log::debug(log_target::control, "barrier hit while extending — released, not a crossing",
                                   {edge_field});
                    // The screen is already extended to this neighbour, so the pointer is let go
                    // where it is and control does not change.
                    if (state.capture) (void)state.capture->release_at(std::nullopt);
                    co_return;
                }
                if (controlled) {
                    const auto controller = state.control.controlled_by->first;
                    // The controller is dismissed before control is taken of the neighbour, so
                    // this computer is not controlled and controlling at once.
                    release_controller(state, position);
                    rt::log::info(log_target::control, "local barrier hit while controlled — flipping control",
                                  {field("controller", controller.to_string()), edge_field});
                }
                auto files = harvest_drag_at_crossing(state);
                // Capture is not started here, unlike in `start_capture_and_take_control`.
                // Returning straight after skips the release at the end, which would give the
                // pointer back.
                co_await take_control_of_remote(state, n.uuid, edge, target_pos, std::move(files));
                co_return;
            }
        }
        // Assigned only when an offline neighbour covers the point; otherwise the earlier value
        // remains.
        if (unconnected) state.control.unreachable_neighbour = unconnected;
        if (!controlled) {
            rt::log::warn(log_target::control, "capture activated with no active device mapped — releasing", {edge_field});
        } else {
            const auto controller = state.control.controlled_by->first;
            rt::log::debug(log_target::control,
                           "local barrier hit while controlled, but nothing reachable owns that stretch", {edge_field});
            release_controller(state, position);
            rt::log::info(log_target::control,
                          "local hand pushed an unreachable edge while controlled — releasing the controller",
                          {field("controller", controller.to_string()), edge_field});
            notify_local_hand_takeover(state, controller, true);
        }
    } else if (!controlled) {
        rt::log::debug(log_target::control, "barrier hit while locked/controlling — ignored", {edge_field});
    } else {
        rt::log::debug(log_target::control, "local barrier hit while controlled, but nothing reachable owns that stretch",
                       {edge_field});
        // With the input locked the controller is not released: it stays in `controlled_by` and
        // only the takeover is announced.
        notify_local_hand_takeover(state, state.control.controlled_by->first, true);
    }
    if (!state.capture) co_return;
    // Stays empty when the geometry or the monitor list is not available, and the pointer is then
    // released without a target position. Otherwise it lands just inside the edge that was hit.
    std::optional<platform::PointerPos> warp;
    if (state.geometry) {
        if (auto rects = state.geometry->monitor_rects()) warp = entry_point_on_edge(*rects, edge, position);
    }
    (void)state.capture->release_at(warp);
}

}  // namespace tandemdesk::app
