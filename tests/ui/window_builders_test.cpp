// The builders and the main window's close handling: what a build puts in the window and
// asks of the core, and the answer to a close request in each situation.
#include "window_builders.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

#include "main_window_state.hpp"
#include "shell_fixture.hpp"
#include "toast_state.hpp"

namespace tandemdesk::ui {
namespace {

using namespace std::chrono_literals;
using rt::log::Level;
using ::testing::ElementsAre;

// Builds main windows and transfer toasts on the shared shell fixture and reads back what each
// build or user action left behind: window properties, commands queued in the fixture's channel,
// log records and the quit counter. Some tests call a builder directly and own the returned
// window, while the close tests register the builders and reach the window through the fixture.
// The close cases come from a table, so one test body covers each combination, and they step
// timers by hand instead of waiting.
class WindowBuildersTest : public testing_support::ShellFixture {};

TEST_F(WindowBuildersTest, MainWindowIsWiredShownAndThenAsksForAResync) {
    std::vector<std::string> steps;
    auto build = main_build();
    build.wiring.apply_start_config = [&](MainWindow& w) {
        // Each step records visibility with its name, so the single ElementsAre below checks both
        // the order of the two hooks and that each ran before the window was shown.
        steps.push_back(w.visible() ? "config after show" : "config");
    };
    build.wiring.install_handlers = [&](MainWindow& w) {
        steps.push_back(w.visible() ? "handlers after show" : "handlers");
    };

    auto window = build_main_window(build);
    ASSERT_NE(window, nullptr);
    EXPECT_THAT(steps, ElementsAre("config", "handlers"));
    EXPECT_TRUE(window->visible());
    EXPECT_FALSE(window->state().extend_supported());  // nothing to offer until extending works
    EXPECT_EQ(window->window()->title(), QStringLiteral("Tandemdesk"));
    EXPECT_EQ(resyncs_sent(), 1);
}

// At scale 2 the preferred 820 px came out 1640 device pixels high on a 1000 px screen.
TEST_F(WindowBuildersTest, TheFirstSizeFitsTheScreenWithItsFrame) {
    auto window = build_main_window(main_build());
    ASSERT_NE(window, nullptr);
    QQuickWindow* w = window->window();
    const QSize room = w->screen()->availableGeometry().size();
    // Guards the test itself: on a screen 868 px high or more, 820 px plus the 48 px allowance
    // would fit unreduced, and the check below would pass without any fitting.
    ASSERT_LT(room.height(), 820 + 48) << "the test screen leaves the preferred size as it is";
    EXPECT_LE(w->height() + 48, room.height());
    // Shrinking has a floor. On a screen 800 px high, the accepted heights run from 480 to 752.
    EXPECT_GE(w->height(), 480);
    // Width is checked exactly: a screen 800 px wide gives 560, one 570 px wide gives 554.
    EXPECT_EQ(w->width(), std::min(560, room.width() - 16));
}

TEST_F(WindowBuildersTest, AClosedCommandChannelDropsTheResyncButKeepsTheWindow) {
    // Closed before the build, because the resync is requested while building.
    commands.close();
    auto window = build_main_window(main_build());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->visible());
    EXPECT_EQ(resyncs_sent(), 0);
}

TEST_F(WindowBuildersTest, WithoutAnEngineEachAttemptLogsOneError) {
    auto build = main_build();
    build.engine = nullptr;
    EXPECT_EQ(build_main_window(build), nullptr);
    // The second attempt shows that a failure is neither remembered nor silenced, which is why two
    // errors are expected below.
    EXPECT_EQ(build_main_window(build), nullptr);
    int errors = 0;
    for (const auto& r : log->records()) {
        errors += r.level == Level::Error && r.message.starts_with("main window build failed: ") ? 1 : 0;
    }
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(resyncs_sent(), 0);
}

// What a close request does, by close-to-tray switch, tray expectation and tray host.
struct CloseCase {
    const char* name;
    bool close_to_tray;
    bool tray_expected;
    bool tray_host;
    bool quits;
    bool minimised;  // else hidden
    // Whether the hidden window is also destroyed once its timer has run. In the table this is so
    // only where the switch, the expectation and the host are all true.
    bool released_after_2s;
};

class CloseRequestTest : public testing_support::ShellFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseRequestTest, AnswersTheCloseAsTheSituationNeeds) {
    const auto& c = GetParam();
    tray_expected = c.tray_expected;
    tray_host = c.tray_host;
    register_builders();
    show_main_window();
    QQuickWindow* window = main_qwindow();
    ASSERT_NE(window, nullptr);
    // The switch lives in the window's own state, so it can be set only after the window is built.
    with_main_window([&](MainWindow& w) { w.state().settings().set_close_to_tray(c.close_to_tray); });

    window->close();
    EXPECT_EQ(quits, c.quits ? 1 : 0);
    if (c.minimised) {
        // Qt still counts a minimised window as visible, so the state flag is needed to tell it
        // from an untouched one.
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowStates() & Qt::WindowMinimized, Qt::WindowMinimized);
    } else {
        EXPECT_FALSE(window->isVisible());
    }
    // The pointer may dangle once this advance has released the window, so only the fixture is
    // asked afterwards.
    timers.timers.advance(10s);
    EXPECT_EQ(!main_window_built(), c.released_after_2s);
}

// Values follow the field order of CloseCase. SwitchOffQuits, for example, expects one quit, a
// hidden window and no release after the timers run. The names become test name suffixes, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseRequestTest,
    ::testing::Values(CloseCase{"ToTrayWithHost", true, true, true, false, false, true},
                      CloseCase{"SwitchOffQuits", false, true, true, true, false, false},
                      CloseCase{"SwitchOffQuitsWithoutHost", false, true, false, true, false, false},
                      // Hidden with nothing to reopen it from would lose the window for good.
                      CloseCase{"NoHostMinimises", true, true, false, false, true, false},
                      CloseCase{"HiddenStartWithoutHostOnlyHides", true, false, true, false, false, false},
                      CloseCase{"HiddenStartStillWithoutHostMinimises", true, false, false, false, true, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(WindowBuildersTest, ACloseHandlingInstalledAgainReplacesTheEarlierOne) {
    register_builders();
    show_main_window();
    int second_quits = 0;
    with_main_window([&](MainWindow& w) {
        // With the switch off a close must quit, which makes the handler that answered visible:
        // the earlier one counts in quits, the new one in second_quits.
        w.state().settings().set_close_to_tray(false);
        install_close_handling(w, CloseHandling{.tray_expected = true, .tray_has_host = {},
                                                .quit = [&] { ++second_quits; }});
    });
    main_qwindow()->close();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(second_quits, 1);
}

TEST_F(WindowBuildersTest, ToastIsBuiltHiddenAndItsCancelSendsAndHides) {
    auto toast = build_transfer_toast(engine, commands.outlet());
    ASSERT_NE(toast, nullptr);
    EXPECT_FALSE(toast->visible());
    EXPECT_EQ(toast->window()->title(), QStringLiteral("Tandemdesk transfer"));

    const std::string peer = "0b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
    toast->state().set_device_id(QString::fromStdString(peer));
    // Above 2^32: the cancel must name this transfer, not the one sharing its low bits.
    toast->state().set_transfer_id(QStringLiteral("4294967338"));
    ASSERT_TRUE(toast->show_toast());
    toast->state().cancel_transfer_clicked();
    EXPECT_FALSE(toast->visible());
    // Held in a local because the pointer from get_if below points into it.
    const auto sent = commands.taken();
    ASSERT_EQ(sent.size(), 1u);
    const auto* cancel = std::get_if<app::cmd::CancelTransfer>(&sent[0]);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->device.to_string(), peer);
    // The value is 2^32 + 42, so an id cut to 32 bits would arrive as 42 and fail here.
    EXPECT_EQ(cancel->id, 4294967338u);
}

TEST_F(WindowBuildersTest, ToastCancelWithAnUnparsablePeerStillHides) {
    auto toast = build_transfer_toast(engine, commands.outlet());
    ASSERT_NE(toast, nullptr);
    toast->state().set_device_id(QStringLiteral("not-an-id"));
    // The transfer id is a valid number, leaving the peer as the only reason to send nothing.
    toast->state().set_transfer_id(QStringLiteral("1"));
    ASSERT_TRUE(toast->show_toast());
    toast->state().cancel_transfer_clicked();
    EXPECT_FALSE(toast->visible());
    EXPECT_TRUE(commands.taken().empty());
}

TEST_F(WindowBuildersTest, ToastDragMovesTheWindow) {
    auto toast = build_transfer_toast(engine, commands.outlet());
    ASSERT_NE(toast, nullptr);
    toast->window()->setPosition(100, 200);
    toast->state().drag_window(15.9, -20.2);
    // Offsets are cut toward zero before they are added: 15.9 becomes 15 and -20.2 becomes -20.
    // Rounding would give 116 across, and rounding down would give 179 in height.
    EXPECT_EQ(toast->window()->position(), QPoint(115, 180));
}

}  // namespace
}  // namespace tandemdesk::ui
