// Dial management: whether a dial may start, and the redial that replaces a session.
#include "app/state/dial.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// Checks whether a dial may start, marks the entry as connecting, and passes a filled order to the
// start_dial callback, without waiting for the outcome. A redial clears away the live session
// first and then goes through the same checks. Both work on the shared core state and can suspend,
// so the entry's state has to carry the claim on a dial across each wait.
constexpr std::string_view k_target = "tandemdesk_app::core::lifecycle";

}  // namespace

net::IntroInfo local_intro_info(const NetworkState& state) {
    net::IntroInfo info;
    info.device_name = state.config.device_name;
    info.uuid = state.device_id;
    // Only the switched-off overlay is announced; when it is on, no feature string is added.
    if (!state.config.extend_stats_overlay) info.features.emplace_back("pref:hide-stats-overlay");
    return info;
}

asio::awaitable<void> dial_device(NetworkState& state, core::DeviceId peer, core::DialIntent intent) {
    if (state.sessions && state.sessions->has_session(peer)) co_return;
    if (state.sessions && state.sessions->has_pending_pairing(peer)) co_return;

    DeviceEntry* entry = find_device(state.devices, peer);
    if (!entry) {
        UiEvent error = ui::Error{"unknown device"};
        co_await send_ui_event(state.ui_tx, std::move(error));
        co_return;
    }
    // A dial or a pairing is already under way.
    if (entry->state == DeviceState::Connecting || entry->state == DeviceState::Authenticating) co_return;
    // Port 0 is what a computer announces when its session listener could not bind, so there is
    // nothing to connect to.
    if (!entry->addr || entry->addr->port == 0) {
        UiEvent error = ui::Error{fmt::format("'{}' has not announced a session address yet", entry->name)};
        co_await send_ui_event(state.ui_tx, std::move(error));
        co_return;
    }

    // Copied out now because the table may change while the coroutine is suspended below; entry
    // must not be used after that wait.
    const asio::ip::tcp::endpoint address(entry->addr->ip, entry->addr->port);
    // Set before the core yields: this state is the only guard against a second dial.
    entry->state = DeviceState::Connecting;
    co_await publish_device_list(state);

    DialOrder order;
    order.intro = local_intro_info(state);
    order.address = address;
    order.identity = state.identity;
    order.events = state.core_tx;
    order.peer = peer;
    order.intent = intent;
    if (state.start_dial) state.start_dial(std::move(order));
}

asio::awaitable<void> redial_session(NetworkState& state, core::DeviceId peer, std::string why) {
    if (!state.sessions) co_return;
    // The session has to leave the table before the dial, since dial_device returns at once while
    // has_session is true. The returned generation identifies the closed session to the handler.
    auto gen = state.sessions->remove_session(peer);
    if (!gen) co_return;
    rt::log::info(k_target, "redialing the session",
                  {rt::log::field("uuid", peer.to_string()), rt::log::field("why", why)});
    SessionClosed closed{peer, *gen, false};
    co_await state.sessions->handle_session_closed(std::move(closed));
    co_await dial_device(state, peer, core::DialIntent::Recover);
}

}  // namespace tandemdesk::app
