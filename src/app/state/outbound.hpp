#pragma once

// The one way out to a peer: numbered input and control packets, unnumbered packets on
// the priority queue, and the bulk queue; and the small routines around them. Nothing here waits on a session: a slow or stalled peer must never hold
// up input for the others. Core task only.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "platform/screen_geometry.hpp"

namespace tandemdesk::app {

// Stamps the next sequence number and offers the packet to the session's first queue
// without waiting. Parked behind packets already parked, or when the queue is full;
// dropped with its sequence number given back when the queue is closed. Without a
// session nothing is sent and no number is used. (Pointer motion has its own rule:
// flush_pointer_motion.)
void send_control_packet(CoreState& state, const core::DeviceId& device, core::Packet packet);

// An unnumbered packet (Bye, Features, TransferCancel, ExtendStart, FileDragStart, …) on
// the session's first queue, never parked. False without a session or when the queue is
// full or closed.
bool send_to_peer(CoreState& state, const core::DeviceId& device, core::Packet packet);

// The session's second queue: arrangement sync, desktop sizes, diagnostics replies.
// False without a session or when the queue is full or closed.
bool send_bulk(CoreState& state, const core::DeviceId& device, core::Packet packet);

// Bye on a session's priority queue, for sessions that are not (or no longer) in the
// table; the result is ignored.
void send_bye(rt::Sender<core::Packet> priority, core::ByeReason reason);
// Aborts the session's task and drops the entry.
void abort_task_entry(SessionEntry entry);

// Appends to the session's deferred queue, which holds at most 1,024 packets. When it
// is full the oldest packet that is not a key or button release is shed: a lost
// release would leave the key or button down on the peer until the session ends.
void park_outbound_packet(SessionEntry& session, const core::DeviceId& device, core::Packet packet);

// The fast tick's step: moves parked packets into each session's first queue, in
// order, while it takes them. A full queue keeps the rest parked; a closed one drops
// everything parked for that session.
void drain_deferred_queues(CoreState& state);

// The ids of the live sessions, collected first so that sending may change them.
std::vector<core::DeviceId> collect_session_ids(const CoreState& state);

struct Bounds {
    double min_x = 0;
    double min_y = 0;
    double max_x = 0;
    double max_y = 0;
};
// None for no rectangles. A NaN coordinate never replaces a number.
std::optional<Bounds> bounding_box(std::span<const platform::ScreenRect> rects);
// The bounding box of the monitors, 1920 by 1080 when they cannot be had.
std::pair<double, double> local_desktop_size(CoreState& state);
// The same from the answer to the question the previous call asked (a look for a change
// that never waits for the display server); the first call answers now.
std::pair<double, double> local_desktop_size_lagged(CoreState& state);

}  // namespace tandemdesk::app
