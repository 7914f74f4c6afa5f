#pragma once

// The one screen-extension session this computer takes part in, as host or receiver,
// and the operations that start, run and end it. The record lives in CoreState::extend; a
// host session that ended unexpectedly may be asked for again (CoreState::extend.resume).
// Core task only; packets to the peer are offered without waiting, the UI is waited for.
// Log target "tandemdesk_app::core::extend_session".

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// Tells the UI the extend status with that device, then sends a fresh device list.
asio::awaitable<void> publish_extend_status(CoreState& state, core::DeviceId device, std::string text, bool active,
                                            bool receiver);

// Host side: asks the device to show this computer's extended display. Refused, with an
// error for the user, while a session exists, when this build cannot host, without a
// session to the device or when its queue is full. Any pending resume is dropped first.
asio::awaitable<void> request_extend(CoreState& state, core::DeviceId device);

// Ends the session, whoever it is with; nothing without one. Its task is aborted;
// `notify_peer` sends ExtendStop with the reason; `auto_resume` lets a host ask again
// 2 s later, at most five times in a row.
asio::awaitable<void> end_extend_session(CoreState& state, std::string reason, bool notify_peer, bool auto_resume);

// The user's stop: ends the session with that device, or cancels its pending resume.
asio::awaitable<void> stop_extend(CoreState& state, core::DeviceId device);

// The housekeeping tick's share: a session still without video 10 s after it began
// times out; a due resume whose peer is connected again asks anew.
asio::awaitable<void> extend_tick(CoreState& state);

// The control session to the peer closed: its session ends, a host resumes later.
asio::awaitable<void> on_control_session_closed(CoreState& state, const core::DeviceId& peer);

// The core is quitting: the peer is told "quit" (so a host does not resume onto a
// computer whose user left), the task is aborted and waited for at most 2 s.
asio::awaitable<void> end_extend_for_quit(CoreState& state);

// A round trip of the control session; kept for the host task while extending to it.
void record_link_rtt(CoreState& state, const core::DeviceId& peer, double rtt_ms);

// Refreshes the receiver's view of the peer's clock from its ping window.
void refresh_peer_clock(CoreState& state);

bool peer_hides_stats_overlay(const CoreState& state, const core::DeviceId& peer);

// The stream a host sends for the receiver's catalog (none: 1920 × 1080 at 60 Hz).
StreamMode stream_mode(const std::optional<core::DisplayCatalog>& catalog);

// The extend tasks' and the video dial's events; each is dropped unless the session is
// with its peer (a video session nobody waits for is closed).
asio::awaitable<void> on_video_session_up(CoreState& state, VideoSessionUp event);
asio::awaitable<void> on_video_dial_failed(CoreState& state, VideoDialFailed event);
asio::awaitable<void> on_video_session_ended(CoreState& state, VideoSessionEnded event);
asio::awaitable<void> on_extend_failed(CoreState& state, ExtendFailed event);
asio::awaitable<void> on_display_status(CoreState& state, DisplayStatus event);
asio::awaitable<void> on_stream_stats(CoreState& state, StreamStats event);
void on_frame_ready(CoreState& state, const FrameReady& event);
asio::awaitable<void> on_virtual_display_verified(CoreState& state, VirtualDisplayVerified event);
void forward_cursor_position(CoreState& state, const CursorMoved& event);
void forward_cursor_sprite(CoreState& state, CursorShape event);

}  // namespace tandemdesk::app
