// The one extend session: asking for it, ending it, and resuming a host session that broke.
#include "app/extend/extend_session.hpp"
#include "app/state/outbound.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/control/control.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

constexpr std::uint32_t k_max_resume_attempts = 5;
constexpr auto k_resume_delay = 2s;
// A session that lasted this long was a success: its end starts the count afresh.
constexpr auto k_resume_count_reset = 60s;

asio::awaitable<void> show_error(CoreState& state, std::string text) {
    UiEvent error = ui::Error{std::move(text)};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
}

}  // namespace

std::shared_ptr<const core::DeviceId> new_shared_device_id(const core::DeviceId& id) {
    return std::make_shared<const core::DeviceId>(id);
}

asio::awaitable<void> publish_extend_status(CoreState& state, core::DeviceId device, std::string text, bool active,
                                            bool receiver) {
    UiEvent status = ui::ExtendSession{device_display_name(state, device), std::move(text), device, active, receiver};
    co_await send_ui_event(state.net.ui_tx, std::move(status));
    state.net.extend_peer = state.extend.session ? std::optional(state.extend.session->peer) : std::nullopt;
    co_await publish_device_list(state.net);
}

asio::awaitable<void> request_extend(CoreState& state, core::DeviceId device) {
    state.extend.resume.reset();
    if (state.extend.session) {
        // Texts are built into locals: g++ 12 mishandles temporaries in co_await.
        auto text = fmt::format("an extend session with '{}' is already active — stop it first",
                                device_display_name(state, state.extend.session->peer));
        co_await show_error(state, std::move(text));
        co_return;
    }
    if (!state.sessions.contains(device)) {
        std::string text = "connect to the device before extending onto it";
        co_await show_error(state, std::move(text));
        co_return;
    }
    if (!send_to_peer(state, device, core::ExtendStart{})) {
        std::string text = "the session is busy — try again";
        co_await show_error(state, std::move(text));
        co_return;
    }
    ExtendSession record;
    record.peer = device;
    record.started = state.now();
    record.shared_id = new_shared_device_id(device);
    state.extend.session = std::move(record);
    state.extend.awaiting.insert(device);
    rt::log::info(log_target::extend_session, "extend requested (host) — awaiting receiver's answer",
                  {field("uuid", device.to_string())});
}

asio::awaitable<void> end_extend_session(CoreState& state, std::string reason, bool notify_peer, bool auto_resume) {
    auto ended = std::exchange(state.extend.session, std::nullopt);
    if (!ended) co_return;
    state.extend.awaiting.erase(ended->peer);
    if (notify_peer) {
        (void)send_to_peer(state, ended->peer, core::ExtendStop{reason});
    }
    const auto now = state.now();
    const std::uint32_t attempts = now - ended->started < k_resume_count_reset ? ended->attempt : 0;
    std::string status = reason;
    if (auto_resume && !ended->receiver && attempts < k_max_resume_attempts) {
        state.extend.resume = PendingResume{now + k_resume_delay, ended->peer, attempts + 1};
        status = fmt::format("{} — auto-resuming when the device is back", reason);
    } else if (auto_resume && !ended->receiver) {
        rt::log::warn(log_target::extend_session,
                      fmt::format("extend auto-resume gave up after {} consecutive attempts", attempts),
                      {field("peer", ended->peer.to_string())});
    }
    rt::log::info(log_target::extend_session, "extend session ended",
                  {field("peer", ended->peer.to_string()), field("receiver", ended->receiver), field("reason", status)});
    co_await publish_extend_status(state, ended->peer, std::move(status), false, ended->receiver);
}

asio::awaitable<void> stop_extend(CoreState& state, core::DeviceId device) {
    if (state.extend.session && state.extend.session->peer == device) {
        std::string reason = "stopped";
        co_await end_extend_session(state, std::move(reason), true, false);
    } else if (state.extend.resume && state.extend.resume->peer == device) {
        state.extend.resume.reset();
        rt::log::info(log_target::extend_session, "pending extend auto-resume cancelled by user stop",
                      {field("uuid", device.to_string())});
        std::string text = "stopped";
        co_await publish_extend_status(state, device, std::move(text), false, false);
    }
}

}  // namespace tandemdesk::app
