// The extend part's routes, its peer clean-up and its ticks.
#include "app/extend/extend.hpp"

#include <string>

#include "app/extend/extend_session.hpp"
#include "app/messages/ui_event.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

// Logged at debug level only, as a peer could send such packets at frame rate.
void drop_video_packet(const core::DeviceId& from, std::string_view name) {
    rt::log::debug(log_target::extend_session, "video packet on the control session dropped",
                   {field("from", from.to_string()), field("packet", name)});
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

// Not a coroutine itself: it hands on the awaitable of request_extend, which takes the device by
// value. That copy matters, since `c` is gone before the work starts; a callee taking a reference
// would be left with a dangling one.
asio::awaitable<void> on_command(ExtendOwner, CoreState& state, cmd::ExtendStart c) {
    return request_extend(state, c.device);
}
asio::awaitable<void> on_command(ExtendOwner, CoreState& state, cmd::ExtendStop c) {
    return stop_extend(state, c.device);
}
void on_command(ExtendOwner, CoreState& state, cmd::SetExtendCapable c) { state.extend.capable = c.capable; }

// The event is moved into the callee's by-value parameter and so lives in that coroutine's frame.
// The forwarding overloads below rely on the same.
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VideoSessionUp&& e) {
    return on_video_session_up(state, std::move(e));
}
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VideoDialFailed&& e) {
    return on_video_dial_failed(state, std::move(e));
}
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VideoSessionEnded&& e) {
    return on_video_session_ended(state, std::move(e));
}
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, DisplayStatus&& e) {
    return on_display_status(state, std::move(e));
}
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, StreamStats&& e) {
    return on_stream_stats(state, std::move(e));
}
void on_event(ExtendOwner, CoreState& state, FrameReady&& e) { on_frame_ready(state, e); }
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, ExtendFailed&& e) {
    return on_extend_failed(state, std::move(e));
}
asio::awaitable<void> on_event(ExtendOwner, CoreState& state, VirtualDisplayVerified&& e) {
    return on_virtual_display_verified(state, std::move(e));
}
void on_event(ExtendOwner, CoreState& state, CursorMoved&& e) { forward_cursor_position(state, e); }
void on_event(ExtendOwner, CoreState& state, CursorShape&& e) { forward_cursor_sprite(state, std::move(e)); }

// `peer` is read again after the awaits, so the caller must keep it alive until this finishes. It
// must not refer into the session or the resume, as both may be cleared on the way.
asio::awaitable<void> extend_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why) {
    if (by_user(why)) {
        if (state.extend.session && state.extend.session->peer == peer) {
            std::string reason = "disconnected";
            co_await end_extend_session(state, std::move(reason), true, false);
        }
        // A resume can wait only while no session is active, so it is checked apart from the
        // session. One meant for another device is kept.
        if (state.extend.resume && state.extend.resume->peer == peer) state.extend.resume.reset();
    } else {
        // Leaves a waiting resume alone, so a host session can come back once the peer reconnects.
        co_await on_control_session_closed(state, peer);
    }
    // Done in both cases: an answer from before the loss must not match a later request, and the
    // receiver sends its catalog anew with each acceptance.
    state.extend.awaiting.erase(peer);
    state.extend.peer_catalogs.erase(peer);
}

bool extend_busy_with(const CoreState& state, const core::DeviceId& peer) {
    return state.extend.session && state.extend.session->peer == peer;
}

void extend_fast_tick(CoreState& state) { refresh_peer_clock(state); }

asio::awaitable<void> extend_housekeeping(CoreState& state) { return extend_tick(state); }

}  // namespace tandemdesk::app
