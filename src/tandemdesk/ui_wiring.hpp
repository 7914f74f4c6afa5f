#pragma once

// Where the core meets the windows: the main window's callback handlers, the start-up
// configuration put into a window, and the core's UI events applied on the UI thread.
// With core_event_router.hpp the only Qt code that knows UiEvent; this header still names
// neither it nor asio.
//
//   install_main_window_handlers(window.state(), commands, start_cloud);
//   apply_config_to_window(window.state(), config, public_key);
//   auto forwarding = forward_core_events(inputs, app, {.tray = &tray, .commands = commands});
//
// Everything but the forwarder's task runs on the UI thread. A handler holds its window
// weakly: once the window is gone it does nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "app/ui/command_outlet.hpp"

namespace tandemdesk::app {
struct Config;
struct UiRunInputs;
}  // namespace tandemdesk::app

namespace tandemdesk::app::ui {
struct UiEventBox;
}

namespace tandemdesk::ui {

class MainWindowState;
class TrayIcon;

inline constexpr const char* k_events_target = "tandemdesk::events";

// Every callback of the main window, each sending its command through `commands`.
// `start_cloud` is the configuration's `cloud` at start-up, which the settings page
// does not show but must not lose when it saves.
void install_main_window_handlers(MainWindowState& state, app::ui::CommandOutlet commands, bool start_cloud);

// The configuration into the settings page and the UI cells (arrangement copy, this
// computer's id), a fresh transfer list, the version and this computer's fingerprint;
// then the computers model. The key comes from the identity the program entry loaded.
void apply_config_to_window(MainWindowState& state, const app::Config& config,
                            std::span<const std::uint8_t> public_key);

// The arrangement section from the computers, the settings' `device_name` and the cells.
void refresh_computers_model(MainWindowState& state);

struct CoreEventTargets {
    QPointer<TrayIcon> tray;
    app::ui::CommandOutlet commands;          // for the display window's stop control
    std::array<std::uint8_t, 32> public_key{};  // this computer's, for the configuration event
};

// One event, applied to the windows, the tray and the cells. UI thread only.
void apply_core_event(app::ui::UiEventBox event, const CoreEventTargets& targets);

// Forgets what the event handling remembers across windows (the last device snapshot's
// count, the setup guide's one opening, the display's stream and marker): a new run,
// and between tests.
void reset_core_event_memory();

// Stops the posting when dropped: events still on their way are discarded.
class CoreEventForwarding {
public:
    struct Gate;
    explicit CoreEventForwarding(std::shared_ptr<Gate> gate);
    ~CoreEventForwarding();
    CoreEventForwarding(const CoreEventForwarding&) = delete;
    CoreEventForwarding& operator=(const CoreEventForwarding&) = delete;

private:
    std::shared_ptr<Gate> gate_;
};

// Takes the UI event receiver out of `inputs` and spawns, on `inputs.runtime`, the task
// that posts each event to `context`'s thread, where apply_core_event runs it. The task
// ends when the core closes the channel. UI thread.
std::unique_ptr<CoreEventForwarding> forward_core_events(app::UiRunInputs& inputs, QObject* context,
                                                         CoreEventTargets targets);

}  // namespace tandemdesk::ui
