#pragma once

// Remote control as far as the core needs it today: the hand-over of control and its
// return, edges and hotkeys and the capture-unavailable notice. The outbound queues,
// pointer motion, the keyboard mapping and the capture drain have headers of their
// own, included here for the callers of this one. Everything runs on the core task
// with the core state.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/core/captured_input.hpp"
#include "app/core/core_state.hpp"
#include "app/core/keyboard.hpp"
#include "app/core/motion.hpp"
#include "app/core/outbound.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::app {

// 12 px inside `edge` at `position` along it, moved onto a monitor when in a gap.
std::optional<platform::PointerPos> entry_point_on_edge(std::span<const platform::ScreenRect> rects, core::Edge edge,
                                                        double position);
// The sides of this computer's place that touch another place.
std::vector<core::Edge> crossable_edges(const CoreState& state);
// Where a position on this computer's side lands on the target's facing side.
double position_on_target(const core::Place& own, const core::Place& target, core::Edge edge, double p);

void update_edge_barriers(CoreState& state);
void arm_capture_edges(CoreState& state);
void arm_switch_hotkeys(CoreState& state);
platform::CaptureSink make_capture_sink(CoreState& state);

asio::awaitable<void> take_control_of_remote(CoreState& state, core::DeviceId target, core::Edge edge,
                                             double position);
asio::awaitable<void> start_capture_and_take_control(CoreState& state, core::DeviceId target, core::Edge edge,
                                                     double position);
// Only while controlling: releases capture, tells the peer (EdgeLeave at 0.5) when
// asked, and brings the focus home.
void return_control_home(CoreState& state, bool tell_peer, std::optional<platform::PointerPos> warp);
void end_controlled_span(CoreState& state);
asio::awaitable<void> report_capture_unavailable(CoreState& state);
asio::awaitable<void> set_input_lock(CoreState& state, bool locked);

// The Ctrl double tap: true for a press at most 400 ms after an armed one, which
// disarms; any other press arms.
bool double_tap_check(CoreState& state, std::uint64_t now_ms);
// A switch, lock or extend chord, from the captured keyboard or a platform tap.
asio::awaitable<void> handle_hotkey_chord(CoreState& state, platform::ChordKind kind, std::uint8_t number);

asio::awaitable<void> handle_edge_activation(CoreState& state, core::Edge edge, double position);

}  // namespace tandemdesk::app
