#include "app/core/network_state.hpp"

#include "app/sessions/dial.hpp"
#include "runtime/task.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif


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
    co_await send_ui_event(state.ui_tx, std::move(list));
}

}  // namespace tandemdesk::app
