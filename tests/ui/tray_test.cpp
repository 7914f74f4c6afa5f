// The tray icon's menu and callbacks (offscreen: the menu's entries are read and triggered in
// process), and the wait for a tray host, on a manual clock and on a private bus.

#include "tray.hpp"
#include "tray_host_wait.hpp"

#include <gmock/gmock.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "private_bus.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One menu line as the tests compare it. The defaulted equality takes text and enabled state
// together, so one ElementsAre settles the order, the wording and which lines can be chosen.
struct Entry {
    std::string text;
    bool enabled;
    friend bool operator==(const Entry&, const Entry&) = default;
    // What a failed match prints: Entry{"Ready", false} comes out as "Ready" (disabled), while an
    // enabled entry is just its quoted text.
    friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
        return os << '"' << e.text << '"' << (e.enabled ? "" : " (disabled)");
    }
};

// Reads the menu in its own order and checks on the way that it stays flat: a separator, a
// checkable action or a submenu fails the calling test. EXPECT is used because ASSERT needs a
// function that returns void.
std::vector<Entry> entries(TrayIcon& tray) {
    std::vector<Entry> out;
    for (auto* action : tray.menu().actions()) {
        EXPECT_FALSE(action->isSeparator());
        EXPECT_FALSE(action->isCheckable());
        EXPECT_EQ(action->menu(), nullptr);
        out.push_back({action->text().toStdString(), action->isEnabled()});
    }
    return out;
}

// The index is the position in the menu: 0 opens, 1 is the status line, 2 the lock entry, 3 quits.
// The list is a temporary, but the action it points to is not, so the reference holds for as long
// as the tray's menu keeps that action.
QAction& entry(TrayIcon& tray, int index) { return *tray.menu().actions().at(index); }

// What the handlers were asked, in order.
struct Journal {
    std::vector<std::string> calls;
    // The lambdas hold `this`, so the journal has to stay where it is and outlive every call that
    // can still reach a handler.
    TrayHandlers handlers() {
        return {.open_main_window = [this] { calls.push_back("open"); },
                .request_input_lock = [this](bool locked) { calls.push_back(locked ? "lock true" : "lock false"); },
                .quit_app = [this] { calls.push_back("quit"); }};
    }
};

// Runs what is queued for this thread. Opening the window is posted rather than called, so it
// shows in the journal only after this.
void drain_posted() { QCoreApplication::processEvents(); }

TEST(TrayIcon, StartsReadyAndUnlockedWithTheFourEntries) {
    TrayIcon tray;
    EXPECT_THAT(entries(tray), ElementsAre(Entry{"Open Tandemdesk", true}, Entry{"Ready", false},
                                           Entry{"Lock input to this screen  (Ctrl+Alt+L)", true},
                                           Entry{"Quit Tandemdesk", true}));
    EXPECT_EQ(tray.tooltip().toStdString(), "Tandemdesk — Ready");
    EXPECT_EQ(tray.item().toolTip(), tray.tooltip());
    // True even though NoHostOffscreen finds no host: the flag says that the icon was asked to
    // show, not that a host took it.
    EXPECT_TRUE(tray.item().isVisible());
    // The built-in 128 px image is found in the module's resources.
    EXPECT_THAT(tray.item().icon().availableSizes(), ElementsAre(QSize(128, 128)));
    // The icon and entry() use the same menu object, so what the tests trigger is what a host
    // would be given.
    EXPECT_EQ(tray.item().contextMenu(), &tray.menu());
}

TEST(TrayIcon, StatusLineAndTooltipFollowTheStatus) {
    // The texts the shell writes for no, one and three connected computers and while controlling.
    TrayIcon tray;
    int changes = 0;
    QObject::connect(&tray, &TrayIcon::tray_status_changed, &tray, [&] { ++changes; });
    // The icon starts at "Ready", so the order matters: each text differs from the one before it,
    // and four calls make four changes. The last one leaves "Ready" in place for the repeat below.
    for (const auto* status : {"1 computer connected", "3 computers connected", "Controlling Laptop", "Ready"}) {
        tray.set_tray_status(QString::fromUtf8(status));
        EXPECT_EQ(entry(tray, 1).text().toStdString(), status);
        EXPECT_FALSE(entry(tray, 1).isEnabled()) << status;
        EXPECT_EQ(tray.item().toolTip().toStdString(), std::string("Tandemdesk — ") + status);
    }
    EXPECT_EQ(changes, 4);
    tray.set_tray_status(QStringLiteral("Ready"));
    EXPECT_EQ(changes, 4) << "the same status again is no change";
}

TEST(TrayIcon, LockEntryAsksForTheOppositeOfWhatItShows) {
    TrayIcon tray;
    Journal journal;
    tray.set_handlers(journal.handlers());

    // Twice before the core answers: the same request, and the entry does not flip by itself.
    entry(tray, 2).trigger();
    entry(tray, 2).trigger();
    // Nothing was drained before this check: unlike open, the lock request reaches its handler
    // inside trigger() itself.
    EXPECT_THAT(journal.calls, ElementsAre("lock true", "lock true"));
    EXPECT_FALSE(tray.ui_input_locked());
    EXPECT_EQ(entry(tray, 2).text().toStdString(), "Lock input to this screen  (Ctrl+Alt+L)");

    // The core's answer flips it; the next choice asks to unlock.
    tray.set_ui_input_locked(true);
    EXPECT_EQ(entry(tray, 2).text().toStdString(), "Unlock input  (Ctrl+Alt+L)");
    entry(tray, 2).trigger();
    EXPECT_THAT(journal.calls, ElementsAre("lock true", "lock true", "lock false"));

    tray.set_ui_input_locked(false);
    EXPECT_EQ(entry(tray, 2).text().toStdString(), "Lock input to this screen  (Ctrl+Alt+L)");
}

TEST(TrayIcon, OpenIsPostedFromTheEntryAndFromActivation) {
    TrayIcon tray;
    Journal journal;
    tray.set_handlers(journal.handlers());

    // trigger() emits its signal before it returns, so a handler that was called directly would
    // already be in the journal on the next line.
    entry(tray, 0).trigger();
    EXPECT_TRUE(journal.calls.empty()) << "run inside the tray's callback";
    drain_posted();
    EXPECT_THAT(journal.calls, ElementsAre("open"));

    // Each of the three reasons posts its own open and the posts are not merged: with the one from
    // the menu entry, the journal ends at four.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
        Q_EMIT tray.item().activated(reason);
    }
    // A right click belongs to the host's menu.
    Q_EMIT tray.item().activated(QSystemTrayIcon::Context);
    drain_posted();
    EXPECT_THAT(journal.calls, ElementsAre("open", "open", "open", "open"));
}

TEST(TrayIcon, QuitAndTheStatusLine) {
    TrayIcon tray;
    Journal journal;
    tray.set_handlers(journal.handlers());
    // The status line cannot be activated, whatever its text.
    tray.set_tray_status(QStringLiteral("Open Tandemdesk"));
    // The status line now reads exactly like the open entry. The journal must still hold no
    // "open", so what an entry does cannot hang on its text.
    entry(tray, 1).trigger();
    entry(tray, 3).trigger();
    drain_posted();
    EXPECT_THAT(journal.calls, ElementsAre("quit"));
}

TEST(TrayIcon, WithoutHandlersEntriesDoNothing) {
    TrayIcon tray;
    // No set_handlers call was made, so every entry and the activation below meet unset handlers.
    // Passing means getting through them and the drain with the lock unchanged.
    for (auto* action : tray.menu().actions()) action->trigger();
    Q_EMIT tray.item().activated(QSystemTrayIcon::Trigger);
    drain_posted();
    EXPECT_FALSE(tray.ui_input_locked());
}

TEST(TrayIcon, OpenPostedBeforeTheIconWentDoesNothing) {
    // Declared outside the block so that it outlives the tray: an open that still ran late would
    // be recorded here instead of writing to a dead object.
    Journal journal;
    {
        TrayIcon tray;
        tray.set_handlers(journal.handlers());
        // Leaves an open in the queue; the tray is destroyed at the end of the block before
        // anything has drained it.
        entry(tray, 0).trigger();
    }
    drain_posted();
    EXPECT_TRUE(journal.calls.empty());
}

TEST(TrayIcon, NoHostOffscreen) {
    TrayIcon tray;
    EXPECT_FALSE(tray.registered_with_host());
}

// The wait's loop on a manual clock: `ask` answers from the time the host arrives.
struct ManualWait {
    std::chrono::steady_clock::time_point start{};
    std::chrono::milliseconds now{0};
    std::vector<std::chrono::milliseconds> asked;

    // Sleeping is what moves time: the second function adds the requested length to `now` and
    // returns at once, so a fifteen second wait costs no real time. Both functions hold `this`, so
    // the ManualWait must outlive the clock.
    WaitClock clock() {
        return {[this] { return start + now; }, [this](std::chrono::milliseconds d) { now += d; }};
    }
    // Notes the time of each question before answering it, so `asked` gives both their times and
    // their number. The timing is the default one, and an answer of nullopt stands for a question
    // that failed.
    bool run(std::function<std::optional<bool>(std::chrono::milliseconds)> answer) {
        return wait_for_owner(
            [&]() {
                asked.push_back(now);
                return answer(now);
            },
            TrayHostWaitTiming{}, clock());
    }
};

// Compared as a whole. If the logged wording changes and this does not, the tests that expect the
// line fail, but those that expect its absence pass without checking anything.
constexpr std::string_view k_no_host = "no system-tray host appeared — keeping the window visible";

// Stops at the first record with this message. Level and target are checked on the way but do not
// change the answer.
bool logged_no_host(const rt::log::CaptureSink& sink) {
    for (const auto& r : sink.records()) {
        if (r.message == k_no_host) {
            EXPECT_EQ(r.level, rt::log::Level::Info);
            EXPECT_EQ(r.target, "tandemdesk_platform::tray");
            return true;
        }
    }
    return false;
}

TEST(TrayHostWait, HostPresentAtOnceIsOneQuestion) {
    rt::log::ScopedCapture log;
    ManualWait wait;
    EXPECT_TRUE(wait.run([](auto) { return true; }));
    // One question at time zero: the wait asks before it sleeps for the first time.
    EXPECT_THAT(wait.asked, ElementsAre(0ms));
    EXPECT_FALSE(logged_no_host(log.sink()));
}

TEST(TrayHostWait, HostArrivingLaterIsSeenAtTheNextQuestion) {
    rt::log::ScopedCapture log;
    ManualWait wait;
    // The host is there from 2900 ms, between the questions at 2750 and 3000 ms, so it is seen at
    // 3000 ms. Counted from 0 in steps of 250, that is the 13th question.
    EXPECT_TRUE(wait.run([](auto t) { return t >= 2900ms; }));
    EXPECT_EQ(wait.asked.back(), 3000ms);
    EXPECT_EQ(wait.asked.size(), 13u);
    EXPECT_FALSE(logged_no_host(log.sink()));
}

TEST(TrayHostWait, FailedQuestionsAreAskedAgain) {
    ManualWait wait;
    // The return type is spelled out because the two returns have different types. The questions
    // at 0, 250, 500 and 750 ms fail, and none of them may end the wait.
    EXPECT_TRUE(wait.run([](auto t) -> std::optional<bool> {
        if (t < 1000ms) return std::nullopt;
        return true;
    }));
    EXPECT_EQ(wait.asked.back(), 1000ms);
}

TEST(TrayHostWait, NoHostGivesUpAtFifteenSecondsWithTheLine) {
    rt::log::ScopedCapture log;
    ManualWait wait;
    EXPECT_FALSE(wait.run([](auto) { return false; }));
    // Every 250 ms from 0 up to and including the deadline.
    EXPECT_EQ(wait.asked.size(), 61u);
    EXPECT_EQ(wait.asked.back(), 15000ms);
    EXPECT_EQ(wait.now, 15000ms) << "waited past the deadline";
    EXPECT_TRUE(logged_no_host(log.sink()));
}

// The same against a real bus daemon and the watcher mock.
class TrayHostWaitOnBus : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a bus.
    void SetUp() override { ASSERT_TRUE(bus.up()) << "no dbus-daemon"; }
    // The fixture is built anew for each test, so a watcher from one test cannot be found on the
    // bus of another.
    testing::PrivateBus bus;
};

TEST_F(TrayHostWaitOnBus, SeesAWatcherThatIsThere) {
    rt::log::ScopedCapture log;
    auto watcher = bus.mock("mock_status_notifier.py");
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(wait_for_tray_host({.limit = 5s, .interval = 50ms}, bus.address()));
    EXPECT_FALSE(logged_no_host(log.sink()));
}

TEST_F(TrayHostWaitOnBus, SeesAWatcherThatArrivesDuringTheWait) {
    // Not there at the first questions: a wait that gave up early would say no.
    auto watcher = bus.mock("mock_status_notifier.py", {"--delay-ms", "400"}, false);
    ASSERT_TRUE(watcher);
    // The limit is far above the mock's 400 ms so that a slow start is not taken for a missing
    // host.
    EXPECT_TRUE(wait_for_tray_host({.limit = 10s, .interval = 50ms}, bus.address()));
}

TEST_F(TrayHostWaitOnBus, NoWatcherLogsAndSaysNo) {
    rt::log::ScopedCapture log;
    // This runs in real time and has to wait out the whole limit, hence the short one.
    EXPECT_FALSE(wait_for_tray_host({.limit = 300ms, .interval = 50ms}, bus.address()));
    EXPECT_TRUE(logged_no_host(log.sink()));
}

TEST(TrayHostWaitNoBus, SaysNoWithoutALine) {
    rt::log::ScopedCapture log;
    EXPECT_FALSE(wait_for_tray_host({.limit = 300ms, .interval = 50ms}, "unix:path=/nonexistent/td-no-bus"));
    // No bus is a different case from a bus without a host: the answer is no as well, but nothing
    // at all is logged, not even the no-host line.
    EXPECT_TRUE(log.sink().records().empty());
}

}  // namespace
}  // namespace tandemdesk::ui
