// The transfer toast on a real display, for tests/app/test_desktop_toast.py: the toast window built
// as the shell builds it (its drag handler included), showing a running transfer.
//
//   toast_peer        (DISPLAY, QT_SCALE_FACTOR and QT_QPA_PLATFORM from the environment)
//
// Prints {"ready": true} once the toast is shown, or {"error": "…"} and exits with status 1.
// Ends when stdin closes.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <QtCore/QMetaObject>
#include <QtCore/QSocketNotifier>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWidgets/QApplication>

#include "app/ui/command_outlet.hpp"
#include "toast_state.hpp"
#include "window_builders.hpp"
#include "window_host.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

void say(const std::string& json) {
    std::fputs((json + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QQmlEngine engine;
    // A default outlet: Cancel goes nowhere.
    auto toast = tandemdesk::ui::build_transfer_toast(engine, tandemdesk::app::ui::CommandOutlet{});
    if (!toast) {
        say(R"({"error": "the toast was not built"})");
        return 1;
    }
    auto& state = toast->state();
    state.set_label(QStringLiteral("holiday-photos.tar"));
    state.set_status(QStringLiteral("42%"));
    state.set_state(QStringLiteral("active"));
    state.set_progress(0.42);
    if (!toast->show_toast()) {
        say(R"({"error": "the toast was not shown"})");
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[256];
        if (::read(STDIN_FILENO, chunk, sizeof chunk) <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    QMetaObject::invokeMethod(&app, [] { say(R"({"ready": true})"); }, Qt::QueuedConnection);
    const int status = app.exec();
    toast.reset();
    return status;
}
