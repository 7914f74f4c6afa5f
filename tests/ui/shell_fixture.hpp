#pragma once

// A UI run in miniature for the shell's window tests: one engine, manual timers, captured
// log lines, a recording command channel, and main-window and toast builders registered in
// the cells the way the UI start registers them. The close handling's quit and tray-host
// question are answered by the fixture.

#include <variant>

#include <gtest/gtest.h>

#include <QtQml/QQmlEngine>

#include "app/ui/command_outlet_channel.hpp"
#include "runtime/log.hpp"
#include "ui_cell.hpp"
#include "ui_timers.hpp"
#include "window_builders.hpp"
#include "window_host.hpp"

namespace tandemdesk::ui::testing_support {

class ShellFixture : public ::testing::Test {
protected:
    ShellFixture() { set_window_engine(&engine); }
    ~ShellFixture() override {
        reset_display_window();
        reset_ui_cells();
        set_window_engine(nullptr);
    }

    MainWindowBuild main_build() {
        return MainWindowBuild{
            .engine = &engine,
            .commands = commands.outlet(),
            .wiring = {},
            .close = {.tray_expected = tray_expected, .tray_has_host = [this] { return tray_host; },
                      .quit = [this] { ++quits; }},
        };
    }

    void register_builders() {
        set_main_window_builder([this] {
            ++main_builds;
            return build_main_window(main_build());
        });
        set_toast_builder([this] { return build_transfer_toast(engine, commands.outlet()); });
    }

    // The main window's QQuickWindow, or nullptr while none is built.
    QQuickWindow* main_qwindow() {
        QQuickWindow* found = nullptr;
        with_main_window([&](MainWindow& w) { found = w.window(); });
        return found;
    }

    int resyncs_sent() {
        int n = 0;
        for (const auto& command : commands.taken()) n += std::holds_alternative<app::cmd::ResyncUi>(command) ? 1 : 0;
        return n;
    }

    QQmlEngine engine;
    ScopedManualUiTimers timers;
    rt::log::ScopedCapture log;
    app::ui::RecordingOutlet commands;
    bool tray_expected = true;
    bool tray_host = true;
    int quits = 0;
    int main_builds = 0;
};

}  // namespace tandemdesk::ui::testing_support
