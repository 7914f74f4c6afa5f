#pragma once

// The event router: one CoreEvent on the core task, handed to the part that owns it.

#include <asio/awaitable.hpp>

#include "app/core/parts.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"

namespace tandemdesk::app {

asio::awaitable<void> handle_core_event(CoreState& state, CoreEvent event);

// Inbound packets go on to the inbound router.
asio::awaitable<void> on_event(Owner<CoreFlows>, CoreState& state, Inbound&& e);

}  // namespace tandemdesk::app
