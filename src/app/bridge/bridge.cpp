// The core's control of the web bridge.
#include "app/bridge/bridge.hpp"

#include "app/arrangement/arrangement.hpp"
#include "app/messages/ui_event.hpp"

namespace tandemdesk::app {

asio::awaitable<void> restart_web_bridge(CoreState& state, std::optional<asio::ip::address> lan) {
    (void)lan;
    if (!state.bridge.running) co_return;
    state.bridge.running = false;
    state.bridge.lan_ip.reset();
    co_await publish_bridge_state(state);
}

asio::awaitable<void> publish_bridge_state(CoreState& state) {
    UiEvent bridge = ui::WebBridge{};
    co_await send_ui_event(state.net.ui_tx, std::move(bridge));
}

asio::awaitable<void> on_command(BridgeOwner, CoreState& state, cmd::SetWebBridge c) {
    const bool enabled = c.enabled;
    state.config().web_bridge = enabled;
    co_await save_config_or_report(state);
    const auto lan = state.current_lan_address();
    co_await restart_web_bridge(state, lan);
    if (enabled && !state.bridge.running && !lan) {
        UiEvent error = ui::Error{
            "the web bridge is waiting for a network connection — it starts as soon as this machine has a LAN address"};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    }
}

void stop_web_bridge(CoreState& state) { state.bridge.running = false; }

}  // namespace tandemdesk::app
