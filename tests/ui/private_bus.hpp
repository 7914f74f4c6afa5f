#pragma once

// A session bus of the test's own (a dbus-daemon child) and the Python mock services of
// tests/peers/ on it. Nothing here touches the environment of the test process: children get
// the bus address through `env`, Qt connects to it by address.

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtDBus/QDBusConnection>

#include "support/xvfb.hpp"

namespace tandemdesk::testing {

// Runs the Qt event loop until `done` holds or `timeout` passes; true when it held.
template <typename Done>
bool process_events_until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline std::string peer_script(const std::string& name) {
    const char* source = std::getenv("TD_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/peers/" + name;
}

class PrivateBus {
public:
    PrivateBus() {
        // A mock that died must fail the test, not end it with SIGPIPE on the next command.
        ::signal(SIGPIPE, SIG_IGN);
        auto daemon = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
        if (!daemon) return;
        daemon_.emplace(std::move(*daemon));
        if (auto line = daemon_->read_line(); line && !line->empty()) address_ = *line;
    }
    ~PrivateBus() {
        for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool up() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // A Qt connection of its own to this bus.
    QDBusConnection connect() {
        const auto name = QStringLiteral("td-test-%1").arg(next_++);
        connections_.push_back(name);
        return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
    }

    // Starts tests/peers/<script> on this bus and waits for its "ready" line unless it was
    // told to take its name later. Fails the test when it does not start.
    std::optional<ChildProcess> mock(const std::string& script, std::vector<std::string> args = {},
                                     bool wait_ready = true) {
        std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "/usr/bin/python3",
                                      peer_script(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = ChildProcess::start(argv);
        if (!child) {
            ADD_FAILURE() << "cannot start " << script;
            return std::nullopt;
        }
        if (wait_ready) {
            const auto line = child->read_line();
            if (!line || line->find("\"ready\": true") == std::string::npos) {
                ADD_FAILURE() << script << " did not come up: " << line.value_or("(nothing)");
                return std::nullopt;
            }
        }
        return child;
    }

private:
    std::optional<ChildProcess> daemon_;
    std::string address_;
    std::vector<QString> connections_;
    int next_ = 0;
};

}  // namespace tandemdesk::testing
