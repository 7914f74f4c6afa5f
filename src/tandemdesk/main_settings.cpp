// The main window's settings page: the one table between its fields and the configuration,
// the setup rows and the callbacks.
#include "main_settings.hpp"

#include <string>
#include <string_view>
#include <tuple>

#include <QtCore/QUrl>

#include "app/config.hpp"
#include "app/ui/ui_commands.hpp"
#include "list_models.hpp"

namespace tandemdesk::ui {
namespace {

// A key's value as the page shows it, and back.
QString shown(const std::string& text) { return QString::fromStdString(text); }
int shown(app::Theme theme) { return static_cast<int>(theme); }
bool shown(bool on) { return on; }

void store(std::string& key, const QString& text) { key = text.toStdString(); }
void store(app::Theme& key, int index) {
    key = index == 1 ? app::Theme::Light : index == 2 ? app::Theme::Dark : app::Theme::System;
}
void store(bool& key, bool on) { key = on; }

// One field of the page: its getter and setter, and the key it edits.
template <typename Get, typename Set, typename Key>
struct ConfigField {
    Get get;
    Set set;
    Key key;
};
template <typename Get, typename Set, typename Key>
ConfigField(Get, Set, Key) -> ConfigField<Get, Set, Key>;

// Every field of the page, named as its key, so a field cannot be paired with another's key.
#define TD_CONFIG_FIELD(name) ConfigField{&MainSettings::name, &MainSettings::set_##name, &app::Config::name}
constexpr std::tuple k_config_fields{
    TD_CONFIG_FIELD(device_name),     TD_CONFIG_FIELD(theme),          TD_CONFIG_FIELD(auto_discover),
    TD_CONFIG_FIELD(auto_connect),    TD_CONFIG_FIELD(clipboard_sync), TD_CONFIG_FIELD(hide_remote_cursor),
    TD_CONFIG_FIELD(keep_awake),      TD_CONFIG_FIELD(close_to_tray),  TD_CONFIG_FIELD(launch_at_login),
    TD_CONFIG_FIELD(auto_update),     TD_CONFIG_FIELD(switch_hotkeys), TD_CONFIG_FIELD(share_keyboard),
    TD_CONFIG_FIELD(extend_stats_overlay), TD_CONFIG_FIELD(drop_folder),
};
#undef TD_CONFIG_FIELD

}  // namespace

MainSettings::MainSettings(QObject* parent) : QObject(parent), setup_items_(new SetupRowModel(this)) {}
MainSettings::~MainSettings() = default;

void MainSettings::fill_from(const app::Config& config) {
    std::apply([&](const auto&... field) { ((this->*field.set)(shown(config.*field.key)), ...); }, k_config_fields);
}

app::Config MainSettings::saved_config(bool cloud) const {
    app::Config config;  // the defaults for every key the page does not show
    config.cloud = cloud;
    std::apply([&](const auto&... field) { (store(config.*field.key, (this->*field.get)()), ...); }, k_config_fields);
    return config;
}

QString MainSettings::website_host() {
    const std::string_view address = app::ui::website_address();
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
    return url.host().isEmpty() ? url.toString() : url.host();
}

QAbstractListModel* MainSettings::setup_items() const { return setup_items_; }

void MainSettings::save_settings() { return detail::call(handlers_.save_settings); }

void MainSettings::setup_action(const QString& key) {
    pressed_key_ = key;
    if (setup_copy_failed_key() == key) set_setup_copy_failed_key(QString());
    return detail::call(handlers_.setup_action, key);
}

void MainSettings::copy_answered(const QString& key, bool copied) {
    if (!copied && setup_copied_key() == key) set_setup_copied_key(QString());
    if (key != pressed_key_) return;
    if (copied) set_setup_copied_key(key);
    set_setup_copy_failed_key(copied ? QString() : key);
}
void MainSettings::open_website() { return detail::call(handlers_.open_website); }
void MainSettings::report_issue() { return detail::call(handlers_.report_issue); }

}  // namespace tandemdesk::ui
