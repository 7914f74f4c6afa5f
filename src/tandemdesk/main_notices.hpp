#pragma once

// The main window's banners and transfer rows: the hint, who is controlled from here and who
// holds the other computer's hand, the input lock, the setup notice, the notification, the
// crash report and the transfers, with their callbacks. QML reads them as `state.notices.…`.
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

class TransferRowModel;

struct NoticesHandlers {
    // The row's device id and transfer id, both as the row holds them (text).
    std::function<void(const QString&, const QString&)> cancel_transfer_clicked;
    std::function<void()> dismiss_crash_report;
    std::function<void()> send_crash_report;
    std::function<void()> open_notification;
    std::function<void()> dismiss_notification;
    std::function<void(bool)> request_input_lock;
};

class MainNotices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MainWindowState")
    // Control, hints and the setup notice.
    TD_STATE_FIELD(QString, controlling_name, {})
    TD_STATE_FIELD(QString, control_text, {})
    TD_STATE_FIELD(bool, ui_input_locked, false)
    TD_STATE_FIELD(QString, hint_text, {})
    TD_STATE_FIELD(QString, setup_notice_detail, {})
    // The notification, and the crash report.
    TD_STATE_FIELD(QString, notice_id, {})
    TD_STATE_FIELD(QString, notice_title, {})
    TD_STATE_FIELD(QString, notice_body, {})
    TD_STATE_FIELD(QString, notice_action_label, {})
    TD_STATE_FIELD(QString, notice_url, {})
    TD_STATE_FIELD(bool, notice_visible, false)
    TD_STATE_FIELD(QString, crash_report_path, {})
    TD_STATE_FIELD(QString, crash_summary, {})
    TD_STATE_FIELD(bool, crash_notice_visible, false)
    // Written by the shell from each transfer report.
    Q_PROPERTY(QAbstractListModel* transfers READ transfers CONSTANT)

public:
    explicit MainNotices(QObject* parent = nullptr);
    ~MainNotices() override;

    void set_handlers(NoticesHandlers handlers) { handlers_ = std::move(handlers); }

    QAbstractListModel* transfers() const;
    TransferRowModel& transfers_model() { return *transfers_; }
    const TransferRowModel& transfers_model() const { return *transfers_; }

    Q_INVOKABLE void cancel_transfer_clicked(const QString& device_id, const QString& transfer_id);
    Q_INVOKABLE void dismiss_crash_report();
    Q_INVOKABLE void send_crash_report();
    Q_INVOKABLE void open_notification();
    Q_INVOKABLE void dismiss_notification();
    Q_INVOKABLE void request_input_lock(bool locked);

private:
    NoticesHandlers handlers_;
    TransferRowModel* transfers_;
};

}  // namespace tandemdesk::ui
