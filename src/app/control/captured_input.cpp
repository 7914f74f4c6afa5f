// Captured input on the controlling side: the drain pass, chords, events into packets.
#include "app/control/captured_input.hpp"
#include "app/transfer/transfer.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/keyboard.hpp"
#include "app/control/motion.hpp"
#include "app/state/outbound.hpp"
#include "core/overloaded.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using platform::ChordKind;
using platform::capture::HotkeyChord;
namespace input = platform::input;

// Events taken in one pass before the loop looks at its other sources again: a
// backend flooding the channel must not starve commands and sessions. Far above what
// a pointer produces between two passes.
constexpr std::size_t k_events_per_pass = 512;

// Each run of digit usages is unbroken, so the chord number comes from a subtraction in
// `chord_for`. The row and the keypad give the same numbers 1 to 9.
constexpr std::uint32_t k_usage_1 = 30;
constexpr std::uint32_t k_usage_9 = 38;
constexpr std::uint32_t k_keypad_1 = 89;
constexpr std::uint32_t k_keypad_9 = 97;
constexpr std::uint32_t k_usage_l = 15;
constexpr std::uint32_t k_usage_m = 16;

// The chord a key makes while Ctrl and Alt (and neither Shift nor Meta) are held.
std::optional<HotkeyChord> chord_for(const CoreState& state, std::uint32_t usage) {
    // These flags follow the captured Modifier events through `on_modifier`, not the `modifiers`
    // value a key event carries. They are cleared whenever control is taken or given back.
    const auto& m = state.control.chord_modifiers;
    // The match is exact: Ctrl+Alt+Shift+1 is no chord and goes to the peer as an ordinary key, as
    // does every key when the hotkeys are switched off.
    if (!state.config().switch_hotkeys || !m.ctrl || !m.alt || m.shift || m.meta) return std::nullopt;
    if (usage >= k_usage_1 && usage <= k_usage_9) {
        // Usage 30 gives 1 and usage 38 gives 9.
        return HotkeyChord{ChordKind::Switch, static_cast<std::uint8_t>(usage - 29)};
    }
    if (usage >= k_keypad_1 && usage <= k_keypad_9) {
        // Usage 89 gives 1 and usage 97 gives 9, so a keypad digit names the same target as the
        // row digit.
        return HotkeyChord{ChordKind::Switch, static_cast<std::uint8_t>(usage - 88)};
    }
    if (usage == k_usage_l) return HotkeyChord{ChordKind::Lock, 0};
    if (usage == k_usage_m) return HotkeyChord{ChordKind::Extend, 0};
    return std::nullopt;
}

// Both values must pass. A single NaN added to a running sum would turn every later sum into NaN.
bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

void set_chord_flag(ControlState::ChordModifiers& m, platform::ModifierKind kind, bool pressed) {
    switch (kind) {
        case platform::ModifierKind::Ctrl: m.ctrl = pressed; break;
        case platform::ModifierKind::Shift: m.shift = pressed; break;
        case platform::ModifierKind::Alt: m.alt = pressed; break;
        case platform::ModifierKind::Meta: m.meta = pressed; break;
    }
}

// Adds to the waiting sum and sends only once the deadline has passed. Before that the sum stays
// put until the timer, a later motion or an event of another kind flushes it.
void on_motion(CoreState& state, const input::Motion& m) {
    if (!finite(m.dx, m.dy)) {
        rt::log::debug(log_target::control, "non-finite captured motion dropped");
        return;
    }
    // Motion already waiting means its timer is armed: this event beat the ring, and the
    // next deadline keeps the cadence as the ring would. After a pause it starts anew.
    const bool waiting = state.control.motion_accum.first != 0 || state.control.motion_accum.second != 0;
    state.control.motion_accum.first += m.dx;
    state.control.motion_accum.second += m.dy;
    if (state.now() < state.control.motion_deadline) return;
    if (waiting) {
        flush_motion_when_due(state);
    } else {
        flush_pointer_motion(state);
    }
}

void on_button(CoreState& state, const core::DeviceId& peer, const input::Button& b) {
    // The button lands where the pointer is.
    flush_pointer_motion(state);
    // A left release is where a drag ends, so the transfer side hears of it before the release is
    // recorded and sent.
    if (!b.pressed && b.button == core::PointerButton::left()) drag_dropped_on_peer(state, peer);
    track_held_button(state, peer, b.button, b.pressed);
    send_control_packet(state, peer, core::MouseButton{0, b.button, b.pressed, state.control.outbound_modifiers});
}

void on_scroll(CoreState& state, const core::DeviceId& peer, const input::Scroll& s) {
    if (!finite(s.dx, s.dy)) {
        rt::log::debug(log_target::control, "non-finite captured scroll dropped");
        return;
    }
    flush_pointer_motion(state);
    const auto settings = device_settings_for(state.config(), peer);
    // Natural scrolling flips the sign, speed scales it: with speed 2 and natural on, a captured
    // dy of 3 is sent as -6. The settings belong to the peer being driven, so they are looked up
    // for each event.
    const double factor = settings.scroll_speed * (settings.scroll_natural ? -1.0 : 1.0);
    send_control_packet(state, peer, core::Scroll{0, s.dx * factor, s.dy * factor});
}

std::optional<HotkeyChord> on_key(CoreState& state, const core::DeviceId& peer, const input::Key& k) {
    // A key pressed between two Ctrl taps breaks the double tap; otherwise Ctrl+C followed by
    // another Ctrl press could count as the escape. This runs before the chord test, so chord keys
    // break it too.
    if (k.pressed && !is_modifier_usage(k.usage)) state.control.double_tap.armed = false;
    // Neither the press nor the release of a chord key reaches the peer.
    if (auto chord = chord_for(state, k.usage)) {
        if (k.pressed) return chord;
        return std::nullopt;
    }
    flush_pointer_motion(state);
    // Presses and releases both count; the total is logged and zeroed when control returns home.
    ++state.control.keys_sent;
    send_key_event(state, peer, k.usage, k.modifiers, k.pressed);
    return std::nullopt;
}

// Text counts as typing: it breaks a double tap like a key press and adds one to the counter
// however long it is. It is not checked for chords.
void on_key_text(CoreState& state, const core::DeviceId& peer, input::KeyText t) {
    state.control.double_tap.armed = false;
    flush_pointer_motion(state);
    ++state.control.keys_sent;
    send_key_text(state, peer, std::move(t.text), t.usage);
}

// Sends no input to the peer. It keeps the chord flags current and watches for the double Ctrl
// tap, of which only the presses count.
void on_modifier(CoreState& state, const input::Modifier& m) {
    set_chord_flag(state.control.chord_modifiers, m.modifier, m.pressed);
    if (m.modifier != platform::ModifierKind::Ctrl || !m.pressed) return;
    if (double_tap_check(state.control.double_tap, state.wall_ms())) {
        rt::log::info(log_target::control, "escape hotkey — releasing remote control");
        // This clears the focus, so captured input still queued behind the second tap is dropped
        // by the focus checks instead of reaching the old peer.
        return_control_home(state, true, std::nullopt);
    }
}

}  // namespace

std::optional<HotkeyChord> handle_captured_input(CoreState& state, platform::InputEvent event) {
    // Stamped before the focus check, so input that is then dropped still counts as activity.
    state.control.last_captured_input = state.now();
    if (!state.control.focus) return std::nullopt;
    // A copy, because handling a modifier can end control and reset the focus while the handlers
    // still use the peer.
    const auto peer = *state.control.focus;
    return std::visit(core::Overloaded{
                          [&](input::Motion& m) -> std::optional<HotkeyChord> {
                              on_motion(state, m);
                              return std::nullopt;
                          },
                          [&](input::Button& b) -> std::optional<HotkeyChord> {
                              on_button(state, peer, b);
                              return std::nullopt;
                          },
                          [&](input::Scroll& s) -> std::optional<HotkeyChord> {
                              on_scroll(state, peer, s);
                              return std::nullopt;
                          },
                          [&](input::Key& k) { return on_key(state, peer, k); },
                          [&](input::KeyText& t) -> std::optional<HotkeyChord> {
                              on_key_text(state, peer, std::move(t));
                              return std::nullopt;
                          },
                          [&](input::Modifier& m) -> std::optional<HotkeyChord> {
                              on_modifier(state, m);
                              return std::nullopt;
                          },
                      },
                      event);
}

asio::awaitable<void> drain_captured_input(CoreState& state, rt::Receiver<platform::CaptureEvent>& rx,
                                           platform::CaptureEvent first) {
    std::optional<platform::CaptureEvent> next = std::move(first);
    std::optional<input::Motion> summed;  // consecutive motion not yet handed over
    std::optional<HotkeyChord> chord;
    // The count starts at 1 because `first` is already in hand.
    for (std::size_t taken = 1; next; ++taken) {
        auto event = std::move(*next);
        // Moving out of an optional leaves it engaged. Without the reset the loop would go round
        // again on an emptied event once the channel has run dry.
        next.reset();
        auto* in = std::get_if<platform::capture::Input>(&event);
        auto* motion = in ? std::get_if<input::Motion>(&in->input) : nullptr;
        if (motion && state.control.focus) {
            // Checked per event, so one bad value costs only itself and not the motion summed so
            // far.
            if (!finite(motion->dx, motion->dy)) {
                rt::log::debug(log_target::control, "non-finite captured motion dropped");
            } else if (summed) {
                // Three queued moves of dx 3, 4 and -2 are handed over as a single move of 5.
                summed->dx += motion->dx;
                summed->dy += motion->dy;
            } else {
                summed = *motion;
            }
        } else if (std::holds_alternative<platform::capture::PointerMoved>(event)) {
            // Only a mark for the edge poll: summed motion goes on being summed.
            state.control.pointer_moved_at = state.now();
        } else if (auto* w = std::get_if<platform::capture::MotionWatch>(&event)) {
            state.control.motion_reported = w->active;
            state.control.pointer_moved_at = state.now();
        } else {
            // The summed motion goes out before the event that followed it, keeping the captured
            // order. The exchange empties the sum so it is not sent again after the loop; motion
            // completes no chord, so the result is ignored.
            if (summed) (void)handle_captured_input(state, *std::exchange(summed, std::nullopt));
            if (in) {
                // Input while this computer drives no peer is dropped unhandled.
                if (state.control.focus) chord = handle_captured_input(state, std::move(in->input));
                // What is queued behind the chord stays in the channel, to be read after the chord
                // has taken effect.
                if (chord) break;
            } else if (auto* e = std::get_if<platform::capture::EdgeActivated>(&event)) {
                // Awaited in place: a crossing sets the focus, and the next event must already see
                // it.
                co_await handle_edge_activation(state, e->edge, e->position);
            } else if (std::holds_alternative<platform::capture::Deactivated>(event)) {
                if (state.control.focus) {
                    rt::log::warn(log_target::control, "capture deactivated by the OS — releasing remote control");
                    return_control_home(state, true, std::nullopt);
                }
            } else if (auto* c = std::get_if<platform::capture::HotkeyChord>(&event)) {
                chord = *c;
                break;
            } else if (auto* f = std::get_if<platform::capture::ForwardedKey>(&event)) {
                handle_forwarded_key(state, f->input);
            }
        }
        // Tested after handling and before the next receive, so stopping here loses no event taken
        // from the channel.
        if (taken >= k_events_per_pass) break;
        if (auto queued = rx.try_recv()) next = std::move(*queued);
    }
    // Reached with a sum when the queue ran dry or the limit was hit during motion. After a chord
    // there is none left, as it was flushed first.
    if (summed) (void)handle_captured_input(state, *summed);
    if (chord) {
        // Await into a named local: g++ 12 mishandles temporaries in co_await.
        const auto kind = chord->kind;
        const auto number = chord->number;
        co_await handle_hotkey_chord(state, kind, number);
    }
}

}  // namespace tandemdesk::app
