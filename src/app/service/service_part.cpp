// The service part's routes, the setup rows and the crash notice of the start-up.
#include "app/service/service_part.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/service/crash_record.hpp"
#include "app/service/diagnostics.hpp"
#include "app/service/service_jobs.hpp"
#include "app/messages/ui_event.hpp"
#include "app/state/outbound.hpp"
#include "core/packet_helpers.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/waiting_send.hpp"

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// The gap is measured from one time stamp shared by all peers, not from one per peer.
constexpr auto k_diag_answer_every = 1s;
// The watcher answers at once unless the desktop's clipboard hangs; past this the
// user is told that the copy did not happen.
constexpr auto k_copy_answer_wait = 5s;
// More of a crash record than this is no summary; the rest stays in crashes.log.
constexpr std::size_t k_crash_summary_bytes = 4096;

// Text that is empty or all white space gives an empty string. For two spaces, "a b" and a line
// feed, first is 2 and last is 4, so 4 - 2 + 1 = 3 characters are kept, including the inner space.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// An item without an action leaves the button label and the commands empty. The rows are what
// post_setup_items compares, so anything that should trigger a resend has to be part of a row.
std::vector<ui::SetupRow> setup_rows(const std::vector<platform::SetupItem>& items) {
    std::vector<ui::SetupRow> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        ui::SetupRow row{item.key, item.title, item.detail, {}, item.needs_action, {}};
        if (item.action) {
            row.button_label = item.action->label;
            row.commands = item.action->commands;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs beside the core: waits for the watcher's answer to one copy and hands it back as
// a core event, so the core never waits for the clipboard.
asio::awaitable<void> await_copy_answer(std::string key, rt::Receiver<ClipboardAnswer> answer, CoreEventSender events,
                                        rt::Clock& clock) {
    // The result has two layers. An empty outer one means the time ran out, an empty inner one
    // means the channel closed without an answer, and otherwise the inner value is the watcher's
    // own success or error text.
    auto waited = co_await rt::with_timeout(clock, k_copy_answer_wait, answer.recv());
    std::expected<void, std::string> result;
    if (!waited) {
        result = std::unexpected(std::string("the clipboard did not answer"));
    } else if (!*waited) {
        // The command never reached a watcher, or it was dropped unapplied.
        result = std::unexpected(std::string("no clipboard is available"));
    } else {
        result = std::move(**waited);
    }
    CoreEvent event = SetupCopyResult{std::move(key), std::move(result)};
    co_await rt::send_waiting(events, event);
}

void copy_setup_commands(CoreState& state, std::string key, const std::string& commands) {
    // One slot is enough because a copy gets one answer. If the send below is refused, the sender
    // is destroyed, the waiting coroutine sees a closed channel, and the user still gets a result
    // for the click.
    auto answer = rt::make_channel<ClipboardAnswer>(1);
    // A refused send gives the command back and drops it here, its answer end with it.
    (void)state.clipboard_tx.try_send(clipcmd::SetText{commands, core::content_hash(commands), std::move(answer.sender)});
    // The key and the receiver move into the coroutine, which outlives this call. The clock is
    // passed by reference and has to stay alive until the wait ends.
    rt::spawn(state.net.executor,
              await_copy_answer(std::move(key), std::move(answer.receiver), state.net.core_tx, *state.services.clock),
              "setup copy answer");
}

}  // namespace

void on_packet(ServiceOwner, CoreState& state, const core::DeviceId& from, core::DiagRequest&& request) {
    const auto id = request.id;
    const auto now = state.now();
    // Until the first answer there is no time stamp, so the first request always passes. After an
    // answer at 10.0 s, a request at 10.9 s is dropped silently and one at 11.0 s is answered. A
    // dropped request does not move the stamp, so frequent asking cannot postpone the next answer.
    if (state.service.last_diag_answer && now - *state.service.last_diag_answer < k_diag_answer_every) return;
    state.service.last_diag_answer = now;
    auto report = diagnostics_report(state);
    (void)send_bulk(state, from, core::DiagReply{id, std::move(report)});
}

void on_packet(ServiceOwner, CoreState& state, const core::DeviceId& from, core::DiagReply&& reply) {
    auto& pending = state.service.pending_diag;
    // The order of the tests matters: erase also ticks the peer off, so it may run only once the
    // id is known to match. A late answer to an older request leaves the current wait untouched,
    // and a second answer from the same peer finds nothing to erase and is ignored.
    if (!pending || pending->id != reply.id || pending->waiting.erase(from) == 0) return;
    // A peer that is no longer in the device list keeps the question mark and is still identified
    // by its id.
    std::string name = "?";
    if (const auto* e = find_device(state.net.devices, from)) name = e->name;
    // The parts of the report are joined with one line feed each.
    pending->report += fmt::format("\n== peer {} ({}) ==\n{}", name, from.to_string(), reply.report);
    // While others are outstanding the report just grows; service_fast_tick sends it as it stands
    // if they stay silent.
    if (!pending->waiting.empty()) return;
    // Everybody answered: nothing is left to time out.
    auto done = *std::exchange(pending, std::nullopt);
    (void)done.reply.try_send(std::move(done.report));
}

void on_command(ServiceOwner, CoreState& state, cmd::OpenUrl c) { open_url(state, c.url); }
void on_command(ServiceOwner, CoreState& state, cmd::CheckUpdates) { check_updates(state); }
void on_command(ServiceOwner, CoreState& state, cmd::DiagReport c) { diag_report(state, c); }
void on_command(ServiceOwner, CoreState& state, cmd::SelfUpdate) { start_self_update(state); }
// The awaitable of dismiss_notice is returned rather than awaited here. This works because the id
// is passed by value into that coroutine; a reference into the command would dangle once this
// function returned.
asio::awaitable<void> on_command(ServiceOwner, CoreState& state, cmd::DismissNotice c) { return dismiss_notice(state, c.id); }
void on_command(ServiceOwner, CoreState& state, cmd::SendCrashReport) { send_crash_report(state); }
void on_command(ServiceOwner, CoreState& state, cmd::DismissCrashNotice) { dismiss_crash_notice(state); }

asio::awaitable<void> on_command(ServiceOwner, CoreState& state, cmd::SetupAction c) {
    const auto& key = c.key;
    // The items are asked for afresh instead of being taken from the last rows sent, so the
    // commands copied fit the present state of the system.
    const auto items = state.services.setup_items();
    auto it = std::ranges::find_if(items, [&](const auto& item) { return item.key == key; });
    if (it == items.end()) {
        rt::log::debug(log_target::command, "setup action for unknown item", {field("id", key)});
        co_return;
    }
    if (it->action) {
        // This only starts the copy. The SetupCopied message for it follows later, once
        // SetupCopyResult comes back as an event.
        copy_setup_commands(state, key, it->action->commands);
    } else {
        // The item was set up meanwhile: its button is stale and must not say "copied".
        UiEvent nothing = ui::SetupCopied{key, "nothing to copy — this item is already set up"};
        co_await send_ui_event(state.net.ui_tx, std::move(nothing));
    }
    // This runs after both branches, so a row whose button has gone stale is replaced. If nothing
    // changed, nothing is sent.
    co_await post_setup_items(state);
}

asio::awaitable<void> on_event(ServiceOwner, CoreState& state, SetupCopyResult&& e) {
    // An empty error text in SetupCopied stands for success, so a failure has to carry some text.
    std::string error;
    if (!e.result) {
        error = std::move(e.result.error());
        rt::log::warn(log_target::command, "setup commands not copied", {field("id", e.key), field("error", error)});
    }
    UiEvent copied = ui::SetupCopied{std::move(e.key), std::move(error)};
    co_await send_ui_event(state.net.ui_tx, std::move(copied));
}

// Like the handlers below, this moves the event into a by-value parameter of the coroutine it
// returns. The coroutine then owns the data, and the caller's event need not outlive this call.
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

// The record is used once: read, deleted, then announced. A missing or unreadable file, or one
// with only white space, ends without a notice.
asio::awaitable<void> note_previous_crash(CoreState& state) {
    const auto logs = state.services.logs_dir.empty() ? config_dir() / "logs" : state.services.logs_dir;
    const auto record = logs / "last-crash.txt";
    std::error_code ec;
    // Only a plain file: a pipe or a device put there would block or never end.
    if (!std::filesystem::is_regular_file(record, ec)) co_return;
    std::ifstream in(record, std::ios::binary);
    if (!in) co_return;
    // One byte past the limit tells whether the cut falls inside a character.
    std::string text(k_crash_summary_bytes + 1, '\0');
    // Reading a shorter file sets the stream's fail state, which is expected here; gcount tells
    // how many bytes really arrived, and the buffer is cut to that.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    in.close();
    // A record of 5000 bytes is read as 4097 and cut to 4096, or slightly less when a multi-byte
    // character would be split there.
    text.resize(truncate_at_char_boundary(text, k_crash_summary_bytes).size());
    // The file goes before its text is judged, so a blank record does not linger either. The error
    // is ignored: if the file cannot be removed, the same crash is announced again at the next
    // start.
    std::filesystem::remove(record, ec);
    auto summary = trimmed(text);
    if (summary.empty()) co_return;
    const auto report = (logs / "crashes.log").string();
    rt::log::error(log_target::startup, "previous run ended in a crash", {field("summary", summary)});
    if (state.services.notify_desktop) {
        state.services.notify_desktop("Tandemdesk recovered from a crash",
                                      fmt::format("The last session ended unexpectedly. A report was saved to {}.", report));
    }
    // The record is kept, not just shown: send_crash_report does nothing without it, and
    // post_crash_notice needs it to show the notice again.
    state.service.crash_notice = CrashNoticeRecord{summary, report};
    UiEvent notice = ui::CrashNotice{summary, report};
    co_await send_ui_event(state.net.ui_tx, std::move(notice));
}

asio::awaitable<void> post_setup_items(CoreState& state) {
    auto rows = setup_rows(state.services.setup_items());
    if (rows == state.service.setup_items) co_return;
    // The copy is stored first because the rows are moved into the event next. It is the baseline
    // for the following comparison.
    state.service.setup_items = rows;
    UiEvent setup = ui::Setup{std::move(rows)};
    co_await send_ui_event(state.net.ui_tx, std::move(setup));
}

// Emptying the baseline makes any non-empty set of rows count as changed. If there are no rows at
// all, the comparison still matches and nothing is sent.
asio::awaitable<void> repost_setup_items(CoreState& state) {
    state.service.setup_items.clear();
    co_await post_setup_items(state);
}

bool service_wants_fast_tick(const CoreState& state) { return state.service.pending_diag.has_value(); }

void service_fast_tick(CoreState& state) {
    if (!state.service.pending_diag || state.now() < state.service.pending_diag->deadline) return;
    // The request is taken out of the state before it is answered. A reply that comes later then
    // finds nothing pending, and service_wants_fast_tick turns false.
    auto diag = *std::exchange(state.service.pending_diag, std::nullopt);
    std::string text = diag.report;
    // Peers that answered were erased from the waiting set and already have their section in the
    // report, so only the silent ones get this line.
    for (const auto& id : diag.waiting) text += fmt::format("\n== peer {} — no DiagReply within 2s ==", id.to_string());
    (void)diag.reply.try_send(std::move(text));
}

asio::awaitable<void> service_housekeeping(CoreState& state) {
    const bool needs = std::ranges::any_of(state.service.setup_items, [](const auto& row) { return row.needs_action; });
    // With all rows in order, the items are queried only at ticks 0, 10, 20 and so on. Even when
    // they are queried, post_setup_items sends them only if they differ.
    if (needs || state.service.setup_items.empty() || state.housekeeping_ticks % 10 == 0) co_await post_setup_items(state);
}

}  // namespace tandemdesk::app
