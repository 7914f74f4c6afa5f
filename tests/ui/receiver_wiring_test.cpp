// The core's extend events applied to the display window (software back end, offscreen): its
// opening and closing, pictures, the marker, the status line and Esc; and the demo.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include "app/extend/frame_slot.hpp"
#include "app/extend/stats_overlay.hpp"
#include "app/messages/ui_event.hpp"
#include "app/ui/ui_event_box.hpp"
#include "display_state.hpp"
#include "receiver_window.hpp"
#include "shell_fixture.hpp"
#include "tray.hpp"
#include "ui_wiring.hpp"

namespace tandemdesk::ui {
namespace {

using namespace std::chrono_literals;
namespace aui = app::ui;

core::DeviceId peer_id(std::uint8_t n) {
    core::DeviceId u;
    u.bytes[6] = 0x40;
    u.bytes[8] = 0x80;
    u.bytes[15] = n;
    return u;
}

std::vector<std::string> texts(const std::vector<app::CoreCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(app::debug_text(c));
    return out;
}

class ReceiverWiringTest : public testing_support::ShellFixture {
protected:
    ReceiverWiringTest() {
        reset_core_event_memory();
        targets = {.tray = nullptr, .commands = commands.outlet(), .public_key = {}};
        aui::set_stats_overlay_refresh([] { refresh_receiver_status(); });
        (void)aui::set_stats_overlay(true);
    }
    ~ReceiverWiringTest() override {
        aui::set_stats_overlay_refresh({});
        (void)aui::set_stats_overlay(true);
        reset_core_event_memory();
        reset_display_window();
    }

    void send(app::UiEvent event) { apply_core_event(aui::UiEventBox{std::move(event)}, targets); }

    void start(const char* name, std::uint8_t n = 6) { send(aui::ExtendSession{name, "", peer_id(n), true, true}); }

    DisplayState* display() {
        DisplayState* found = nullptr;
        with_display_window([&](DisplayWindow& d) { found = &d.state(); });
        return found;
    }
    QQuickWindow* display_qwindow() {
        QQuickWindow* found = nullptr;
        with_display_window([&](DisplayWindow& d) { found = d.window(); });
        return found;
    }
    QString status() { return display() != nullptr ? display()->display_status() : QStringLiteral("<closed>"); }

    CoreEventTargets targets;
};

TEST_F(ReceiverWiringTest, StatusLineFollowsStatisticsTheSettingAndTheHostsWish) {
    start("Mac");
    ASSERT_TRUE(display_window_open());
    EXPECT_EQ(status(), QString::fromUtf8("Showing Mac's display — Esc to exit"));
    send(aui::StreamStats{.fps = 60, .mbps = 8.04, .dropped = 2});
    const QString with_stats = QString::fromUtf8("Showing Mac's display — 60.0 fps · 8.0 Mbps · 2 dropped — Esc to exit");
    EXPECT_EQ(status(), with_stats);

    // The setting off: empty at once, statistics or not; on again: the short form until the next report.
    (void)aui::set_stats_overlay(false);
    EXPECT_EQ(status(), QString());
    send(aui::StreamStats{.fps = 60, .mbps = 8.04, .dropped = 2});
    EXPECT_EQ(status(), QString());
    (void)aui::set_stats_overlay(true);
    EXPECT_EQ(status(), QString::fromUtf8("Showing Mac's display — Esc to exit"));
    send(aui::StreamStats{.fps = 60, .mbps = 8.04, .dropped = 2});
    EXPECT_EQ(status(), with_stats);

    // The host asks to hide them: empty; a second active status keeps the window and its line.
    send(aui::StatsOverlay{true});
    EXPECT_EQ(status(), QString());
    send(aui::StreamStats{.fps = 30, .mbps = 1, .dropped = 0});
    EXPECT_EQ(status(), QString());
    start("Mac");
    EXPECT_EQ(status(), QString());

    // The session ends: the wish goes with it, and the next session shows statistics again.
    send(aui::ExtendSession{"Mac", "stopped", peer_id(6), false, true});
    EXPECT_FALSE(display_window_open());
    start("Mac");
    send(aui::StreamStats{.fps = 60, .mbps = 8.04, .dropped = 2});
    EXPECT_EQ(status(), with_stats);
}

TEST_F(ReceiverWiringTest, HostSessionsOpenNothingAndSuppressionBeforeTheWindowHolds) {
    send(aui::ExtendSession{"Mac", "", peer_id(6), true, false});
    EXPECT_FALSE(display_window_open());
    // The host's wish arrives before its session's status: the first line already honours it.
    send(aui::StatsOverlay{true});
    start("Mac");
    ASSERT_TRUE(display_window_open());
    EXPECT_EQ(status(), QString());
}

TEST_F(ReceiverWiringTest, ColourAndStreamPicturesShareTheWindow) {
    // Without a window a colour paints nothing, a picture is taken and let go.
    EXPECT_EQ(present_receiver_frame(1, 2, 3), "-");
    aui::publish_frame({1, 2, 3, 255}, 1, 1);
    send(aui::FrameReady{});
    EXPECT_FALSE(aui::take_frame().has_value());

    start("Mac");
    DisplayState* d = display();
    ASSERT_NE(d, nullptr);
    send(aui::DisplayStatus{{200, 40, 90}});
    ASSERT_EQ(d->display_frame().size(), QSize(1920, 1080));
    EXPECT_EQ(d->display_frame().pixelColor(0, 0), QColor(200, 40, 90));
    EXPECT_EQ(d->display_frame().pixelColor(1919, 1079), QColor(200, 40, 90));

    aui::publish_frame({1, 2, 3, 255, 4, 5, 6, 255}, 2, 1);
    send(aui::FrameReady{});
    ASSERT_EQ(d->display_frame().size(), QSize(2, 1));
    EXPECT_EQ(d->display_frame().pixelColor(1, 0), QColor(4, 5, 6));
}

TEST_F(ReceiverWiringTest, MarkerIsPlacedOnceInWindowPixels) {
    start("Mac");
    QQuickWindow* w = display_qwindow();
    ASSERT_NE(w, nullptr);
    w->resize(800, 600);
    QCoreApplication::processEvents();
    DisplayState* d = display();
    // Before a picture or a sprite the marker stays hidden.
    send(aui::CursorSprite{std::vector<std::uint8_t>(32 * 32 * 4, 0xFF), 32, 32, 2, 3});
    send(aui::CursorPos{100, 50});
    EXPECT_FALSE(d->marker_visible());
    aui::publish_frame(std::vector<std::uint8_t>(400 * 300 * 4, 0x80), 400, 300);
    send(aui::FrameReady{});
    send(aui::CursorPos{100, 50});
    ASSERT_TRUE(d->marker_visible());
    const double sx = w->width() / 400.0;
    const double sy = w->height() / 300.0;
    EXPECT_DOUBLE_EQ(d->marker_x(), 98 * sx);
    EXPECT_DOUBLE_EQ(d->marker_y(), 47 * sy);
    EXPECT_DOUBLE_EQ(d->marker_width(), 32 * sx);
    EXPECT_DOUBLE_EQ(d->marker_height(), 32 * sy);
    auto* marker = w->findChild<QQuickItem*>(QStringLiteral("display_marker"));
    ASSERT_NE(marker, nullptr);
    EXPECT_DOUBLE_EQ(marker->x(), d->marker_x());
    EXPECT_DOUBLE_EQ(marker->width(), d->marker_width());
    EXPECT_TRUE(marker->isVisible());

    // A short sprite keeps the last one; x = -1 hides the marker.
    const qint64 sprite_key = d->marker_image().cacheKey();
    send(aui::CursorSprite{std::vector<std::uint8_t>(15, 0xFF), 2, 2, 0, 0});
    EXPECT_EQ(d->marker_image().cacheKey(), sprite_key);
    send(aui::CursorPos{-1, 0});
    EXPECT_FALSE(d->marker_visible());
    EXPECT_FALSE(marker->isVisible());
}

TEST_F(ReceiverWiringTest, EscClosesTheWindowAndStopsTheSessionShown) {
    start("Mac", 6);
    start("Phone", 7);  // takes the open window over
    QQuickWindow* w = display_qwindow();
    ASSERT_NE(w, nullptr);
    w->requestActivate();
    QCoreApplication::processEvents();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    QCoreApplication::sendEvent(w, &escape);
    EXPECT_FALSE(display_window_open());
    EXPECT_THAT(texts(commands.taken()), ::testing::ElementsAre("ExtendStop(" + peer_id(7).to_string() + ")"));
}

TEST_F(ReceiverWiringTest, DemoCyclesColoursAndReportsEverySixtyTicks) {
    open_demo_window();
    ASSERT_TRUE(display_window_open());
    DisplayState* d = display();
    EXPECT_EQ(d->display_status(), QString::fromUtf8("Receiver demo — Esc to exit"));
    EXPECT_TRUE(d->display_frame().isNull());
    timers.timers.advance(17ms);
    const auto first = demo_colour(0);
    EXPECT_EQ(d->display_frame().pixelColor(0, 0), QColor(first[0], first[1], first[2]));

    // 59 ticks: not yet; the 60th (one second in) writes the rate and the path.
    timers.timers.advance(966ms);
    EXPECT_EQ(d->display_status(), QString::fromUtf8("Receiver demo — Esc to exit"));
    timers.timers.advance(17ms);
    const std::string line = d->display_status().toStdString();
    EXPECT_TRUE(std::regex_match(line, std::regex("Receiver demo \\(shared\\) — [0-9]+\\.[0-9] fps — Esc to exit")))
        << line;
    const auto sixtieth = demo_colour(59);
    EXPECT_EQ(d->display_frame().pixelColor(0, 0), QColor(sixtieth[0], sixtieth[1], sixtieth[2]));

    // Esc only closes: the demo has no session to stop, and its timer ends with the window.
    d->stop_display();
    EXPECT_FALSE(display_window_open());
    EXPECT_TRUE(commands.taken().empty());
    QCoreApplication::processEvents();
    timers.timers.advance(100ms);
    EXPECT_EQ(timers.timers.pending(), 0u);
}

}  // namespace
}  // namespace tandemdesk::ui
