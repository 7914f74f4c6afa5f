#pragma once

// The main window's update section: the status line, whether an update is there and its
// download page, and the section's buttons. QML reads them as `state.update.…`.
//
// A setter emits its change signal only when the value differs; a callback whose handler is
// empty does nothing. UI thread only.

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include "state_fields.hpp"

namespace tandemdesk::ui {

struct UpdateHandlers {
    std::function<void()> check_updates;
    std::function<void()> update_now;
    std::function<void(const QString&)> open_url;
};

class MainUpdate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MainWindowState")
    TD_STATE_FIELD(bool, update_available, false)
    TD_STATE_FIELD(QString, update_status, {})  // empty hides the status line
    TD_STATE_FIELD(QString, download_url, {})

public:
    explicit MainUpdate(QObject* parent = nullptr) : QObject(parent) {}

    void set_handlers(UpdateHandlers handlers) { handlers_ = std::move(handlers); }

    Q_INVOKABLE void check_updates();
    Q_INVOKABLE void update_now();
    Q_INVOKABLE void open_url(const QString& address);

private:
    UpdateHandlers handlers_;
};

}  // namespace tandemdesk::ui
