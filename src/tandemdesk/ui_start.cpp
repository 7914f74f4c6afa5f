// The Qt front end's run: renderer choice, application, QML engine, tray and event loop.
#include "ui_start.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <QtGui/QIcon>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGRendererInterface>
#include <QtWidgets/QApplication>

#if defined(__SANITIZE_ADDRESS__)
#define TD_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TD_LEAK_CHECKED 1
#endif
#endif
#ifdef TD_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include "accessibility.hpp"
#include "app/shell/ui_run.hpp"
#include "app/extend/stats_overlay.hpp"
#include "app/ui/command_outlet_channel.hpp"
#include "app/ui/ui_commands.hpp"
#include "display_probe.hpp"
#include "receiver_window.hpp"
#include "runtime/log.hpp"
#include "tray.hpp"
#include "tray_host_wait.hpp"
#include "ui_cell.hpp"
#include "ui_timers.hpp"
#include "ui_wiring.hpp"
#include "window_builders.hpp"
#include "window_host.hpp"

namespace tandemdesk::ui {

namespace {

constexpr std::string_view k_target = "tandemdesk";
constexpr std::chrono::milliseconds k_demo_delay{500};
constexpr std::chrono::seconds k_hidden_start_release_delay{3};

std::atomic<bool> gpu_active{false};

// What is allocated on this thread while one exists is left out of a sanitizer build's leak
// check; nothing elsewhere.
class LeakCheckPause {
public:
    LeakCheckPause() {
#ifdef TD_LEAK_CHECKED
        __lsan_disable();
#endif
    }
    ~LeakCheckPause() {
#ifdef TD_LEAK_CHECKED
        __lsan_enable();
#endif
    }
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

// The running application, for a stop asked from another thread.
struct StopLine {
    std::mutex mutex;
    QCoreApplication* app = nullptr;
    bool asked = false;
};
StopLine& stop_line() {
    static StopLine line;
    return line;
}

void request_stop() {
    auto& line = stop_line();
    std::lock_guard lock(line.mutex);
    line.asked = true;
    if (line.app != nullptr) QMetaObject::invokeMethod(line.app, &QCoreApplication::quit, Qt::QueuedConnection);
}

// Opens the line for this run's application; closed again before the application goes.
class StopLineOpen {
public:
    explicit StopLineOpen(QCoreApplication& app) {
        std::lock_guard lock(stop_line().mutex);
        stop_line().app = &app;
    }
    ~StopLineOpen() {
        std::lock_guard lock(stop_line().mutex);
        stop_line().app = nullptr;
    }
    StopLineOpen(const StopLineOpen&) = delete;
    StopLineOpen& operator=(const StopLineOpen&) = delete;
    bool asked() const {
        std::lock_guard lock(stop_line().mutex);
        return stop_line().asked;
    }
};

// Qt Quick draws in software unless the receiver asks for the GPU and an OpenGL context can
// really be made here; a GPU choice that later fails to make a context would end the process.
// The choice is made once: in Qt 6.4 a software choice is not undone by a later OpenGL one.
void choose_renderer(bool wanted) {
    // The variable outranks the program's choice in Qt: asked for, software it is.
    if (!wanted || qEnvironmentVariable("QT_QUICK_BACKEND") == QStringLiteral("software")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return;
    }
    std::string error;
    {
        QOpenGLContext context;
        QOffscreenSurface surface;
        surface.create();
        if (!context.create()) {
            error = "no OpenGL context";
        } else if (!surface.isValid() || !context.makeCurrent(&surface)) {
            error = "the OpenGL context cannot be made current";
        } else {
            context.doneCurrent();
        }
    }
    if (error.empty()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        gpu_active = true;
        rt::log::info(k_receiver_target, "GPU render back end selected: OpenGL");
        return;
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    rt::log::warn(k_receiver_target,
                  "GPU back end unavailable — default renderer, the display window presents through a CPU pixel buffer",
                  {rt::log::field("error", error)});
}

// Whether the display window's type compiles here, made on an engine of its own that goes at
// once: the core takes extend sessions only when this computer can present them.
bool display_window_compiles() {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import Tandemdesk\nDisplayWindow {}\n"), QUrl());
    if (component.isReady()) return true;
    rt::log::warn(k_receiver_target, "the display window does not compile — extend sessions are refused",
                  {rt::log::field("error", component.errorString().trimmed().toStdString())});
    return false;
}

std::expected<void, std::string> run(app::UiRunInputs inputs) {
    const char* demo_value = std::getenv("TANDEMDESK_RECEIVER_DEMO");
    const bool demo = receiver_demo_requested();
    const bool want_gpu = (inputs.config.extend_receiver || demo) && !(demo && std::string_view(demo_value) == "shared");

    const bool tray_expected = inputs.start_hidden ? wait_for_tray_host() : true;
    const auto outlet = app::ui::outlet_from_sender(inputs.commands);

    // The tray is made after the builders are registered; they find it when they run.
    std::unique_ptr<TrayIcon> tray;
    const auto tray_has_host = [&tray] { return tray != nullptr && tray->registered_with_host(); };

    set_main_window_builder([config = inputs.config, outlet, key = inputs.public_key, tray_expected, tray_has_host] {
        return build_main_window(MainWindowBuild{
            .engine = window_engine(),
            .commands = outlet,
            .wiring = {.apply_start_config = [&config, &key](MainWindow& w) { apply_config_to_window(w.state(), config, key); },
                       .install_handlers = [&outlet, start_cloud = config.cloud](MainWindow& w) {
                           install_main_window_handlers(w.state(), outlet, start_cloud);
                       }},
            .close = {.tray_expected = tray_expected, .tray_has_host = tray_has_host, .quit = {}},
        });
    });
    set_toast_builder([outlet] {
        auto* engine = window_engine();
        return engine != nullptr ? build_transfer_toast(*engine, outlet) : nullptr;
    });

    if (auto probed = probe_display(); !probed) {
        reset_ui_cells();
        return std::unexpected(probed.error());
    }
    static int argc = 1;
    static char name[] = "tandemdesk";
    static char* argv[] = {name, nullptr};
    std::optional<QApplication> app;
    app.emplace(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandemdesk"));
    QApplication::setDesktopFileName(QStringLiteral("tandemdesk"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(program_icon_path()));
    choose_renderer(want_gpu);
    const bool extend_capable = display_window_compiles();

    install_accessibility();
    set_window_engine_maker([] { return std::make_unique<QQmlEngine>(); });
    StopLineOpen stop(*app);

    {
        // Qt keeps the D-Bus description it builds for the tray's host and what hangs off the
        // tray's platform menu until the process ends; opened with the module, a sanitizer build's
        // leak check counts them as lost.
        LeakCheckPause pause;
        tray = std::make_unique<TrayIcon>();
    }
    tray->set_handlers({.open_main_window = [] { show_main_window(); },
                        .request_input_lock = [outlet](bool locked) { (void)app::ui::request_input_lock(outlet, locked); },
                        .quit_app = [] { QCoreApplication::quit(); }});

    auto forwarder = forward_core_events(inputs, &*app,
                                         CoreEventTargets{.tray = tray.get(), .commands = outlet, .public_key = inputs.public_key});

    // The display window's status line follows the setting, changed here or on the settings page.
    app::ui::set_stats_overlay_refresh([] { refresh_receiver_status(); });
    (void)app::ui::set_stats_overlay(inputs.config.extend_stats_overlay);
    (void)inputs.commands.try_send(app::cmd::SetExtendCapable{.capable = extend_capable});
    if (inputs.config.auto_discover) (void)inputs.commands.try_send(app::cmd::StartDiscovery{});
    if (demo) ui_timers().single_shot(&*app, k_demo_delay, [] { open_demo_window(); });

    rt::log::info(k_target, "ui ready", {rt::log::field("autostart", inputs.start_hidden)});
    if (!(inputs.start_hidden && tray_expected)) {
        ensure_main_window();
    } else {
        // Hidden from the start: once start-up is over, its pages go as a released window's do.
        ui_timers().single_shot(&*app, k_hidden_start_release_delay, [] { give_back_memory_unless_windows(); });
    }

    if (!stop.asked()) QApplication::exec();

    // Everything of this run goes before the application object.
    forwarder.reset();
    app::ui::set_stats_overlay_refresh({});
    reset_display_window();
    reset_receiver_window();
    reset_ui_cells();
    reset_core_event_memory();
    tray.reset();
    set_window_engine_maker({});
    return {};
}

}  // namespace

bool gpu_renderer_active() { return gpu_active; }

app::UiRun desktop_ui() { return app::UiRun{.run = run, .request_stop = request_stop}; }

}  // namespace tandemdesk::ui
