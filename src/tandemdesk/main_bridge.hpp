#pragma once

// The main window's web-bridge card: its switch, the bridge's address with the QR code of it,
// the PIN, and the line under the switch (why an enabled bridge does not run yet). QML reads
// them as `state.bridge.…`. The switch is the user's until the core's next bridge state.
//
// A setter emits its change signal only when the value differs; a callback whose handler is
// empty does nothing. UI thread only.

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQml/qqmlregistration.h>

#include "state_fields.hpp"

namespace tandemdesk::ui {

struct BridgeHandlers {
    std::function<void(bool)> request_web_bridge;
};

class MainBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MainWindowState")
    TD_STATE_FIELD(bool, web_bridge_switch, false)
    TD_STATE_FIELD(QString, bridge_url, {})
    TD_STATE_FIELD(QString, bridge_pin, {})
    TD_STATE_FIELD(QImage, bridge_qr, {})
    TD_STATE_FIELD(QString, bridge_status, {})

public:
    explicit MainBridge(QObject* parent = nullptr) : QObject(parent) {}

    void set_handlers(BridgeHandlers handlers) { handlers_ = std::move(handlers); }

    Q_INVOKABLE void request_web_bridge(bool enabled);

private:
    BridgeHandlers handlers_;
};

}  // namespace tandemdesk::ui
