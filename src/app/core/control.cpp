#include "app/core/control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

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
constexpr double k_stretch_slack = 1e-6;
constexpr std::uint64_t k_double_tap_ms = 400;
constexpr std::uint32_t k_left_ctrl = 224;
constexpr std::uint32_t k_right_ctrl = 228;

std::string device_name_or(const CoreState& state, const core::DeviceId& id, std::string_view fallback) {
    if (const auto* e = find_device(state.net.devices, id)) return e->name;
    return std::string(fallback);
}

// Sets the packet's sequence field, when it has one.
void stamp_seq(core::Packet& packet, std::uint64_t seq) {
    std::visit(
        [seq](auto& p) {
            if constexpr (requires { p.seq; }) p.seq = seq;
        },
        packet);
}

bool is_coalescible(const core::Packet& p) {
    return std::holds_alternative<core::MouseMove>(p) || std::holds_alternative<core::Focus>(p) ||
           std::holds_alternative<core::PointerHeld>(p);
}

std::uint8_t update_modifier_state(std::uint8_t& mods, std::uint32_t usage, bool pressed) {
    if (usage >= 224 && usage <= 231) {
        const auto bit = static_cast<std::uint8_t>(1u << (usage - 224));
        mods = pressed ? static_cast<std::uint8_t>(mods | bit) : static_cast<std::uint8_t>(mods & ~bit);
    }
    return mods;
}

void track_held_key(CoreState& state, const core::DeviceId& device, std::uint32_t usage, bool pressed) {
    if (usage >= 224 && usage <= 231) return;
    if (state.outbound_held_source != device) {
        state.outbound_held_keys.clear();
        state.outbound_held_source = device;
    }
    auto& keys = state.outbound_held_keys;
    if (pressed) {
        if (keys.size() < k_max_held_keys) keys.push_back(usage);
    } else {
        std::erase(keys, usage);
    }
}

// True when the tap comes at most 400 ms after an armed one; any other tap arms.
bool double_tap_check(CoreState& state, std::uint64_t now_ms) {
    if (state.double_tap_armed_ms && now_ms - *state.double_tap_armed_ms <= k_double_tap_ms) {
        state.double_tap_armed_ms.reset();
        return true;
    }
    state.double_tap_armed_ms = now_ms;
    return false;
}

void send_key(CoreState& state, const core::DeviceId& target, std::uint32_t usage, bool pressed) {
    const auto mods = update_modifier_state(state.outbound_modifiers, usage, pressed);
    track_held_key(state, target, usage, pressed);
    if (pressed) {
        queue_input_packet(state, target, core::KeyDown{0, usage, mods});
    } else {
        queue_input_packet(state, target, core::KeyUp{0, usage, mods});
    }
}

void add_motion(CoreState& state, double dx, double dy) {
    if (state.motion_accum.first == 0 && state.motion_accum.second == 0) {
        state.motion_deadline = std::max(state.now(), state.last_motion_flush + state.move_interval);
    }
    state.motion_accum.first += dx;
    state.motion_accum.second += dy;
}

// Routes one captured input to the controlled peer. No backend of this platform
// reports chords, so none is returned yet.
void handle_captured_input(CoreState& state, const platform::InputEvent& input) {
    state.last_captured_input = state.now();
    if (!state.focus) return;
    const auto target = *state.focus;
    std::visit(Overloaded{
                   [&](const platform::input::Motion& m) { add_motion(state, m.dx, m.dy); },
                   [&](const platform::input::Button& b) {
                       queue_input_packet(state, target, core::MouseButton{0, b.button, b.pressed, state.outbound_modifiers});
                   },
                   [&](const platform::input::Scroll& s) { queue_input_packet(state, target, core::Scroll{0, s.dx, s.dy}); },
                   [&](const platform::input::Key& k) { send_key(state, target, k.usage, k.pressed); },
                   [&](const platform::input::KeyText& t) {
                       track_held_key(state, target, t.usage, true);
                       queue_input_packet(state, target, core::KeyText{0, t.usage, t.text});
                   },
                   [](const platform::input::Modifier&) {},
               },
               input);
}

bool peer_is_macos_or_windows(const CoreState& state, const core::DeviceId& device) {
    const auto* e = find_device(state.net.devices, device);
    return e && (e->os == core::OsKind::MacOs || e->os == core::OsKind::Windows);
}

void handle_forwarded_key(CoreState& state, const platform::InputEvent& input) {
    const auto target = keyboard_target(state);
    if (!target) return;
    if (const auto* k = std::get_if<platform::input::Key>(&input)) {
        if (k->pressed && (k->usage == k_left_ctrl || k->usage == k_right_ctrl)) {
            if (double_tap_check(state, state.wall_ms())) {
                rt::log::info(log_target::control,
                              "escape double-tap on the shared keyboard — reclaiming it from the active peer");
                set_focus_held(state, true);
                update_follow_focus_keyboard(state);
                return;
            }
        } else if (k->pressed) {
            state.double_tap_armed_ms.reset();
        }
        send_key(state, *target, k->usage, k->pressed);
        return;
    }
    if (const auto* t = std::get_if<platform::input::KeyText>(&input)) {
        state.double_tap_armed_ms.reset();
        track_held_key(state, *target, t->usage, true);
        if (peer_is_macos_or_windows(state, *target)) {
            queue_input_packet(state, *target, core::KeyText{0, t->usage, t->text});
        } else {
            queue_input_packet(state, *target, core::KeyDown{0, t->usage, state.outbound_modifiers});
        }
    }
}

double side_length(const core::Place& p, core::Edge e) {
    return (e == core::Edge::Left || e == core::Edge::Right) ? p.h : p.w;
}
double side_start(const core::Place& p, core::Edge e) {
    return (e == core::Edge::Left || e == core::Edge::Right) ? p.y : p.x;
}

void release_controller(CoreState& state, double position) {
    const auto controller = state.controlled_by->first;
    end_controlled_span(state);
    queue_input_packet(state, controller, core::EdgeLeave{0, position});
}

}  // namespace

void queue_input_packet(CoreState& state, const core::DeviceId& device, core::Packet packet) {
    state.last_outbound_input = state.now();
    auto it = state.sessions.find(device);
    if (it == state.sessions.end()) return;
    auto& session = it->second;
    stamp_seq(packet, ++state.outbound_seq);
    if (!session.deferred.empty()) {
        park_outbound_packet(session, device, std::move(packet));
        return;
    }
    auto sent = session.priority.try_send(std::move(packet));
    if (sent) return;
    if (sent.error().is_full()) {
        if (is_coalescible(sent.error().value)) return;
        park_outbound_packet(session, device, std::move(sent.error().value));
        return;
    }
    --state.outbound_seq;
    rt::log::debug(log_target::keyboard, "coalescible input packet dropped: channel closed",
                   {rt::log::field("target", device.to_string())});
}

void park_outbound_packet(SessionEntry& session, const core::DeviceId& device, core::Packet packet) {
    if (session.deferred.empty()) {
        rt::log::warn(log_target::keyboard, "outbound input queue full — parking key/control packets",
                      {rt::log::field("target", device.to_string())});
    }
    while (session.deferred.size() >= k_max_deferred_packets) {
        session.deferred.pop_front();
        rt::log::warn(log_target::keyboard, "deferred input overflow — oldest packet shed",
                      {rt::log::field("target", device.to_string())});
    }
    session.deferred.push_back(std::move(packet));
}

void drain_deferred_queues(CoreState& state) {
    for (auto& [id, session] : state.sessions) {
        while (!session.deferred.empty()) {
            auto sent = session.priority.try_send(std::move(session.deferred.front()));
            session.deferred.pop_front();
            if (sent) continue;
            if (sent.error().is_full()) {
                session.deferred.push_front(std::move(sent.error().value));
            } else {
                session.deferred.clear();
            }
            break;
        }
    }
}

std::optional<Bounds> bounding_box(std::span<const platform::ScreenRect> rects) {
    if (rects.empty()) return std::nullopt;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Bounds b{nan, nan, nan, nan};
    for (const auto& r : rects) {
        b.min_x = std::fmin(b.min_x, r.x);
        b.min_y = std::fmin(b.min_y, r.y);
        b.max_x = std::fmax(b.max_x, r.x + r.w);
        b.max_y = std::fmax(b.max_y, r.y + r.h);
    }
    return b;
}

std::pair<double, double> local_desktop_size(CoreState& state) {
    if (state.geometry) {
        if (auto rects = state.geometry->monitor_rects(); rects && !rects->empty()) {
            if (auto b = bounding_box(*rects)) return {b->max_x - b->min_x, b->max_y - b->min_y};
        }
    }
    return {1920.0, 1080.0};
}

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
    // Onto the nearest monitor when the point falls in a gap between them.
    std::optional<platform::PointerPos> best;
    double best_d = std::numeric_limits<double>::infinity();
    for (const auto& r : rects) {
        const platform::PointerPos c{std::clamp(at.x, r.x, r.x + std::max(0.0, r.w - 1)),
                                     std::clamp(at.y, r.y, r.y + std::max(0.0, r.h - 1))};
        const double d = std::hypot(c.x - at.x, c.y - at.y);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best ? best : at;
}

std::vector<core::Edge> crossable_edges(const CoreState& state) {
    std::vector<core::Edge> out;
    for (auto e : {core::Edge::Left, core::Edge::Right, core::Edge::Top, core::Edge::Bottom}) {
        if (!core::neighbours_on_side(state.config().layout, state.self(), e).empty()) out.push_back(e);
    }
    return out;
}

double position_on_target(const core::Place& own, const core::Place& target, core::Edge edge, double p) {
    const double lt = side_length(target, edge);
    if (!(lt > 0)) return 0.5;
    const double v = (p * side_length(own, edge) + side_start(own, edge) - side_start(target, edge)) / lt;
    return core::float_clamp(v, 0.0, 1.0);
}

std::optional<core::DeviceId> keyboard_target(const CoreState& state) {
    if (state.kbd_owner) return state.kbd_owner->first;
    if (state.sessions.size() == 1) return state.sessions.begin()->first;
    return std::nullopt;
}

void set_focus_held(CoreState& state, bool held) {
    if (state.focus_held == held) return;
    state.focus_held = held;
    std::vector<core::DeviceId> ids;
    for (const auto& [id, s] : state.sessions) ids.push_back(id);
    for (const auto& id : ids) queue_input_packet(state, id, core::Focus{0, held});
}

void update_follow_focus_keyboard(CoreState& state) {
    const bool want = state.config().share_keyboard && keyboard_target(state) && !state.controlled_by &&
                      !state.focus_held && !state.focus && state.capture && state.capture->can_forward_keyboard();
    if (want == state.forwarding_keyboard) return;
    auto sink = want ? std::optional<platform::CaptureSink>(make_capture_sink(state)) : std::nullopt;
    if (auto r = state.capture->set_keyboard_forward(std::move(sink)); r) {
        state.forwarding_keyboard = want;
    } else {
        rt::log::warn(log_target::keyboard, fmt::format("keyboard forwarding not changed: {}", r.error().text()));
    }
}

void update_edge_barriers(CoreState& state) {
    if (!state.capture) return;
    std::vector<core::Edge> edges;
    if (!state.focus && !state.input_locked) edges = crossable_edges(state);
    state.capture->set_active_edges(std::move(edges));
}

void arm_capture_edges(CoreState& state) {
    if (!state.capture || !state.capture->edge_triggered()) return;
    std::vector<core::Edge> edges;
    if (!state.focus && !state.input_locked) edges = crossable_edges(state);
    if (auto r = state.capture->arm_edges(std::move(edges), make_capture_sink(state)); !r) {
        rt::log::warn(log_target::control, fmt::format("arming capture edges failed: {}", r.error().text()));
    }
}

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

platform::CaptureSink make_capture_sink(CoreState& state) { return platform::CaptureSink(state.capture_tx); }

asio::awaitable<void> take_control_of_remote(CoreState& state, core::DeviceId target, core::Edge edge,
                                             double position) {
    queue_input_packet(state, target, core::EdgeEnter{0, edge, position});
    state.focus = target;
    state.active_peer = target;
    state.focus_held = false;
    state.edge_armed = false;
    state.double_tap_armed_ms.reset();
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

asio::awaitable<void> start_capture_and_take_control(CoreState& state, core::DeviceId target, core::Edge edge,
                                                     double position) {
    if (!state.capture) co_return;
    if (auto r = state.capture->start(make_capture_sink(state)); !r) {
        rt::log::warn(log_target::control, fmt::format("input capture failed: {}", r.error().text()));
        state.capture_notice_sent = false;
        co_await report_capture_unavailable(state);
        co_return;
    }
    co_await take_control_of_remote(state, target, edge, position);
}

void return_control_home(CoreState& state, bool tell_peer, std::optional<platform::PointerPos> warp) {
    if (!state.focus) return;
    const auto peer = *state.focus;
    if (state.capture) {
        if (auto r = state.capture->release_at(warp); !r) {
            rt::log::warn(log_target::control, fmt::format("input capture stop failed: {}", r.error().text()));
        }
    }
    if (tell_peer) queue_input_packet(state, peer, core::EdgeLeave{0, 0.5});
    state.focus.reset();
    state.edge_armed = false;
    state.outbound_modifiers = 0;
    state.outbound_held_keys.clear();
    state.outbound_held_source.reset();
    state.motion_accum = {0, 0};
    set_focus_held(state, true);
    update_edge_barriers(state);
    arm_capture_edges(state);
    update_follow_focus_keyboard(state);
    UiEvent status = ui::ControlStatus{};
    try_send_ui_event(state.net.ui_tx, std::move(status));
    rt::log::info(log_target::control, "control returned to local");
}

void end_controlled_span(CoreState& state) {
    state.controlled_by.reset();
    rt::log::info(log_target::control, "controlled span ended — keyboard tally");
    state.focus_held = false;
    state.local_hand_active = false;
    state.edge_armed = false;
    if (state.injector) (void)state.injector->release_held();
    arm_capture_edges(state);
    update_follow_focus_keyboard(state);
}

asio::awaitable<void> report_capture_unavailable(CoreState& state) {
    if (!state.capture || state.capture_notice_sent || state.capture->is_ready()) co_return;
    state.capture_notice_sent = true;
    UiEvent notice = ui::CaptureNotice{state.capture->unavailable_notice(), false};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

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

void flush_pointer_motion(CoreState& state) {
    const auto [dx, dy] = std::exchange(state.motion_accum, {0.0, 0.0});
    state.last_motion_flush = state.now();
    state.motion_deadline = state.last_motion_flush + state.move_interval;
    if (!state.focus) return;
    auto it = state.sessions.find(*state.focus);
    if (it == state.sessions.end()) return;
    // Motion is never parked: a newer move soon replaces a lost one.
    if (it->second.priority.try_send(core::MouseMove{state.outbound_seq + 1, dx, dy})) ++state.outbound_seq;
}

asio::awaitable<void> drain_captured_input(CoreState& state, rt::Receiver<platform::CaptureEvent>& rx,
                                           platform::CaptureEvent first) {
    std::optional<platform::CaptureEvent> other;  // the pending non-input event
    std::optional<platform::InputEvent> pending;
    if (auto* in = std::get_if<platform::capture::Input>(&first)) {
        pending = std::move(in->input);
    } else {
        other = std::move(first);
    }
    while (pending) {
        if (!state.focus) {
            state.last_captured_input = state.now();
            break;
        }
        auto* motion = std::get_if<platform::input::Motion>(&*pending);
        if (!motion) {
            handle_captured_input(state, *pending);
            pending.reset();
            break;
        }
        double dx = motion->dx;
        double dy = motion->dy;
        pending.reset();
        for (;;) {
            auto next = rx.try_recv();
            if (!next) break;
            if (auto* in = std::get_if<platform::capture::Input>(&*next)) {
                if (auto* m = std::get_if<platform::input::Motion>(&in->input)) {
                    dx += m->dx;
                    dy += m->dy;
                    continue;
                }
                pending = std::move(in->input);
            } else {
                other = std::move(*next);
            }
            break;
        }
        handle_captured_input(state, platform::input::Motion{dx, dy});
        if (other) {
            if (pending) {
                handle_captured_input(state, *pending);
                pending.reset();
            }
            break;
        }
    }
    if (!other) co_return;
    if (auto* e = std::get_if<platform::capture::EdgeActivated>(&*other)) {
        co_await handle_edge_activation(state, e->edge, e->position);
    } else if (std::holds_alternative<platform::capture::Deactivated>(*other)) {
        if (state.focus) {
            rt::log::warn(log_target::keyboard, "capture deactivated by the OS — releasing remote control");
            return_control_home(state, true, std::nullopt);
        }
    } else if (auto* f = std::get_if<platform::capture::ForwardedKey>(&*other)) {
        handle_forwarded_key(state, f->input);
    }
    // Chords are recognised from captured keys on this platform; none arrive here.
}

asio::awaitable<void> handle_edge_activation(CoreState& state, core::Edge edge, double position) {
    const double p = core::float_clamp(position, 0.0, 1.0);
    const auto edge_field = rt::log::field("edge", core::debug_name(edge));
    const bool controlled = state.controlled_by.has_value();
    const bool eligible = !state.input_locked && (controlled || !state.focus);
    if (eligible) {
        const auto& layout = state.config().layout;
        const core::Place* own = core::place_of(layout, state.self());
        std::optional<core::DeviceId> unconnected;
        if (own) {
            for (const auto& n : core::neighbours_on_side(layout, state.self(), edge)) {
                if (!(n.start - k_stretch_slack <= p && p <= n.end + k_stretch_slack)) continue;
                if (!state.sessions.contains(n.uuid)) {
                    if (!unconnected) unconnected = n.uuid;
                    continue;
                }
                const core::Place* other = core::place_of(layout, n.uuid);
                const double target_pos = other ? position_on_target(*own, *other, edge, p) : 0.5;
                if (state.extend && state.extend->peer == n.uuid) {
                    rt::log::debug(log_target::control, "barrier hit while extending — released, not a crossing",
                                   {edge_field});
                    if (state.capture) (void)state.capture->release_at(std::nullopt);
                    co_return;
                }
                if (controlled) {
                    const auto controller = state.controlled_by->first;
                    release_controller(state, position);
                    rt::log::info(log_target::control, "local barrier hit while controlled — flipping control (ADR-175)",
                                  {rt::log::field("controller", controller.to_string()), edge_field});
                }
                co_await take_control_of_remote(state, n.uuid, edge, target_pos);
                co_return;
            }
        }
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
    std::optional<platform::PointerPos> warp;
    if (state.geometry) {
        if (auto rects = state.geometry->monitor_rects()) warp = entry_point_on_edge(*rects, edge, position);
    }
    (void)state.capture->release_at(warp);
}

asio::awaitable<void> handle_inbound_packet(CoreState& state, core::Packet packet, core::DeviceId from) {
    if (auto* bye = std::get_if<core::Bye>(&packet)) {
        state.user_disconnected.insert(from);
        rt::log::info(log_target::lifecycle,
                      bye->reason == core::ByeReason::AutoConnectOff ? "peer does not auto-connect — not dialing it again"
                                                                      : "peer disconnected us — not dialing back",
                      {rt::log::field("peer", from.to_string())});
        co_return;
    }
    if (auto* f = std::get_if<core::Features>(&packet)) {
        const bool hides = std::ranges::find(f->features, "pref:hide-stats-overlay") != f->features.end();
        state.peer_features[from] = std::move(f->features);
        if (state.extend && state.extend->peer == from) {
            UiEvent overlay = ui::StatsOverlay{hides};
            co_await send_ui_event(state.net.ui_tx, std::move(overlay));
        }
        co_return;
    }
    rt::log::debug(log_target::control, "inbound packet not handled yet",
                   {rt::log::field("peer", from.to_string()), rt::log::field("packet", core::debug_text(packet))});
}

}  // namespace tandemdesk::app
