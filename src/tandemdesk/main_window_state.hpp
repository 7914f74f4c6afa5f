#pragma once

// The main window's state object: the page flags, whether screen extension is offered, and
// everything else the window shows in six sections, each with its own properties and callbacks
// (main_devices.hpp, main_arrangement.hpp, main_settings.hpp, main_notices.hpp, main_bridge.hpp,
// main_update.hpp). QML binds to `state.settings_open`, `state.settings.device_name`, …
//
//     MainWindowState state;                              // defaults as a fresh window has them
//     state.set_handlers({.devices = {.connect_device = [](const QString& id) { … }}});
//     state.notices().set_hint_text(QStringLiteral("…"));  // notifies hint_text_changed when it differs
//     state.devices().computers_model().set_rows(rows);   // lists update row by row
//
// The sections are children of the state object and live as long as it does. UI thread only.

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

#include "main_arrangement.hpp"
#include "main_bridge.hpp"
#include "main_devices.hpp"
#include "main_notices.hpp"
#include "main_settings.hpp"
#include "main_update.hpp"
#include "state_fields.hpp"

namespace tandemdesk::ui {

// One handler per callback of the window, by section; installed by the shell when it builds
// the window.
struct MainWindowHandlers {
    DevicesHandlers devices;
    ArrangementHandlers arrangement;
    SettingsHandlers settings;
    NoticesHandlers notices;
    BridgeHandlers bridge;
    UpdateHandlers update;
};

class MainWindowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Page flags: independent; what shows follows from them.
    TD_STATE_FIELD(bool, arrangement_open, false)
    TD_STATE_FIELD(bool, device_panel_open, false)
    TD_STATE_FIELD(bool, settings_open, false)
    TD_STATE_FIELD(bool, setup_guide_open, false)
    TD_STATE_FIELD(bool, extend_supported, false)
    Q_PROPERTY(tandemdesk::ui::MainDevices* devices READ devices_object CONSTANT)
    Q_PROPERTY(tandemdesk::ui::MainArrangement* arrangement READ arrangement_object CONSTANT)
    Q_PROPERTY(tandemdesk::ui::MainSettings* settings READ settings_object CONSTANT)
    Q_PROPERTY(tandemdesk::ui::MainNotices* notices READ notices_object CONSTANT)
    Q_PROPERTY(tandemdesk::ui::MainBridge* bridge READ bridge_object CONSTANT)
    Q_PROPERTY(tandemdesk::ui::MainUpdate* update READ update_object CONSTANT)

public:
    explicit MainWindowState(QObject* parent = nullptr);

    void set_handlers(MainWindowHandlers handlers);

    MainDevices& devices() { return *devices_; }
    const MainDevices& devices() const { return *devices_; }
    MainArrangement& arrangement() { return *arrangement_; }
    const MainArrangement& arrangement() const { return *arrangement_; }
    MainSettings& settings() { return *settings_; }
    const MainSettings& settings() const { return *settings_; }
    MainNotices& notices() { return *notices_; }
    const MainNotices& notices() const { return *notices_; }
    MainBridge& bridge() { return *bridge_; }
    const MainBridge& bridge() const { return *bridge_; }
    MainUpdate& update() { return *update_; }
    const MainUpdate& update() const { return *update_; }

private:
    MainDevices* devices_object() const { return devices_; }
    MainArrangement* arrangement_object() const { return arrangement_; }
    MainSettings* settings_object() const { return settings_; }
    MainNotices* notices_object() const { return notices_; }
    MainBridge* bridge_object() const { return bridge_; }
    MainUpdate* update_object() const { return update_; }

    MainDevices* devices_;
    MainArrangement* arrangement_;
    MainSettings* settings_;
    MainNotices* notices_;
    MainBridge* bridge_;
    MainUpdate* update_;
};

}  // namespace tandemdesk::ui
