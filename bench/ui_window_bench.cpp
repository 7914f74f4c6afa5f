// Measures the main window's cost: build to first frame (cold and rebuilt), the settings page
// opened to its first frame, the process's resident memory while it is shown and after it is
// released to the tray (with and without the settings page opened), and the drift over many
// show/release cycles. Each figure is printed beside a reference taken in the same run: an
// empty 560 x 820 QQuickWindow's first frame, and the resident memory of the tray before the
// first build.
//
// The tray figures come first and build as the program does, on an engine made for the window
// and dropped with it; the cycles after them share one engine.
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

// Opens the settings page of a shown window; the milliseconds until its first frame.
double settings_to_first_frame(MainWindow& window) {
    QEventLoop loop;
    bool framed = false;
    QObject::connect(window.window(), &QQuickWindow::frameSwapped, &loop, [&] {
        framed = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    window.state().set_settings_open(true);
    if (!framed) loop.exec();
    return framed ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1.0;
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

// Outside an event loop's exec, objects deleted later would wait for one: sent here, so the
// release that follows them (queued) finds them gone.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

double empty_window_first_frame() {
    QElapsedTimer clock;
    clock.start();
    QQuickWindow empty;
    empty.resize(560, 820);
    return until_first_frame(empty, clock);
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
    settle();
    const double rss_start = resident_mb();

    fmt::print("platform {}, renderer {}\n", QGuiApplication::platformName().toStdString(),
               qEnvironmentVariable("QT_QUICK_BACKEND").toStdString());

    // Reference: an empty window's first frame, cold (the renderer starts here too).
    const double empty_ms = empty_window_first_frame();
    settle();

    // The process before the first build with only its freed heap given back, as a start
    // straight into the window has it; then the tray before the first build, as a start hidden
    // into the tray leaves it (library pages dropped too), which is what a release returns to.
    ::malloc_trim(0);
    const double rss_untrimmed = resident_mb();
    tandemdesk::ui::set_window_engine_maker([] { return std::make_unique<QQmlEngine>(); });
    tandemdesk::ui::give_back_memory_unless_windows();
    settle();
    const double rss_before = resident_mb();
    const double anon_before = anonymous_mb();
    const Mappings mapped_before = show_mappings ? mappings() : Mappings{};

    std::unique_ptr<MainWindow> window;
    const double cold_ms = build_to_first_frame(*tandemdesk::ui::window_engine(), window);
    settle();
    const double rss_shown = resident_mb();
    const double anon_shown = anonymous_mb();
    const Mappings mapped_shown = show_mappings ? mappings() : Mappings{};
    window.reset();
    settle();
    const double rss_released = resident_mb();
    const double anon_released = anonymous_mb();
    const Mappings mapped_released = show_mappings ? mappings() : Mappings{};
    const bool engine_dropped = !tandemdesk::ui::window_engine_made();

    // The same window with its settings page opened, released again.
    (void)build_to_first_frame(*tandemdesk::ui::window_engine(), window);
    settle();
    const double settings_cold_ms = settings_to_first_frame(*window);
    settle();
    const double rss_settings_shown = resident_mb();
    window.reset();
    settle();
    const double rss_settings_released = resident_mb();
    const double anon_settings_released = anonymous_mb();
    const Mappings mapped_settings_released = show_mappings ? mappings() : Mappings{};
    tandemdesk::ui::set_window_engine_maker({});
    settle();

    QQmlEngine engine;
    settle();
    std::vector<double> settings_opened;
    std::vector<double> empty_for_settings;
    for (int i = 0; i < 10; ++i) {
        (void)build_to_first_frame(engine, window);
        settle();
        settings_opened.push_back(settings_to_first_frame(*window));
        window.reset();
        settle();
        empty_for_settings.push_back(empty_window_first_frame());
        settle();
    }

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
        print_mappings("released after the settings page, change since the first release", mapped_settings_released,
                       mapped_released);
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
    const auto ratio = [](double value, double reference) { return reference > 0 ? value / reference : 0.0; };
    row("settings page opened to first frame, first time", settings_cold_ms, "ms", empty_ms,
        fmt::format("{:.2f}x, aim <= 2x (empty window, cold)", ratio(settings_cold_ms, empty_ms)));
    row("settings page opened to first frame (median)", median(settings_opened), "ms", median(empty_for_settings),
        fmt::format("{:.2f}x, aim <= 2x (empty window, warm)",
                    ratio(median(settings_opened), median(empty_for_settings))));
    row("resident memory, window shown", rss_shown, "MB", rss_before, "(tray before the first build)");
    row("  of which private (RssAnon)", anon_shown, "MB", anon_before, "(tray before the first build)");
    row("resident memory, released, settings never opened", rss_released, "MB", rss_before,
        fmt::format("{:.2f}x, aim <= 1.10x, <= 40 MB (tray before the first build){}", ratio(rss_released, rss_before),
                    engine_dropped ? "" : " ENGINE KEPT"));
    row("  of which private (RssAnon)", anon_released, "MB", anon_before, "(tray before the first build)");
    row("resident memory, settings page shown", rss_settings_shown, "MB", rss_before, "(tray before the first build)");
    row("resident memory, released after the settings page", rss_settings_released, "MB", rss_before,
        fmt::format("{:.2f}x, aim <= 1.10x (tray before the first build)", ratio(rss_settings_released, rss_before)));
    row("  of which private (RssAnon)", anon_settings_released, "MB", anon_before, "(tray before the first build)");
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
    fmt::print("{:<52} {:>8.2f} MB\n", "resident memory at start (application)", rss_start);
    fmt::print("{:<52} {:>8.2f} MB  released/this: {:.2f}x, {:.2f}x after the settings page\n",
               "resident memory before the first build, pages kept", rss_untrimmed, ratio(rss_released, rss_untrimmed),
               ratio(rss_settings_released, rss_untrimmed));
    return 0;
}
