#pragma once

// The main window's computers: the list, the per-computer panel (a copy of one row, edited in
// place until the top bar's "Done") and the pairing dialog, with their callbacks. QML reads
// them as `state.devices.…`.
//
// A setter emits its change signal only when the value differs; a callback whose handler is
// empty does nothing. UI thread only.

#include <functional>

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include "state_fields.hpp"

namespace tandemdesk::ui {

class DeviceRowModel;

struct DevicesHandlers {
    std::function<void(const QString&)> connect_device;
    std::function<void(const QString&)> disconnect_device;
    std::function<void(const QString&)> forget_device;
    std::function<void(const QString&)> select_device;
    std::function<void(const QString&, double, double, double, bool, bool)> save_device_settings;
    std::function<void(const QString&, bool)> toggle_extend;
    std::function<void(bool)> answer_pairing;
};

class MainDevices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MainWindowState")
    // Written by the shell from each device snapshot.
    Q_PROPERTY(QAbstractListModel* computers READ computers CONSTANT)
    // A computer asking to pair.
    TD_STATE_FIELD(QString, pairing_peer_name, {})
    TD_STATE_FIELD(QString, pairing_code, {})
    TD_STATE_FIELD(QString, pairing_device_id, {})
    TD_STATE_FIELD(bool, pairing_visible, false)
    // The per-computer panel.
    TD_STATE_FIELD(QString, panel_device_id, {})
    TD_STATE_FIELD(QString, panel_device_name, {})
    TD_STATE_FIELD(double, panel_pointer_speed, 1.5)
    TD_STATE_FIELD(double, panel_fast_move_boost, 3.0)
    TD_STATE_FIELD(double, panel_scroll_speed, 1.0)
    TD_STATE_FIELD(bool, panel_invert_scroll, false)
    TD_STATE_FIELD(bool, panel_translate_modifiers, false)
    TD_STATE_FIELD(bool, panel_trusted, false)

public:
    explicit MainDevices(QObject* parent = nullptr);
    ~MainDevices() override;

    void set_handlers(DevicesHandlers handlers) { handlers_ = std::move(handlers); }

    QAbstractListModel* computers() const;
    DeviceRowModel& computers_model() { return *computers_; }
    const DeviceRowModel& computers_model() const { return *computers_; }

    Q_INVOKABLE void connect_device(const QString& device_id);
    Q_INVOKABLE void disconnect_device(const QString& device_id);
    Q_INVOKABLE void forget_device(const QString& device_id);
    Q_INVOKABLE void select_device(const QString& device_id);
    Q_INVOKABLE void save_device_settings(const QString& device_id, double pointer_speed, double fast_move_boost,
                                          double scroll_speed, bool translate_modifiers, bool invert_scroll);
    Q_INVOKABLE void toggle_extend(const QString& device_id, bool extending);
    Q_INVOKABLE void answer_pairing(bool accepted);

private:
    DevicesHandlers handlers_;
    DeviceRowModel* computers_;
};

}  // namespace tandemdesk::ui
