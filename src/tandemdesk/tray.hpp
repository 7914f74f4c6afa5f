#pragma once

// The tray icon and its four-entry menu, published by Qt's tray support as a
// StatusNotifierItem with a dbusmenu.
//
//   TrayIcon tray;                                  // visible at once, "Ready", unlocked
//   tray.set_handlers({.open_main_window = …, .request_input_lock = …, .quit_app = …});
//   tray.set_tray_status(QStringLiteral("1 computer connected"));
//
// The menu's status line and lock entry follow `tray_status` and `ui_input_locked` at once;
// nothing else writes them. Choosing the lock entry asks for the opposite of the state shown
// and leaves `ui_input_locked` alone: the core's answer sets it. Opening (entry 1 or a click on
// the icon) is posted to the event loop, never run inside the tray's own callback.
// UI thread only. Lives for the whole run; dropping it removes the item.

#include <functional>
#include <memory>

#include <QtCore/QObject>
#include <QtCore/QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tandemdesk::ui {

struct TrayHandlers {
    std::function<void()> open_main_window;
    // The lock state asked for.
    std::function<void(bool locked)> request_input_lock;
    std::function<void()> quit_app;
};

class TrayHostTracker;

class TrayIcon final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString tray_status READ tray_status WRITE set_tray_status NOTIFY tray_status_changed)
    Q_PROPERTY(bool ui_input_locked READ ui_input_locked WRITE set_ui_input_locked NOTIFY ui_input_locked_changed)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY tray_status_changed)

public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    void set_handlers(TrayHandlers handlers);

    QString tray_status() const { return tray_status_; }
    void set_tray_status(const QString& status);
    bool ui_input_locked() const { return ui_input_locked_; }
    void set_ui_input_locked(bool locked);
    // "Tandemdesk — " and the status.
    QString tooltip() const;

    // True while the item is shown by a tray host right now: the status-notifier watcher is
    // on the bus and the toolkit publishes the item there. Qt decides once, when the first
    // item is made, whether to publish on the bus, so a host that arrives later does not
    // count. Closing the main window may hide it only while this holds; otherwise nothing
    // would be left to open it from. (A tray of the older XEmbed kind alone counts as none:
    // the window then minimises instead, which strands nobody.)
    bool registered_with_host() const;

    // The toolkit's item and its menu (tests read the entries from here).
    QSystemTrayIcon& item() { return *item_; }
    QMenu& menu() { return *menu_; }

Q_SIGNALS:
    void tray_status_changed();
    void ui_input_locked_changed();

private:
    void open_requested();
    void lock_chosen();

    QString tray_status_;
    bool ui_input_locked_ = false;
    TrayHandlers handlers_;
    std::unique_ptr<QMenu> menu_;
    QAction* status_entry_ = nullptr;
    QAction* lock_entry_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> item_;
    std::unique_ptr<TrayHostTracker> host_;
};

// The texts of the entries and the tooltip.
QString tray_tooltip(const QString& status);
QString lock_entry_text(bool locked);

}  // namespace tandemdesk::ui
