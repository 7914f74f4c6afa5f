#pragma once

// The builders that the UI cells call when a window is needed and not built: the main window
// (initial values, handlers, close handling, shown, then a resync asked of the core) and the
// transfer toast (handlers only, not shown). A builder may run many times in one process,
// once per rebuild after a release, and reuses what it captured at start-up each time.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app/ui/command_outlet.hpp"
#include "window_host.hpp"

class QQmlEngine;

namespace tandemdesk::ui {

inline constexpr std::string_view k_shell_target = "tandemdesk";
inline constexpr std::chrono::milliseconds k_idle_release_delay{2000};

// What a main-window build puts into the fresh window besides the close handling.
struct MainWindowWiring {
    // The start-up configuration and this computer's key into the settings page and cells.
    std::function<void(MainWindow&)> apply_start_config;
    // The callback handlers, each with a weak hold of this window.
    std::function<void(MainWindow&)> install_handlers;
};

struct CloseHandling {
    // False only when the program started hidden and no tray host showed up in time.
    bool tray_expected = true;
    // Whether the tray item is registered with a host right now. Hiding a window the user
    // cannot bring back from a tray would lose it for good (and the instance lock refuses a
    // second start), so without a host the window is minimised instead.
    std::function<bool()> tray_has_host;
    // Ends the UI event loop; QCoreApplication::quit when empty.
    std::function<void()> quit;
};

struct MainWindowBuild {
    QQmlEngine* engine = nullptr;
    app::ui::CommandOutlet commands;
    MainWindowWiring wiring;
    CloseHandling close;
};

// Logs ERROR "main window build failed: …" and returns nullptr when the window cannot be
// made; returns nullptr without a line when it cannot be shown.
std::unique_ptr<MainWindow> build_main_window(const MainWindowBuild& build);

// Installs the close-request handling on the window, replacing an earlier one: the close
// is always answered by taking the window off screen (hidden, or minimised without a tray
// host), and with close-to-tray off it ends the event loop.
void install_close_handling(MainWindow& window, CloseHandling close);

// Logs ERROR "transfer toast build failed: …" and returns nullptr when it cannot be made.
std::unique_ptr<TransferToastWindow> build_transfer_toast(QQmlEngine& engine, const app::ui::CommandOutlet& commands);

}  // namespace tandemdesk::ui
