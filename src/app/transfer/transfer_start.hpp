#pragma once

// Starting an outgoing transfer from the core task. Only the record is kept here: the
// transfer's id and what it sends, under (peer, id); the task that streams it comes with
// the transfer subsystem. Core task only.

#include <cstdint>

#include "app/state/core_state.hpp"
#include "app/transfer/transfer_source.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// Records the transfer under (device, id). Without a live session nothing happens. A
// peer has at most one outgoing transfer in flight: any earlier one to it is superseded.
void start_transfer(CoreState& state, const core::DeviceId& device, std::uint64_t id, TransferSource source);

// Takes the next id of the core's transfer counter (the first is 1) and starts it.
void start_transfer_with_new_id(CoreState& state, const core::DeviceId& device, TransferSource source);

}  // namespace tandemdesk::app
