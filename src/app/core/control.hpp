#pragma once

// Remote control as far as the core needs it today: the outbound packet queues, the
// hand-over of control and its return, the follow-focus keyboard flag, edges and
// hotkeys, the capture-unavailable notice, the capture channel's drain and the inbound
// dispatcher (which acts on Bye and Features and drops the rest at DEBUG). Everything
// runs on the core task with the core state.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/core/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "platform/capture_event.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::app {

// Key and control packets: stamps the next sequence number and offers the packet to
// the session's first queue without waiting; parked behind earlier ones or when the
// queue is full, dropped (sequence number given back) when it is closed. Without a
// session nothing happens.
void queue_input_packet(CoreState& state, const core::DeviceId& device, core::Packet packet);
void park_outbound_packet(SessionEntry& session, const core::DeviceId& device, core::Packet packet);
// Moves parked packets into each session's first queue while there is room.
void drain_deferred_queues(CoreState& state);

struct Bounds {
    double min_x = 0;
    double min_y = 0;
    double max_x = 0;
    double max_y = 0;
};
// NaN coordinates never replace a number.
std::optional<Bounds> bounding_box(std::span<const platform::ScreenRect> rects);
// The bounding box of the monitors, 1920 by 1080 when they cannot be had.
std::pair<double, double> local_desktop_size(CoreState& state);
// 12 px inside `edge` at `position` along it, moved onto a monitor when in a gap.
std::optional<platform::PointerPos> entry_point_on_edge(std::span<const platform::ScreenRect> rects, core::Edge edge,
                                                        double position);
// The sides of this computer's place that touch another place.
std::vector<core::Edge> crossable_edges(const CoreState& state);
// Where a position on this computer's side lands on the target's facing side.
double position_on_target(const core::Place& own, const core::Place& target, core::Edge edge, double p);

std::optional<core::DeviceId> keyboard_target(const CoreState& state);
void set_focus_held(CoreState& state, bool held);
void update_follow_focus_keyboard(CoreState& state);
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

// Sends the accumulated motion as one MouseMove (dropped when the queue is full).
void flush_pointer_motion(CoreState& state);

// One pass over the capture channel: `first` and the motion queued behind it.
asio::awaitable<void> drain_captured_input(CoreState& state, rt::Receiver<platform::CaptureEvent>& rx,
                                           platform::CaptureEvent first);
asio::awaitable<void> handle_edge_activation(CoreState& state, core::Edge edge, double position);

asio::awaitable<void> handle_inbound_packet(CoreState& state, core::Packet packet, core::DeviceId from);

}  // namespace tandemdesk::app
