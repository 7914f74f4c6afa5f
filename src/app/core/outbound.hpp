#pragma once

// The one way out to a peer for input and control packets, and the small routines
// around it. Nothing here waits on a session: a slow or stalled peer must never hold
// up input for the others. Core task only.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/core/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "platform/screen_geometry.hpp"

namespace tandemdesk::app {

// Stamps the next sequence number and offers the packet to the session's first queue
// without waiting. Parked behind packets already parked, or when the queue is full;
// dropped with its sequence number given back when the queue is closed. Without a
// session nothing is sent and no number is used. (Pointer motion has its own rule:
// flush_pointer_motion.)
void queue_input_packet(CoreState& state, const core::DeviceId& device, core::Packet packet);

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

}  // namespace tandemdesk::app
