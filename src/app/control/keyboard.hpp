#pragma once

// The controlling side's view of the keyboard: the modifier byte and held keys as the
// peer last heard them, the Ctrl/Command swap for peers across the macOS line, text
// against key codes, the focus-hold flag and the follow-focus keyboard. Keys are USB
// HID usages; a modifier byte has bit k set while usage 224 + k is held. Core task only.

#include <cstdint>
#include <optional>
#include <string>

#include "app/state/core_state.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"

namespace tandemdesk::app {

inline constexpr std::uint32_t k_left_ctrl_usage = 224;
inline constexpr std::uint32_t k_left_gui_usage = 227;
inline constexpr std::uint32_t k_right_ctrl_usage = 228;
inline constexpr std::uint32_t k_right_gui_usage = 231;
// Both Shift and both Alt keys: what stays down while text is typed.
inline constexpr std::uint8_t k_shift_alt_bits = 0x66;

constexpr bool is_modifier_usage(std::uint32_t usage) { return usage >= 224 && usage <= 231; }

// Sets or clears a modifier usage's bit in `outbound_modifiers`; other usages leave it.
// Returns the byte.
// Counts one Ctrl press at `now_ms` (wall clock): true when it follows an armed press
// by at most 400 ms. A double disarms, so a third quick press starts a new pair; a
// clock that went back counts as no gap.
bool double_tap_check(DoubleTap& detector, std::uint64_t now_ms);

std::uint8_t update_modifier_state(CoreState& state, std::uint32_t usage, bool pressed);
// Left Ctrl with left GUI, right Ctrl with right GUI; every other usage unchanged.
std::uint32_t swap_ctrl_command(std::uint32_t usage);
// The peer wants the swap, and exactly one side of the pair is macOS (both known).
bool should_translate_modifiers(const CoreState& state, const core::DeviceId& device);
// Clears every modifier group (Ctrl, Shift, Alt, GUI) that `snapshot` does not hold.
// With `translate` the Ctrl and GUI groups trade places, as they were sent swapped.
std::uint8_t clear_unheld_modifiers(std::uint8_t byte, std::uint8_t snapshot, bool translate);
bool peer_is_macos_or_windows(const CoreState& state, const core::DeviceId& device);
// Keeps `outbound_held_keys` (non-modifier keys, at most 16, no duplicates) for the
// device the keys go to; a key for another device starts the list afresh.
void track_held_key(CoreState& state, const core::DeviceId& device, std::uint32_t usage, bool pressed);
// The same for the buttons held on the driven peer (`outbound_held_buttons`).
void track_held_button(CoreState& state, const core::DeviceId& device, core::PointerButton button, bool pressed);

// The peer that last announced the focus, else the only live session's.
std::optional<core::DeviceId> keyboard_target(const CoreState& state);
// A change is told to every live session with Focus.
void set_focus_held(CoreState& state, bool held);
// Arms or disarms the keyboard-forward grab as the conditions say; a refusal keeps
// the old state, so the next call tries again.
void update_follow_focus_keyboard(CoreState& state);
// The receiving side's test: the controller may, and with share_keyboard anyone while
// this computer drives no peer.
bool keyboard_allowed_from(const CoreState& state, const core::DeviceId& device);

// The mapping shared by captured and forwarded keys: modifier snapshot, swap, modifier
// byte, held keys, then KeyDown or KeyUp for `peer`.
void send_key_event(CoreState& state, const core::DeviceId& peer, std::uint32_t usage, std::uint8_t snapshot,
                    bool pressed);
// Text typed: to macOS and Windows as KeyText, to anyone else as a KeyDown of its key.
void send_key_text(CoreState& state, const core::DeviceId& peer, std::string text, std::uint32_t usage);

// A key from the keyboard-forward grab, for the follow-focus target. A Ctrl double tap
// reclaims the keyboard instead of being sent.
void handle_forwarded_key(CoreState& state, const platform::InputEvent& input);

}  // namespace tandemdesk::app
