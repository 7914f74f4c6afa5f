#pragma once

// The service part as the core routes it: the commands and results of the service jobs,
// the diagnostics packets of peers, the setup rows and the crash notice. Core task only.

#include <asio/awaitable.hpp>

#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"

namespace tandemdesk::app {

using ServiceOwner = Owner<ServiceState>;

// Diagnostics requests are answered at most once a second, whoever asks.
void on_packet(ServiceOwner, CoreState& state, const core::DeviceId& from, core::DiagRequest&& request);
void on_packet(ServiceOwner, CoreState& state, const core::DeviceId& from, core::DiagReply&& reply);

void on_command(ServiceOwner, CoreState& state, cmd::OpenUrl c);
void on_command(ServiceOwner, CoreState& state, cmd::CheckUpdates c);
void on_command(ServiceOwner, CoreState& state, cmd::DiagReport c);
void on_command(ServiceOwner, CoreState& state, cmd::SelfUpdate c);
asio::awaitable<void> on_command(ServiceOwner, CoreState& state, cmd::DismissNotice c);
void on_command(ServiceOwner, CoreState& state, cmd::SendCrashReport c);
void on_command(ServiceOwner, CoreState& state, cmd::DismissCrashNotice c);
// The commands a setup row offers go on the clipboard without waiting for it; the
// watcher's answer comes back as SetupCopyResult and goes on to the UI as SetupCopied.
asio::awaitable<void> on_command(ServiceOwner, CoreState& state, cmd::SetupAction c);
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, SetupCopyResult&& e);

asio::awaitable<void> on_event(ServiceOwner, CoreState& state, UpdateCheckResult&& e);
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, CrashReportResult&& e);
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, StartupUpdateCheck&& e);
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, NoticesFetched&& e);
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, SelfUpdateStatus&& e);
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, SelfUpdateResult&& e);

// Start-up: a crash record the last run left becomes a desktop notice and the crash
// notice of the window.
asio::awaitable<void> note_previous_crash(CoreState& state);

// The setup rows, sent to the UI when they changed; `repost_setup_items` sends them again.
asio::awaitable<void> post_setup_items(CoreState& state);
asio::awaitable<void> repost_setup_items(CoreState& state);

bool service_wants_fast_tick(const CoreState& state);
// A diagnostics request whose peers did not all answer within 2 s is answered as it stands.
void service_fast_tick(CoreState& state);
// The setup rows while one needs action or none were sent, else every tenth tick.
asio::awaitable<void> service_housekeeping(CoreState& state);

}  // namespace tandemdesk::app
