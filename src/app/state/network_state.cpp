// The network state's dial spawner and the publishing of the device list to the UI.
#include "app/state/network_state.hpp"

#include "app/sessions/dial.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

std::function<void(DialOrder)> spawn_dial_session(asio::any_io_executor executor) {
    return [executor](DialOrder order) {
        rt::spawn(executor,
                  sessions::dial_session(std::move(order.intro), order.address, std::move(order.identity),
                                         std::move(order.events), order.peer, order.intent),
                  "dial");
    };
}

asio::awaitable<void> publish_device_list(NetworkState& state) {
    // Built into a local first: g++ 12 mishandles brace-initialised temporaries in co_await.
    UiEvent list = ui::Devices{build_device_list(state.devices, state.config, state.device_id, state.extend_peer)};
    // Whatever was held back is in this list too.
    state.list_due = false;
    co_await send_ui_event(state.ui_tx, std::move(list));
}

asio::awaitable<void> publish_device_list_paced(NetworkState& state, TimePoint now) {
    if (state.list_due) co_return;
    if (state.list_sent_at && now - *state.list_sent_at < k_device_list_period) {
        state.list_due = true;
        co_return;
    }
    state.list_sent_at = now;
    co_await publish_device_list(state);
}

asio::awaitable<void> flush_device_list(NetworkState& state, TimePoint now) {
    if (!state.list_due || (state.list_sent_at && now - *state.list_sent_at < k_device_list_period)) co_return;
    state.list_sent_at = now;
    co_await publish_device_list(state);
}

}  // namespace tandemdesk::app
