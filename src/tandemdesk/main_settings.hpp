#pragma once

// The main window's settings page, the setup guide's rows and the about card, with their
// callbacks. QML reads them as `state.settings.…`.
//
// The page's fields carry the names of the configuration keys they edit (`device_name`,
// `theme`, `drop_folder`, …), and one table in main_settings.cpp maps them both ways:
//
//     settings.fill_from(config);                      // what the page shows of a configuration
//     app::Config saved = settings.saved_config(cloud);  // what "Done" sends
//
// A setter emits its change signal only when the value differs; a callback whose handler is
// empty does nothing. UI thread only.

#include <functional>

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include "state_fields.hpp"

namespace tandemdesk::app {
struct Config;
}

namespace tandemdesk::ui {

class SetupRowModel;

struct SettingsHandlers {
    std::function<void()> save_settings;
    std::function<void(const QString&)> setup_action;
    std::function<void()> open_website;
    std::function<void()> report_issue;
};

class MainSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of MainWindowState")
    // The configuration keys the page edits, bound both ways to its controls.
    TD_STATE_FIELD(QString, device_name, {})
    TD_STATE_FIELD(int, theme, 0)  // 0 system, 1 light, 2 dark
    TD_STATE_FIELD(bool, auto_discover, true)
    TD_STATE_FIELD(bool, auto_connect, false)
    TD_STATE_FIELD(bool, clipboard_sync, true)
    TD_STATE_FIELD(bool, hide_remote_cursor, true)
    TD_STATE_FIELD(bool, keep_awake, true)
    TD_STATE_FIELD(bool, close_to_tray, true)
    TD_STATE_FIELD(bool, launch_at_login, true)
    TD_STATE_FIELD(bool, auto_update, true)
    TD_STATE_FIELD(bool, switch_hotkeys, true)
    TD_STATE_FIELD(bool, share_keyboard, false)
    TD_STATE_FIELD(bool, extend_stats_overlay, true)
    TD_STATE_FIELD(QString, drop_folder, {})
    // The about card.
    TD_STATE_FIELD(QString, version_text, {})
    TD_STATE_FIELD(QString, fingerprint_text, {})
    // The website link's text: the host of the product website.
    Q_PROPERTY(QString website_host READ website_host CONSTANT)
    // The setup guide. A row reads "Copied ✓" only once the core says its commands are on the
    // clipboard, and says so when they could not be put there.
    Q_PROPERTY(QAbstractListModel* setup_items READ setup_items CONSTANT)
    TD_STATE_FIELD(bool, setup_needs_action, false)
    TD_STATE_FIELD(QString, setup_copied_key, {})
    TD_STATE_FIELD(QString, setup_copy_failed_key, {})

public:
    explicit MainSettings(QObject* parent = nullptr);
    ~MainSettings() override;

    void set_handlers(SettingsHandlers handlers) { handlers_ = std::move(handlers); }

    // Every configuration key the page edits, from `config`; nothing else changes.
    void fill_from(const app::Config& config);
    // The configuration the page saves: its fields (a theme other than 1 or 2 as the system's),
    // `cloud` as given, and the defaults for every key the page does not show.
    app::Config saved_config(bool cloud) const;

    static QString website_host();

    QAbstractListModel* setup_items() const;
    SetupRowModel& setup_items_model() { return *setup_items_; }
    const SetupRowModel& setup_items_model() const { return *setup_items_; }

    Q_INVOKABLE void save_settings();
    // Remembers `key` as the row last pressed, then asks for its action.
    Q_INVOKABLE void setup_action(const QString& key);
    // The core's answer for `key`'s copy. Only the row last pressed takes it: an answer for an
    // earlier press arrives after the user moved on. A copy that failed takes back its own row's
    // "Copied ✓" of an earlier press; another row's mark stays (the clipboard still holds it).
    void copy_answered(const QString& key, bool copied);
    Q_INVOKABLE void open_website();
    Q_INVOKABLE void report_issue();

private:
    SettingsHandlers handlers_;
    SetupRowModel* setup_items_;
    QString pressed_key_;
};

}  // namespace tandemdesk::ui
