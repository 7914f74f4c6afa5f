// The core's side of the service jobs: commands that start jobs (one self-update and
// one crash report at a time), what the core does with the jobs' results, notices and
// their dismissal, the diagnostics report of a planted state, and the crash notice of
// the next start.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/service/crash_record.hpp"
#include "app/service/diagnostics.hpp"
#include "app/service/recent_log.hpp"
#include "app/service_settings.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

using testing::CoreHarness;

// A core whose service jobs are kept, not run, and whose links are opened by a spy.
struct ServiceCore {
    // The lambdas below capture `this`, so a ServiceCore must stay where it was built; a copy's
    // spies would still write into the old object. before_start runs on the harness ahead of
    // h.start, for state that has to be there when the core starts, such as trusted devices.
    explicit ServiceCore(std::function<void(CoreHarness&)> before_start = {}, CoreHarness::Options options = {})
        : h(std::move(options)) {
        if (before_start) before_start(h);
        auto s = h.services();
        // A started job is only stored, so it never ends and never reports back. Tests hand in its
        // result as an event, or change the state themselves, and count the jobs to see what was
        // started.
        s.start_job = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        s.service_base_url = [] { return std::string("https://svc.example.invalid//"); };
        s.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            opened.push_back(url);
            return {};
        };
        h.start(std::move(s));
        // Drains the messages of the start-up, so that a later take_ui returns only what the test
        // itself caused.
        h.take_ui();
        // Moves the start-up's jobs aside and leaves `jobs` empty, so the counts in the tests
        // begin at zero.
        startup_jobs = std::exchange(jobs, {});
    }
    CoreHarness h;
    std::vector<std::function<void()>> startup_jobs;  // what the start-up began
    std::vector<std::function<void()>> jobs;
    std::vector<std::string> opened;
};

// The title carries the id, so an expected UI message can be written out from the number alone.
FeedNotice notice(std::uint64_t id) { return FeedNotice{id, "title " + std::to_string(id), "body", "", "", "all"}; }

TEST(ServiceCommands, OpenUrlOnlyForHttps) {
    ServiceCore c;
    // The scheme is matched exactly, with no trimming and no folding of case: plain http,
    // upper-case HTTPS and a leading space give the three refusals counted below, and only the
    // last URL is opened.
    for (const char* url : {"http://example.invalid/", "HTTPS://example.invalid/", " https://x", "https://ok.invalid/a"}) {
        c.h.command(cmd::OpenUrl{url});
    }
    c.h.settle();
    EXPECT_EQ(c.opened, std::vector<std::string>{"https://ok.invalid/a"});
    const auto records = c.h.logs->records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message == "refusing to open a non-https url"; }),
              3);
}

TEST(ServiceCommands, StartUpFetchesTheNoticesAndChecksForUpdatesWhenAsked) {
    EXPECT_EQ(ServiceCore().startup_jobs.size(), 2u);  // update check and notices
    // The options are copied into the second core. Compared with the default configuration,
    // switching auto_update off takes away one job, the update check.
    CoreHarness::Options quiet;
    quiet.config.auto_update = false;
    EXPECT_EQ(ServiceCore({}, quiet).startup_jobs.size(), 1u);  // notices only
}

TEST(ServiceCommands, OneSelfUpdateAtATime) {
    ServiceCore c;
    c.h.command(cmd::SelfUpdate{});
    // The first job is kept and not run, so it still counts as running when this second request
    // arrives.
    c.h.command(cmd::SelfUpdate{});
    c.h.settle();
    EXPECT_EQ(c.jobs.size(), 1u);
    EXPECT_TRUE(c.h.logs->contains(rt::log::Level::Debug, "self-update already running"));
    // The start-up check that finds a newer build starts none either while one runs.
    c.h.event(StartupUpdateCheck{UpdateCheckOutcome{"New build available: v0.1.0 (b9).", true}});
    c.h.settle();
    EXPECT_EQ(c.jobs.size(), 1u);
    // Once the job has ended, the next request starts one.
    c.h.state().service.self_update_running->store(false);
    c.h.command(cmd::SelfUpdate{});
    c.h.settle();
    EXPECT_EQ(c.jobs.size(), 2u);
}

TEST(ServiceCommands, CrashReportOnlyWithANoticeAndOnceAtATime) {
    ServiceCore c;
    c.h.command(cmd::SendCrashReport{});
    c.h.settle();
    EXPECT_TRUE(c.jobs.empty());  // no crash notice kept
    // The record is planted straight into the state, in place of a crash found at the start. From
    // here a report has something to send.
    c.h.state().service.crash_notice = CrashNoticeRecord{"0.1.0 (dev) — boom at unknown", "/logs/crashes.log"};
    c.h.command(cmd::SendCrashReport{});
    c.h.command(cmd::SendCrashReport{});
    c.h.settle();
    EXPECT_EQ(c.jobs.size(), 1u);
    // The dismissal takes the record away, so the request after it starts nothing and the count
    // stays at one. The sending flag is down at the end although no CrashReportResult ever came
    // in.
    c.h.command(cmd::DismissCrashNotice{});
    c.h.command(cmd::SendCrashReport{});
    c.h.settle();
    EXPECT_EQ(c.jobs.size(), 1u);
    EXPECT_FALSE(c.h.state().service.crash_report_sending);
}

TEST(ServiceResults, UpdateStatusTexts) {
    ServiceCore c;
    const std::string page = "https://svc.example.invalid/download";
    // Each case holds a function that makes the event, so a fresh one is built for every post. The
    // last field of the status is true for a newer build and for a failed self-update, the two
    // cases where starting an update makes sense; it is false for a failed check and for progress.
    // A text in SelfUpdateResult counts as a failure whatever it says, which is why even "You're
    // up to date" is wrapped in "Update failed: … — retry".
    const std::vector<std::pair<std::function<CoreEvent()>, ui::UpdateStatus>> cases{
        {[] { return UpdateCheckResult{UpdateCheckOutcome{"New build available: v0.1.0 (b153).", true}}; },
         {"New build available: v0.1.0 (b153).", page, true}},
        {[] { return UpdateCheckResult{std::unexpected(std::string("cannot reach the update server: x"))}; },
         {"Update check failed: cannot reach the update server: x", page, false}},
        {[] { return SelfUpdateStatus{"Verifying checksum…"}; }, {"Verifying checksum…", page, false}},
        {[] { return SelfUpdateResult{std::string("You're up to date — v0.1.0 (b152).")}; },
         {"Update failed: You're up to date — v0.1.0 (b152). — retry, or install from the download page", page, true}},
    };
    for (const auto& [make, status] : cases) {
        c.h.event(make());
        c.h.settle();
        // Comparing the whole vector also proves that each event posts exactly one status.
        EXPECT_EQ(c.h.take_ui_of<ui::UpdateStatus>(), std::vector<ui::UpdateStatus>{status}) << status.text;
    }
    // No text means the update succeeded: the UI is told of the restart instead of getting a
    // status.
    c.h.event(SelfUpdateResult{std::nullopt});
    c.h.settle();
    EXPECT_EQ(c.h.take_ui_of<ui::RestartingForUpdate>().size(), 1u);
}

TEST(ServiceResults, StartupCheckUpdatesAutomaticallyOrStaysQuiet) {
    ServiceCore c;
    // The same outcomes posted as UpdateCheckResult would show a status. As a start-up check, a
    // failure is only logged and "up to date" shows nothing.
    c.h.event(StartupUpdateCheck{std::unexpected(std::string("cannot reach the update server: down"))});
    c.h.event(StartupUpdateCheck{UpdateCheckOutcome{"You're up to date — v0.1.0 (b152).", false}});
    c.h.settle();
    EXPECT_TRUE(c.h.take_ui().empty());
    EXPECT_TRUE(c.jobs.empty());
    EXPECT_TRUE(c.h.logs->contains(rt::log::Level::Info,
                                   "startup update check failed (no retry): cannot reach the update server: down"));
    // With automatic updates on, as they are by default here, a newer build starts the self-update
    // without a command. The flag in the status is therefore false, unlike after a check the user
    // asked for.
    c.h.event(StartupUpdateCheck{UpdateCheckOutcome{"New build available: v0.1.0 (b153).", true}});
    c.h.settle();
    const std::vector<ui::UpdateStatus> automatic{{"Updating automatically…", "https://svc.example.invalid/download", false}};
    EXPECT_EQ(c.h.take_ui_of<ui::UpdateStatus>(), automatic);
    EXPECT_EQ(c.jobs.size(), 1u);  // the self-update
}

TEST(ServiceResults, CrashReportOutcomes) {
    ServiceCore c;
    // Set by hand, since no command started a report in this test; the result has to clear it.
    c.h.state().service.crash_report_sending = true;
    // Without a kept record there is no path to name, so the error text falls back to "the logs
    // folder".
    c.h.event(CrashReportResult{std::unexpected(std::string("cannot reach the report server: x"))});
    c.h.settle();
    auto ui = c.h.take_ui();
    ASSERT_EQ(ui.size(), 1u);  // no record kept: no crash notice again
    EXPECT_EQ(std::get<ui::Error>(ui[0]).text, "The crash report could not be sent: cannot reach the report server: x. "
                                               "It is still saved at the logs folder — you can try again.");
    EXPECT_FALSE(c.h.state().service.crash_report_sending);

    c.h.state().service.crash_notice = CrashNoticeRecord{"boom", "/l/crashes.log"};
    c.h.event(CrashReportResult{std::unexpected(std::string("t"))});
    c.h.settle();
    ui = c.h.take_ui();
    // With a record kept, a failure posts two messages in this order: the error, naming the
    // record's path, then the crash notice again so that the user can retry.
    ASSERT_EQ(ui.size(), 2u);
    EXPECT_EQ(std::get<ui::Error>(ui[0]).text,
              "The crash report could not be sent: t. It is still saved at /l/crashes.log — you can try again.");
    EXPECT_EQ(std::get<ui::CrashNotice>(ui[1]), (ui::CrashNotice{"boom", "/l/crashes.log"}));

    // Success also arrives as a ui::Error, which here carries the thanks. The record is dropped,
    // so the resync below has no crash notice to show.
    c.h.event(CrashReportResult{std::string("fp-9")});
    c.h.settle();
    EXPECT_EQ(c.h.take_ui_of<ui::Error>(),
              std::vector<ui::Error>{{"Crash report sent — thank you. It helps make Tandemdesk more stable."}});
    EXPECT_FALSE(c.h.state().service.crash_notice);
    c.h.command(cmd::ResyncUi{});
    c.h.settle();
    EXPECT_TRUE(c.h.take_ui_of<ui::CrashNotice>().empty());
}

TEST(ServiceResults, UnseenNoticesQueueLastFirstAndDismissalSavesOnce) {
    ServiceCore c;
    c.h.state().config().seen_notifications = {8};
    // Of 7, 8 and 9, the seen 8 is left out and the rest are queued in reverse, as 9, 7. Only the
    // front of the queue is posted; the next one waits for a dismissal.
    c.h.event(NoticesFetched{std::vector<FeedNotice>{notice(7), notice(8), notice(9)}});
    c.h.settle();
    ASSERT_EQ(c.h.state().service.notices.size(), 2u);
    EXPECT_EQ(c.h.state().service.notices[0].id, 9u);
    EXPECT_EQ(c.h.state().service.notices[1].id, 7u);
    const std::vector<ui::Notice> nine{{"title 9", "body", "", "", 9}};
    EXPECT_EQ(c.h.take_ui_of<ui::Notice>(), nine);

    const auto saves = c.h.saved_configs.size();
    c.h.command(cmd::DismissNotice{9});
    c.h.settle();
    ASSERT_EQ(c.h.saved_configs.size(), saves + 1);
    // The dismissed id goes to the end of the list. That order matters when the list is cut,
    // because the front is dropped first.
    EXPECT_EQ(c.h.saved_configs.back().seen_notifications, (std::vector<std::uint64_t>{8, 9}));
    const std::vector<ui::Notice> seven{{"title 7", "body", "", "", 7}};
    EXPECT_EQ(c.h.take_ui_of<ui::Notice>(), seven);
    // Already seen: removed and the next posted, but no save.
    c.h.command(cmd::DismissNotice{8});
    c.h.settle();
    EXPECT_EQ(c.h.saved_configs.size(), saves + 1);
    // The queue still holds 7 alone, so this is the same notice posted a second time.
    EXPECT_EQ(c.h.take_ui_of<ui::Notice>().size(), 1u);
    c.h.command(cmd::DismissNotice{7});
    c.h.settle();
    EXPECT_TRUE(c.h.take_ui_of<ui::Notice>().empty());  // the last one: nothing follows
    // Seen by everybody: nothing changes.
    c.h.event(NoticesFetched{std::vector<FeedNotice>{notice(7), notice(9)}});
    c.h.settle();
    // The seen list now holds 8, 9 and 7, so both fetched notices are filtered out.
    EXPECT_TRUE(c.h.state().service.notices.empty());
    EXPECT_TRUE(c.h.take_ui().empty());
}

TEST(ServiceResults, SeenNoticesKeepTheNewest64AndSaveFailuresOnlyLog) {
    ServiceCore c;
    auto& seen = c.h.state().config().seen_notifications;
    // Fills the list to its limit with 1 to 64. Dismissing 100 makes 65 entries, so the front one,
    // 1, is dropped and the list runs from 2 to 100.
    for (std::uint64_t id = 1; id <= 64; ++id) seen.push_back(id);
    // The save fails, yet the list in memory must still change: the failure costs a log line, not
    // the dismissal.
    c.h.save_fails = true;
    c.h.command(cmd::DismissNotice{100});
    c.h.settle();
    ASSERT_EQ(c.h.state().config().seen_notifications.size(), 64u);
    EXPECT_EQ(c.h.state().config().seen_notifications.front(), 2u);
    EXPECT_EQ(c.h.state().config().seen_notifications.back(), 100u);
    EXPECT_TRUE(c.h.logs->contains(rt::log::Level::Warn, "saving dismissed notification: "));
    EXPECT_TRUE(c.h.take_ui().empty());
    c.h.event(NoticesFetched{std::unexpected(std::string("HTTP 503"))});
    c.h.settle();
    EXPECT_TRUE(c.h.logs->contains(rt::log::Level::Info, "notification check failed (no retry): HTTP 503"));
}

TEST(Diagnostics, ReportLinesOfAPlantedState) {
    core::DeviceId peer;
    core::DeviceId stranger;
    // The ids are derived from the harness's own id, so they can only be made inside this
    // callback, once the harness exists.
    ServiceCore c([&](CoreHarness& h) {
        peer = testing::id_above(h.self(), 3);
        stranger = testing::id_above(h.self(), 9);
        h.trust(peer, "Studio");
        h.trust(stranger, "Nobody");
    });
    auto& s = c.h.state();
    auto far = c.h.establish(peer, false, "Studio");
    auto far2 = c.h.establish(stranger, false, "Nobody");
    // With its device entry gone the stranger has a session but no name, which the report prints
    // as "?". Erasing its features below gives "features=[-]".
    s.net.devices.erase(stranger);
    s.link.peer_features[peer] = {"clip", "files"};
    s.link.peer_features.erase(stranger);
    s.control.focus = peer;
    s.control.controlled_by = std::pair{stranger, core::Edge::Left};
    s.control.active_peer = peer;
    // The report must say exactly "1500ms ago", so the core's clock may not move between this line
    // and the call to diagnostics_report.
    s.control.kbd_owner = std::pair{peer, s.now() - std::chrono::milliseconds(1500)};
    // Transfer 4 from the peer with 10 of 99 bytes received, printed as "4 10/99B" after the
    // peer's id.
    s.transfer.incoming[{peer, 4}] = IncomingTransfer{IncomingTransfer::Streamed{10, {}, nullptr}, {}, {}, {}, 0, 99};
    s.transfer.drop_dir = "/drops";
    // The recent log is shared by the whole process. Lines left by the start-up or by other tests
    // would break the exact count of twelve below.
    clear_recent_log_for_tests();
    // 86400 + 3723 seconds is one day plus 1 h 2 min 3 s. The report drops the day and cuts the
    // nanoseconds to milliseconds: 01:02:03.456.
    record_recent_log(rt::log::Record{rt::log::Level::Warn, "tgt", "hello", {{"k", "v"}}}, 86400 + 3723, 456'000'000);
    const auto report = diagnostics_report(s);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < report.size();) {
        const auto nl = report.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
        lines.push_back(report.substr(at, nl - at));
        at = nl + 1;
    }
    const auto p = peer.to_string();
    const auto x = stranger.to_string();
    // The first seven lines, compared word for word. The keyboard flags are read from the state
    // because this test does not plant them. The other five lines are checked one by one below.
    std::vector<std::string> expected{
        "Desk (linux) v0.1.0",
        "focus=Remote(" + p + ") controlled_by=Some((" + x + ", Left)) active_peer=Some(" + p + ") input_locked=false",
        "share_keyboard=" + std::string(s.config().share_keyboard ? "true" : "false") + " focus_held=" +
            (s.control.focus_held ? "true" : "false") + " forwarding_keyboard=" + (s.control.forwarding_keyboard ? "true" : "false") +
            " kbd_owner=" + p + " (1500ms ago) local_keys_idle=unknown",
        "pending_drop: none",
        "native_drop_awaiting_press=false left_button_held=None",
        "incoming: [" + p + "/4 10/99B]",
        "outgoing: []",
    };
    ASSERT_EQ(lines.size(), 12u) << report;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    // Table order is unspecified: either session may come first.
    const auto one = "Studio (" + p + ") features=[clip+files]";
    const auto two = "? (" + x + ") features=[-]";
    EXPECT_TRUE(lines[7] == "sessions: [" + one + ", " + two + "]" || lines[7] == "sessions: [" + two + ", " + one + "]")
        << lines[7];
    EXPECT_TRUE(lines[8].starts_with("our features: [")) << lines[8];
    EXPECT_EQ(lines[9], "drop_dir=/drops");
    EXPECT_EQ(lines[10], "-- recent log --");
    EXPECT_EQ(lines[11], "01:02:03.456 WARN  tgt: hello k=v");
    clear_recent_log_for_tests();
}

TEST(Diagnostics, LocalReportWhenNoPeerCanBeAsked) {
    core::DeviceId peer;
    ServiceCore c([&](CoreHarness& h) {
        peer = testing::id_above(h.self(), 1);
        h.trust(peer);
    });
    auto [tx, rx] = rt::make_channel<std::string>(1);
    // Peers are asked for, but the trusted device has no session yet, so the report is complete at
    // once.
    c.h.command(cmd::DiagReport{true, std::move(tx)});
    c.h.settle();
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("== local ==\nDesk (linux) v0.1.0\n"));

    // Every session's priority queue full: nobody is asked, the local report comes at once.
    auto far = c.h.establish(peer);
    ASSERT_EQ(c.h.state().sessions.size(), 1u);
    auto& entry = c.h.state().sessions.begin()->second;
    // Runs until the queue refuses a packet. A single free place would let the core's own
    // DiagRequest through, and the report would then wait for the peer.
    while (entry.priority.try_send(core::Packet{core::DiagRequest{0}})) {
    }
    auto [tx2, rx2] = rt::make_channel<std::string>(1);
    c.h.command(cmd::DiagReport{true, std::move(tx2)});
    c.h.settle();
    auto local = rx2.try_recv();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->starts_with("== local ==\n"));
    EXPECT_EQ(local->find("== peer"), std::string::npos);
    // Nothing may stay pending, since no peer was asked and no reply can come to finish it.
    EXPECT_FALSE(c.h.state().service.pending_diag);
}

TEST(CrashNotice, TheNextStartNoticesOnce) {
    CoreHarness h;
    const auto logs = h.dir() / "logs";
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the core starts and reads it.
        std::ofstream(logs / "last-crash.txt") << "0.1.0 (dev) — fatal signal SIGSEGV at unknown\n";
    }
    h.start();
    const auto crash = h.take_ui_of<ui::CrashNotice>();
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0].summary, "0.1.0 (dev) — fatal signal SIGSEGV at unknown");
    // The summary comes from last-crash.txt, but the path shown to the user is that of
    // crashes.log.
    EXPECT_EQ(crash[0].path, (logs / "crashes.log").string());
    EXPECT_EQ(h.notices.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(logs / "last-crash.txt"));  // a later start finds nothing

    // Only blank lines: deleted, no notice.
    CoreHarness blank;
    { std::ofstream(blank.dir() / "logs" / "last-crash.txt") << "\n  \n"; }
    blank.start();
    EXPECT_TRUE(blank.take_ui_of<ui::CrashNotice>().empty());
    EXPECT_FALSE(std::filesystem::exists(blank.dir() / "logs" / "last-crash.txt"));
}

TEST(CrashNotice, OnlyTheFirst4KiBOfARecordAreReadAndNeverHalfACharacter) {
    const std::string e_acute = "\xc3\xa9";
    // One single byte in front puts every two-byte character at an odd offset. The first 4096
    // bytes then end with the first half of a character, and the summary keeps 4095: the "a" and
    // 2047 whole characters.
    std::string straddling = "a";
    while (straddling.size() < 10000) straddling += e_acute;
    const struct {
        const char* what;
        std::string content;
        std::string summary;
    } cases[] = {
        {"exactly 4 KiB", std::string(4096, 'x'), std::string(4096, 'x')},
        {"larger", std::string(4096, 'y') + "tail", std::string(4096, 'y')},
        // Byte 4096 is the second of a two-byte character: the summary stops before it.
        {"a character across the limit", straddling, straddling.substr(0, 4095)},
        {"a megabyte", std::string(1 << 20, 'z'), std::string(4096, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new harness for each case, because a start uses up the record it finds.
        CoreHarness h;
        const auto record = h.dir() / "logs" / "last-crash.txt";
        { std::ofstream(record, std::ios::binary) << c.content; }
        h.start();
        const auto crash = h.take_ui_of<ui::CrashNotice>();
        ASSERT_EQ(crash.size(), 1u);
        EXPECT_EQ(crash[0].summary, c.summary);
        EXPECT_FALSE(std::filesystem::exists(record));  // read once, even when cut
    }

    // Something other than a file in its place is left alone.
    CoreHarness h;
    const auto record = h.dir() / "logs" / "last-crash.txt";
    std::filesystem::create_directory(record);
    h.start();
    EXPECT_TRUE(h.take_ui_of<ui::CrashNotice>().empty());
    EXPECT_TRUE(std::filesystem::is_directory(record));
}

TEST(CrashNotice, AMessageOfSeveralLinesLeavesAOneLineSummary) {
    CoreHarness h;
    const auto logs = h.dir() / "logs";
    write_crash_record(logs, "tandemdesk-x11", "display lost\nwhile reading\r\nevent 7");
    // Each line-break byte becomes one space of its own: the "\n" gives one, the "\r\n" gives two,
    // hence the double space before "event".
    const std::string summary = version_text() + " — display lost while reading  event 7 at unknown";
    std::ifstream in(last_crash_path(logs), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, summary + "\n");
    // The record keeps the message as it was.
    const auto record = read_last_crash_record(logs);
    ASSERT_TRUE(record);
    EXPECT_NE(record->find("message:   display lost\nwhile reading\r\nevent 7\n"), std::string::npos) << *record;

    // Here the start reads what write_crash_record really wrote, not a text made up by the test,
    // so the writer and the reader are checked against each other.
    h.start();
    const auto crash = h.take_ui_of<ui::CrashNotice>();
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0].summary, summary);
}

}  // namespace
}  // namespace tandemdesk::app
