// The service part's routes, the setup rows and the crash notice of the start-up.
#include "app/service/service_part.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/service/diagnostics.hpp"
#include "app/service/service_jobs.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/outbound.hpp"
#include "core/packet_helpers.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

constexpr auto k_diag_answer_every = 1s;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<ui::SetupRow> setup_rows(const std::vector<platform::SetupItem>& items) {
    std::vector<ui::SetupRow> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        rows.push_back(ui::SetupRow{item.key, item.title, item.detail, item.action ? item.action->label : std::string(),
                                    item.needs_action});
    }
    return rows;
}

}  // namespace

void on_packet(ServiceOwner, CoreState& state, const core::DeviceId& from, core::DiagRequest&& request) {
    const auto id = request.id;
    const auto now = state.now();
    if (state.service.last_diag_answer && now - *state.service.last_diag_answer < k_diag_answer_every) return;
    state.service.last_diag_answer = now;
    auto report = diagnostics_report(state);
    (void)send_bulk(state, from, core::DiagReply{id, std::move(report)});
}

void on_packet(ServiceOwner, CoreState& state, const core::DeviceId& from, core::DiagReply&& reply) {
    auto& pending = state.service.pending_diag;
    if (!pending || pending->id != reply.id || pending->waiting.erase(from) == 0) return;
    std::string name = "?";
    if (const auto* e = find_device(state.net.devices, from)) name = e->name;
    // The parts of the report are joined with one line feed each.
    pending->report += fmt::format("\n== peer {} ({}) ==\n{}", name, from.to_string(), reply.report);
    if (!pending->waiting.empty()) return;
    // Everybody answered: nothing is left to time out.
    auto done = *std::exchange(pending, std::nullopt);
    (void)done.reply.try_send(std::move(done.report));
}

void on_command(ServiceOwner, CoreState& state, cmd::OpenUrl c) { open_url(state, c.url); }
void on_command(ServiceOwner, CoreState& state, cmd::CheckUpdates) { check_updates(state); }
void on_command(ServiceOwner, CoreState& state, cmd::DiagReport c) { diag_report(state, c); }
void on_command(ServiceOwner, CoreState& state, cmd::SelfUpdate) { start_self_update(state); }
asio::awaitable<void> on_command(ServiceOwner, CoreState& state, cmd::DismissNotice c) { return dismiss_notice(state, c.id); }
void on_command(ServiceOwner, CoreState& state, cmd::SendCrashReport) { send_crash_report(state); }
void on_command(ServiceOwner, CoreState& state, cmd::DismissCrashNotice) { dismiss_crash_notice(state); }

asio::awaitable<void> on_command(ServiceOwner, CoreState& state, cmd::SetupAction c) {
    const auto& key = c.key;
    const auto items = state.services.setup_items();
    auto it = std::ranges::find_if(items, [&](const auto& item) { return item.key == key; });
    if (it == items.end()) {
        rt::log::debug(log_target::command, "setup action for unknown item", {field("id", key)});
        co_return;
    }
    if (it->action) {
        (void)state.clipboard_tx.try_send(clipcmd::SetText{it->action->commands, core::content_hash(it->action->commands)});
    }
    co_await post_setup_items(state);
}

asio::awaitable<void> on_event(ServiceOwner, CoreState& state, UpdateCheckResult&& e) {
    return on_update_check_result(state, std::move(e));
}
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, CrashReportResult&& e) {
    return on_crash_report_result(state, std::move(e));
}
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, StartupUpdateCheck&& e) {
    return on_startup_update_check(state, std::move(e));
}
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, NoticesFetched&& e) {
    return on_notices_fetched(state, std::move(e));
}
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, SelfUpdateStatus&& e) {
    return on_self_update_status(state, std::move(e));
}
asio::awaitable<void> on_event(ServiceOwner, CoreState& state, SelfUpdateResult&& e) {
    return on_self_update_result(state, std::move(e));
}

asio::awaitable<void> note_previous_crash(CoreState& state) {
    const auto logs = state.services.logs_dir.empty() ? config_dir() / "logs" : state.services.logs_dir;
    const auto record = logs / "last-crash.txt";
    std::ifstream in(record, std::ios::binary);
    if (!in) co_return;
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    std::error_code ec;
    std::filesystem::remove(record, ec);
    auto summary = trimmed(text.str());
    if (summary.empty()) co_return;
    const auto report = (logs / "crashes.log").string();
    rt::log::error(log_target::startup, "previous run ended in a crash", {field("summary", summary)});
    if (state.services.notify_desktop) {
        state.services.notify_desktop("Tandemdesk recovered from a crash",
                                      fmt::format("The last session ended unexpectedly. A report was saved to {}.", report));
    }
    state.service.crash_notice = CrashNoticeRecord{summary, report};
    UiEvent notice = ui::CrashNotice{summary, report};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

asio::awaitable<void> post_setup_items(CoreState& state) {
    auto rows = setup_rows(state.services.setup_items());
    if (rows == state.service.setup_items) co_return;
    state.service.setup_items = rows;
    UiEvent setup = ui::Setup{std::move(rows)};
    co_await send_ui_event(state.net.ui_tx, std::move(setup));
}

asio::awaitable<void> repost_setup_items(CoreState& state) {
    state.service.setup_items.clear();
    co_await post_setup_items(state);
}

bool service_wants_fast_tick(const CoreState& state) { return state.service.pending_diag.has_value(); }

void service_fast_tick(CoreState& state) {
    if (!state.service.pending_diag || state.now() < state.service.pending_diag->deadline) return;
    auto diag = *std::exchange(state.service.pending_diag, std::nullopt);
    std::string text = diag.report;
    for (const auto& id : diag.waiting) text += fmt::format("\n== peer {} — no DiagReply within 2s ==", id.to_string());
    (void)diag.reply.try_send(std::move(text));
}

asio::awaitable<void> service_housekeeping(CoreState& state) {
    const bool needs = std::ranges::any_of(state.service.setup_items, [](const auto& row) { return row.needs_action; });
    if (needs || state.service.setup_items.empty() || state.housekeeping_ticks % 10 == 0) co_await post_setup_items(state);
}

}  // namespace tandemdesk::app
