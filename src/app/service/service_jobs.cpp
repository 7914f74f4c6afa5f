// The core's service jobs: links, update checks, self-update, crash reports, notices, diagnostics.
#include "app/service/service_jobs.hpp"
#include "app/state/outbound.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/service/diagnostics.hpp"
#include "app/service/crash_report.hpp"
#include "app/service/notices_feed.hpp"
#include "app/service/self_update.hpp"
#include "app/service/update_check.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;
using namespace std::chrono_literals;

// The wait is added to the current time to give a diagnostics request its deadline, which
// service_fast_tick then checks. The line that service_fast_tick writes for a silent peer says
// "2s" as fixed text, so the two must change together.
constexpr auto k_diag_wait = 2s;
constexpr std::string_view k_setup_target = "tandemdesk_platform::setup";

// A starter supplied in the services takes the job when there is one; otherwise the job gets a
// thread of its own. That thread is detached and nobody joins it, so the jobs in this file capture
// copies of what they need and a sender, never a reference to CoreState.
void start_job(CoreState& state, std::function<void()> job) {
    if (state.services.start_job) {
        state.services.start_job(std::move(job));
        return;
    }
    rt::spawn_thread("tandemdesk-service", std::move(job)).detach();
}

// Jobs wait for room: their one result must not be lost to a busy core.
void report(const CoreEventSender& tx, CoreEvent event) { (void)tx.blocking_send(std::move(event)); }

// Both failure and success end up as text for the user: an error through its display form, a
// manifest through summarize_update, which also decides the flag. The call blocks while curl runs,
// so it belongs inside a job and not on the core task.
std::expected<UpdateCheckOutcome, std::string> run_check(const std::string& base) {
    auto manifest = update_check(base);
    if (!manifest) return std::unexpected(manifest.error().display());
    auto summary = summarize_update(*manifest, build_tag());
    return UpdateCheckOutcome{std::move(summary.text), summary.update_available};
}

// An empty logs_dir means the "logs" folder under the configuration folder. note_previous_crash
// uses the same fallback, and the two must agree, or the upload would look in another folder than
// the one the crash was found in.
std::string logs_folder(const CoreState& state) {
    return state.services.logs_dir.empty() ? (config_dir() / "logs").string() : state.services.logs_dir.string();
}

asio::awaitable<void> send_update_status(CoreState& state, std::string text, bool update_available) {
    UiEvent status = ui::UpdateStatus{std::move(text), download_page_url(state.services.service_base_url()),
                                      update_available};
    co_await send_ui_event(state.net.ui_tx, std::move(status));
}

}  // namespace

void open_url(CoreState& state, const std::string& url) {
    if (!url.starts_with("https://")) {
        rt::log::warn(log_target::command, "refusing to open a non-https url", {field("url", url)});
        return;
    }
    if (state.services.open_url) {
        // A supplied opener replaces xdg-open entirely: when it fails, the failure is logged and
        // xdg-open is not tried after it.
        if (auto opened = state.services.open_url(url); !opened) {
            rt::log::warn(k_setup_target, fmt::format("could not launch {}: {}", "xdg-open", opened.error()));
        }
        return;
    }
    if (auto started = rt::spawn_detached({"xdg-open", url}); !started) {
        rt::log::warn(k_setup_target, fmt::format("could not launch {}: {}", "xdg-open", started.error().message()));
    }
}

// The address and the sender are copied here, on the core, before the job exists. The outcome
// returns as UpdateCheckResult, which only leads to a status text; unlike StartupUpdateCheck it
// never starts an install.
void check_updates(CoreState& state) {
    start_job(state, [base = state.services.service_base_url(), tx = state.net.core_tx] {
        report(tx, UpdateCheckResult{run_check(base)});
    });
}

void start_self_update(CoreState& state) {
    // Two jobs would share one staging folder, and one could install what the other
    // has only half unpacked.
    if (state.service.self_update_running->exchange(true)) {
        rt::log::debug(log_target::updates, "self-update already running — not starting another");
        return;
    }
    // The inputs are gathered before the job starts so that the job reads nothing from the state.
    // cache_dir stays unset, which makes self_update choose the user's cache folder.
    SelfUpdateInputs inputs;
    inputs.base_url = state.services.service_base_url();
    inputs.keys = state.services.update_keys;
    inputs.target = state.services.update_target;
    inputs.build_tag = std::string(build_tag());
    // The job holds its own share of the running flag, so the flag outlives the state if need be.
    // The lambda is mutable because it fills in inputs.status itself.
    start_job(state, [inputs = std::move(inputs), tx = state.net.core_tx, running = state.service.self_update_running]() mutable {
        // The callback refers to the job's own sender. That holds because self_update blocks and
        // returns before the job's captures are destroyed.
        inputs.status = [&tx](std::string text) { report(tx, SelfUpdateStatus{std::move(text)}); };
        auto failed = self_update(inputs);
        // The flag is cleared before the result is reported. In the other order the core could
        // show the failure and receive a retry while the flag was still set, and that retry would
        // be dropped.
        running->store(false);
        report(tx, SelfUpdateResult{std::move(failed)});
    });
}

// Nothing is sent without a kept crash notice or while an upload is under way. The sending flag
// can be a plain bool because the job never touches it; on_crash_report_result clears it on the
// core.
void send_crash_report(CoreState& state) {
    if (!state.service.crash_notice || state.service.crash_report_sending) return;
    state.service.crash_report_sending = true;
    CrashReportTarget target{crash_report_url(), std::string(crash_report_token())};
    start_job(state, [logs = logs_folder(state), target = std::move(target), tx = state.net.core_tx] {
        auto sent = upload_crash_report(logs, target);
        CrashReportResult result;
        if (sent) {
            result.result = std::move(*sent);
        } else {
            result.result = std::unexpected(sent.error().display());
        }
        report(tx, std::move(result));
    });
}

// An upload that is already running is not stopped by this. Its result still arrives, and
// on_crash_report_result must then cope with a notice that is gone.
void dismiss_crash_notice(CoreState& state) {
    state.service.crash_notice.reset();
    state.service.crash_report_sending = false;
}

// The notice leaves the queue, its id is remembered, and whatever is then at the front is posted.
// Dismissing the front notice thus brings up the next one, and an empty queue posts nothing.
asio::awaitable<void> dismiss_notice(CoreState& state, std::uint64_t id) {
    std::erase_if(state.service.notices, [id](const FeedNotice& n) { return n.id == id; });
    auto& seen = state.config().seen_notifications;
    // An id that is already remembered is not added twice, and the configuration is not saved
    // again for it.
    if (std::ranges::find(seen, id) == seen.end()) {
        seen.push_back(id);
        // The newest ids are at the back, so the excess is cut from the front. With a limit of 3,
        // adding 9 to 5, 6, 7 makes four entries; one is erased and 6, 7, 9 remain.
        if (seen.size() > k_max_seen_notifications) {
            seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - k_max_seen_notifications));
        }
        if (auto saved = state.services.save_config(state.config()); !saved) {
            rt::log::warn(log_target::command, fmt::format("saving dismissed notification: {}", saved.error().text()));
        }
    }
    co_await post_pending_notice(state);
}

// The local part is built first and is the whole answer when no peers are wanted or connected.
// Otherwise the reply end moves into pending_diag, and either the last DiagReply or the deadline
// in service_fast_tick completes it.
void diag_report(CoreState& state, cmd::DiagReport& request) {
    std::string local = "== local ==\n" + diagnostics_report(state);
    if (!request.include_peers || state.sessions.empty()) {
        (void)request.reply.try_send(std::move(local));
        return;
    }
    // The first id is 1 and each request gets a new one, so an answer to an earlier request does
    // not match the one now pending.
    const auto id = ++state.service.diag_requests;
    std::set<core::DeviceId> waiting;
    for (const auto& peer : collect_session_ids(state)) {
        // Only peers whose request was accepted for sending are waited for. A refused one neither
        // delays the report nor gets a section in it.
        if (send_to_peer(state, peer, core::DiagRequest{id})) waiting.insert(peer);
    }
    if (waiting.empty()) {
        (void)request.reply.try_send(std::move(local));
        return;
    }
    // An earlier request still waiting is dropped: its reply closes unanswered.
    state.service.pending_diag = PendingDiag{id, std::move(request.reply), std::move(local), std::move(waiting),
                                     state.now() + k_diag_wait};
}

void start_startup_service_jobs(CoreState& state) {
    const auto base = state.services.service_base_url();
    if (state.config().auto_update) {
        start_job(state, [base, tx = state.net.core_tx] { report(tx, StartupUpdateCheck{run_check(base)}); });
    }
    start_job(state, [base, tx = state.net.core_tx] { report(tx, NoticesFetched{fetch_notices(base)}); });
}

asio::awaitable<void> post_pending_notice(CoreState& state) {
    if (state.service.notices.empty()) co_return;
    const auto& n = state.service.notices.front();
    // The texts are copied into the event before the coroutine can suspend, so the reference into
    // the queue is not needed afterwards. The notice stays queued until dismiss_notice removes it.
    UiEvent notice = ui::Notice{n.title, n.body, n.action_label, n.action_url, n.id};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

asio::awaitable<void> post_crash_notice(CoreState& state) {
    if (!state.service.crash_notice) co_return;
    UiEvent notice = ui::CrashNotice{state.service.crash_notice->summary, state.service.crash_notice->path};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

asio::awaitable<void> on_update_check_result(CoreState& state, UpdateCheckResult result) {
    if (result.result) {
        co_await send_update_status(state, std::move(result.result->text), result.result->update_available);
    } else {
        co_await send_update_status(state, fmt::format("Update check failed: {}", result.result.error()), false);
    }
}

// A failed check or an up-to-date program is only logged here, whereas a check the user asked for
// reports both to the UI. Only a newer release goes on to the install.
asio::awaitable<void> on_startup_update_check(CoreState& state, StartupUpdateCheck result) {
    if (!result.result) {
        rt::log::info(log_target::updates, fmt::format("startup update check failed (no retry): {}", result.result.error()));
        co_return;
    }
    if (!result.result->update_available) {
        rt::log::debug(log_target::updates, "startup update check: up to date", {field("message", result.result->text)});
        co_return;
    }
    rt::log::info(log_target::updates, "startup check found a newer build — auto-updating",
                  {field("message", result.result->text)});
    // This text is sent before the job starts, so it comes ahead of the job's own progress texts.
    co_await send_update_status(state, "Updating automatically…", false);
    start_self_update(state);
}

asio::awaitable<void> on_self_update_status(CoreState& state, SelfUpdateStatus status) {
    co_await send_update_status(state, std::move(status.text), false);
}

asio::awaitable<void> on_self_update_result(CoreState& state, SelfUpdateResult result) {
    if (!result.error) {
        rt::log::info(log_target::updates, "self-update applied — restarting");
        UiEvent restart = ui::RestartingForUpdate{};
        co_await send_ui_event(state.net.ui_tx, std::move(restart));
        co_return;
    }
    // Unlike a failed check, a failed update passes true for the availability flag, in line with
    // the retry that the text offers.
    co_await send_update_status(
        state, fmt::format("Update failed: {} — retry, or install from the download page", *result.error), true);
}

asio::awaitable<void> on_crash_report_result(CoreState& state, CrashReportResult result) {
    state.service.crash_report_sending = false;
    if (!result.result) {
        // The notice may have been dismissed during the upload, in which case its path is gone and
        // a general wording takes its place.
        const auto where = state.service.crash_notice ? state.service.crash_notice->path : std::string("the logs folder");
        UiEvent error = ui::Error{fmt::format(
            "The crash report could not be sent: {}. It is still saved at {} — you can try again.", result.result.error(),
            where)};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
        // The kept notice is posted again after the error so that the user can start another
        // attempt; if it was dismissed, this sends nothing.
        co_await post_crash_notice(state);
        co_return;
    }
    rt::log::info(log_target::diagnostics, "crash report sent", {field("fingerprint", *result.result)});
    state.service.crash_notice.reset();
    // The thanks travel as ui::Error as well, so that event does not by itself mean that something
    // failed.
    UiEvent thanks = ui::Error{"Crash report sent — thank you. It helps make Tandemdesk more stable."};
    co_await send_ui_event(state.net.ui_tx, std::move(thanks));
}

asio::awaitable<void> on_notices_fetched(CoreState& state, NoticesFetched fetched) {
    if (!fetched.result) {
        rt::log::info(log_target::updates, fmt::format("notification check failed (no retry): {}", fetched.result.error()));
        co_return;
    }
    const auto& seen = state.config().seen_notifications;
    std::vector<FeedNotice> kept;
    for (auto& n : *fetched.result) {
        if (std::ranges::find(seen, n.id) == seen.end()) kept.push_back(std::move(n));
    }
    if (kept.empty()) {
        rt::log::debug(log_target::updates, "no unseen admin notifications");
        co_return;
    }
    rt::log::info(log_target::updates, "admin notifications to show", {field("count", kept.size())});
    // The unseen notices are appended in reverse feed order, behind those already queued. If the
    // feed gives 8, 7, 6 and the queue is empty, it becomes 6, 7, 8 and 6 is shown first.
    // Appending keeps the notice now on screen at the front.
    state.service.notices.insert(state.service.notices.end(), std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
    co_await post_pending_notice(state);
}

}  // namespace tandemdesk::app
