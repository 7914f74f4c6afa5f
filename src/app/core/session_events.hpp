#pragma once

// What the core does with the events of the core event channel: a session's life
// (established, failed dial, closed, liveness), packets from peers, and the events of
// subsystems still to come, which are dropped at DEBUG until they arrive. Log target
// "tandemdesk_app::core::lifecycle" unless named.

#include <asio/awaitable.hpp>

#include "app/core/core_state.hpp"

namespace tandemdesk::app {

asio::awaitable<void> handle_core_event(CoreState& state, CoreEvent event);

asio::awaitable<void> handle_session_closed(CoreState& state, SessionClosed closed);

// Aborts the runner and drops the entry, which closes its queues (the write pump says
// Goodbye).
void abort_task_entry(SessionEntry entry);

// Bye on the priority queue without waiting, then the sender is dropped.
void send_bye(rt::Sender<core::Packet> priority, core::ByeReason reason);

// This computer's feature strings for intros and Features packets.
std::vector<std::string> advertised_features(const Config& config);
void readvertise_features(CoreState& state);

}  // namespace tandemdesk::app
