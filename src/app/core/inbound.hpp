#pragma once

// The core's router of every packet that a live control session delivers: drops stale
// input by sequence number and values that are not numbers, then hands the packet to
// the part that owns it. Core task only; it never waits on the network.

#include <string>

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"

namespace tandemdesk::app {

asio::awaitable<void> handle_inbound_packet(CoreState& state, core::Packet packet, core::DeviceId from);

// True when the packet may pass the sequence filter; a passing numbered input packet
// raises the session's last number. Packets without a live session always pass.
bool accept_inbound_seq(CoreState& state, const core::DeviceId& from, const core::Packet& packet);

// Whether the queued `more` of the same peer may be summed into the run of motion that
// `run` holds so far: both fresh and finite, `more` numbered above the run. Anything
// else is dispatched on its own, so the filter drops it with its log line instead of
// hiding it in the sum.
bool can_merge_inbound_move(const CoreState& state, const core::DeviceId& from, const core::MouseMove& run,
                            const core::MouseMove& more);

}  // namespace tandemdesk::app
