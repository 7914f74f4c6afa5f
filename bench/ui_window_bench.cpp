// Measures the main window's cost: build to first frame (cold and rebuilt), the process's
// resident memory while it is shown and after it is released, and the drift over many
// show/release cycles. Each figure is printed beside a reference taken in the same run: an
// empty QQuickWindow's first frame, and the resident memory before the first build.
//
//   ui_window_bench [cycles] [--mappings]
//                                   (offscreen with the software renderer unless the
//                                    environment names another platform; --mappings adds
//                                    what the resident memory consists of, mapping by mapping)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>

#include "main_window_state.hpp"
#include "window_host.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

using tandemdesk::ui::MainWindow;

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Shows `window` and waits for its first frame; the milliseconds from `clock`'s start.
double until_first_frame(QQuickWindow& window, const QElapsedTimer& clock) {
    QEventLoop loop;
    bool framed = false;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        framed = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    window.show();
    if (!framed) loop.exec();
    return framed ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1.0;
}

// One of the resident-memory lines of /proc/self/status, such as "RssAnon:".
double status_mb(std::string_view wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// The heap and other private memory alone, without the pages of loaded libraries.
double anonymous_mb() { return status_mb("RssAnon:"); }
// Shared memory, such as the window system's pixel buffers.
double shared_mb() { return status_mb("RssShmem:"); }

// Resident kilobytes of one mapped file (or of "[heap]", "[anon]", …), from /proc/self/smaps.
struct MappingKb {
    double rss = 0;
    double private_kb = 0;
    double shared_kb = 0;
    double anonymous = 0;
};
using Mappings = std::map<std::string, MappingKb>;

Mappings mappings() {
    Mappings out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    MappingKb* current = nullptr;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {
            // A mapping's header: range, permissions, offset, device, inode, path.
            std::string perms, offset, device, inode, path;
            fields >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            if (path.empty()) path = "[anon]";
            current = &out[path];
            continue;
        }
        if (current == nullptr) continue;
        double kb = 0;
        fields >> kb;
        if (first == "Rss:") current->rss += kb;
        else if (first == "Private_Clean:" || first == "Private_Dirty:") current->private_kb += kb;
        else if (first == "Shared_Clean:" || first == "Shared_Dirty:") current->shared_kb += kb;
        else if (first == "Anonymous:") current->anonymous += kb;
    }
    return out;
}

// The mappings that hold the most resident memory at `now`, with their change since `before`.
void print_mappings(std::string_view title, const Mappings& now, const Mappings& before) {
    std::vector<std::pair<std::string, MappingKb>> rows(now.begin(), now.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    MappingKb total;
    for (const auto& [path, kb] : rows) {
        total.rss += kb.rss;
        total.private_kb += kb.private_kb;
        total.shared_kb += kb.shared_kb;
        total.anonymous += kb.anonymous;
    }
    fmt::print("\n{} (kB): {:.0f} resident, {:.0f} private, {:.0f} shared, {:.0f} anonymous\n", title, total.rss,
               total.private_kb, total.shared_kb, total.anonymous);
    fmt::print("{:>8} {:>8} {:>8} {:>8} {:>8}  {}\n", "rss", "private", "shared", "anon", "change", "mapping");
    for (std::size_t i = 0; i < rows.size() && i < 30; ++i) {
        const auto& [path, kb] = rows[i];
        const auto old = before.find(path);
        const double change = kb.rss - (old == before.end() ? 0.0 : old->second.rss);
        fmt::print("{:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>+8.0f}  {}\n", kb.rss, kb.private_kb, kb.shared_kb,
                   kb.anonymous, change, path);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double build_to_first_frame(QQmlEngine& engine, std::unique_ptr<MainWindow>& out) {
    QElapsedTimer clock;
    clock.start();
    auto made = MainWindow::create(engine);
    if (!made) {
        fmt::print(stderr, "main window cannot be built: {}\n", made.error());
        std::exit(1);
    }
    out = std::move(*made);
    return until_first_frame(*out->window(), clock);
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    int cycles = 50;
    bool show_mappings = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--mappings") show_mappings = true;
        else cycles = std::max(1, std::atoi(argv[i]));
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QQmlEngine engine;
    settle();
    const double rss_start = resident_mb();

    fmt::print("platform {}, renderer {}\n", QGuiApplication::platformName().toStdString(),
               qEnvironmentVariable("QT_QUICK_BACKEND").toStdString());

    // Reference: an empty window's first frame, cold (the renderer starts here too).
    double empty_ms = 0;
    {
        QElapsedTimer clock;
        clock.start();
        QQuickWindow empty;
        empty.resize(560, 820);
        empty_ms = until_first_frame(empty, clock);
    }
    settle();
    ::malloc_trim(0);
    const double rss_before = resident_mb();
    const double anon_before = anonymous_mb();
    const Mappings mapped_before = show_mappings ? mappings() : Mappings{};

    std::unique_ptr<MainWindow> window;
    const double cold_ms = build_to_first_frame(engine, window);
    settle();
    const double rss_shown = resident_mb();
    const double anon_shown = anonymous_mb();
    const Mappings mapped_shown = show_mappings ? mappings() : Mappings{};
    window.reset();
    settle();
    const double rss_released = resident_mb();
    const double anon_released = anonymous_mb();
    const Mappings mapped_released = show_mappings ? mappings() : Mappings{};

    std::vector<double> rebuilt;
    std::vector<double> empty_again;
    for (int i = 0; i < 10; ++i) {
        rebuilt.push_back(build_to_first_frame(engine, window));
        window.reset();
        settle();
        QElapsedTimer clock;
        clock.start();
        auto empty = std::make_unique<QQuickWindow>();
        empty->resize(560, 820);
        empty_again.push_back(until_first_frame(*empty, clock));
        empty.reset();
        settle();
    }

    double rss_first_cycle = 0;
    double anon_first_cycle = 0;
    double shm_first_cycle = 0;
    double rss_half = 0;
    for (int i = 0; i < cycles; ++i) {
        (void)build_to_first_frame(engine, window);
        settle();
        window.reset();
        settle();
        if (i == cycles / 2) rss_half = resident_mb();
        if (i == 0) {
            rss_first_cycle = resident_mb();
            anon_first_cycle = anonymous_mb();
            shm_first_cycle = shared_mb();
        }
    }
    const double rss_last_cycle = resident_mb();
    const double anon_last_cycle = anonymous_mb();
    const double shm_last_cycle = shared_mb();
    if (show_mappings) {
        print_mappings("before the first build", mapped_before, {});
        print_mappings("window shown, change since before the first build", mapped_shown, mapped_before);
        print_mappings("window released, change since before the first build", mapped_released, mapped_before);
        print_mappings("after the cycles, change since the first release", mappings(), mapped_released);
    }

    const auto row = [](std::string_view figure, double value, const char* unit, double reference,
                        std::string_view note) {
        fmt::print("{:<52} {:>8.2f} {} {:>8.2f} {}  {}\n", figure, value, unit, reference, unit, note);
    };
    fmt::print("\n{:<52} {:>11} {:>11}  {}\n", "figure", "value", "reference", "goal (reference)");
    row("main window build to first frame, cold", cold_ms, "ms", empty_ms, "<= 150 ms (empty window, cold)");
    row("main window build to first frame, rebuilt (median)", median(rebuilt), "ms", median(empty_again),
        "<= 80 ms (empty window, warm)");
    row("resident memory, window shown", rss_shown, "MB", rss_before, "(before the first build)");
    row("  of which private (RssAnon)", anon_shown, "MB", anon_before, "(before the first build)");
    row("resident memory, window released", rss_released, "MB", rss_before, "<= 40 MB (before the first build)");
    row("  of which private (RssAnon)", anon_released, "MB", anon_before, "(before the first build)");
    row(fmt::format("drift over {} show/release cycles", cycles), rss_last_cycle - rss_first_cycle, "MB",
        rss_first_cycle, "<= 1 MB (after the first cycle)");
    row("  of which private (RssAnon)", anon_last_cycle - anon_first_cycle, "MB", anon_first_cycle,
        "(after the first cycle)");
    row("  of which shared (RssShmem)", shm_last_cycle - shm_first_cycle, "MB", shm_first_cycle,
        "(after the first cycle)");
    // Caches that fill once in the first cycles show no drift here; a leak per cycle shows in
    // both drift figures.
    row(fmt::format("drift over the last {} cycles", cycles - cycles / 2 - 1), rss_last_cycle - rss_half, "MB",
        rss_half, "(halfway)");
    fmt::print("{:<52} {:>8.2f} MB\n", "resident memory at start (application, engine)", rss_start);
    return 0;
}
