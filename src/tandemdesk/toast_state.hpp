#pragma once

// The transfer toast's state object: the transfer it shows and its two callbacks.
// Setters notify only on a change; an empty handler does nothing. UI thread only.

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace tandemdesk::ui {

struct ToastHandlers {
    std::function<void()> cancel_transfer_clicked;
    std::function<void(double, double)> drag_window;
};

class ToastState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString toast_label READ toast_label WRITE set_toast_label NOTIFY toast_label_changed)
    Q_PROPERTY(QString toast_peer_id READ toast_peer_id WRITE set_toast_peer_id NOTIFY toast_peer_id_changed)
    Q_PROPERTY(QString toast_status READ toast_status WRITE set_toast_status NOTIFY toast_status_changed)
    Q_PROPERTY(QString toast_detail READ toast_detail WRITE set_toast_detail NOTIFY toast_detail_changed)
    Q_PROPERTY(qint64 toast_transfer_id READ toast_transfer_id WRITE set_toast_transfer_id NOTIFY toast_transfer_id_changed)
    Q_PROPERTY(double toast_progress READ toast_progress WRITE set_toast_progress NOTIFY toast_progress_changed)
    Q_PROPERTY(bool toast_dragged READ toast_dragged WRITE set_toast_dragged NOTIFY toast_dragged_changed)

public:
    explicit ToastState(QObject* parent = nullptr) : QObject(parent) {}

    void set_handlers(ToastHandlers handlers) { handlers_ = std::move(handlers); }

    const QString& toast_label() const { return toast_label_; }
    void set_toast_label(QString value);
    const QString& toast_peer_id() const { return toast_peer_id_; }
    void set_toast_peer_id(QString value);
    const QString& toast_status() const { return toast_status_; }
    void set_toast_status(QString value);
    const QString& toast_detail() const { return toast_detail_; }
    void set_toast_detail(QString value);
    qint64 toast_transfer_id() const { return toast_transfer_id_; }
    void set_toast_transfer_id(qint64 value);
    double toast_progress() const { return toast_progress_; }
    void set_toast_progress(double value);
    bool toast_dragged() const { return toast_dragged_; }
    void set_toast_dragged(bool value);

    Q_INVOKABLE void cancel_transfer_clicked();
    Q_INVOKABLE void drag_window(double dx, double dy);

Q_SIGNALS:
    void toast_label_changed();
    void toast_peer_id_changed();
    void toast_status_changed();
    void toast_detail_changed();
    void toast_transfer_id_changed();
    void toast_progress_changed();
    void toast_dragged_changed();

private:
    ToastHandlers handlers_;
    QString toast_label_;
    QString toast_peer_id_;
    QString toast_status_;
    QString toast_detail_;
    qint64 toast_transfer_id_ = 0;
    double toast_progress_ = 0.0;
    bool toast_dragged_ = false;
};

}  // namespace tandemdesk::ui
