// Measures what a device snapshot costs the device list: a 200-row `computers` model replaced
// by rows of which one changed. Counts the row delegates whose bindings were re-evaluated
// (the one changed row only, when the model signals what changed and the list keeps its
// delegates) and those created or destroyed (none), and times the replacement.
//
//   ui_devices_bench [rounds]       (offscreen with the software renderer unless the
//                                    environment names another platform)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QMetaMethod>
#include <QtCore/QTimer>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>

#include "list_models.hpp"
#include "main_window_state.hpp"
#include "window_host.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

using tandemdesk::app::ui::DeviceRowData;
using tandemdesk::ui::MainWindow;

constexpr int k_rows = 200;

std::vector<DeviceRowData> snapshot() {
    std::vector<DeviceRowData> rows;
    for (int i = 0; i < k_rows; ++i) {
        DeviceRowData r;
        r.name = fmt::format("Computer {:03}", i);
        r.id = fmt::format("0b7c5e7e-1111-4222-8333-{:012x}", i);
        r.os = i % 3 == 0 ? "macOS" : i % 3 == 1 ? "Windows" : "Linux";
        r.state = i % 4 == 0 ? "offline" : "connected";
        r.side = i % 5 == 0 ? "left" : "";
        r.pointer_gain = 1.5F;
        r.pointer_accel = 3.0F;
        r.scroll_speed = 1.0F;
        r.trusted = true;
        rows.push_back(std::move(r));
    }
    return rows;
}

void collect_rows(QQuickItem* item, std::vector<QQuickItem*>& out) {
    if (item->objectName() == QStringLiteral("DeviceRow")) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collect_rows(child, out);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    QApplication app(argc, argv);
    QQmlEngine engine;

    auto made = MainWindow::create(engine);
    if (!made) {
        fmt::print(stderr, "main window cannot be built: {}\n", made.error());
        return 1;
    }
    auto window = std::move(*made);
    // Tall enough that the list builds a delegate for every row, so every row can be watched.
    window->window()->resize(560, k_rows * 64 + 400);
    auto rows = snapshot();
    window->state().devices().computers_model().set_rows(rows);
    if (!window->show()) return 1;
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();

    std::vector<QQuickItem*> delegates;
    collect_rows(window->window()->contentItem(), delegates);
    if (static_cast<int>(delegates.size()) != k_rows) {
        fmt::print(stderr, "expected {} row delegates, found {}\n", k_rows, delegates.size());
        return 1;
    }

    // One idle timer per delegate, started by any change signal of the delegate's computed
    // texts and colours: afterwards, the active ones are the rows whose bindings ran again.
    // (Started, never run: its hour-long interval outlasts the bench.)
    std::vector<QTimer*> probes;
    int destroyed = 0;
    QObject context;
    const QMetaMethod start = QTimer::staticMetaObject.method(QTimer::staticMetaObject.indexOfSlot("start()"));
    for (QQuickItem* row : delegates) {
        auto* probe = new QTimer(&context);
        probe->setInterval(3'600'000);
        const QMetaObject* meta = row->metaObject();
        for (const char* name : {"detail_text", "dot_color", "connected"}) {
            const int index = meta->indexOfProperty(name);
            if (index < 0) continue;
            QObject::connect(row, meta->property(index).notifySignal(), probe, start);
        }
        QObject::connect(row, &QObject::destroyed, &context, [&destroyed] { ++destroyed; });
        probes.push_back(probe);
    }

    std::vector<double> times;
    std::vector<int> rebound_rows;
    bool changed_followed = true;
    const std::size_t changed = 100;
    for (int r = 0; r < rounds; ++r) {
        auto next = rows;
        next[changed].state = r % 2 == 0 ? "reconnecting" : "connected";
        QElapsedTimer clock;
        clock.start();
        window->state().devices().computers_model().set_rows(next);
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        rows = std::move(next);
        changed_followed = changed_followed && probes[changed]->isActive();
        rebound_rows.push_back(
            static_cast<int>(std::count_if(probes.begin(), probes.end(), [](QTimer* t) { return t->isActive(); })));
        for (QTimer* t : probes) t->stop();
    }
    const int worst_rebound = *std::max_element(rebound_rows.begin(), rebound_rows.end());
    const double med = median(times);
    const double worst = *std::max_element(times.begin(), times.end());

    fmt::print("{:<56} {:>8}\n", "row delegates", delegates.size());
    fmt::print("{:<56} {:>8}\n", "delegates re-bound per snapshot (worst of rounds)", worst_rebound);
    fmt::print("{:<56} {:>8}\n", "delegates destroyed", destroyed);
    fmt::print("{:<56} {:>8.3f} ms\n", "snapshot with one row changed (median)", med);
    fmt::print("{:<56} {:>8.3f} ms\n", "snapshot with one row changed (worst)", worst);
    const bool ok = changed_followed && worst_rebound == 1 && destroyed == 0 && med < 2.0;
    fmt::print("{}: one delegate re-bound, none rebuilt, median under 2 ms\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
