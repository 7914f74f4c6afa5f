// The main window's state object: its sections, made with it, and the handlers handed to them.
#include "main_window_state.hpp"

#include <utility>

namespace tandemdesk::ui {

MainWindowState::MainWindowState(QObject* parent)
    : QObject(parent)
    , devices_(new MainDevices(this))
    , arrangement_(new MainArrangement(this))
    , settings_(new MainSettings(this))
    , notices_(new MainNotices(this))
    , bridge_(new MainBridge(this))
    , update_(new MainUpdate(this))
{}

void MainWindowState::set_handlers(MainWindowHandlers handlers) {
    devices_->set_handlers(std::move(handlers.devices));
    arrangement_->set_handlers(std::move(handlers.arrangement));
    settings_->set_handlers(std::move(handlers.settings));
    notices_->set_handlers(std::move(handlers.notices));
    bridge_->set_handlers(std::move(handlers.bridge));
    update_->set_handlers(std::move(handlers.update));
}

}  // namespace tandemdesk::ui
