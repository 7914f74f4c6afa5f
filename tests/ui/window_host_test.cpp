// The windows as the shell drives them: each module type comes up with its state object and
// window settings, shows and hides, and a release takes the QQuickWindow with it.
#include "window_host.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtGui/QPixmap>
#include <QtGui/QPixmapCache>
#include <QtQuick/QQuickWindow>

#include "display_state.hpp"
#include "idle_memory.hpp"
#include "main_window_state.hpp"
#include "shell_fixture.hpp"
#include "toast_state.hpp"

namespace tandemdesk::ui {
namespace {

using rt::log::Level;

class WindowHostTest : public testing_support::ShellFixture {};

TEST_F(WindowHostTest, MainWindowComesUpHiddenWithItsStateAndIcon) {
    auto made = MainWindow::create(engine);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto& window = **made;
    EXPECT_FALSE(window.visible());
    EXPECT_EQ(window.window()->title(), QStringLiteral("Tandemdesk"));
    EXPECT_EQ(window.window()->width(), 560);
    EXPECT_EQ(window.window()->height(), 820);
    // The built-in 256 px picture, not a missing file's empty icon.
    EXPECT_EQ(window.window()->icon().pixmap(QSize(256, 256)).size(), QSize(256, 256));
    // The window binds the very object C++ writes.
    EXPECT_EQ(window.window()->property("state").value<QObject*>(), &window.state());

    ASSERT_TRUE(window.show().has_value());
    EXPECT_TRUE(window.visible());
    window.hide();
    EXPECT_FALSE(window.visible());
}

TEST_F(WindowHostTest, ReleasingAWindowDeletesItAndItsState) {
    auto made = MainWindow::create(engine);
    ASSERT_TRUE(made.has_value()) << made.error();
    QPointer<QQuickWindow> window = (*made)->window();
    QPointer<MainWindowState> state = &(*made)->state();
    ASSERT_TRUE((*made)->show().has_value());
    made->reset();
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(state.isNull());
}

TEST_F(WindowHostTest, EachBuildIsAFreshWindowAndState) {
    auto first = MainWindow::create(engine);
    auto second = MainWindow::create(engine);
    ASSERT_TRUE(first.has_value() && second.has_value());
    (*first)->state().notices().set_hint_text(QStringLiteral("only in the first"));
    EXPECT_NE((*first)->window(), (*second)->window());
    EXPECT_TRUE((*second)->state().notices().hint_text().isEmpty());
}

TEST_F(WindowHostTest, EveryBuildSharesOneIcon) {
    // A fresh icon per build would leave its pixmaps in the pixmap cache each time.
    auto first = MainWindow::create(engine);
    auto second = MainWindow::create(engine);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ((*first)->window()->icon().cacheKey(), (*second)->window()->icon().cacheKey());
}

// Resident kilobytes in Qt Quick's own read-only mappings.
std::uint64_t qt_quick_resident_kb() {
    std::uint64_t kb = 0;
    for (const auto& m : own_mappings()) {
        if (m.path.find("/libQt6Quick.so") != std::string::npos && m.perms[1] != 'w') kb += m.rss_kb;
    }
    return kb;
}

TEST_F(WindowHostTest, TheLastReleaseGivesMemoryBackAndALaterBuildStillWorks) {
    auto main = MainWindow::create(engine);
    auto toast = TransferToastWindow::create(engine);
    ASSERT_TRUE(main.has_value() && toast.has_value());
    ASSERT_TRUE((*main)->show().has_value());
    ASSERT_TRUE((*toast)->show_toast());
    (void)(*main)->window()->grabWindow();
    QPixmap probe(8, 8);
    probe.fill(Qt::red);
    QPixmapCache::insert(QStringLiteral("idle-probe"), probe);
    const auto shown_kb = qt_quick_resident_kb();
    ASSERT_GT(shown_kb, 0u);

    // The toast still uses everything the main window did.
    main->reset();
    QCoreApplication::processEvents();
    QPixmap found;
    EXPECT_TRUE(QPixmapCache::find(QStringLiteral("idle-probe"), &found));
    EXPECT_GT(qt_quick_resident_kb(), shown_kb / 2);

    toast->reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(QPixmapCache::find(QStringLiteral("idle-probe"), &found));
    EXPECT_LT(qt_quick_resident_kb(), shown_kb / 2);

    auto again = MainWindow::create(engine);
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE((*again)->show().has_value());
    const QImage shot = (*again)->window()->grabWindow();
    ASSERT_EQ(shot.size(), QSize(560, 820));
    // Drawn, not a blank fill.
    const QRgb corner = shot.pixel(0, 0);
    bool drawn = false;
    for (int y = 0; y < shot.height() && !drawn; y += 4) {
        for (int x = 0; x < shot.width() && !drawn; x += 4) drawn = shot.pixel(x, y) != corner;
    }
    EXPECT_TRUE(drawn);
}

TEST_F(WindowHostTest, ToastIsAFramelessWindowOnTop) {
    auto made = TransferToastWindow::create(engine);
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto flags = (*made)->window()->flags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ((*made)->window()->size(), QSize(340, 84));
    EXPECT_TRUE((*made)->show_toast());
    EXPECT_TRUE((*made)->show_toast()) << "showing a visible toast again is harmless";
    (*made)->hide();
    (*made)->hide();
    EXPECT_FALSE((*made)->visible());
}

// A drag moves the toast by the delta truncated toward zero; a delta that is not a number
// moves nothing on its axis, and a huge one stops at the edge of the coordinate range.
struct DragCase {
    double dx;
    double dy;
    QPoint expected;
};

class ToastDragTest : public testing_support::ShellFixture, public ::testing::WithParamInterface<DragCase> {};

TEST_P(ToastDragTest, MovesByTheTruncatedDelta) {
    auto made = TransferToastWindow::create(engine);
    ASSERT_TRUE(made.has_value()) << made.error();
    (*made)->window()->setPosition(10, 20);
    (*made)->move_by(GetParam().dx, GetParam().dy);
    EXPECT_EQ((*made)->window()->position(), GetParam().expected);
}

constexpr int k_max = std::numeric_limits<int>::max();
INSTANTIATE_TEST_SUITE_P(Deltas, ToastDragTest,
                         ::testing::Values(DragCase{5.7, -3.7, {15, 17}}, DragCase{-0.9, 0.9, {10, 20}},
                                           DragCase{std::nan(""), 4.0, {10, 24}},
                                           DragCase{1e300, 0.0, {k_max, 20}}));

// The drag's offset is logical; the window moves by it times the scale in device pixels (run
// with QT_SCALE_FACTOR=2: 10 logical pixels are 20 device pixels).
TEST_F(WindowHostTest, ToastDragMovesByTheScaledOffsetInDevicePixels) {
    auto made = TransferToastWindow::create(engine);
    ASSERT_TRUE(made.has_value()) << made.error();
    QQuickWindow* w = (*made)->window();
    w->setPosition(100, 200);
    const double scale = w->devicePixelRatio();
    const QPoint before = w->position() * scale;
    (*made)->move_by(10, -5);
    EXPECT_EQ(w->position() * scale - before, QPoint(10, -5) * scale);
}

TEST_F(WindowHostTest, DisplayWindowOpensFullScreenOnceAndClosesLater) {
    ASSERT_TRUE(open_display_window(QStringLiteral("Receiving from desk"), "desk"));
    ASSERT_TRUE(display_window_open());
    QPointer<QQuickWindow> window;
    with_display_window([&](DisplayWindow& w) {
        window = w.window();
        EXPECT_EQ(w.state().display_status(), QStringLiteral("Receiving from desk"));
    });
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->title(), QStringLiteral("Tandemdesk display"));
    EXPECT_TRUE(window->windowStates().testFlag(Qt::WindowFullScreen));
    EXPECT_TRUE(log->contains(Level::Info, "receiver window open"));

    // A second open while one is up only changes whose display it is.
    ASSERT_TRUE(open_display_window(QStringLiteral("other"), "laptop"));
    EXPECT_EQ(display_peer_name(), "laptop");
    with_display_window([&](DisplayWindow& w) { EXPECT_EQ(w.window(), window.data()); });

    close_display_window();
    EXPECT_FALSE(display_window_open());
    EXPECT_FALSE(window->isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isNull()) << "the closed display window is never deleted";
}

TEST_F(WindowHostTest, EscapeInTheDisplayClosesIt) {
    ASSERT_TRUE(open_display_window(QStringLiteral("x"), "desk"));
    with_display_window([](DisplayWindow& w) { w.state().close_display(); });
    EXPECT_FALSE(display_window_open());
}

TEST_F(WindowHostTest, ReceiverDemoShowsItsHint) {
    open_receiver_demo();
    ASSERT_TRUE(display_window_open());
    with_display_window([](DisplayWindow& w) {
        EXPECT_EQ(w.state().display_status(), QString::fromUtf8("Receiver demo — Esc to exit"));
    });
}

TEST_F(WindowHostTest, WithoutAnEngineTheDisplayIsNotOpened) {
    set_window_engine(nullptr);
    EXPECT_FALSE(open_display_window(QStringLiteral("x"), "desk"));
    EXPECT_FALSE(display_window_open());
    EXPECT_TRUE(log->contains(Level::Warn, "receiver window creation failed"));
}

}  // namespace
}  // namespace tandemdesk::ui
