#pragma once

// The core's side of the service jobs: the commands that reach outside (open a link,
// check for updates, self-update, send a crash report, dismiss notices, build the
// diagnostics report for the listener) and what the core does with the jobs' results.
// Jobs run off the core task (`CoreServices::start_job`) and answer as core events.
// Log targets "tandemdesk_app::core::command", "…::updates" and "…::diagnostics".

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"

namespace tandemdesk::app {

// Commands.
void open_url(CoreState& state, const std::string& url);
void check_updates(CoreState& state);
// One self-update at a time: while one runs, another request starts none.
void start_self_update(CoreState& state);
void send_crash_report(CoreState& state);
void dismiss_crash_notice(CoreState& state);
asio::awaitable<void> dismiss_notice(CoreState& state, std::uint64_t id);
void diag_report(CoreState& state, cmd::DiagReport& request);

// The jobs of the start-up: the update check when `auto_update` is on, and the notices
// feed, each once per run.
void start_startup_service_jobs(CoreState& state);

// UiEvent::Notice for the first queued notice, when there is one.
asio::awaitable<void> post_pending_notice(CoreState& state);
// UiEvent::CrashNotice for the kept crash record, when there is one.
asio::awaitable<void> post_crash_notice(CoreState& state);

// Results of the jobs.
asio::awaitable<void> on_update_check_result(CoreState& state, UpdateCheckResult result);
asio::awaitable<void> on_startup_update_check(CoreState& state, StartupUpdateCheck result);
asio::awaitable<void> on_self_update_status(CoreState& state, SelfUpdateStatus status);
asio::awaitable<void> on_self_update_result(CoreState& state, SelfUpdateResult result);
asio::awaitable<void> on_crash_report_result(CoreState& state, CrashReportResult result);
asio::awaitable<void> on_notices_fetched(CoreState& state, NoticesFetched fetched);

}  // namespace tandemdesk::app
