#pragma once

// One function per window callback that leads to a core command. Each parses its
// plain arguments, guards them and offers the command on the outlet:
//   - an id text that does not parse as a UUID sends nothing;
//   - a NaN or infinite number sends nothing;
//   - a full or closed channel drops the command silently (the UI never waits).
// Each returns true when the channel accepted a command. Window changes that go with
// a callback (hiding a banner, closing the pairing dialog) are the caller's; they
// happen whether or not anything was sent.
//
// UI thread only, as the callbacks are. No asio in here: see command_outlet.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/ui/command_outlet.hpp"

namespace tandemdesk::app {
struct Config;
}

namespace tandemdesk::app::ui {

// The settings page's fields, as the main window holds them.
struct SettingsFields {
    std::string device_name_field;
    std::string received_folder_field;
    int theme_index = 0;  // 1 light, 2 dark, anything else system
    bool auto_discover_switch = true;
    bool auto_connect_switch = false;
    bool clipboard_sync_switch = true;
    bool hide_remote_cursor_switch = true;
    bool keep_awake_switch = true;
    bool close_to_tray_switch = true;
    bool launch_at_login_switch = true;
    bool auto_update_switch = true;
    bool switch_hotkeys_switch = true;
    bool share_keyboard_switch = false;
    bool show_stats_switch = true;

    friend bool operator==(const SettingsFields&, const SettingsFields&) = default;
};

// What the settings page shows of a configuration.
SettingsFields settings_fields_from(const app::Config& config);

// The configuration the page saves: its fields, `cloud` as captured at start-up, and
// the defaults for every key the page does not show (ports, lists and arrangement
// included; the core merges with what it holds).
app::Config config_from_settings(const SettingsFields& fields, bool start_cloud);

// Percent-encodes every UTF-8 byte except A–Z a–z 0–9 - . _ ~, as %XX upper case.
std::string percent_encode(std::string_view text);

// "Linux (x86_64) — Tandemdesk v{version_text}", for the issue form.
std::string machine_description(std::string_view version_text);

// The tracker's new-issue page for `tracker_base` (the repository's web address, no
// trailing slash), with the encoded machine description.
std::string issue_report_address(std::string_view tracker_base, std::string_view version_text);

// Build settings: the issue tracker's repository address and the product web site.
std::string_view issue_tracker_base();
std::string_view website_address();

bool resync_ui(const CommandOutlet& outlet);

bool connect_device(const CommandOutlet& outlet, std::string_view id_text);
bool disconnect_device(const CommandOutlet& outlet, std::string_view id_text);
bool forget_device(const CommandOutlet& outlet, std::string_view id_text);
bool unplace_device(const CommandOutlet& outlet, std::string_view id_text);
bool place_device(const CommandOutlet& outlet, std::string_view id_text, double x, double y);
bool auto_arrange(const CommandOutlet& outlet);

bool save_device_settings(const CommandOutlet& outlet, std::string_view id_text, double pointer_speed,
                          double fast_move_boost, double scroll_speed, bool translate_modifiers,
                          bool invert_scroll);
bool save_settings(const CommandOutlet& outlet, const SettingsFields& fields, bool start_cloud);
// UpdateConfig with a configuration the window built itself.
bool update_config(const CommandOutlet& outlet, app::Config config);

// The pairing dialog's answer for `pairing_device_id`.
bool answer_pairing(const CommandOutlet& outlet, std::string_view pairing_device_id, bool accepted);

// OpenUrl with `notice_url` unless it is empty, then DismissNotice when `notice_id`
// reads as an unsigned 64-bit decimal. True when anything was sent.
bool open_notification(const CommandOutlet& outlet, std::string_view notice_url, std::string_view notice_id);
bool dismiss_notification(const CommandOutlet& outlet, std::string_view notice_id);

bool send_crash_report(const CommandOutlet& outlet);
bool dismiss_crash_report(const CommandOutlet& outlet);

bool open_url(const CommandOutlet& outlet, std::string_view address);
bool open_website(const CommandOutlet& outlet);
bool report_issue(const CommandOutlet& outlet, std::string_view version_text);
bool report_issue(const CommandOutlet& outlet, std::string_view tracker_base, std::string_view version_text);

bool check_updates(const CommandOutlet& outlet);
bool update_now(const CommandOutlet& outlet);

bool setup_action(const CommandOutlet& outlet, std::string_view key);
// ExtendStop while extending, else ExtendStart.
bool toggle_extend(const CommandOutlet& outlet, std::string_view id_text, bool extending);
// The display window's stop control: ends the extend session with that peer.
bool stop_display(const CommandOutlet& outlet, std::string_view id_text);

// The transfer id comes as the decimal text the window holds; text that is not one sends nothing.
bool cancel_transfer_clicked(const CommandOutlet& outlet, std::string_view peer_id_text,
                             std::string_view transfer_id_text);

bool request_input_lock(const CommandOutlet& outlet, bool locked);
bool request_web_bridge(const CommandOutlet& outlet, bool enabled);

}  // namespace tandemdesk::app::ui
