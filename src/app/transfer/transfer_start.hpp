#pragma once

// Starting an outgoing transfer from the core task: its record under (peer, id) and the
// send task that streams it on the runtime. Core task only; log target
// "tandemdesk_app::core::transfers".

#include <cstdint>
#include <memory>

#include "app/state/core_state.hpp"
#include "app/transfer/transfer_source.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// Spawns the send task and records it under (device, id). Without a live session, or
// without a runtime to run it on, nothing happens. A peer has at most one outgoing
// transfer in flight: any earlier one to it is cancelled and forgotten.
void start_transfer(CoreState& state, const core::DeviceId& device, std::uint64_t id, TransferSource source);

// Takes the next id of the core's transfer counter and starts it.
void start_transfer_with_new_id(CoreState& state, const core::DeviceId& device, TransferSource source);
// The next id of the transfers' counter, for rows of this computer's own (the web
// bridge's uploads) that must never share an id with a transfer.
std::uint64_t take_transfer_id(CoreState& state);

// Tells the record's send task to stop; a task that has ended is not told.
void cancel_transfer_task(const OutgoingTransfer& transfer);

// Lets go of `held` on the blocking pool: when it is the last hold on a copied image (or
// a long text), its hundreds of megabytes go back there, not on the core, which would
// stop for tens of milliseconds. Without a runtime it is let go here.
void let_go_off_core(CoreState& state, std::shared_ptr<const void> held);

}  // namespace tandemdesk::app
