#pragma once

// The main window's state object: everything the window shows, as properties QML binds to,
// and the window's callbacks, which QML calls and C++ answers.
//
//     MainWindowState state;                    // defaults as a fresh window has them
//     state.set_handlers({.connect_device = [](const QString& id) { … }});
//     state.set_hint_text(QStringLiteral("…")); // notifies hint_text_changed when it differs
//     state.computers_model().set_rows(rows);   // lists update row by row
//
// A setter emits its change signal only when the value differs. A callback whose handler is
// empty does nothing (snap_tile then answers the default result). UI thread only.

#include <functional>

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQml/qqmlregistration.h>

#include "app/ui/rows.hpp"

namespace tandemdesk::ui {

class DeviceRowModel;
class ArrangeTileModel;
class SetupRowModel;
class TransferRowModel;

// Where a dragged tile would land, as QML reads it. All zero, empty or false by default
// (which also means "does not fit": a drop with it sends nothing).
struct SnapResultGadget {
    Q_GADGET
    QML_ANONYMOUS
    Q_PROPERTY(QString edge MEMBER edge)
    Q_PROPERTY(double guide_x MEMBER guide_x)
    Q_PROPERTY(double guide_y MEMBER guide_y)
    Q_PROPERTY(double span_from MEMBER span_from)
    Q_PROPERTY(double span_to MEMBER span_to)
    Q_PROPERTY(double x MEMBER x)
    Q_PROPERTY(double y MEMBER y)
    Q_PROPERTY(bool has_guide_x MEMBER has_guide_x)
    Q_PROPERTY(bool has_guide_y MEMBER has_guide_y)
    Q_PROPERTY(bool fits MEMBER fits)

public:
    QString edge;
    double guide_x = 0.0;
    double guide_y = 0.0;
    double span_from = 0.0;
    double span_to = 0.0;
    double x = 0.0;
    double y = 0.0;
    bool has_guide_x = false;
    bool has_guide_y = false;
    bool fits = false;

    friend bool operator==(const SnapResultGadget&, const SnapResultGadget&) = default;
};

// The shell's plain answer as QML reads it.
SnapResultGadget snap_gadget(const app::ui::SnapResult& r);

// One handler per callback of the window; installed by the shell when it builds the window.
struct MainWindowHandlers {
    std::function<void(const QString&, qint64)> cancel_transfer_clicked;
    std::function<void()> check_updates;
    std::function<void(const QString&)> connect_device;
    std::function<void()> dismiss_crash_report;
    std::function<void()> send_crash_report;
    std::function<void(const QString&, double, double, double, bool, bool)> save_device_settings;
    std::function<void(const QString&)> disconnect_device;
    std::function<void(const QString&)> forget_device;
    std::function<void(const QString&, double, double)> place_device;
    std::function<void(const QString&)> select_device;
    std::function<SnapResultGadget(const QString&, double, double)> snap_tile;
    std::function<void()> auto_arrange;
    std::function<void(const QString&)> unplace_device;
    std::function<void()> open_notification;
    std::function<void()> dismiss_notification;
    std::function<void(const QString&)> open_url;
    std::function<void()> open_website;
    std::function<void(bool)> answer_pairing;
    std::function<void()> report_issue;
    std::function<void()> update_now;
    std::function<void()> save_settings;
    std::function<void(const QString&)> setup_action;
    std::function<void(const QString&, bool)> toggle_extend;
    std::function<void(bool)> request_input_lock;
    std::function<void(bool)> request_web_bridge;
};

class MainWindowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Page flags: independent; what shows follows from them.
    Q_PROPERTY(bool arrangement_open READ arrangement_open WRITE set_arrangement_open NOTIFY arrangement_open_changed)
    Q_PROPERTY(bool device_panel_open READ device_panel_open WRITE set_device_panel_open NOTIFY device_panel_open_changed)
    Q_PROPERTY(bool settings_open READ settings_open WRITE set_settings_open NOTIFY settings_open_changed)
    Q_PROPERTY(bool setup_guide_open READ setup_guide_open WRITE set_setup_guide_open NOTIFY setup_guide_open_changed)
    // Computers and the arrangement, written by the shell from each device snapshot.
    Q_PROPERTY(QAbstractListModel* computers READ computers CONSTANT)
    Q_PROPERTY(QAbstractListModel* arrange_tiles READ arrange_tiles CONSTANT)
    Q_PROPERTY(QAbstractListModel* arrange_unplaced READ arrange_unplaced CONSTANT)
    Q_PROPERTY(double arrange_bounds_x READ arrange_bounds_x WRITE set_arrange_bounds_x NOTIFY arrange_bounds_x_changed)
    Q_PROPERTY(double arrange_bounds_y READ arrange_bounds_y WRITE set_arrange_bounds_y NOTIFY arrange_bounds_y_changed)
    Q_PROPERTY(double arrange_bounds_w READ arrange_bounds_w WRITE set_arrange_bounds_w NOTIFY arrange_bounds_w_changed)
    Q_PROPERTY(double arrange_bounds_h READ arrange_bounds_h WRITE set_arrange_bounds_h NOTIFY arrange_bounds_h_changed)
    Q_PROPERTY(double arrange_max_tile_w READ arrange_max_tile_w WRITE set_arrange_max_tile_w NOTIFY arrange_max_tile_w_changed)
    Q_PROPERTY(double arrange_max_tile_h READ arrange_max_tile_h WRITE set_arrange_max_tile_h NOTIFY arrange_max_tile_h_changed)
    Q_PROPERTY(int arrange_unreachable_count READ arrange_unreachable_count WRITE set_arrange_unreachable_count NOTIFY arrange_unreachable_count_changed)
    Q_PROPERTY(int arrange_connected_count READ arrange_connected_count WRITE set_arrange_connected_count NOTIFY arrange_connected_count_changed)
    Q_PROPERTY(bool extend_supported READ extend_supported WRITE set_extend_supported NOTIFY extend_supported_changed)
    // Control, hints, notices and transfers.
    Q_PROPERTY(QString controlling_name READ controlling_name WRITE set_controlling_name NOTIFY controlling_name_changed)
    Q_PROPERTY(QString control_text READ control_text WRITE set_control_text NOTIFY control_text_changed)
    Q_PROPERTY(bool ui_input_locked READ ui_input_locked WRITE set_ui_input_locked NOTIFY ui_input_locked_changed)
    Q_PROPERTY(QString hint_text READ hint_text WRITE set_hint_text NOTIFY hint_text_changed)
    Q_PROPERTY(QString setup_notice_detail READ setup_notice_detail WRITE set_setup_notice_detail NOTIFY setup_notice_detail_changed)
    Q_PROPERTY(QString notice_id READ notice_id WRITE set_notice_id NOTIFY notice_id_changed)
    Q_PROPERTY(QString notice_title READ notice_title WRITE set_notice_title NOTIFY notice_title_changed)
    Q_PROPERTY(QString notice_body READ notice_body WRITE set_notice_body NOTIFY notice_body_changed)
    Q_PROPERTY(QString notice_action_label READ notice_action_label WRITE set_notice_action_label NOTIFY notice_action_label_changed)
    Q_PROPERTY(QString notice_url READ notice_url WRITE set_notice_url NOTIFY notice_url_changed)
    Q_PROPERTY(bool notice_visible READ notice_visible WRITE set_notice_visible NOTIFY notice_visible_changed)
    Q_PROPERTY(QString crash_report_path READ crash_report_path WRITE set_crash_report_path NOTIFY crash_report_path_changed)
    Q_PROPERTY(QString crash_report_detail READ crash_report_detail WRITE set_crash_report_detail NOTIFY crash_report_detail_changed)
    Q_PROPERTY(bool crash_notice_visible READ crash_notice_visible WRITE set_crash_notice_visible NOTIFY crash_notice_visible_changed)
    Q_PROPERTY(QAbstractListModel* transfers READ transfers CONSTANT)
    // A computer asking to pair.
    Q_PROPERTY(QString pairing_peer_name READ pairing_peer_name WRITE set_pairing_peer_name NOTIFY pairing_peer_name_changed)
    Q_PROPERTY(QString pairing_code READ pairing_code WRITE set_pairing_code NOTIFY pairing_code_changed)
    Q_PROPERTY(QString pairing_device_id READ pairing_device_id WRITE set_pairing_device_id NOTIFY pairing_device_id_changed)
    Q_PROPERTY(bool pairing_visible READ pairing_visible WRITE set_pairing_visible NOTIFY pairing_visible_changed)
    // The per-computer panel: a copy of one row of `computers`, edited in place.
    Q_PROPERTY(QString panel_device_id READ panel_device_id WRITE set_panel_device_id NOTIFY panel_device_id_changed)
    Q_PROPERTY(QString panel_device_name READ panel_device_name WRITE set_panel_device_name NOTIFY panel_device_name_changed)
    Q_PROPERTY(double panel_pointer_speed READ panel_pointer_speed WRITE set_panel_pointer_speed NOTIFY panel_pointer_speed_changed)
    Q_PROPERTY(double panel_fast_move_boost READ panel_fast_move_boost WRITE set_panel_fast_move_boost NOTIFY panel_fast_move_boost_changed)
    Q_PROPERTY(double panel_scroll_speed READ panel_scroll_speed WRITE set_panel_scroll_speed NOTIFY panel_scroll_speed_changed)
    Q_PROPERTY(bool panel_invert_scroll READ panel_invert_scroll WRITE set_panel_invert_scroll NOTIFY panel_invert_scroll_changed)
    Q_PROPERTY(bool panel_translate_modifiers READ panel_translate_modifiers WRITE set_panel_translate_modifiers NOTIFY panel_translate_modifiers_changed)
    Q_PROPERTY(bool panel_trusted READ panel_trusted WRITE set_panel_trusted NOTIFY panel_trusted_changed)
    // Application settings, bound both ways to the settings page.
    Q_PROPERTY(QString device_name_field READ device_name_field WRITE set_device_name_field NOTIFY device_name_field_changed)
    Q_PROPERTY(int theme_index READ theme_index WRITE set_theme_index NOTIFY theme_index_changed)
    Q_PROPERTY(bool auto_discover_switch READ auto_discover_switch WRITE set_auto_discover_switch NOTIFY auto_discover_switch_changed)
    Q_PROPERTY(bool auto_connect_switch READ auto_connect_switch WRITE set_auto_connect_switch NOTIFY auto_connect_switch_changed)
    Q_PROPERTY(bool clipboard_sync_switch READ clipboard_sync_switch WRITE set_clipboard_sync_switch NOTIFY clipboard_sync_switch_changed)
    Q_PROPERTY(bool hide_remote_cursor_switch READ hide_remote_cursor_switch WRITE set_hide_remote_cursor_switch NOTIFY hide_remote_cursor_switch_changed)
    Q_PROPERTY(bool keep_awake_switch READ keep_awake_switch WRITE set_keep_awake_switch NOTIFY keep_awake_switch_changed)
    Q_PROPERTY(bool close_to_tray_switch READ close_to_tray_switch WRITE set_close_to_tray_switch NOTIFY close_to_tray_switch_changed)
    Q_PROPERTY(bool launch_at_login_switch READ launch_at_login_switch WRITE set_launch_at_login_switch NOTIFY launch_at_login_switch_changed)
    Q_PROPERTY(bool auto_update_switch READ auto_update_switch WRITE set_auto_update_switch NOTIFY auto_update_switch_changed)
    Q_PROPERTY(bool switch_hotkeys_switch READ switch_hotkeys_switch WRITE set_switch_hotkeys_switch NOTIFY switch_hotkeys_switch_changed)
    Q_PROPERTY(bool share_keyboard_switch READ share_keyboard_switch WRITE set_share_keyboard_switch NOTIFY share_keyboard_switch_changed)
    Q_PROPERTY(bool show_stats_switch READ show_stats_switch WRITE set_show_stats_switch NOTIFY show_stats_switch_changed)
    Q_PROPERTY(QString received_folder_field READ received_folder_field WRITE set_received_folder_field NOTIFY received_folder_field_changed)
    // Version, updates, the web bridge and setup.
    Q_PROPERTY(QString version_text READ version_text WRITE set_version_text NOTIFY version_text_changed)
    Q_PROPERTY(QString fingerprint_text READ fingerprint_text WRITE set_fingerprint_text NOTIFY fingerprint_text_changed)
    Q_PROPERTY(bool update_available READ update_available WRITE set_update_available NOTIFY update_available_changed)
    Q_PROPERTY(QString update_status_text READ update_status_text WRITE set_update_status_text NOTIFY update_status_text_changed)
    Q_PROPERTY(QString update_download_url READ update_download_url WRITE set_update_download_url NOTIFY update_download_url_changed)
    Q_PROPERTY(bool bridge_running READ bridge_running WRITE set_bridge_running NOTIFY bridge_running_changed)
    Q_PROPERTY(QString bridge_url READ bridge_url WRITE set_bridge_url NOTIFY bridge_url_changed)
    Q_PROPERTY(QString bridge_pin READ bridge_pin WRITE set_bridge_pin NOTIFY bridge_pin_changed)
    Q_PROPERTY(QImage bridge_qr READ bridge_qr WRITE set_bridge_qr NOTIFY bridge_qr_changed)
    Q_PROPERTY(QAbstractListModel* setup_items READ setup_items CONSTANT)
    Q_PROPERTY(bool setup_needs_action READ setup_needs_action WRITE set_setup_needs_action NOTIFY setup_needs_action_changed)
    Q_PROPERTY(QString setup_copied_key READ setup_copied_key WRITE set_setup_copied_key NOTIFY setup_copied_key_changed)

public:
    explicit MainWindowState(QObject* parent = nullptr);
    ~MainWindowState() override;

    void set_handlers(MainWindowHandlers handlers) { handlers_ = std::move(handlers); }

    bool arrangement_open() const { return arrangement_open_; }
    void set_arrangement_open(bool value);
    bool device_panel_open() const { return device_panel_open_; }
    void set_device_panel_open(bool value);
    bool settings_open() const { return settings_open_; }
    void set_settings_open(bool value);
    bool setup_guide_open() const { return setup_guide_open_; }
    void set_setup_guide_open(bool value);
    QAbstractListModel* computers() const;
    DeviceRowModel& computers_model() { return *computers_; }
    const DeviceRowModel& computers_model() const { return *computers_; }
    QAbstractListModel* arrange_tiles() const;
    ArrangeTileModel& arrange_tiles_model() { return *arrange_tiles_; }
    const ArrangeTileModel& arrange_tiles_model() const { return *arrange_tiles_; }
    QAbstractListModel* arrange_unplaced() const;
    ArrangeTileModel& arrange_unplaced_model() { return *arrange_unplaced_; }
    const ArrangeTileModel& arrange_unplaced_model() const { return *arrange_unplaced_; }
    double arrange_bounds_x() const { return arrange_bounds_x_; }
    void set_arrange_bounds_x(double value);
    double arrange_bounds_y() const { return arrange_bounds_y_; }
    void set_arrange_bounds_y(double value);
    double arrange_bounds_w() const { return arrange_bounds_w_; }
    void set_arrange_bounds_w(double value);
    double arrange_bounds_h() const { return arrange_bounds_h_; }
    void set_arrange_bounds_h(double value);
    double arrange_max_tile_w() const { return arrange_max_tile_w_; }
    void set_arrange_max_tile_w(double value);
    double arrange_max_tile_h() const { return arrange_max_tile_h_; }
    void set_arrange_max_tile_h(double value);
    int arrange_unreachable_count() const { return arrange_unreachable_count_; }
    void set_arrange_unreachable_count(int value);
    int arrange_connected_count() const { return arrange_connected_count_; }
    void set_arrange_connected_count(int value);
    bool extend_supported() const { return extend_supported_; }
    void set_extend_supported(bool value);
    const QString& controlling_name() const { return controlling_name_; }
    void set_controlling_name(QString value);
    const QString& control_text() const { return control_text_; }
    void set_control_text(QString value);
    bool ui_input_locked() const { return ui_input_locked_; }
    void set_ui_input_locked(bool value);
    const QString& hint_text() const { return hint_text_; }
    void set_hint_text(QString value);
    const QString& setup_notice_detail() const { return setup_notice_detail_; }
    void set_setup_notice_detail(QString value);
    const QString& notice_id() const { return notice_id_; }
    void set_notice_id(QString value);
    const QString& notice_title() const { return notice_title_; }
    void set_notice_title(QString value);
    const QString& notice_body() const { return notice_body_; }
    void set_notice_body(QString value);
    const QString& notice_action_label() const { return notice_action_label_; }
    void set_notice_action_label(QString value);
    const QString& notice_url() const { return notice_url_; }
    void set_notice_url(QString value);
    bool notice_visible() const { return notice_visible_; }
    void set_notice_visible(bool value);
    const QString& crash_report_path() const { return crash_report_path_; }
    void set_crash_report_path(QString value);
    const QString& crash_report_detail() const { return crash_report_detail_; }
    void set_crash_report_detail(QString value);
    bool crash_notice_visible() const { return crash_notice_visible_; }
    void set_crash_notice_visible(bool value);
    QAbstractListModel* transfers() const;
    TransferRowModel& transfers_model() { return *transfers_; }
    const TransferRowModel& transfers_model() const { return *transfers_; }
    const QString& pairing_peer_name() const { return pairing_peer_name_; }
    void set_pairing_peer_name(QString value);
    const QString& pairing_code() const { return pairing_code_; }
    void set_pairing_code(QString value);
    const QString& pairing_device_id() const { return pairing_device_id_; }
    void set_pairing_device_id(QString value);
    bool pairing_visible() const { return pairing_visible_; }
    void set_pairing_visible(bool value);
    const QString& panel_device_id() const { return panel_device_id_; }
    void set_panel_device_id(QString value);
    const QString& panel_device_name() const { return panel_device_name_; }
    void set_panel_device_name(QString value);
    double panel_pointer_speed() const { return panel_pointer_speed_; }
    void set_panel_pointer_speed(double value);
    double panel_fast_move_boost() const { return panel_fast_move_boost_; }
    void set_panel_fast_move_boost(double value);
    double panel_scroll_speed() const { return panel_scroll_speed_; }
    void set_panel_scroll_speed(double value);
    bool panel_invert_scroll() const { return panel_invert_scroll_; }
    void set_panel_invert_scroll(bool value);
    bool panel_translate_modifiers() const { return panel_translate_modifiers_; }
    void set_panel_translate_modifiers(bool value);
    bool panel_trusted() const { return panel_trusted_; }
    void set_panel_trusted(bool value);
    const QString& device_name_field() const { return device_name_field_; }
    void set_device_name_field(QString value);
    int theme_index() const { return theme_index_; }
    void set_theme_index(int value);
    bool auto_discover_switch() const { return auto_discover_switch_; }
    void set_auto_discover_switch(bool value);
    bool auto_connect_switch() const { return auto_connect_switch_; }
    void set_auto_connect_switch(bool value);
    bool clipboard_sync_switch() const { return clipboard_sync_switch_; }
    void set_clipboard_sync_switch(bool value);
    bool hide_remote_cursor_switch() const { return hide_remote_cursor_switch_; }
    void set_hide_remote_cursor_switch(bool value);
    bool keep_awake_switch() const { return keep_awake_switch_; }
    void set_keep_awake_switch(bool value);
    bool close_to_tray_switch() const { return close_to_tray_switch_; }
    void set_close_to_tray_switch(bool value);
    bool launch_at_login_switch() const { return launch_at_login_switch_; }
    void set_launch_at_login_switch(bool value);
    bool auto_update_switch() const { return auto_update_switch_; }
    void set_auto_update_switch(bool value);
    bool switch_hotkeys_switch() const { return switch_hotkeys_switch_; }
    void set_switch_hotkeys_switch(bool value);
    bool share_keyboard_switch() const { return share_keyboard_switch_; }
    void set_share_keyboard_switch(bool value);
    bool show_stats_switch() const { return show_stats_switch_; }
    void set_show_stats_switch(bool value);
    const QString& received_folder_field() const { return received_folder_field_; }
    void set_received_folder_field(QString value);
    const QString& version_text() const { return version_text_; }
    void set_version_text(QString value);
    const QString& fingerprint_text() const { return fingerprint_text_; }
    void set_fingerprint_text(QString value);
    bool update_available() const { return update_available_; }
    void set_update_available(bool value);
    const QString& update_status_text() const { return update_status_text_; }
    void set_update_status_text(QString value);
    const QString& update_download_url() const { return update_download_url_; }
    void set_update_download_url(QString value);
    bool bridge_running() const { return bridge_running_; }
    void set_bridge_running(bool value);
    const QString& bridge_url() const { return bridge_url_; }
    void set_bridge_url(QString value);
    const QString& bridge_pin() const { return bridge_pin_; }
    void set_bridge_pin(QString value);
    const QImage& bridge_qr() const { return bridge_qr_; }
    void set_bridge_qr(QImage value);
    QAbstractListModel* setup_items() const;
    SetupRowModel& setup_items_model() { return *setup_items_; }
    const SetupRowModel& setup_items_model() const { return *setup_items_; }
    bool setup_needs_action() const { return setup_needs_action_; }
    void set_setup_needs_action(bool value);
    const QString& setup_copied_key() const { return setup_copied_key_; }
    void set_setup_copied_key(QString value);

    // Callbacks, fired by the window content.
    Q_INVOKABLE void cancel_transfer_clicked(const QString& device_id, qint64 transfer_id);
    Q_INVOKABLE void check_updates();
    Q_INVOKABLE void connect_device(const QString& device_id);
    Q_INVOKABLE void dismiss_crash_report();
    Q_INVOKABLE void send_crash_report();
    Q_INVOKABLE void save_device_settings(const QString& device_id, double pointer_speed, double fast_move_boost, double scroll_speed, bool translate_modifiers, bool invert_scroll);
    Q_INVOKABLE void disconnect_device(const QString& device_id);
    Q_INVOKABLE void forget_device(const QString& device_id);
    Q_INVOKABLE void place_device(const QString& device_id, double x, double y);
    Q_INVOKABLE void select_device(const QString& device_id);
    Q_INVOKABLE SnapResultGadget snap_tile(const QString& device_id, double x, double y);
    Q_INVOKABLE void auto_arrange();
    Q_INVOKABLE void unplace_device(const QString& device_id);
    Q_INVOKABLE void open_notification();
    Q_INVOKABLE void dismiss_notification();
    Q_INVOKABLE void open_url(const QString& address);
    Q_INVOKABLE void open_website();
    Q_INVOKABLE void answer_pairing(bool accepted);
    Q_INVOKABLE void report_issue();
    Q_INVOKABLE void update_now();
    Q_INVOKABLE void save_settings();
    Q_INVOKABLE void setup_action(const QString& key);
    Q_INVOKABLE void toggle_extend(const QString& device_id, bool extending);
    Q_INVOKABLE void request_input_lock(bool locked);
    Q_INVOKABLE void request_web_bridge(bool enabled);

Q_SIGNALS:
    void arrangement_open_changed();
    void device_panel_open_changed();
    void settings_open_changed();
    void setup_guide_open_changed();
    void arrange_bounds_x_changed();
    void arrange_bounds_y_changed();
    void arrange_bounds_w_changed();
    void arrange_bounds_h_changed();
    void arrange_max_tile_w_changed();
    void arrange_max_tile_h_changed();
    void arrange_unreachable_count_changed();
    void arrange_connected_count_changed();
    void extend_supported_changed();
    void controlling_name_changed();
    void control_text_changed();
    void ui_input_locked_changed();
    void hint_text_changed();
    void setup_notice_detail_changed();
    void notice_id_changed();
    void notice_title_changed();
    void notice_body_changed();
    void notice_action_label_changed();
    void notice_url_changed();
    void notice_visible_changed();
    void crash_report_path_changed();
    void crash_report_detail_changed();
    void crash_notice_visible_changed();
    void pairing_peer_name_changed();
    void pairing_code_changed();
    void pairing_device_id_changed();
    void pairing_visible_changed();
    void panel_device_id_changed();
    void panel_device_name_changed();
    void panel_pointer_speed_changed();
    void panel_fast_move_boost_changed();
    void panel_scroll_speed_changed();
    void panel_invert_scroll_changed();
    void panel_translate_modifiers_changed();
    void panel_trusted_changed();
    void device_name_field_changed();
    void theme_index_changed();
    void auto_discover_switch_changed();
    void auto_connect_switch_changed();
    void clipboard_sync_switch_changed();
    void hide_remote_cursor_switch_changed();
    void keep_awake_switch_changed();
    void close_to_tray_switch_changed();
    void launch_at_login_switch_changed();
    void auto_update_switch_changed();
    void switch_hotkeys_switch_changed();
    void share_keyboard_switch_changed();
    void show_stats_switch_changed();
    void received_folder_field_changed();
    void version_text_changed();
    void fingerprint_text_changed();
    void update_available_changed();
    void update_status_text_changed();
    void update_download_url_changed();
    void bridge_running_changed();
    void bridge_url_changed();
    void bridge_pin_changed();
    void bridge_qr_changed();
    void setup_needs_action_changed();
    void setup_copied_key_changed();

private:
    MainWindowHandlers handlers_;
    bool arrangement_open_ = false;
    bool device_panel_open_ = false;
    bool settings_open_ = false;
    bool setup_guide_open_ = false;
    DeviceRowModel* computers_;
    ArrangeTileModel* arrange_tiles_;
    ArrangeTileModel* arrange_unplaced_;
    double arrange_bounds_x_ = 0.0;
    double arrange_bounds_y_ = 0.0;
    double arrange_bounds_w_ = 0.0;
    double arrange_bounds_h_ = 0.0;
    double arrange_max_tile_w_ = 0.0;
    double arrange_max_tile_h_ = 0.0;
    int arrange_unreachable_count_ = 0;
    int arrange_connected_count_ = 0;
    bool extend_supported_ = false;
    QString controlling_name_;
    QString control_text_;
    bool ui_input_locked_ = false;
    QString hint_text_;
    QString setup_notice_detail_;
    QString notice_id_;
    QString notice_title_;
    QString notice_body_;
    QString notice_action_label_;
    QString notice_url_;
    bool notice_visible_ = false;
    QString crash_report_path_;
    QString crash_report_detail_;
    bool crash_notice_visible_ = false;
    TransferRowModel* transfers_;
    QString pairing_peer_name_;
    QString pairing_code_;
    QString pairing_device_id_;
    bool pairing_visible_ = false;
    QString panel_device_id_;
    QString panel_device_name_;
    double panel_pointer_speed_ = 1.5;
    double panel_fast_move_boost_ = 3.0;
    double panel_scroll_speed_ = 1.0;
    bool panel_invert_scroll_ = false;
    bool panel_translate_modifiers_ = false;
    bool panel_trusted_ = false;
    QString device_name_field_;
    int theme_index_ = 0;
    bool auto_discover_switch_ = true;
    bool auto_connect_switch_ = false;
    bool clipboard_sync_switch_ = true;
    bool hide_remote_cursor_switch_ = true;
    bool keep_awake_switch_ = true;
    bool close_to_tray_switch_ = true;
    bool launch_at_login_switch_ = true;
    bool auto_update_switch_ = true;
    bool switch_hotkeys_switch_ = true;
    bool share_keyboard_switch_ = false;
    bool show_stats_switch_ = true;
    QString received_folder_field_;
    QString version_text_;
    QString fingerprint_text_;
    bool update_available_ = false;
    QString update_status_text_;
    QString update_download_url_;
    bool bridge_running_ = false;
    QString bridge_url_;
    QString bridge_pin_;
    QImage bridge_qr_;
    SetupRowModel* setup_items_;
    bool setup_needs_action_ = false;
    QString setup_copied_key_;
};

}  // namespace tandemdesk::ui
