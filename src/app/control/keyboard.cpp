// The controlling side's keyboard: modifier byte, held keys, Ctrl/Command swap, text.
#include "app/control/keyboard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/state/outbound.hpp"
#include "core/os.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// The left and right key of one modifier sit four bits apart: k = 0 (Ctrl) gives 0x11 and k = 3
// (GUI) gives 0x88.
constexpr std::uint8_t group_bits(int k) { return static_cast<std::uint8_t>((1u << k) | (1u << (k + 4))); }

// Without a capture backend this is false, and the modifier byte then changes only through the key
// events themselves.
bool snapshot_events(const CoreState& state) { return state.capture && state.capture->modifier_snapshot_events(); }

}  // namespace

std::uint8_t update_modifier_state(CoreState& state, std::uint32_t usage, bool pressed) {
    if (is_modifier_usage(usage)) {
        // Usage 224 maps to bit 0 and 231 to bit 7, so left GUI (227) gives 0x08. Callers pass the
        // usage after any Ctrl/Command swap, which keeps the byte in the terms the peer was sent.
        const auto bit = static_cast<std::uint8_t>(1u << (usage - 224));
        state.control.outbound_modifiers = pressed ? static_cast<std::uint8_t>(state.control.outbound_modifiers | bit)
                                           : static_cast<std::uint8_t>(state.control.outbound_modifiers & ~bit);
    }
    return state.control.outbound_modifiers;
}

// The swap keeps the side of the key and is its own inverse, so applying it twice gives the
// original usage back.
std::uint32_t swap_ctrl_command(std::uint32_t usage) {
    switch (usage) {
        case k_left_ctrl_usage: return k_left_gui_usage;
        case k_left_gui_usage: return k_left_ctrl_usage;
        case k_right_ctrl_usage: return k_right_gui_usage;
        case k_right_gui_usage: return k_right_ctrl_usage;
        default: return usage;
    }
}

bool should_translate_modifiers(const CoreState& state, const core::DeviceId& device) {
    if (!device_settings_for(state.config(), device).translate_modifiers) return false;
    const auto* entry = find_device(state.net.devices, device);
    if (!entry) return false;
    const auto local = core::current_os();
    // An unknown system on either side turns the swap off, since which side is macOS can't be
    // decided.
    if (local == core::OsKind::Unknown || entry->os == core::OsKind::Unknown) return false;
    // True for macOS with Windows in either direction; false for macOS with macOS, or Windows with
    // Linux.
    return (local == core::OsKind::MacOs) != (entry->os == core::OsKind::MacOs);
}

std::uint8_t clear_unheld_modifiers(std::uint8_t byte, std::uint8_t snapshot, bool translate) {
    for (int k = 0; k < 4; ++k) {
        // The snapshot is in local terms while the byte is in sent terms. With the swap on, a held
        // left Ctrl is 0x01 in the snapshot but 0x08 in the byte. Group 0 is held and skipped,
        // group 3 is not held and clears 0x11, so the 0x08 stays. Without the exchange of groups
        // it would be wiped while the key is still down.
        if (snapshot & group_bits(k)) continue;
        int sent_as = k;
        if (translate && k == 0) sent_as = 3;
        if (translate && k == 3) sent_as = 0;
        byte = static_cast<std::uint8_t>(byte & ~group_bits(sent_as));
    }
    return byte;
}

// A device missing from the list counts as neither, so send_key_text falls back to a plain KeyDown
// for it.
bool peer_is_macos_or_windows(const CoreState& state, const core::DeviceId& device) {
    const auto* e = find_device(state.net.devices, device);
    return e && (e->os == core::OsKind::MacOs || e->os == core::OsKind::Windows);
}

namespace {

// Held keys and buttons belong to one device: input for another starts them afresh.
void hold_for(CoreState& state, const core::DeviceId& device) {
    // A change of device empties both lists, whether a key or a button caused it, so the two lists
    // and the source always describe the same device. Only the bookkeeping is cleared here; no
    // release is sent.
    if (state.control.outbound_held_source == device) return;
    state.control.outbound_held_keys.clear();
    state.control.outbound_held_buttons.clear();
    state.control.outbound_held_source = device;
}

}  // namespace

void track_held_key(CoreState& state, const core::DeviceId& device, std::uint32_t usage, bool pressed) {
    // A modifier is no held key, but InputHeld goes to where it is held.
    hold_for(state, device);
    if (is_modifier_usage(usage)) return;
    auto& keys = state.control.outbound_held_keys;
    if (pressed) {
        // The search keeps repeated presses of a held key from adding it twice, which lets one
        // release remove it.
        if (std::ranges::find(keys, usage) == keys.end() && keys.size() < k_max_held_keys) keys.push_back(usage);
    } else {
        std::erase(keys, usage);
    }
}

void track_held_button(CoreState& state, const core::DeviceId& device, core::PointerButton button, bool pressed) {
    hold_for(state, device);
    auto& buttons = state.control.outbound_held_buttons;
    // Erasing before adding means a repeated press leaves a single entry, and a release of a
    // button that isn't listed does nothing.
    std::erase(buttons, button);
    if (pressed) buttons.push_back(button);
}

std::optional<core::DeviceId> keyboard_target(const CoreState& state) {
    // An announced peer wins however many sessions there are. With several sessions and no
    // announcement there is no target, and forwarded keys are dropped.
    if (state.control.active_peer) return state.control.active_peer;
    if (state.sessions.size() == 1) return state.sessions.begin()->first;
    return std::nullopt;
}

void set_focus_held(CoreState& state, bool held) {
    // Returning on an unchanged value keeps repeated calls from sending Focus to each session
    // again.
    if (state.control.focus_held == held) return;
    state.control.focus_held = held;
    for (const auto& id : collect_session_ids(state)) send_control_packet(state, id, core::Focus{0, held});
}

void update_follow_focus_keyboard(CoreState& state) {
    if (!state.capture) return;
    // With share_keyboard off the backend is not even asked.
    const bool want = state.config().share_keyboard && keyboard_target(state) && !state.control.controlled_by &&
                      !state.control.focus_held && !state.control.focus && state.capture->can_forward_keyboard();
    // The grab isn't tied to a peer: handle_forwarded_key looks the target up for each key, so a
    // change of target needs no new grab.
    if (want == state.control.forwarding_keyboard) return;
    auto sink = want ? std::optional<platform::CaptureSink>(make_capture_sink(state)) : std::nullopt;
    if (auto r = state.capture->set_keyboard_forward(std::move(sink)); !r) {
        rt::log::debug(log_target::keyboard, fmt::format("keyboard-forward not armed: {}", r.error().text()));
        return;
    }
    // Stored only after the backend accepted, so the flag keeps matching what was really armed.
    state.control.forwarding_keyboard = want;
    rt::log::info(log_target::keyboard, "follow-focus keyboard",
                  {rt::log::field("forwarding", want),
                   rt::log::field("active_peer", state.control.active_peer ? state.control.active_peer->to_string() : "none")});
}

bool keyboard_allowed_from(const CoreState& state, const core::DeviceId& device) {
    // The controller is let in before share_keyboard is looked at, so turning sharing off doesn't
    // cut off its keys.
    if (state.control.controlled_by && state.control.controlled_by->first == device) return true;
    return state.config().share_keyboard && !state.control.focus;
}

void send_key_event(CoreState& state, const core::DeviceId& peer, std::uint32_t usage, std::uint8_t snapshot,
                    bool pressed) {
    const bool translate = should_translate_modifiers(state, peer);
    // Modifiers the platform no longer reports held are dropped before the key goes.
    if (snapshot_events(state)) {
        // Clearing has to come before update_modifier_state. If the snapshot doesn't yet show the
        // modifier being pressed, its bit is still set afterwards and goes out with its own
        // KeyDown.
        state.control.outbound_modifiers = clear_unheld_modifiers(state.control.outbound_modifiers, snapshot, translate);
    }
    // From here on the usage is the one the peer sees, so the modifier byte, the held list and the
    // packet agree.
    if (translate) usage = swap_ctrl_command(usage);
    const auto mods = update_modifier_state(state, usage, pressed);
    track_held_key(state, peer, usage, pressed);
    if (pressed) {
        send_control_packet(state, peer, core::KeyDown{0, usage, mods});
    } else {
        send_control_packet(state, peer, core::KeyUp{0, usage, mods});
    }
}

void send_key_text(CoreState& state, const core::DeviceId& peer, std::string text, std::uint32_t usage) {
    // Text is typed with Shift and Alt at most: Ctrl and Command would turn it into a shortcut.
    if (snapshot_events(state)) {
        // The constant stands in for the snapshot, as if Shift and Alt were held. The Ctrl and GUI
        // groups are cleared and the Shift and Alt bits keep the value they had; none is added.
        state.control.outbound_modifiers = clear_unheld_modifiers(state.control.outbound_modifiers, k_shift_alt_bits,
                                                          should_translate_modifiers(state, peer));
    }
    // Text counts as a press of its key, so the key stays in the held list until a release for it
    // passes through send_key_event.
    track_held_key(state, peer, usage, true);
    if (peer_is_macos_or_windows(state, peer)) {
        send_control_packet(state, peer, core::KeyText{0, usage, std::move(text)});
    } else {
        send_control_packet(state, peer, core::KeyDown{0, usage, state.control.outbound_modifiers});
    }
}

void handle_forwarded_key(CoreState& state, const platform::InputEvent& input) {
    const auto target = keyboard_target(state);
    if (!target) return;
    if (const auto* k = std::get_if<platform::input::Key>(&input)) {
        if (k->pressed && (k->usage == k_left_ctrl_usage || k->usage == k_right_ctrl_usage)) {
            // The first tap is sent to the peer like any key; only the press that completes the
            // pair is held back. Ctrl releases leave the detector alone, and a left and a right
            // Ctrl can form a pair.
            if (double_tap_check(state.control.double_tap, state.wall_ms())) {
                rt::log::info(log_target::control,
                              "escape double-tap on the shared keyboard — reclaiming it from the active peer");
                // focus_held must be set before the update, which reads it to decide that the grab
                // has to go.
                set_focus_held(state, true);
                update_follow_focus_keyboard(state);
                return;
            }
        } else if (k->pressed) {
            // Any other press between the two taps, Shift or Alt too, is not a double tap.
            state.control.double_tap.armed = false;
        }
        send_key_event(state, *target, k->usage, k->modifiers, k->pressed);
        return;
    }
    if (const auto* t = std::get_if<platform::input::KeyText>(&input)) {
        state.control.double_tap.armed = false;
        send_key_text(state, *target, t->text, t->usage);
    }
    // The forward grab is a keyboard grab: pointer events have no business here.
}

namespace {

constexpr std::uint64_t k_double_tap_ms = 400;

}  // namespace

bool double_tap_check(DoubleTap& detector, std::uint64_t now_ms) {
    // The guard also keeps the unsigned subtraction from wrapping when the clock stepped back.
    const std::uint64_t gap = now_ms > detector.last_press_ms ? now_ms - detector.last_press_ms : 0;
    const bool twice = detector.armed && gap <= k_double_tap_ms;
    // A press that came too late arms again with its own time. Presses at 1000, 1500 and 1800 ms
    // give gaps of 500 and 300, so the third completes a pair with the second.
    detector.armed = !twice;
    detector.last_press_ms = now_ms;
    return twice;
}

}  // namespace tandemdesk::app
