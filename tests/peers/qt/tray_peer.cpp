// The program's tray icon on a real display and session bus, for tests/app/test_desktop_tray.py.
//
//   tray_peer        (DISPLAY, DBUS_SESSION_BUS_ADDRESS and QT_QPA_PLATFORM from the environment)
//
// Prints one JSON line per event: {"ready": true} once the event loop runs, {"open": true},
// {"lock": true|false} (the state asked for), {"quit": true} (then it exits with status 0).
// Commands on stdin, one a line: "status TEXT" sets tray_status, "locked 0|1" sets
// ui_input_locked, "registered" answers {"registered": true|false}.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <QtCore/QMetaObject>
#include <QtCore/QSocketNotifier>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWidgets/QApplication>

#include "tray.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

void say(const std::string& json) {
    std::fputs((json + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    tandemdesk::ui::TrayIcon tray;
    tray.set_handlers({.open_main_window = [] { say(R"({"open": true})"); },
                       .request_input_lock = [](bool locked) { say(locked ? R"({"lock": true})" : R"({"lock": false})"); },
                       .quit_app = [&app] {
                           say(R"({"quit": true})");
                           app.quit();
                       }});

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const auto line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.starts_with("status ")) {
                tray.set_tray_status(QString::fromStdString(line.substr(7)));
            } else if (line == "locked 1" || line == "locked 0") {
                tray.set_ui_input_locked(line == "locked 1");
            } else if (line == "registered") {
                say(tray.registered_with_host() ? R"({"registered": true})" : R"({"registered": false})");
            }
        }
    });
    QMetaObject::invokeMethod(&app, [] { say(R"({"ready": true})"); }, Qt::QueuedConnection);
    return app.exec();
}
