// Being controlled: EdgeEnter, injected pointer and keys, key repeat, leaving the screen.
#include "app/control/controlled.hpp"
#include "app/transfer/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/clipboard/clipboard_state.hpp"
#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/motion.hpp"
#include "app/state/outbound.hpp"
#include "app/control/keyboard.hpp"
#include "app/control/local_hand.hpp"
#include "core/overloaded.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// A keyboard source keeps the keyboard this long after its last key.
constexpr auto k_keyboard_claim = 800ms;
// Wait before an injected key starts to repeat here. It applies only with an injector whose
// guards_key_repeat() is false, since repeat_slot is filled only then.
constexpr auto k_first_repeat = 500ms;
// Shorter than k_first_repeat on purpose of order: a key whose source fell silent is let go at 340
// ms, before the first repeat at 500 ms. With a report every 150 ms, one lost report is survived,
// because the next comes at 300 ms.
constexpr auto k_stall_guard = 340ms;
// Modifiers are not listed in InputHeld, so only a source that fell silent lets them go:
// a live one confirms what it holds every 150 ms.
constexpr auto k_modifier_guard = 2s;
// About 30 repeats a second once the first delay is over.
constexpr auto k_repeat_every = 33ms;
// Keeps a position that rounding pushed just past the end of a neighbour's span from falling
// between two neighbours.
constexpr double k_span_slack = 1e-6;
constexpr std::size_t k_max_text_bytes = 32;
// Bit n of a modifier mask stands for key 224 + n, so the eight bits cover keys 224 to 231.
constexpr std::uint32_t k_first_modifier = 224;

// A pointer that leaves the controller through its right edge comes in through our left one. The
// return after the switch is reached only by a value outside the four edges.
core::Edge opposite(core::Edge e) {
    switch (e) {
        case core::Edge::Left:
            return core::Edge::Right;
        case core::Edge::Right:
            return core::Edge::Left;
        case core::Edge::Top:
            return core::Edge::Bottom;
        case core::Edge::Bottom:
            return core::Edge::Top;
    }
    return e;
}

// The position comes from a packet, so NaN or infinity is possible; either becomes the middle of
// the edge.
double finite_or_half(double v) { return std::isfinite(v) ? v : 0.5; }

// Position `p` on our `edge` as the controller reads it: on the controller's own side
// when it is the computer across there, else unchanged. The controller puts its pointer
// back at what it is told, so the two screens' heights must be settled here.
double position_for_controller(const CoreState& state, const core::DeviceId& controller, core::Edge edge, double p) {
    // The layout is asked from our side of the edge, and its answer counts only if the computer it
    // finds at p is this controller. With another computer or none there, p goes back as it came.
    const auto across = core::edge_target(state.config().layout, state.self(), edge, p);
    return across && across->uuid == controller ? across->position : p;
}

// 1 to 32 bytes of UTF-8 without C0 or C1 control characters or DEL.
bool text_is_well_formed(std::string_view text) {
    if (text.empty() || text.size() > k_max_text_bytes) return false;
    // Takes one whole sequence per turn. The bytes C3 A9 give 03, then (03 << 6) | 29 = E9, which
    // passes; C2 85 gives 85, a C1 control, and the whole text is refused.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (lead < 0x80) {
            cp = lead;
            len = 1;
        } else if ((lead & 0xe0) == 0xc0) {
            cp = lead & 0x1f;
            len = 2;
        } else if ((lead & 0xf0) == 0xe0) {
            cp = lead & 0x0f;
            len = 3;
        } else if ((lead & 0xf8) == 0xf0) {
            cp = lead & 0x07;
            len = 4;
        } else {
            // A continuation byte, or a byte from F8 up, cannot begin a sequence.
            return false;
        }
        // Must come before the inner loop, which would otherwise read past the end of a text cut
        // off in mid-sequence.
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
        i += len;
    }
    return true;
}

// A failed injection is only logged; the caller carries on as if it had worked.
void warn_injection(const platform::PlatformResult& r) {
    if (!r) rt::log::warn(log_target::control, fmt::format("input injection failed: {}", r.error().text()));
}

// Brings the injector's modifier keys to `wanted`, one key per differing bit.
void reconcile_modifiers(CoreState& state, std::uint8_t wanted) {
    for (unsigned bit = 0; bit < 8; ++bit) {
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        // XOR leaves the bits that differ. With 0b0001 down and 0b0011 wanted, only bit 1 differs,
        // so key 225 is pressed and key 224 is not touched.
        if (((wanted ^ state.control.injected_modifiers) & mask) == 0) continue;
        const bool pressed = (wanted & mask) != 0;
        if (auto r = state.injector->key(k_first_modifier + bit, wanted, pressed); r) {
            // The record changes only when the injector accepted the key, so a modifier that
            // failed is tried again at the next reconcile.
            state.control.injected_modifiers ^= mask;
        } else {
            rt::log::warn(log_target::control, fmt::format("modifier reconcile failed: {}", r.error().text()));
        }
    }
}

void suppress_motion(CoreState& state) {
    // The flag outlasts this packet: the first move handled after the local hand has gone quiet
    // sees it in apply_motion and puts the injector back at the real pointer position.
    state.control.moves_suppressed = true;
    set_local_hand_active(state, true);
}

void record_move_stats(CoreState& state, double dx, double dy) {
    if (!state.control.move_stats) return;
    auto& st = *state.control.move_stats;
    const auto now = state.now();
    if (st.last_move) {
        const double gap = std::chrono::duration<double, std::milli>(now - *st.last_move).count();
        st.max_gap_ms = std::max(st.max_gap_ms, gap);
        if (gap > 20) ++st.gaps_over_20ms;
    }
    st.last_move = now;
    st.max_step_px = std::max(st.max_step_px, std::hypot(dx, dy));
    ++st.moves;
    // The window closes on the first move at least a second after it began, so a pause in the
    // moves makes it longer than a second.
    if (now - st.started < 1s) return;
    rt::log::info(log_target::control, "inbound move cadence",
                  {field("moves_per_s", st.moves), field("max_gap_ms", fmt::format("{:.1f}", st.max_gap_ms)),
                   field("max_step_px", fmt::format("{:.1f}", st.max_step_px)),
                   field("gaps_over_20ms", st.gaps_over_20ms)});
    st = MoveStats{};
    st.started = now;
    // The reset above also cleared last_move. Setting it again lets the gap to the next move be
    // measured across the window border.
    st.last_move = now;
}

void return_to_controller(CoreState& state, const core::DeviceId& controller, double position) {
    // The drag is collected and its transfer started before the span ends, and the span ends
    // before the controller is told. Files are checked for emptiness here because the list is
    // moved away below.
    auto files = harvest_drag_at_crossing(state);
    if (files && !files->empty()) state.drag_drop->cancel_local_drag();
    (void)start_drag_transfer(state, controller, std::move(files));
    end_controlled_span(state);
    send_control_packet(state, controller, core::EdgeLeave{0, position});
    rt::log::info(log_target::control, "cursor crossed back — control returned", {field("from", controller.to_string())});
}

// The message goes to the controller, not to the third computer: it names the target, the edge the
// pointer left by and the position in the target's terms. Our own span is closed first.
void hand_off(CoreState& state, const core::DeviceId& controller, const core::DeviceId& to, core::Edge edge,
              double position) {
    end_controlled_span(state);
    send_control_packet(state, controller, core::EdgeHandoff{0, to, edge, position});
    rt::log::info(log_target::control, "cursor crossed toward a third machine — handing off",
                  {field("from", controller.to_string()), field("to", to.to_string()),
                   field("edge", core::debug_name(edge))});
}

// True when the motion to (x, y) took the pointer off this computer: back to the
// controller or on to a third computer. Never while the input is locked.
bool cross_out(CoreState& state, std::span<const platform::ScreenRect> rects, double x, double y) {
    // Needs controlled_by to be set, which apply_motion checks. Both values are copies, because
    // the id is still used after end_controlled_span has run.
    const auto controller = state.control.controlled_by->first;
    const auto entry = state.control.controlled_by->second;
    const auto& layout = state.config().layout;
    // Across the entry edge control goes home whatever the arrangement puts there.
    if (auto p = edge_crossing(rects, entry, x, y)) {
        return_to_controller(state, controller, position_for_controller(state, controller, entry, *p));
        return true;
    }
    // Null when this computer has no place in the layout. Then the entry edge above is the only
    // way out.
    const core::Place* own = core::place_of(layout, state.self());
    bool recorded = false;
    // The order decides at a corner: a move past both the right and the top edge tries the right
    // one first, and the top only if the right leads nowhere.
    for (auto edge : {core::Edge::Right, core::Edge::Left, core::Edge::Top, core::Edge::Bottom}) {
        if (edge == entry) continue;
        const auto p = edge_crossing(rects, edge, x, y);
        if (!p || !own) continue;
        std::optional<core::DeviceId> covering;
        std::optional<core::DeviceId> target;
        for (const auto& n : core::neighbours_on_side(layout, state.self(), edge)) {
            if (!(n.start - k_span_slack <= *p && *p <= n.end + k_span_slack)) continue;
            // covering is the first neighbour at this point, connected or not; target is the first
            // one with a session. They differ when an offline and a connected neighbour both reach
            // the point, as at p = 0.5 between spans 0 to 0.5 and 0.5 to 1.
            if (!covering) covering = n.uuid;
            if (state.sessions.contains(n.uuid)) {
                target = n.uuid;
                break;
            }
        }
        const core::Place* target_place = target ? core::place_of(layout, *target) : nullptr;
        if (target_place) {
            // p is a fraction of our edge; q is the matching place on the target, worked out from
            // both places in the layout. The receiver therefore needs no further conversion.
            const double q = position_on_target(*own, *target_place, edge, *p);
            if (*target == controller) {
                return_to_controller(state, controller, q);
                return true;
            }
            // A drop in progress stays on this computer.
            if (state.transfer.pending_drop) return false;
            hand_off(state, controller, *target, edge, q);
            return true;
        }
        // No crossing is possible at this edge and the neighbour there is offline, so it is
        // remembered. Only the first such edge of a move counts, and the loop goes on, since
        // another edge may still lead out.
        if (!recorded && !state.transfer.pending_drop && covering && !state.sessions.contains(*covering)) {
            state.control.unreachable_neighbour = covering;
            recorded = true;
        }
    }
    return false;
}

void inject_relative(CoreState& state, double dx, double dy) {
    state.control.last_injection_ms = state.wall_ms();
    warn_injection(state.injector->move_relative(dx, dy));
}

// Order matters here: the local hand wins over everything, then the injector is brought up to
// date, then a crossing is looked for, and only a move that stays on this computer is injected.
void apply_motion(CoreState& state, const core::MouseMove& m, bool recent) {
    if (recent) {
        suppress_motion(state);
        return;
    }
    record_move_stats(state, m.dx, m.dy);
    auto rects = state.geometry->monitor_rects();
    auto pos = state.geometry->pointer_position();
    if (!rects || !pos) {
        // Without monitors or a pointer position neither a crossing nor a clamped target can be
        // worked out. The move is still injected, and the estimate is dropped because it no longer
        // matches the pointer.
        state.control.pointer_estimate.reset();
        inject_relative(state, m.dx, m.dy);
        return;
    }
    if (state.control.moves_suppressed) {
        // The injector's idea of the pointer follows where the local hand left it.
        state.control.moves_suppressed = false;
        set_local_hand_active(state, false);
        (void)state.injector->move_absolute(pos->x, pos->y);
    }
    // The target is left unclamped for the crossing test, since clamping would hide the crossing.
    // On a screen 1920 wide, a pointer at 1915 moved by 10 gives 1925, past the right edge; if
    // nothing takes it there, the estimate becomes 1920.
    const double x = pos->x + m.dx;
    const double y = pos->y + m.dy;
    // A move that crosses out is used up: it is not injected, and the estimate is left alone.
    if (state.control.controlled_by && !state.control.input_locked && cross_out(state, *rects, x, y)) return;
    const auto [cx, cy] = clamp_to_monitors(*rects, x, y);
    state.control.pointer_estimate = platform::PointerPos{cx, cy};
    inject_relative(state, m.dx, m.dy);
}

void apply_warp(CoreState& state, const core::MouseWarp& w, bool recent) {
    if (recent) {
        suppress_motion(state);
        return;
    }
    // Only the estimate is clamped; the injector gets the coordinates as sent. A warp is not
    // tested for a crossing, so it cannot end the controlled span.
    if (auto rects = state.geometry->monitor_rects(); rects) {
        const auto [cx, cy] = clamp_to_monitors(*rects, w.x, w.y);
        state.control.pointer_estimate = platform::PointerPos{cx, cy};
    } else {
        state.control.pointer_estimate = platform::PointerPos{w.x, w.y};
    }
    state.control.last_injection_ms = state.wall_ms();
    warn_injection(state.injector->move_absolute(w.x, w.y));
}

// The controller let go of a drop it dragged here. A native session that never got its
// press (or still waits for it) cannot deliver, so the files land in the drop folder.
void release_onto_drop(CoreState& state, const core::DeviceId& from) {
    // The caller has checked that a drop is pending. A drop without a native session is finished
    // at once; a native one whose press went through and was taken up needs just the button
    // release; any other native one is cancelled and turned into a drop-folder one first.
    auto& drop = *state.transfer.pending_drop;
    if (!drop.native) {
        drop_released(state, from);
        return;
    }
    if (drop.press_fired && !(state.drag_drop && state.drag_drop->native_drop_awaiting_press())) {
        warn_injection(state.injector->button(core::PointerButton::left(), false));
        return;
    }
    rt::log::info(log_target::dragdrop, "release with the native session not engaged — using the drop folder",
                  {field("from", from.to_string())});
    if (state.drag_drop) state.drag_drop->cancel_native_drop();
    // If the press was injected, its release must follow even though the native session is given
    // up, or the left button would stay down.
    if (drop.press_fired) warn_injection(state.injector->button(core::PointerButton::left(), false));
    fall_back_to_drop_folder(state);
    drop_released(state, from);
    update_edge_barriers(state);
}

void apply_button(CoreState& state, const core::DeviceId& from, const core::MouseButton& b, bool recent) {
    const bool left = b.button.kind == core::PointerButton::Kind::Left;
    auto& held = state.control.injected_buttons;
    // Erasing first keeps a repeated press from being listed twice and also serves the release. A
    // press dropped for the local hand is not listed, so the stall guard has nothing to release
    // for it.
    std::erase(held, b.button);
    if (b.pressed && !recent) held.push_back(b.button);
    // Only the computer that brought the drop can finish it with its release, and only when the
    // drop waits for a remote release. This comes before the local-hand check, so a busy local
    // hand does not hold up the drop.
    if (left && !b.pressed && state.transfer.pending_drop && state.transfer.pending_drop->from == from &&
        state.transfer.pending_drop->trigger == DropTrigger::RemoteRelease) {
        release_onto_drop(state, from);
        return;
    }
    if (recent) {
        set_local_hand_active(state, true);
        if (b.pressed) {
            rt::log::debug(log_target::control, "inbound button down dropped — the local hand owns the pointer",
                           {field("button", core::debug_text(b.button))});
            return;
        }
        // A release still goes through, so nothing stays pressed.
    } else if (left && b.pressed && state.drag_drop) {
        // Told before the press is injected, and not for presses the local hand blocked.
        state.drag_drop->note_left_press();
    }
    warn_injection(state.injector->button(b.button, b.pressed));
}

void apply_key_down(CoreState& state, const core::KeyDown& k) {
    // Modifier keys were already settled from the packet's mask by reconcile_modifiers; injecting
    // them here would press them twice.
    if (is_modifier_usage(k.keycode)) return;
    if (!state.injector->guards_key_repeat()) {
        // There is one slot, so only the latest key repeats: with A held and B pressed, B takes
        // over.
        state.control.repeat_slot = RepeatSlot{k.keycode, k.modifiers, std::nullopt, state.now() + k_first_repeat};
    }
    warn_injection(state.injector->key(k.keycode, k.modifiers, true));
}

void apply_key_up(CoreState& state, const core::KeyUp& k) {
    if (is_modifier_usage(k.keycode)) return;
    // Only the repeating key's own release stops the repeat. With B repeating, letting go of A
    // changes nothing.
    if (state.control.repeat_slot && state.control.repeat_slot->usage == k.keycode) state.control.repeat_slot.reset();
    warn_injection(state.injector->key(k.keycode, k.modifiers, false));
}

void apply_text(CoreState& state, const core::KeyText& t) {
    if (!state.injector->guards_key_repeat()) {
        // The slot keeps the text, so a repeat types it again instead of pressing the key.
        state.control.repeat_slot = RepeatSlot{t.keycode, 0, t.text, state.now() + k_first_repeat};
    }
    if (state.injector->type_text(t.text)) return;
    // This injector cannot type text: the key itself goes down, the controller's KeyUp
    // releases it.
    warn_injection(state.injector->key(t.keycode, 0, true));
}

void log_malformed_text(const core::DeviceId& from) {
    rt::log::debug(log_target::control, "malformed KeyText dropped", {field("from", from.to_string())});
}

void log_not_controller(const core::DeviceId& from) {
    rt::log::debug(log_target::control, "input packet ignored — sender does not control us",
                   {field("from", from.to_string())});
}

}  // namespace

// Keeps, for each pressed key, the time it was last confirmed, which release_stalled_keys measures
// against. A fresh press or release also cancels any wish to re-press the key after a stall.
void note_injected_key(CoreState& state, std::uint32_t keycode, bool pressed) {
    if (pressed) {
        state.control.injected_held[keycode] = state.now();
    } else {
        state.control.injected_held.erase(keycode);
    }
    state.control.stall_released.erase(keycode);
}

// Leaves injected_held alone, so callers drop the key from it themselves. The repeat is stopped
// even without an injector.
void release_injected_key(CoreState& state, std::uint32_t keycode) {
    if (state.control.repeat_slot && state.control.repeat_slot->usage == keycode) state.control.repeat_slot.reset();
    if (state.injector) (void)state.injector->key(keycode, 0, false);
}

// Does not ask who the sender is: route_controller_input and keyboard_gate settle that before
// calling. Modifiers are set first, then the key is recorded, then the packet itself is carried
// out.
void apply_controller_input(CoreState& state, const core::DeviceId& from, core::Packet packet) {
    if (!state.injector || !state.geometry) return;
    if (const auto* t = std::get_if<core::KeyText>(&packet); t && !text_is_well_formed(t->text)) {
        log_malformed_text(from);
        return;
    }
    state.last_outbound_input = state.now();
    // Every well-formed packet counts as a sign of life, and so puts off the release of held
    // buttons and modifiers in release_stalled_keys.
    state.control.driver_heard = state.now();
    // Asked once, so the modifier step and the handler below agree on who owns the pointer.
    const bool recent = local_hand_recent(state);

    std::optional<std::uint8_t> wanted;
    std::optional<std::pair<std::uint32_t, bool>> key;
    if (const auto* d = std::get_if<core::KeyDown>(&packet)) {
        wanted = d->modifiers;
        key = std::pair{d->keycode, true};
    } else if (const auto* u = std::get_if<core::KeyUp>(&packet)) {
        wanted = u->modifiers;
        key = std::pair{u->keycode, false};
    } else if (const auto* t = std::get_if<core::KeyText>(&packet)) {
        // Masking what is already down can only clear bits, so text may let modifiers go but does
        // not press one.
        wanted = static_cast<std::uint8_t>(state.control.injected_modifiers & k_shift_alt_bits);
        key = std::pair{t->keycode, true};
    } else if (const auto* b = std::get_if<core::MouseButton>(&packet); b && !recent) {
        // While the local hand is active, a button packet leaves the modifiers as they are.
        wanted = b->modifiers;
    }
    // Has to come before the key or button is injected, so that it lands with the right modifiers
    // down.
    if (wanted) reconcile_modifiers(state, *wanted);
    // Modifiers stay out of injected_held; otherwise the 340 ms guard would release them, as
    // InputHeld does not confirm them.
    if (key && !is_modifier_usage(key->first)) note_injected_key(state, key->first, key->second);

    std::visit(core::Overloaded{
                   [&](const core::MouseMove& m) { apply_motion(state, m, recent); },
                   [&](const core::MouseWarp& w) { apply_warp(state, w, recent); },
                   [&](const core::MouseButton& b) { apply_button(state, from, b, recent); },
                   [&](const core::Scroll& s) {
                       if (recent) {
                           set_local_hand_active(state, true);
                           return;
                       }
                       warn_injection(state.injector->wheel(s.dx, s.dy));
                   },
                   [&](const core::KeyDown& k) { apply_key_down(state, k); },
                   [&](const core::KeyUp& k) { apply_key_up(state, k); },
                   [&](const core::KeyText& t) { apply_text(state, t); },
                   [](const auto&) {},
               },
               packet);
}

// The pointer path: only the computer that controls us gets through, and packets from others are
// logged and dropped.
void route_controller_input(CoreState& state, const core::DeviceId& from, core::Packet packet) {
    if (state.control.controlled_by && state.control.controlled_by->first == from) {
        apply_controller_input(state, from, std::move(packet));
        return;
    }
    log_not_controller(from);
}

// Refuses or takes control in stages: chain check, entry point, warp, and only then the shared
// state. A refusal answers with EdgeLeave, so that the controller gets its pointer back.
void accept_edge_enter(CoreState& state, const core::DeviceId& from, const core::EdgeEnter& enter) {
    const double position = finite_or_half(enter.position);
    const auto local_edge = opposite(enter.edge);
    const auto bounce = [&](bool warn) {
        if (warn) {
            rt::log::warn(log_target::control, "cannot accept control — bouncing it back", {field("from", from.to_string())});
            // The controller goes home on this EdgeLeave: a span it had with us must not
            // outlive it, holding its keys and the controlled state.
            if (state.control.controlled_by && state.control.controlled_by->first == from) end_controlled_span(state);
        }
        // The position came in our terms; it goes back in the controller's.
        send_control_packet(state, from, core::EdgeLeave{0, position_for_controller(state, from, local_edge, position)});
    };
    // Refused while another computer controls us or while the focus is set here. The present
    // controller may enter again; that renews its span with the new edge.
    if ((state.control.controlled_by && state.control.controlled_by->first != from) || state.control.focus) {
        rt::log::info(log_target::control, "already in a control chain — bouncing EdgeEnter", {field("from", from.to_string())});
        bounce(false);
        return;
    }
    auto rects = state.geometry->monitor_rects();
    const auto entry = rects ? entry_point_on_edge(*rects, local_edge, position) : std::nullopt;
    if (!entry) {
        bounce(true);
        return;
    }
    // The warp is tried before any state is set, so a failure needs no undoing beyond a span the
    // same controller already had.
    if (auto r = state.injector->move_absolute(entry->x, entry->y); !r) {
        rt::log::warn(log_target::control, fmt::format("warp on EdgeEnter failed: {}", r.error().text()));
        bounce(true);
        return;
    }
    state.control.controlled_by = std::pair{from, local_edge};
    state.control.input_tally = InputTally{};
    if (!(state.extend.session && state.extend.session->receiver)) state.injector->entry_warp_hook();
    std::optional<platform::PointerPos> estimate;
    // The monitors are read afresh after the hook, not taken from the earlier reading, so the
    // estimate fits the geometry as it is now.
    if (auto again = state.geometry->monitor_rects(); again) estimate = entry_point_on_edge(*again, local_edge, position);
    const auto now_ms = state.wall_ms();
    // Gives the local-hand detector a new starting point after the warp. It gets the same time as
    // last_injection_ms, so both count from one moment.
    reset_local_hand_detector(state, estimate, now_ms);
    state.control.last_injection_ms = now_ms;
    state.control.takeover_named = false;
    update_edge_barriers(state);
    set_focus_held(state, true);
    update_follow_focus_keyboard(state);
    rt::log::info(log_target::control, "now controlled by remote",
                  {field("from", from.to_string()), field("local_edge", core::debug_name(local_edge)),
                   field("position", position)});
}

// Shares one keyboard among several sources. A sender not allowed by keyboard_allowed_from falls
// back to the controller check; the others compete with the local keys and with the last source
// for it.
void keyboard_gate(CoreState& state, const core::DeviceId& from, core::Packet packet) {
    if (const auto* t = std::get_if<core::KeyText>(&packet); t && !text_is_well_formed(t->text)) {
        log_malformed_text(from);
        return;
    }
    if (!keyboard_allowed_from(state, from)) {
        route_controller_input(state, from, std::move(packet));
        return;
    }
    const auto now = state.now();
    // Without a capture backend, or when it cannot tell, the local keyboard counts as idle.
    const auto idle = state.capture ? state.capture->local_keys_idle() : std::nullopt;
    const bool local_busy = idle && *idle < k_keyboard_claim;
    // The claim lapses by itself: if A's last key came at 0 ms, a key from B at 500 ms is dropped,
    // while one at 900 ms gets through and makes B the owner.
    const bool other_owner = state.control.kbd_owner && state.control.kbd_owner->first != from && now - state.control.kbd_owner->second < k_keyboard_claim;
    const bool is_down = std::holds_alternative<core::KeyDown>(packet);
    const bool is_text = std::holds_alternative<core::KeyText>(packet);
    if (!local_busy && !other_owner) {
        // A press or text takes the keyboard; a release only extends the claim of a source that
        // already has it.
        if (is_down || is_text || (state.control.kbd_owner && state.control.kbd_owner->first == from)) state.control.kbd_owner = std::pair{from, now};
        if (is_down) ++state.control.input_tally.downs;
        if (is_text) ++state.control.input_tally.text;
        apply_controller_input(state, from, std::move(packet));
        return;
    }
    if (is_down || is_text) {
        ++state.control.input_tally.dropped;
        rt::log::debug(log_target::control, "keyboard stream owned by another source — key dropped",
                       {field("from", from.to_string())});
        return;
    }
    const auto* up = std::get_if<core::KeyUp>(&packet);
    if (!up) return;
    ++state.control.input_tally.bare_ups;
    // A release from a source that lost the keyboard still lets its key go.
    if (is_modifier_usage(up->keycode)) return;
    // The key is forgotten in both records before it is released, so neither the stall guard nor a
    // later InputHeld acts on it again.
    state.control.injected_held.erase(up->keycode);
    state.control.stall_released.erase(up->keycode);
    release_injected_key(state, up->keycode);
}

// Compares the source's list of held keys with ours: keys on both are refreshed, those released by
// the stall guard are pressed again, and those missing from the list are let go.
void confirm_held_keys(CoreState& state, const core::DeviceId& from, const core::InputHeld& held) {
    if (!keyboard_allowed_from(state, from)) {
        route_controller_input(state, from, held);
        return;
    }
    if (held.keys.size() > k_max_held_keys) {
        rt::log::debug(log_target::hold_guard, "oversized InputHeld ignored", {field("from", from.to_string())});
        return;
    }
    const auto now = state.now();
    // Unlike in keyboard_gate, ownership does not lapse after 800 ms here: the last owner's
    // reports count until another source takes the keyboard.
    const bool other_owner = state.control.kbd_owner && state.control.kbd_owner->first != from;
    // Whatever it lists, the controller is still there holding its buttons.
    if (!other_owner || (state.control.controlled_by && state.control.controlled_by->first == from)) {
        state.control.driver_heard = now;
    }
    if (other_owner) return;
    for (const auto key : held.keys) {
        if (is_modifier_usage(key)) continue;
        if (auto it = state.control.injected_held.find(key); it != state.control.injected_held.end()) {
            it->second = now;
            continue;
        }
        // A key that is neither held nor released by the stall guard was not pressed through this
        // path, so a report alone does not press it.
        if (state.control.stall_released.erase(key) == 0) continue;
        rt::log::info(log_target::hold_guard, "held key re-confirmed after a stall — re-pressing", {field("keycode", key)});
        if (state.injector && !state.injector->guards_key_repeat()) {
            // The repeat starts over with the full first delay, as for a new press.
            state.control.repeat_slot = RepeatSlot{key, state.control.injected_modifiers, std::nullopt, now + k_first_repeat};
        }
        if (state.injector) (void)state.injector->key(key, state.control.injected_modifiers, true);
        state.control.injected_held[key] = now;
    }
    // Collected first, because erasing from injected_held while looping over it would break the
    // loop.
    std::vector<std::uint32_t> gone;
    for (const auto& [key, at] : state.control.injected_held) {
        if (std::ranges::find(held.keys, key) == held.keys.end()) gone.push_back(key);
    }
    for (const auto key : gone) {
        rt::log::info(log_target::hold_guard, "source no longer holds key — releasing", {field("keycode", key)});
        // Not added to stall_released, since the source itself says the key is up; a later report
        // listing it will not press it again.
        state.control.injected_held.erase(key);
        release_injected_key(state, key);
    }
}

// Ends the span without an answer, as the controller already knows. A late message from a computer
// that no longer controls us changes nothing.
void controller_edge_leave(CoreState& state, const core::DeviceId& from) {
    if (!state.control.controlled_by || state.control.controlled_by->first != from) {
        log_not_controller(from);
        return;
    }
    end_controlled_span(state);
    rt::log::info(log_target::control, "controller released control", {field("from", from.to_string())});
}

// The id is taken by value because a coroutine may outlive its caller's reference.
asio::awaitable<void> toggle_input_lock_from(CoreState& state, core::DeviceId from) {
    if (!state.control.controlled_by || state.control.controlled_by->first != from) {
        rt::log::debug(log_target::control, "InputLockToggle ignored — sender does not control us",
                       {field("from", from.to_string())});
        co_return;
    }
    const bool locked = !state.control.input_locked;
    co_await set_input_lock(state, locked);
}

// Buttons and modifiers depend on when the controller was last heard, while each key has its own
// time. One key can therefore expire while the controller is still sending.
void release_stalled_keys(CoreState& state) {
    const auto now = state.now();
    auto& c = state.control;
    if (!c.injected_buttons.empty() && now - c.driver_heard > k_stall_guard) {
        // The list is emptied before the releases, so each button is tried once even if the
        // injector fails.
        for (const auto& b : std::exchange(c.injected_buttons, {})) {
            rt::log::info(log_target::hold_guard, "injected button unconfirmed past the stall guard — releasing",
                          {field("button", core::debug_text(b))});
            if (state.injector) warn_injection(state.injector->button(b, false));
        }
    }
    if (c.injected_modifiers != 0 && now - c.driver_heard > k_modifier_guard && state.injector) {
        rt::log::info(log_target::hold_guard, "input source silent — releasing the modifiers held for it",
                      {field("modifiers", static_cast<unsigned>(c.injected_modifiers))});
        reconcile_modifiers(state, 0);
        // Tried once: a key the injector would not release is not retried every tick.
        c.injected_modifiers = 0;
    }
    if (state.control.injected_held.empty()) return;
    std::vector<std::uint32_t> expired;
    for (const auto& [usage, at] : state.control.injected_held) {
        if (now - at > k_stall_guard) expired.push_back(usage);
    }
    for (auto usage : expired) {
        rt::log::info(log_target::hold_guard,
                      "injected key unconfirmed past the stall guard — releasing before it autorepeats",
                      {field("keycode", usage)});
        state.control.injected_held.erase(usage);
        // Remembered so that a source that was only slow gets its key back: confirmed at 0 ms,
        // released by a tick at 350 ms, then pressed again when a report at 400 ms still lists it.
        state.control.stall_released.insert(usage);
        release_injected_key(state, usage);
    }
}

void repeat_guarded_key(CoreState& state) {
    // Repeating needs a source that may type here: a controller, or a shared keyboard while no
    // focus is set. Once neither holds, the slot is dropped, so a later span does not begin with
    // an old key.
    if (!state.control.controlled_by && (!state.config().share_keyboard || state.control.focus)) {
        state.control.repeat_slot.reset();
        return;
    }
    if (!state.control.repeat_slot) return;
    const auto now = state.now();
    if (now < state.control.repeat_slot->deadline) return;
    // Counted from now, not from the old deadline, so a late tick gives one repeat and not a burst
    // to catch up. A key pressed at 0 ms repeats at 500 ms, then at 533 ms if the ticks are on
    // time.
    state.control.repeat_slot->deadline = now + k_repeat_every;
    if (!state.injector) return;
    auto r = state.control.repeat_slot->text ? state.injector->type_text(*state.control.repeat_slot->text)
                                     : state.injector->key(state.control.repeat_slot->usage, state.control.repeat_slot->modifiers, true);
    if (!r) {
        rt::log::warn(log_target::hold_guard, fmt::format("key-repeat injection failed: {}", r.error().text()));
        // One failure ends the repeat, which also keeps the warning from being logged every 33 ms.
        state.control.repeat_slot.reset();
    }
}

// Tests against the box around all monitors, so an inner border between two of them is no
// crossing. The result is the place along the edge from 0 to 1; nothing is returned if the edge
// was not passed.
std::optional<double> edge_crossing(std::span<const platform::ScreenRect> rects, core::Edge edge, double x, double y) {
    const auto b = bounding_box(rects);
    if (!b) return std::nullopt;
    const auto along = [](double v, double lo, double hi) {
        // An edge without length would mean dividing by zero; its position is 0.
        if (!(hi - lo > 0)) return 0.0;
        // At y = 270 on a height of 0 to 1080 this gives 0.25. The clamp matters for a move past a
        // corner, where the other coordinate is outside the box too.
        return core::float_clamp((v - lo) / (hi - lo), 0.0, 1.0);
    };
    switch (edge) {
        case core::Edge::Left:
            // Strictly less: a pointer resting exactly on the edge has not crossed it.
            if (x < b->min_x) return along(y, b->min_y, b->max_y);
            break;
        case core::Edge::Right:
            if (x > b->max_x) return along(y, b->min_y, b->max_y);
            break;
        case core::Edge::Top:
            if (y < b->min_y) return along(x, b->min_x, b->max_x);
            break;
        case core::Edge::Bottom:
            if (y > b->max_y) return along(x, b->min_x, b->max_x);
            break;
    }
    return std::nullopt;
}

// Clamps to the box around all monitors first, then, if that point lies in a gap between monitors
// of different sizes, moves it to the nearest monitor. Without monitors the point comes back
// unchanged.
std::pair<double, double> clamp_to_monitors(std::span<const platform::ScreenRect> rects, double x, double y) {
    const auto b = bounding_box(rects);
    if (!b) return {x, y};
    const double cx = core::float_clamp(x, b->min_x, b->max_x);
    const double cy = core::float_clamp(y, b->min_y, b->max_y);
    for (const auto& r : rects) {
        if (r.x <= cx && cx <= r.x + r.w && r.y <= cy && cy <= r.y + r.h) return {cx, cy};
    }
    std::pair<double, double> best{cx, cy};
    double best_d = std::numeric_limits<double>::infinity();
    for (const auto& r : rects) {
        // Take monitors 0 to 1920 by 0 to 1080 and 1920 to 3200 by 0 to 720, and the point (2500,
        // 900). The first offers (1920, 900), 580 away; the second (2500, 720), 180 away, and
        // wins.
        const double px = core::float_clamp(cx, r.x, r.x + r.w);
        const double py = core::float_clamp(cy, r.y, r.y + r.h);
        const double d = (px - cx) * (px - cx) + (py - cy) * (py - cy);
        // Squared distances suffice for comparing, and on a tie the monitor listed first is kept.
        if (d < best_d) {
            best_d = d;
            best = {px, py};
        }
    }
    return best;
}

}  // namespace tandemdesk::app
