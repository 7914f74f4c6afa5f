// The window callbacks that lead to core commands, each argument guarded before it goes.
#include "app/ui/ui_commands.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "app/config.hpp"
#include "app/messages/core_command.hpp"
#include "app/ui/command_outlet_channel.hpp"
#include "app/ui/transfer_rows.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app::ui {
namespace {

// Turns window callbacks into core commands: text ids are parsed, numbers checked for finiteness,
// and the resulting command is handed to offer, whose answer is returned. A failed guard returns
// false before anything is offered, so false covers both a refused argument and a command the
// channel did not take. The callbacks keep no state of their own. Beside them, two functions map
// the settings page to a configuration and back, and a small chain builds the issue form's address
// from the machine description.
std::optional<core::DeviceId> parse_id(std::string_view text) { return core::DeviceId::parse(text); }

bool finite(double v) { return std::isfinite(v); }

// Accepts the text only when all of it is an unsigned decimal number: "17" gives 17, while "17 "
// leaves the blank unread and "-1" does not parse, so both give nothing.
std::optional<std::uint64_t> parse_notice_id(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Serves the commands that carry a device id and nothing else; Command must be constructible in
// braces from that one id. Commands with further fields parse the id themselves.
template <typename Command>
bool offer_for_id(const CommandOutlet& outlet, std::string_view id_text) {
    auto id = parse_id(id_text);
    if (!id) return false;
    return offer(outlet, Command{*id});
}

// Chosen when the program is compiled, so it names the architecture of the build rather than
// asking the running system.
std::string_view processor_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace

// The counterpart of config_from_settings: a field added to the page needs a line in both, or its
// value is lost in one direction.
SettingsFields settings_fields_from(const app::Config& config) {
    SettingsFields f;
    f.device_name_field = config.device_name;
    f.received_folder_field = config.drop_folder;
    // The enum's number becomes the index directly, so Theme::Light has to be 1 and Theme::Dark 2
    // for config_from_settings to read the same choice back.
    f.theme_index = static_cast<int>(config.theme);
    f.auto_discover_switch = config.auto_discover;
    f.auto_connect_switch = config.auto_connect;
    f.clipboard_sync_switch = config.clipboard_sync;
    f.hide_remote_cursor_switch = config.hide_remote_cursor;
    f.keep_awake_switch = config.keep_awake;
    f.close_to_tray_switch = config.close_to_tray;
    f.launch_at_login_switch = config.launch_at_login;
    f.auto_update_switch = config.auto_update;
    f.switch_hotkeys_switch = config.switch_hotkeys;
    f.share_keyboard_switch = config.share_keyboard;
    f.show_stats_switch = config.extend_stats_overlay;
    return f;
}

app::Config config_from_settings(const SettingsFields& f, bool start_cloud) {
    app::Config c;  // the defaults for every key the page does not show
    c.device_name = f.device_name_field;
    c.drop_folder = f.received_folder_field;
    // An index outside the two named choices, -1 for instance, falls back to System instead of
    // being cast to an invalid enum value.
    c.theme = f.theme_index == 1 ? Theme::Light : f.theme_index == 2 ? Theme::Dark : Theme::System;
    c.auto_discover = f.auto_discover_switch;
    c.auto_connect = f.auto_connect_switch;
    c.clipboard_sync = f.clipboard_sync_switch;
    c.hide_remote_cursor = f.hide_remote_cursor_switch;
    c.keep_awake = f.keep_awake_switch;
    c.close_to_tray = f.close_to_tray_switch;
    c.launch_at_login = f.launch_at_login_switch;
    c.auto_update = f.auto_update_switch;
    c.switch_hotkeys = f.switch_hotkeys_switch;
    c.share_keyboard = f.share_keyboard_switch;
    c.extend_stats_overlay = f.show_stats_switch;
    // The page has no field for this one, so the caller's value replaces the default.
    c.cloud = start_cloud;
    return c;
}

std::string percent_encode(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, in which every byte becomes three characters, so the loop never
    // reallocates.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative; without this cast the shift
        // below would index before the start of k_hex.
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High four bits first, then the low four: a space, 0x20, becomes "%20", and the byte
            // 0xE2 becomes "%E2".
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0x0F]);
        }
    }
    return out;
}

std::string machine_description(std::string_view version_text) {
    // The text is still unencoded here; its blanks, brackets and dash are escaped only when
    // issue_report_address puts it into the query.
    std::string out = "Linux (";
    out += processor_architecture();
    out += ") \u2014 Tandemdesk v";
    out += version_text;
    return out;
}

std::string issue_report_address(std::string_view tracker_base, std::string_view version_text) {
    std::string out(tracker_base);
    out += "/issues/new?template=bug_report.yml&machine-a=";
    // Only the description is encoded. Running the whole address through percent_encode would also
    // escape its slashes, "?" and "&" and destroy its structure.
    out += percent_encode(machine_description(version_text));
    return out;
}

bool resync_ui(const CommandOutlet& outlet) { return offer(outlet, cmd::ResyncUi{}); }

bool connect_device(const CommandOutlet& outlet, std::string_view id_text) {
    return offer_for_id<cmd::Connect>(outlet, id_text);
}
bool disconnect_device(const CommandOutlet& outlet, std::string_view id_text) {
    return offer_for_id<cmd::Disconnect>(outlet, id_text);
}
bool forget_device(const CommandOutlet& outlet, std::string_view id_text) {
    return offer_for_id<cmd::ForgetDevice>(outlet, id_text);
}
bool unplace_device(const CommandOutlet& outlet, std::string_view id_text) {
    return offer_for_id<cmd::UnplaceDevice>(outlet, id_text);
}

bool place_device(const CommandOutlet& outlet, std::string_view id_text, double x, double y) {
    auto id = parse_id(id_text);
    // One bad coordinate refuses the whole placement; x is never sent without a valid y.
    if (!id || !finite(x) || !finite(y)) return false;
    return offer(outlet, cmd::PlaceDevice{*id, x, y});
}

bool auto_arrange(const CommandOutlet& outlet) { return offer(outlet, cmd::TidyLayout{}); }

bool save_device_settings(const CommandOutlet& outlet, std::string_view id_text, double pointer_speed,
                          double fast_move_boost, double scroll_speed, bool translate_modifiers,
                          bool invert_scroll) {
    auto id = parse_id(id_text);
    if (!id || !finite(pointer_speed) || !finite(fast_move_boost) || !finite(scroll_speed)) return false;
    DeviceSettings s;
    // The callback brings no edge or alignment, so every save sends Auto and 0 for them.
    s.edge = EdgeChoice::Auto;
    s.align = 0;
    // The window's speed is the gain and its boost the acceleration. All three numbers are
    // doubles, so a swapped pair would compile unnoticed.
    s.pointer_gain = pointer_speed;
    s.pointer_accel = fast_move_boost;
    s.scroll_speed = scroll_speed;
    s.scroll_natural = invert_scroll;
    s.translate_modifiers = translate_modifiers;
    return offer(outlet, cmd::SetDeviceSettings{*id, s});
}

bool save_settings(const CommandOutlet& outlet, const SettingsFields& fields, bool start_cloud) {
    return offer(outlet, cmd::UpdateConfig{config_from_settings(fields, start_cloud)});
}

bool update_config(const CommandOutlet& outlet, app::Config config) {
    return offer(outlet, cmd::UpdateConfig{std::move(config)});
}

bool answer_pairing(const CommandOutlet& outlet, std::string_view pairing_device_id, bool accepted) {
    auto id = parse_id(pairing_device_id);
    if (!id) return false;
    // A refusal is sent too, as the same command with false; only an id that does not parse sends
    // nothing.
    return offer(outlet, cmd::TrustDevice{*id, accepted});
}

bool open_notification(const CommandOutlet& outlet, std::string_view notice_url, std::string_view notice_id) {
    bool sent = false;
    // The address is offered before the dismissal. With an address and the id "x", OpenUrl can
    // still go out although no dismissal follows.
    if (!notice_url.empty()) sent = offer(outlet, cmd::OpenUrl{std::string(notice_url)});
    // Bitwise or: the dismissal goes out whether or not the address did.
    return dismiss_notification(outlet, notice_id) | sent;
}

bool dismiss_notification(const CommandOutlet& outlet, std::string_view notice_id) {
    // Notice ids are decimal numbers, not the UUIDs that parse_id reads.
    auto id = parse_notice_id(notice_id);
    if (!id) return false;
    return offer(outlet, cmd::DismissNotice{*id});
}

bool send_crash_report(const CommandOutlet& outlet) { return offer(outlet, cmd::SendCrashReport{}); }
bool dismiss_crash_report(const CommandOutlet& outlet) { return offer(outlet, cmd::DismissCrashNotice{}); }

bool open_url(const CommandOutlet& outlet, std::string_view address) {
    // The command gets its own copy of the text, so it does not depend on the caller's buffer
    // staying alive.
    return offer(outlet, cmd::OpenUrl{std::string(address)});
}
bool open_website(const CommandOutlet& outlet) { return open_url(outlet, website_address()); }

bool report_issue(const CommandOutlet& outlet, std::string_view version_text) {
    // Supplies the tracker address from the build settings; the other overload takes it as an
    // argument and does the work.
    return report_issue(outlet, issue_tracker_base(), version_text);
}
bool report_issue(const CommandOutlet& outlet, std::string_view tracker_base, std::string_view version_text) {
    return open_url(outlet, issue_report_address(tracker_base, version_text));
}

bool check_updates(const CommandOutlet& outlet) { return offer(outlet, cmd::CheckUpdates{}); }
bool update_now(const CommandOutlet& outlet) { return offer(outlet, cmd::SelfUpdate{}); }

bool setup_action(const CommandOutlet& outlet, std::string_view key) {
    // The key goes out as it came, an empty one included.
    return offer(outlet, cmd::SetupAction{std::string(key)});
}

bool toggle_extend(const CommandOutlet& outlet, std::string_view id_text, bool extending) {
    // The flag is the state before the click: true means a session is running, so the click ends
    // it.
    if (extending) return offer_for_id<cmd::ExtendStop>(outlet, id_text);
    return offer_for_id<cmd::ExtendStart>(outlet, id_text);
}

bool stop_display(const CommandOutlet& outlet, std::string_view id_text) {
    return offer_for_id<cmd::ExtendStop>(outlet, id_text);
}

bool cancel_transfer_clicked(const CommandOutlet& outlet, std::string_view peer_id_text,
                             std::string_view transfer_id_text) {
    auto id = parse_id(peer_id_text);
    auto transfer = parse_transfer_id(transfer_id_text);
    // Both ids must parse, because the command names the peer as well as the transfer.
    if (!id || !transfer) return false;
    return offer(outlet, cmd::CancelTransfer{*id, *transfer});
}

// Carries the wanted state rather than a request to flip it, so sending the same value twice asks
// for the same result.
bool request_input_lock(const CommandOutlet& outlet, bool locked) { return offer(outlet, cmd::SetInputLock{locked}); }
bool request_web_bridge(const CommandOutlet& outlet, bool enabled) {
    return offer(outlet, cmd::SetWebBridge{enabled});
}

}  // namespace tandemdesk::app::ui
