// The extend part's routes, its peer clean-up and its time-out.
#include "app/extend/extend.hpp"

#include <string>

#include "app/extend/extend_session.hpp"
#include "app/messages/ui_event.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

constexpr auto k_extend_video_wait = 10s;

void drop_video_packet(const core::DeviceId& from, std::string_view name) {
    rt::log::debug(log_target::extend_session, "video packet on the control session dropped",
                   {field("from", from.to_string()), field("packet", name)});
}

asio::awaitable<void> not_built(std::string_view what) {
    rt::log::debug(log_target::command, "command not available in this build", {field("command", what)});
    co_return;
}

}  // namespace

void on_packet(ExtendOwner, CoreState&, const core::DeviceId& from, core::VideoFrame&&) {
    drop_video_packet(from, "VideoFrame");
}
void on_packet(ExtendOwner, CoreState&, const core::DeviceId& from, core::VideoConfig&&) {
    drop_video_packet(from, "VideoConfig");
}
void on_packet(ExtendOwner, CoreState&, const core::DeviceId& from, core::VideoNack&&) {
    drop_video_packet(from, "VideoNack");
}

asio::awaitable<void> on_command(ExtendOwner, CoreState&, cmd::ExtendStart) { return not_built("ExtendStart"); }
asio::awaitable<void> on_command(ExtendOwner, CoreState&, cmd::ExtendStop) { return not_built("ExtendStop"); }
void on_command(ExtendOwner, CoreState& state, cmd::SetExtendCapable c) { state.extend.capable = c.capable; }

void on_event(ExtendOwner, CoreState&, VideoSessionUp&& e) {
    rt::log::debug(log_target::lifecycle, "video session without an extend session dropped",
                   {field("uuid", e.uuid.to_string())});
}

void note_extend_event(std::size_t index) {
    rt::log::debug(log_target::lifecycle, "core event not handled yet", {field("index", index)});
}

asio::awaitable<void> extend_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    if (state.extend.session && state.extend.session->peer == peer) {
        std::string reason = by_user(why) ? "disconnected" : "the connection dropped";
        co_await end_extend_session(state, std::move(reason), by_user(why), !by_user(why));
    }
    if (by_user(why) && state.extend.resume && state.extend.resume->peer == peer) state.extend.resume.reset();
    state.extend.awaiting.erase(peer);
    state.extend.peer_catalogs.erase(peer);
}

bool extend_busy_with(const CoreState& state, const core::DeviceId& peer) {
    return state.extend.session && state.extend.session->peer == peer;
}

asio::awaitable<void> extend_housekeeping(CoreState& state) {
    const auto& session = state.extend.session;
    if (!session || session->has_video || state.now() - session->started < k_extend_video_wait) co_return;
    UiEvent error = ui::Error{"the extend session timed out waiting for its video connection"};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
    std::string reason = "timed out";
    co_await end_extend_session(state, std::move(reason), false, false);
}

}  // namespace tandemdesk::app
