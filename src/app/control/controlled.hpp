#pragma once

// What this computer does while another one controls it: becoming controlled at an
// EdgeEnter, injecting the controller's pointer and keys, keeping injected keys
// confirmed (InputHeld and the hold guard of the fast tick), handing control back or on
// when the injected pointer leaves the screen, and letting the person at this computer
// win over the controller. Core task only; every packet to the controller goes through
// send_control_packet. Log target "tandemdesk_app::core::control" unless named.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"

namespace tandemdesk::app {

// The handlers the inbound dispatcher calls once the packet passed its sequence filter
// and the core holds its platform layer.
void accept_edge_enter(CoreState& state, const core::DeviceId& from, const core::EdgeEnter& enter);
// KeyDown, KeyUp, KeyText: who may drive the keyboard right now.
void keyboard_gate(CoreState& state, const core::DeviceId& from, core::Packet packet);
void confirm_held_keys(CoreState& state, const core::DeviceId& from, const core::InputHeld& held);
void controller_edge_leave(CoreState& state, const core::DeviceId& from);
asio::awaitable<void> toggle_input_lock_from(CoreState& state, core::DeviceId from);
// The general input path: applied only when `from` controls this computer.
void route_controller_input(CoreState& state, const core::DeviceId& from, core::Packet packet);

// Applies one pointer or key packet of the controller (the caller checked the sender).
void apply_controller_input(CoreState& state, const core::DeviceId& from, core::Packet packet);

// The controller's key `keycode` is now down (stamped now) or up.
void note_injected_key(CoreState& state, std::uint32_t keycode, bool pressed);
// Empties the repeat slot when it holds the key, then releases it.
void release_injected_key(CoreState& state, std::uint32_t keycode);

// The hold guard of the fast tick: injected keys the controller has not confirmed for
// more than 340 ms are released, and so are its buttons when nothing came from it for
// that long; the modifiers it holds go after 2 s of silence. A key the injector does not
// repeat itself is repeated every 33 ms while it is held.
void release_stalled_keys(CoreState& state);
void repeat_guarded_key(CoreState& state);

// Whether (x, y) lies beyond `edge` of the monitors' bounding box, and where along it
// (0..1).
std::optional<double> edge_crossing(std::span<const platform::ScreenRect> rects, core::Edge edge, double x, double y);
// The point moved onto the monitors: into the bounding box, then onto the nearest one.
std::pair<double, double> clamp_to_monitors(std::span<const platform::ScreenRect> rects, double x, double y);

}  // namespace tandemdesk::app
