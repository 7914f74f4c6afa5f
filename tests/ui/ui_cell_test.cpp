// The UI cells over real windows: lazily built, released 2 s after being closed to the tray,
// reused when reopened in time, and the toast's show, hide and release rules.
#include "ui_cell.hpp"

#include <chrono>

#include <gmock/gmock.h>

#include <QtCore/QPointer>
#include <QtQuick/QQuickWindow>

#include "main_window_state.hpp"
#include "shell_fixture.hpp"

namespace tandemdesk::ui {
namespace {

using namespace std::chrono_literals;
using rt::log::Level;

// Runs real windows on the fixture's manual timers, so a release falls due only when a test
// advances the clock. main_builds and resyncs_sent() tell a window built afresh from one that was
// reused.
class UiCellTest : public testing_support::ShellFixture {
protected:
    void SetUp() override { register_builders(); }

    // The setting decides what a close does, so it goes into the window's state before close() is
    // called. A window must already be built, since main_qwindow() is used without a check.
    void close_to_tray() {
        with_main_window([](MainWindow& w) { w.state().settings().set_close_to_tray(true); });
        main_qwindow()->close();
    }
};

TEST_F(UiCellTest, ClosedToTrayWindowIsReleasedTwoSecondsLater) {
    show_main_window();
    ASSERT_TRUE(main_window_built());
    // A QPointer turns null when its object is destroyed, which is how the release is told from a
    // mere hide further down.
    QPointer<QQuickWindow> first = main_qwindow();
    EXPECT_TRUE(first->isVisible());
    // Counts only the resyncs since the last call: 1 here for the first build and 1 again at the
    // end for the second, not 2.
    EXPECT_EQ(resyncs_sent(), 1);

    close_to_tray();
    EXPECT_FALSE(first->isVisible());
    // 1999 ms and then 1 ms more place the release at exactly two seconds after the close.
    timers.timers.advance(1999ms);
    EXPECT_TRUE(main_window_built());
    EXPECT_FALSE(log->contains(Level::Info, "main window released"));

    timers.timers.advance(1ms);
    EXPECT_FALSE(main_window_built());
    EXPECT_TRUE(first.isNull()) << "the QQuickWindow outlived its release";
    EXPECT_TRUE(log->contains(Level::Info, "main window released (tray idle)"));
    EXPECT_EQ(quits, 0);

    // The next need (a pairing request ensures the window) builds afresh, which shows it and asks
    // the core for its state again.
    ensure_main_window();
    EXPECT_EQ(main_builds, 2);
    EXPECT_TRUE(main_qwindow()->isVisible());
    EXPECT_EQ(resyncs_sent(), 1);
}

TEST_F(UiCellTest, ReopenedWithinTwoSecondsIsTheSameWindow) {
    show_main_window();
    QPointer<QQuickWindow> first = main_qwindow();
    (void)resyncs_sent();
    close_to_tray();
    timers.timers.advance(1500ms);
    show_main_window();
    // Takes the clock from 1500 to 6500 ms, past the 2000 ms mark of the close. The window is
    // shown again by then and has to survive it.
    timers.timers.advance(5s);

    EXPECT_EQ(main_qwindow(), first.data());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(main_builds, 1);
    EXPECT_EQ(resyncs_sent(), 0);
    EXPECT_FALSE(log->contains(Level::Info, "main window released"));
}

TEST_F(UiCellTest, EnsuringAHiddenWindowNeitherRebuildsNorShowsIt) {
    show_main_window();
    QQuickWindow* first = main_qwindow();
    first->hide();
    // Ensuring only asks that a window exists. Bringing a hidden one back into view is left to
    // show_main_window().
    ensure_main_window();
    EXPECT_EQ(main_qwindow(), first);
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(main_builds, 1);
}

TEST_F(UiCellTest, NoBuilderOrAFailingBuilderLeavesTheCellEmpty) {
    // Replaces the builder that SetUp registered with an empty function.
    set_main_window_builder({});
    show_main_window();
    EXPECT_FALSE(main_window_built());

    int calls = 0;
    // This builder runs but returns null. The failure is not remembered, so a builder that works
    // later would still get its turn.
    set_main_window_builder([&] {
        ++calls;
        return std::unique_ptr<MainWindow>();
    });
    show_main_window();
    show_main_window();
    EXPECT_FALSE(main_window_built());
    EXPECT_EQ(calls, 2) << "each show tries the builder again";
}

TEST_F(UiCellTest, AWindowReleasedFromInsideItsOwnFunctionLivesUntilItReturns) {
    show_main_window();
    bool state_usable = false;
    with_main_window([&](MainWindow& w) {
        w.hide();
        // The cell is still lending `w` to this function. The release has to wait until it
        // returns, or the two lines below would use a destroyed state.
        release_main_window_if_hidden();
        w.state().notices().set_hint_text(QStringLiteral("still here"));
        state_usable = w.state().notices().hint_text() == QStringLiteral("still here");
    });
    EXPECT_TRUE(state_usable);
    // The release was put off, not dropped.
    EXPECT_FALSE(main_window_built());
}

TEST_F(UiCellTest, ARunningTransferKeepsTheToastThroughTheMainWindowsRelease) {
    show_main_window();
    // The live mark is what protects the toast when the release takes the main window.
    mark_transfer_live("peer", 7);
    ensure_toast();
    ASSERT_TRUE(toast_built());

    close_to_tray();
    timers.timers.advance(2s);
    EXPECT_FALSE(main_window_built());
    EXPECT_TRUE(toast_built());

    // Once it ends, the next release takes the hidden toast too.
    clear_transfer_live("peer", 7);
    // Called directly because the close's two second timer has already run. The main window is
    // gone by now, and the call still deals with the toast.
    release_main_window_if_hidden();
    EXPECT_FALSE(toast_built());
    EXPECT_TRUE(log->contains(Level::Debug, "transfer toast released"));
}

TEST_F(UiCellTest, ToastShowAndHideFollowTheLiveTransfers) {
    ensure_toast();
    bool visible = true;
    // Resets the flag first, so a call in which with_toast runs nothing reads as hidden instead of
    // repeating the last answer.
    const auto read_visible = [&] {
        visible = false;
        with_toast([&](TransferToastWindow& t) { visible = t.visible(); });
        return visible;
    };
    EXPECT_FALSE(read_visible()) << "the toast builder does not show the toast";

    show_toast_if_live();
    EXPECT_FALSE(read_visible()) << "shown with no transfer live";

    mark_transfer_live("peer", 1);
    mark_transfer_live("peer", 2);
    show_toast_if_live();
    EXPECT_TRUE(read_visible());

    clear_transfer_live("peer", 1);
    hide_toast_if_idle();
    EXPECT_TRUE(read_visible()) << "hidden while transfer 2 still runs";

    clear_transfer_live("peer", 2);
    hide_toast_if_idle();
    // With no transfer left, hiding the toast also releases it.
    EXPECT_FALSE(toast_built());
}

TEST_F(UiCellTest, ShowingTheToastNeverBuildsIt) {
    mark_transfer_live("peer", 1);
    // A live transfer is not enough to get a toast: showing acts only on one that ensure_toast()
    // has built, and hiding must cope with there being none.
    show_toast_if_live();
    hide_toast_if_idle();
    EXPECT_FALSE(toast_built());
}

TEST_F(UiCellTest, LiveTransfersAreKeyedByPeerAndId) {
    mark_transfer_live("a", 1);
    // Each of these two differs from the live entry in one half of the key, so neither may remove
    // it.
    clear_transfer_live("b", 1);
    clear_transfer_live("a", 2);
    EXPECT_TRUE(any_transfer_live());
    clear_transfer_live("a", 1);
    EXPECT_FALSE(any_transfer_live());
}

}  // namespace
}  // namespace tandemdesk::ui
