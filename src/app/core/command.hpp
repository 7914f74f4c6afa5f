#pragma once

// The command router: one CoreCommand on the core task, handed to the part that owns
// it (everything but Quit, which the main loop acts on). Each command logs DEBUG
// "command received" with its debug text first. Log target
// "tandemdesk_app::core::command" unless named.

#include <asio/awaitable.hpp>

#include "app/core/parts.hpp"
#include "app/messages/core_command.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"

namespace tandemdesk::app {

asio::awaitable<void> handle_command(CoreState& state, CoreCommand command);

// The core's own commands.
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::ResyncUi c);
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::UpdateConfig c);
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::SetDeviceSettings c);
void on_command(Owner<CoreFlows>, CoreState& state, cmd::Quit c);

}  // namespace tandemdesk::app
