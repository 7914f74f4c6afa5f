#pragma once

// The transfer toast's state object: the transfer it shows (whichever reported last) and its
// two callbacks. QML reads them as `state.label`, `state.progress`, … Setters notify only on a
// change; an empty handler does nothing. UI thread only.

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include "state_fields.hpp"

namespace tandemdesk::ui {

struct ToastHandlers {
    std::function<void()> cancel_transfer_clicked;
    // The pointer's offset from the press point, logical pixels.
    std::function<void(double, double)> drag_window;
};

class ToastState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    TD_STATE_FIELD(QString, label, {})
    TD_STATE_FIELD(QString, device_id, {})
    // Decimal text, all 64 bits: the cancel must name this transfer and no other.
    TD_STATE_FIELD(QString, transfer_id, {})
    TD_STATE_FIELD(double, progress, 0.0)
    // "active", "done" or "failed".
    TD_STATE_FIELD(QString, state, {})
    // "42%", "Done" or the failure's reason.
    TD_STATE_FIELD(QString, status, {})

public:
    explicit ToastState(QObject* parent = nullptr) : QObject(parent) {}

    void set_handlers(ToastHandlers handlers) { handlers_ = std::move(handlers); }

    Q_INVOKABLE void cancel_transfer_clicked();
    Q_INVOKABLE void drag_window(double dx, double dy);

private:
    ToastHandlers handlers_;
};

}  // namespace tandemdesk::ui
