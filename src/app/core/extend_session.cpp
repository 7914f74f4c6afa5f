/*
 * Starts, ends and announces the one extend session that CoreState holds in `extend`. A request
 * goes to the peer's queue and is then recorded as awaiting an answer. Ending takes the record
 * out, may tell the peer, and may leave a resume waiting in `extend_resume` with its time and
 * attempt number. A new request clears that waiting resume, and a stop cancels it when no session
 * with the device is running. The UI gets a status first and the device list after it.
 */
#include "app/core/extend_session.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/core/control.hpp"
#include "runtime/log.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
    // Read after the await above, which may let other work change `extend`: the list shows the
    // session as it stands now.
    state.net.extend_peer = state.extend ? std::optional(state.extend->peer) : std::nullopt;
    co_await publish_device_list(state.net);
}

asio::awaitable<void> request_extend(CoreState& state, core::DeviceId device) {
    // A new request takes the place of a waiting auto-resume, even when it is refused below.
    state.extend_resume.reset();
    if (state.extend) {
        // Texts are built into locals: g++ 12 mishandles temporaries in co_await.
        auto text = fmt::format("an extend session with '{}' is already active — stop it first",
                                device_display_name(state, state.extend->peer));
        co_await show_error(state, std::move(text));
        co_return;
    }
    auto it = state.sessions.find(device);
    if (it == state.sessions.end()) {
        std::string text = "connect to the device before extending onto it";
        co_await show_error(state, std::move(text));
        co_return;
    }
    // Recorded only once the queue took the start; a full or closed queue leaves `extend` empty,
    // so the user can ask again.
    if (!it->second.priority.try_send(core::ExtendStart{})) {
        std::string text = "the session is busy — try again";
        co_await show_error(state, std::move(text));
        co_return;
    }
    ExtendState record;
    record.peer = device;
    record.started = state.now();
    record.shared_id = new_shared_device_id(device);
    state.extend = std::move(record);
    state.extend_awaiting.insert(device);
    rt::log::info(log_target::extend_session, "extend requested (host) — awaiting receiver's answer",
                  {field("uuid", device.to_string())});
}

asio::awaitable<void> end_extend_session(CoreState& state, std::string reason, bool notify_peer, bool auto_resume) {
    // Taken out before the first await, so a second end of the same session finds nothing and
    // returns.
    auto ended = std::exchange(state.extend, std::nullopt);
    if (!ended) co_return;
    state.extend_awaiting.erase(ended->peer);
    if (notify_peer) {
        if (auto it = state.sessions.find(ended->peer); it != state.sessions.end()) {
            (void)it->second.priority.try_send(core::ExtendStop{reason});
        }
    }
    const auto now = state.now();
    // A session on attempt 2 that ends after 12 s keeps 2, and attempt 3 is set for 2 s from now.
    // After 60 s or more the count is 0 and the next attempt is 1. One that ends early on attempt
    // 5 is not resumed.
    const std::uint32_t attempts = now - ended->started < k_resume_count_reset ? ended->attempt : 0;
    std::string status = reason;
    // The receiving side never schedules a resume, so the two ends do not both restart the
    // session.
    if (auto_resume && !ended->receiver && attempts < k_max_resume_attempts) {
        state.extend_resume = PendingResume{now + k_resume_delay, ended->peer, attempts + 1};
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

// Covers a running session and one that only waits to resume; a device that matches neither is
// ignored.
asio::awaitable<void> stop_extend(CoreState& state, core::DeviceId device) {
    if (state.extend && state.extend->peer == device) {
        std::string reason = "stopped";
        co_await end_extend_session(state, std::move(reason), true, false);
    } else if (state.extend_resume && state.extend_resume->peer == device) {
        state.extend_resume.reset();
        rt::log::info(log_target::extend_session, "pending extend auto-resume cancelled by user stop",
                      {field("uuid", device.to_string())});
        std::string text = "stopped";
        co_await publish_extend_status(state, device, std::move(text), false, false);
    }
}

}  // namespace tandemdesk::app
