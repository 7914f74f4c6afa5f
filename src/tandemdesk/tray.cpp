// The tray icon and its four-entry menu, and whether a status-notifier host is there.
#include "tray.hpp"

#include <QtCore/QMetaObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusServiceWatcher>
#include <QtGui/QAction>
#include <QtGui/QIcon>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

namespace tandemdesk::ui {

namespace {

// The module's resources live under Qt's import prefix.
constexpr const char* k_icon_path = ":/qt-project.org/imports/Tandemdesk/icons/tandemdesk-128.png";
constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";

}  // namespace

// Whether the status-notifier watcher has an owner, kept current from the bus's owner
// changes so that asking costs nothing.
class TrayHostTracker final : public QObject {
public:
    TrayHostTracker() {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        const auto name = QString::fromLatin1(k_watcher_name);
        auto* owner_changes = new QDBusServiceWatcher(
            name, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
        connect(owner_changes, &QDBusServiceWatcher::serviceRegistered, this, [this] { present_ = true; });
        connect(owner_changes, &QDBusServiceWatcher::serviceUnregistered, this, [this] { present_ = false; });
        if (auto* daemon = bus.interface()) {
            const auto answer = daemon->isServiceRegistered(name);
            present_ = answer.isValid() && answer.value();
        }
    }
    bool present() const { return present_; }

private:
    bool present_ = false;
};

QString tray_tooltip(const QString& status) { return QStringLiteral("Tandemdesk — ") + status; }

QString lock_entry_text(bool locked) {
    return locked ? QStringLiteral("Unlock input  (Ctrl+Alt+L)") : QStringLiteral("Lock input to this screen  (Ctrl+Alt+L)");
}

TrayIcon::TrayIcon(QObject* parent)
    : QObject(parent),
      tray_status_(QStringLiteral("Ready")),
      menu_(std::make_unique<QMenu>()),
      item_(std::make_unique<QSystemTrayIcon>()),
      host_(std::make_unique<TrayHostTracker>()) {
    auto* open = menu_->addAction(QStringLiteral("Open Tandemdesk"));
    connect(open, &QAction::triggered, this, [this] { open_requested(); });

    // A status line: disabled, so the host greys it and never reports a click on it.
    status_entry_ = menu_->addAction(tray_status_);
    status_entry_->setEnabled(false);

    lock_entry_ = menu_->addAction(lock_entry_text(ui_input_locked_));
    connect(lock_entry_, &QAction::triggered, this, [this] { lock_chosen(); });

    auto* quit = menu_->addAction(QStringLiteral("Quit Tandemdesk"));
    connect(quit, &QAction::triggered, this, [this] {
        if (handlers_.quit_app) handlers_.quit_app();
    });

    item_->setIcon(QIcon(QString::fromLatin1(k_icon_path)));
    item_->setToolTip(tooltip());
    item_->setContextMenu(menu_.get());
    connect(item_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click opens the menu in the host; every other activation opens the window.
        if (reason != QSystemTrayIcon::Context) open_requested();
    });
    item_->show();
}

// The item goes before its menu: the platform item still refers to the menu while it unregisters.
TrayIcon::~TrayIcon() { item_.reset(); }

void TrayIcon::set_handlers(TrayHandlers handlers) { handlers_ = std::move(handlers); }

void TrayIcon::set_tray_status(const QString& status) {
    if (status == tray_status_) return;
    tray_status_ = status;
    status_entry_->setText(status);
    item_->setToolTip(tooltip());
    Q_EMIT tray_status_changed();
}

void TrayIcon::set_ui_input_locked(bool locked) {
    if (locked == ui_input_locked_) return;
    ui_input_locked_ = locked;
    lock_entry_->setText(lock_entry_text(locked));
    Q_EMIT ui_input_locked_changed();
}

QString TrayIcon::tooltip() const { return tray_tooltip(tray_status_); }

bool TrayIcon::registered_with_host() const {
    return item_->isVisible() && host_->present() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::open_requested() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (handlers_.open_main_window) handlers_.open_main_window();
        },
        Qt::QueuedConnection);
}

void TrayIcon::lock_chosen() {
    // The state shown at this moment decides; the core's answer flips the entry later.
    if (handlers_.request_input_lock) handlers_.request_input_lock(!ui_input_locked_);
}

}  // namespace tandemdesk::ui
