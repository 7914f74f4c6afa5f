#pragma once

// Handling of one CoreCommand on the core task (everything but Quit, which the main
// loop acts on). Each command logs DEBUG "command received" with its debug text first.
// Log target "tandemdesk_app::core::command" unless named.

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "app/core/core_state.hpp"

namespace tandemdesk::app {

asio::awaitable<void> handle_command(CoreState& state, CoreCommand command);

asio::awaitable<void> disconnect_by_user(CoreState& state, core::DeviceId device);

// Sends UiEvent::Setup when the evaluated rows differ from those last sent.
asio::awaitable<void> post_setup_items(CoreState& state);

// The web bridge is not built yet: it stays off, and its state is told to the UI
// whenever it is asked for.
asio::awaitable<void> restart_web_bridge(CoreState& state, std::optional<asio::ip::address> lan);
asio::awaitable<void> publish_bridge_state(CoreState& state);

}  // namespace tandemdesk::app
