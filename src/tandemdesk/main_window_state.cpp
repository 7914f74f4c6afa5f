// The main window's state object: property setters that notify on change, its callbacks.
#include "main_window_state.hpp"

#include <utility>

#include "list_models.hpp"
#include "state_fields.hpp"

namespace tandemdesk::ui {

MainWindowState::MainWindowState(QObject* parent)
    : QObject(parent)
    , computers_(new DeviceRowModel(this))
    , arrange_tiles_(new ArrangeTileModel(this))
    , arrange_unplaced_(new ArrangeTileModel(this))
    , transfers_(new TransferRowModel(this))
    , setup_items_(new SetupRowModel(this))
{}

MainWindowState::~MainWindowState() = default;

SnapResultGadget snap_gadget(const app::ui::SnapResult& r) {
    SnapResultGadget g;
    g.edge = QString::fromStdString(r.edge);
    g.guide_x = r.guide_x;
    g.guide_y = r.guide_y;
    g.span_from = r.span_from;
    g.span_to = r.span_to;
    g.x = r.x;
    g.y = r.y;
    g.has_guide_x = r.has_guide_x;
    g.has_guide_y = r.has_guide_y;
    g.fits = r.fits;
    return g;
}

void MainWindowState::set_arrangement_open(bool value) {
    if (detail::assign(arrangement_open_, value)) Q_EMIT arrangement_open_changed();
}
void MainWindowState::set_device_panel_open(bool value) {
    if (detail::assign(device_panel_open_, value)) Q_EMIT device_panel_open_changed();
}
void MainWindowState::set_settings_open(bool value) {
    if (detail::assign(settings_open_, value)) Q_EMIT settings_open_changed();
}
void MainWindowState::set_setup_guide_open(bool value) {
    if (detail::assign(setup_guide_open_, value)) Q_EMIT setup_guide_open_changed();
}
QAbstractListModel* MainWindowState::computers() const { return computers_; }
QAbstractListModel* MainWindowState::arrange_tiles() const { return arrange_tiles_; }
QAbstractListModel* MainWindowState::arrange_unplaced() const { return arrange_unplaced_; }
void MainWindowState::set_arrange_bounds_x(double value) {
    if (detail::assign(arrange_bounds_x_, value)) Q_EMIT arrange_bounds_x_changed();
}
void MainWindowState::set_arrange_bounds_y(double value) {
    if (detail::assign(arrange_bounds_y_, value)) Q_EMIT arrange_bounds_y_changed();
}
void MainWindowState::set_arrange_bounds_w(double value) {
    if (detail::assign(arrange_bounds_w_, value)) Q_EMIT arrange_bounds_w_changed();
}
void MainWindowState::set_arrange_bounds_h(double value) {
    if (detail::assign(arrange_bounds_h_, value)) Q_EMIT arrange_bounds_h_changed();
}
void MainWindowState::set_arrange_max_tile_w(double value) {
    if (detail::assign(arrange_max_tile_w_, value)) Q_EMIT arrange_max_tile_w_changed();
}
void MainWindowState::set_arrange_max_tile_h(double value) {
    if (detail::assign(arrange_max_tile_h_, value)) Q_EMIT arrange_max_tile_h_changed();
}
void MainWindowState::set_arrange_unreachable_count(int value) {
    if (detail::assign(arrange_unreachable_count_, value)) Q_EMIT arrange_unreachable_count_changed();
}
void MainWindowState::set_arrange_connected_count(int value) {
    if (detail::assign(arrange_connected_count_, value)) Q_EMIT arrange_connected_count_changed();
}
void MainWindowState::set_extend_supported(bool value) {
    if (detail::assign(extend_supported_, value)) Q_EMIT extend_supported_changed();
}
void MainWindowState::set_controlling_name(QString value) {
    if (detail::assign(controlling_name_, std::move(value))) Q_EMIT controlling_name_changed();
}
void MainWindowState::set_control_text(QString value) {
    if (detail::assign(control_text_, std::move(value))) Q_EMIT control_text_changed();
}
void MainWindowState::set_ui_input_locked(bool value) {
    if (detail::assign(ui_input_locked_, value)) Q_EMIT ui_input_locked_changed();
}
void MainWindowState::set_hint_text(QString value) {
    if (detail::assign(hint_text_, std::move(value))) Q_EMIT hint_text_changed();
}
void MainWindowState::set_setup_notice_detail(QString value) {
    if (detail::assign(setup_notice_detail_, std::move(value))) Q_EMIT setup_notice_detail_changed();
}
void MainWindowState::set_notice_id(QString value) {
    if (detail::assign(notice_id_, std::move(value))) Q_EMIT notice_id_changed();
}
void MainWindowState::set_notice_title(QString value) {
    if (detail::assign(notice_title_, std::move(value))) Q_EMIT notice_title_changed();
}
void MainWindowState::set_notice_body(QString value) {
    if (detail::assign(notice_body_, std::move(value))) Q_EMIT notice_body_changed();
}
void MainWindowState::set_notice_action_label(QString value) {
    if (detail::assign(notice_action_label_, std::move(value))) Q_EMIT notice_action_label_changed();
}
void MainWindowState::set_notice_url(QString value) {
    if (detail::assign(notice_url_, std::move(value))) Q_EMIT notice_url_changed();
}
void MainWindowState::set_notice_visible(bool value) {
    if (detail::assign(notice_visible_, value)) Q_EMIT notice_visible_changed();
}
void MainWindowState::set_crash_report_path(QString value) {
    if (detail::assign(crash_report_path_, std::move(value))) Q_EMIT crash_report_path_changed();
}
void MainWindowState::set_crash_report_detail(QString value) {
    if (detail::assign(crash_report_detail_, std::move(value))) Q_EMIT crash_report_detail_changed();
}
void MainWindowState::set_crash_notice_visible(bool value) {
    if (detail::assign(crash_notice_visible_, value)) Q_EMIT crash_notice_visible_changed();
}
QAbstractListModel* MainWindowState::transfers() const { return transfers_; }
void MainWindowState::set_pairing_peer_name(QString value) {
    if (detail::assign(pairing_peer_name_, std::move(value))) Q_EMIT pairing_peer_name_changed();
}
void MainWindowState::set_pairing_code(QString value) {
    if (detail::assign(pairing_code_, std::move(value))) Q_EMIT pairing_code_changed();
}
void MainWindowState::set_pairing_device_id(QString value) {
    if (detail::assign(pairing_device_id_, std::move(value))) Q_EMIT pairing_device_id_changed();
}
void MainWindowState::set_pairing_visible(bool value) {
    if (detail::assign(pairing_visible_, value)) Q_EMIT pairing_visible_changed();
}
void MainWindowState::set_panel_device_id(QString value) {
    if (detail::assign(panel_device_id_, std::move(value))) Q_EMIT panel_device_id_changed();
}
void MainWindowState::set_panel_device_name(QString value) {
    if (detail::assign(panel_device_name_, std::move(value))) Q_EMIT panel_device_name_changed();
}
void MainWindowState::set_panel_pointer_speed(double value) {
    if (detail::assign(panel_pointer_speed_, value)) Q_EMIT panel_pointer_speed_changed();
}
void MainWindowState::set_panel_fast_move_boost(double value) {
    if (detail::assign(panel_fast_move_boost_, value)) Q_EMIT panel_fast_move_boost_changed();
}
void MainWindowState::set_panel_scroll_speed(double value) {
    if (detail::assign(panel_scroll_speed_, value)) Q_EMIT panel_scroll_speed_changed();
}
void MainWindowState::set_panel_invert_scroll(bool value) {
    if (detail::assign(panel_invert_scroll_, value)) Q_EMIT panel_invert_scroll_changed();
}
void MainWindowState::set_panel_translate_modifiers(bool value) {
    if (detail::assign(panel_translate_modifiers_, value)) Q_EMIT panel_translate_modifiers_changed();
}
void MainWindowState::set_panel_trusted(bool value) {
    if (detail::assign(panel_trusted_, value)) Q_EMIT panel_trusted_changed();
}
void MainWindowState::set_device_name_field(QString value) {
    if (detail::assign(device_name_field_, std::move(value))) Q_EMIT device_name_field_changed();
}
void MainWindowState::set_theme_index(int value) {
    if (detail::assign(theme_index_, value)) Q_EMIT theme_index_changed();
}
void MainWindowState::set_auto_discover_switch(bool value) {
    if (detail::assign(auto_discover_switch_, value)) Q_EMIT auto_discover_switch_changed();
}
void MainWindowState::set_auto_connect_switch(bool value) {
    if (detail::assign(auto_connect_switch_, value)) Q_EMIT auto_connect_switch_changed();
}
void MainWindowState::set_clipboard_sync_switch(bool value) {
    if (detail::assign(clipboard_sync_switch_, value)) Q_EMIT clipboard_sync_switch_changed();
}
void MainWindowState::set_hide_remote_cursor_switch(bool value) {
    if (detail::assign(hide_remote_cursor_switch_, value)) Q_EMIT hide_remote_cursor_switch_changed();
}
void MainWindowState::set_keep_awake_switch(bool value) {
    if (detail::assign(keep_awake_switch_, value)) Q_EMIT keep_awake_switch_changed();
}
void MainWindowState::set_close_to_tray_switch(bool value) {
    if (detail::assign(close_to_tray_switch_, value)) Q_EMIT close_to_tray_switch_changed();
}
void MainWindowState::set_launch_at_login_switch(bool value) {
    if (detail::assign(launch_at_login_switch_, value)) Q_EMIT launch_at_login_switch_changed();
}
void MainWindowState::set_auto_update_switch(bool value) {
    if (detail::assign(auto_update_switch_, value)) Q_EMIT auto_update_switch_changed();
}
void MainWindowState::set_switch_hotkeys_switch(bool value) {
    if (detail::assign(switch_hotkeys_switch_, value)) Q_EMIT switch_hotkeys_switch_changed();
}
void MainWindowState::set_share_keyboard_switch(bool value) {
    if (detail::assign(share_keyboard_switch_, value)) Q_EMIT share_keyboard_switch_changed();
}
void MainWindowState::set_show_stats_switch(bool value) {
    if (detail::assign(show_stats_switch_, value)) Q_EMIT show_stats_switch_changed();
}
void MainWindowState::set_received_folder_field(QString value) {
    if (detail::assign(received_folder_field_, std::move(value))) Q_EMIT received_folder_field_changed();
}
void MainWindowState::set_version_text(QString value) {
    if (detail::assign(version_text_, std::move(value))) Q_EMIT version_text_changed();
}
void MainWindowState::set_fingerprint_text(QString value) {
    if (detail::assign(fingerprint_text_, std::move(value))) Q_EMIT fingerprint_text_changed();
}
void MainWindowState::set_update_available(bool value) {
    if (detail::assign(update_available_, value)) Q_EMIT update_available_changed();
}
void MainWindowState::set_update_status_text(QString value) {
    if (detail::assign(update_status_text_, std::move(value))) Q_EMIT update_status_text_changed();
}
void MainWindowState::set_update_download_url(QString value) {
    if (detail::assign(update_download_url_, std::move(value))) Q_EMIT update_download_url_changed();
}
void MainWindowState::set_bridge_running(bool value) {
    if (detail::assign(bridge_running_, value)) Q_EMIT bridge_running_changed();
}
void MainWindowState::set_bridge_url(QString value) {
    if (detail::assign(bridge_url_, std::move(value))) Q_EMIT bridge_url_changed();
}
void MainWindowState::set_bridge_pin(QString value) {
    if (detail::assign(bridge_pin_, std::move(value))) Q_EMIT bridge_pin_changed();
}
void MainWindowState::set_bridge_qr(QImage value) {
    if (detail::assign(bridge_qr_, std::move(value))) Q_EMIT bridge_qr_changed();
}
QAbstractListModel* MainWindowState::setup_items() const { return setup_items_; }
void MainWindowState::set_setup_needs_action(bool value) {
    if (detail::assign(setup_needs_action_, value)) Q_EMIT setup_needs_action_changed();
}
void MainWindowState::set_setup_copied_key(QString value) {
    if (detail::assign(setup_copied_key_, std::move(value))) Q_EMIT setup_copied_key_changed();
}

void MainWindowState::cancel_transfer_clicked(const QString& device_id, qint64 transfer_id) { return detail::call(handlers_.cancel_transfer_clicked, device_id, transfer_id); }
void MainWindowState::check_updates() { return detail::call(handlers_.check_updates); }
void MainWindowState::connect_device(const QString& device_id) { return detail::call(handlers_.connect_device, device_id); }
void MainWindowState::dismiss_crash_report() { return detail::call(handlers_.dismiss_crash_report); }
void MainWindowState::send_crash_report() { return detail::call(handlers_.send_crash_report); }
void MainWindowState::save_device_settings(const QString& device_id, double pointer_speed, double fast_move_boost, double scroll_speed, bool translate_modifiers, bool invert_scroll) { return detail::call(handlers_.save_device_settings, device_id, pointer_speed, fast_move_boost, scroll_speed, translate_modifiers, invert_scroll); }
void MainWindowState::disconnect_device(const QString& device_id) { return detail::call(handlers_.disconnect_device, device_id); }
void MainWindowState::forget_device(const QString& device_id) { return detail::call(handlers_.forget_device, device_id); }
void MainWindowState::place_device(const QString& device_id, double x, double y) { return detail::call(handlers_.place_device, device_id, x, y); }
void MainWindowState::select_device(const QString& device_id) { return detail::call(handlers_.select_device, device_id); }
SnapResultGadget MainWindowState::snap_tile(const QString& device_id, double x, double y) { return detail::call(handlers_.snap_tile, device_id, x, y); }
void MainWindowState::auto_arrange() { return detail::call(handlers_.auto_arrange); }
void MainWindowState::unplace_device(const QString& device_id) { return detail::call(handlers_.unplace_device, device_id); }
void MainWindowState::open_notification() { return detail::call(handlers_.open_notification); }
void MainWindowState::dismiss_notification() { return detail::call(handlers_.dismiss_notification); }
void MainWindowState::open_url(const QString& address) { return detail::call(handlers_.open_url, address); }
void MainWindowState::open_website() { return detail::call(handlers_.open_website); }
void MainWindowState::answer_pairing(bool accepted) { return detail::call(handlers_.answer_pairing, accepted); }
void MainWindowState::report_issue() { return detail::call(handlers_.report_issue); }
void MainWindowState::update_now() { return detail::call(handlers_.update_now); }
void MainWindowState::save_settings() { return detail::call(handlers_.save_settings); }
void MainWindowState::setup_action(const QString& key) { return detail::call(handlers_.setup_action, key); }
void MainWindowState::toggle_extend(const QString& device_id, bool extending) { return detail::call(handlers_.toggle_extend, device_id, extending); }
void MainWindowState::request_input_lock(bool locked) { return detail::call(handlers_.request_input_lock, locked); }
void MainWindowState::request_web_bridge(bool enabled) { return detail::call(handlers_.request_web_bridge, enabled); }

}  // namespace tandemdesk::ui
