// Measures the arrangement page while a tile is dragged: the frame time of the main window
// (560 × 820, 16 placed computers) from each pointer move to the frame that shows it, and the
// cost of one snap_tile call over an arrangement of 256 places.
//
//   ui_arrange_bench [moves]        (offscreen with the software renderer unless the
//                                    environment names another platform; no idle wait
//                                    before a frame unless QT_QPA_UPDATE_IDLE_TIME is set)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>

#include "app/ui/snap_tile.hpp"
#include "core/layout.hpp"
#include "list_models.hpp"
#include "main_window_state.hpp"
#include "window_host.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

namespace aui = tandemdesk::app::ui;
namespace core = tandemdesk::core;
using tandemdesk::ui::MainWindow;
using tandemdesk::ui::MainWindowState;

core::DeviceId device(int n) {
    core::DeviceId id;
    id.bytes[6] = 0x50;
    id.bytes[8] = 0x80;
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

// `count` computers of 1920 × 1080 in rows of `per_row`, edge to edge; the first is this one.
core::Layout grid_layout(int count, int per_row) {
    core::Layout layout;
    for (int i = 0; i < count; ++i)
        layout.places[device(i)] = core::Place{1920.0 * (i % per_row), 1080.0 * (i / per_row), 1920, 1080};
    return layout;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void send_mouse(QQuickWindow& window, QEvent::Type type, QPointF at, Qt::MouseButtons held) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, at, window.mapToGlobal(at), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
}

// Milliseconds from the move to the next swapped frame; negative when no frame came.
double move_to_frame(QQuickWindow& window, QPointF at) {
    QEventLoop loop;
    bool framed = false;
    QElapsedTimer clock;
    auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        framed = true;
        loop.quit();
    });
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    clock.start();
    send_mouse(window, QEvent::MouseMove, at, Qt::LeftButton);
    if (!framed) loop.exec();
    QObject::disconnect(connection);
    return framed ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1.0;
}

// Moves along a circle near `start` with the button held, one frame waited for each.
std::vector<double> drag_in_a_circle(QQuickWindow& w, QPointF start, int moves, int& missed) {
    std::vector<double> frames;
    for (int i = 0; i < moves; ++i) {
        const double a = 2 * M_PI * i / 120.0;
        const QPointF at(start.x() - 120 + 150 * std::cos(a), start.y() - 120 + 150 * std::sin(a));
        const double ms = move_to_frame(w, at);
        if (ms < 0) {
            ++missed;
        } else {
            frames.push_back(ms);
        }
    }
    return frames;
}

// The reference: the same drag on a window of the same size whose only content is one
// rectangle following the pointer, so the renderer's own cost per frame in this run.
std::vector<double> plain_window_drag(QQmlEngine& engine, int moves) {
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        Window {
            width: 560; height: 820; visible: true; color: "white"
            Rectangle { id: r; width: 120; height: 68; color: "steelblue" }
            MouseArea {
                anchors.fill: parent
                onPositionChanged: (m) => { r.x = m.x - 60; r.y = m.y - 34 }
            }
        })",
                      QUrl());
    std::unique_ptr<QObject> made(component.create());
    auto* w = qobject_cast<QQuickWindow*>(made.get());
    if (w == nullptr) {
        fmt::print(stderr, "reference window cannot be built: {}\n", component.errorString().toStdString());
        std::exit(1);
    }
    settle();
    const QPointF start(280, 410);
    send_mouse(*w, QEvent::MouseButtonPress, start, Qt::LeftButton);
    settle();
    int missed = 0;
    std::vector<double> frames = drag_in_a_circle(*w, start, moves, missed);
    send_mouse(*w, QEvent::MouseButtonRelease, start, Qt::NoButton);
    settle();
    return frames;
}

std::vector<aui::ArrangeTileData> tiles_of(const core::Layout& layout, const core::DeviceId& own) {
    std::vector<aui::ArrangeTileData> tiles;
    for (const auto& [id, p] : layout.places) {
        aui::ArrangeTileData t;
        t.id = id.to_string();
        t.name = id == own ? "This computer" : fmt::format("Computer {}", tiles.size());
        t.os = "Linux";
        t.state = "connected";
        t.x = static_cast<float>(p.x);
        t.y = static_cast<float>(p.y);
        t.w = static_cast<float>(p.w);
        t.h = static_cast<float>(p.h);
        t.this_computer = id == own;
        t.reachable = true;
        if (t.this_computer) {
            tiles.insert(tiles.begin(), t);
        } else {
            tiles.push_back(t);
        }
    }
    return tiles;
}

void bench_drag(QQmlEngine& engine, int moves) {
    const core::DeviceId own = device(0);
    const core::Layout layout = grid_layout(16, 4);
    auto made = MainWindow::create(engine);
    if (!made) {
        fmt::print(stderr, "main window cannot be built: {}\n", made.error());
        std::exit(1);
    }
    std::unique_ptr<MainWindow> window = std::move(*made);
    MainWindowState& s = window->state();
    int snaps = 0;
    s.set_handlers({.arrangement = {.snap_tile = [&](const QString& id, double x, double y) {
        ++snaps;
        return tandemdesk::ui::snap_gadget(aui::snap_tile(layout, own, id.toStdString(), x, y));
    }}});
    auto& arrangement = s.arrangement();
    arrangement.arrange_tiles_model().set_rows(tiles_of(layout, own));
    arrangement.set_arrange_bounds_w(4 * 1920);
    arrangement.set_arrange_bounds_h(4 * 1080);
    arrangement.set_arrange_max_tile_w(1920);
    arrangement.set_arrange_max_tile_h(1080);
    s.set_arrangement_open(true);
    if (!window->show()) {
        fmt::print(stderr, "main window cannot be shown\n");
        std::exit(1);
    }
    settle();

    QQuickWindow& w = *window->window();
    // Items declared in the window are its QObject children, not its content item's.
    auto* repeater = w.findChild<QQuickItem*>(QStringLiteral("arrange_tiles"));
    QQuickItem* tile = nullptr;
    if (repeater != nullptr)
        QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, tile), Q_ARG(int, 15));
    if (tile == nullptr) {
        fmt::print(stderr, "no tile to drag\n");
        std::exit(1);
    }
    const QPointF start = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2));
    send_mouse(w, QEvent::MouseButtonPress, start, Qt::LeftButton);
    settle();
    // The press selects the tile: the selection card appears and the fitted view glides to its
    // new size (130 ms). Frames during that glide come at the animation clock's pace, not at
    // the drag's, so the measured drag starts once it has ended.
    QElapsedTimer glide;
    glide.start();
    while (glide.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    int missed = 0;
    const std::vector<double> frames = drag_in_a_circle(w, start, moves, missed);
    send_mouse(w, QEvent::MouseButtonRelease, start, Qt::NoButton);
    settle();
    const std::vector<double> plain = plain_window_drag(engine, moves);

    fmt::print("{:<58} {:>8.3f} ms  {}\n", "canvas frame during a drag, 16 tiles, p50", percentile(frames, 0.5), "");
    fmt::print("{:<58} {:>8.3f} ms  {}\n", "canvas frame during a drag, 16 tiles, p95", percentile(frames, 0.95), "");
    fmt::print("{:<58} {:>8.3f} ms  {}\n", "canvas frame during a drag, 16 tiles, p99", percentile(frames, 0.99),
               "goal <= 8 ms");
    fmt::print("{:<58} {:>8d}     ({} moves without a new frame, {} snap calls)\n", "frames measured",
               static_cast<int>(frames.size()), missed, snaps);
    fmt::print("{:<58} {:>8.3f} ms\n", "reference: plain window, one dragged rectangle, p50", percentile(plain, 0.5));
    fmt::print("{:<58} {:>8.3f} ms\n", "reference: plain window, one dragged rectangle, p99", percentile(plain, 0.99));
}

void bench_snap(int calls) {
    const core::Layout layout = grid_layout(256, 16);
    const core::DeviceId own = device(0);
    const std::string dragged = device(255).to_string();
    double sink = 0;
    // Warm-up, then timed rounds over proposals spread across the arrangement.
    for (int i = 0; i < 200; ++i) sink += aui::snap_tile(layout, own, dragged, i * 7.0, i * 3.0).x;
    // The reference, timed in the same rounds: one pass over the same places testing each for
    // an overlap, the least any placement search must do.
    const core::Place far{-1e6, -1e6, 1920, 1080};
    std::vector<double> rounds;
    std::vector<double> reference;
    for (int round = 0; round < 10; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            const double x = std::fmod(i * 613.0, 16 * 1920.0 + 4000) - 2000;
            const double y = std::fmod(i * 331.0, 16 * 1080.0 + 2000) - 1000;
            sink += aui::snap_tile(layout, own, dragged, x, y).x;
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) sink += core::overlaps_any_other(layout, own, far) ? 1 : 0;
        const auto t2 = std::chrono::steady_clock::now();
        rounds.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
        reference.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / calls);
    }
    const double ref = percentile(reference, 0.5);
    fmt::print("{:<58} {:>8.2f} us  {}\n", "snap_tile, 256 places, per call (median of 10 rounds)",
               percentile(rounds, 0.5), "goal <= 50 us");
    fmt::print("{:<58} {:>8.2f} us\n", "snap_tile, 256 places, per call (slowest round)", percentile(rounds, 1.0));
    fmt::print("{:<58} {:>8.2f} us  (snap_tile = {:.1f} passes)\n", "reference: one overlap pass over the 256 places",
               ref, ref > 0 ? percentile(rounds, 0.5) / ref : 0.0);
    if (sink == 1.2345) std::puts("");  // keeps the calls from being optimised away
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    // Without a display's frame clock, Qt waits this long before it renders a requested frame
    // (5 ms by default); that wait is not the canvas's work, so it is left out.
    if (qEnvironmentVariableIsEmpty("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    const int moves = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QQmlEngine engine;
    fmt::print("platform {}, renderer {}\n\n", QGuiApplication::platformName().toStdString(),
               qEnvironmentVariable("QT_QUICK_BACKEND").toStdString());
    bench_drag(engine, moves);
    bench_snap(2000);
    return 0;
}
