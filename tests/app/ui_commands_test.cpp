/*
 * Checks that the UI's callbacks turn their arguments into the right core commands, or into none
 * when an argument is unusable. Most tests pass a RecordingOutlet's outlet to a callback, look at
 * the bool it returns, then empty the recorder with taken() and compare what arrived. The two
 * tables compare commands through their debug text, while tests of a single payload unpack it with
 * std::get. The rest covers a full or closed channel and the helpers behind the callbacks:
 * settings conversion, percent encoding and the built-in addresses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/ui/command_outlet_channel.hpp"
#include "app/ui/ui_commands.hpp"

namespace tandemdesk::app::ui {
namespace {

constexpr const char* k_id = "0b2c8e5a-4f1d-4c3a-9e7b-6a5d4c3b2a19";
// The same id as above in capitals. Connecting with it must send the lower-case form, so the id is
// parsed and printed again, not passed through as typed.
constexpr const char* k_upper_id = "0B2C8E5A-4F1D-4C3A-9E7B-6A5D4C3B2A19";

// Keeps the order of the commands, so comparing the result with a list checks count and sequence
// as well as values, and a failure prints readable text.
std::vector<std::string> texts(const std::vector<CoreCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(debug_text(c));
    return out;
}

using Call = std::function<bool(const CommandOutlet&)>;

TEST(UiCommands, EachCallbackSendsItsCommand) {
    const std::string id = k_id;
    struct Case {
        const char* what;
        // The lambdas take auto&, which becomes a const CommandOutlet& here, so each callback has
        // to work on a const outlet.
        Call call;
        // In sending order. Opening a notification gives two commands, the address first and then
        // the dismissal. Either half may be missing: an empty address leaves only the dismissal,
        // the id "7a" leaves only the address, and both still count as sent.
        std::vector<std::string> sent;
    };
    // The transfer id 4294967299 is 2^32 + 3 and would come out as 3 if it were cut to 32 bits;
    // 18446744073709551615 is 2^64 - 1, the largest that fits. The flag of toggle_extend is the
    // present state, so false starts and true stops. A setup key keeps its surrounding spaces.
    const Case cases[] = {
        {"connect", [](auto& o) { return connect_device(o, k_id); }, {"Connect(" + id + ")"}},
        {"connect, upper-case id", [](auto& o) { return connect_device(o, k_upper_id); }, {"Connect(" + id + ")"}},
        {"disconnect", [](auto& o) { return disconnect_device(o, k_id); }, {"Disconnect(" + id + ")"}},
        {"forget", [](auto& o) { return forget_device(o, k_id); }, {"ForgetDevice(" + id + ")"}},
        {"unplace", [](auto& o) { return unplace_device(o, k_id); }, {"UnplaceDevice(" + id + ")"}},
        {"place", [](auto& o) { return place_device(o, k_id, 1920.5, -40); }, {"PlaceDevice(" + id + ", 1920.5, -40.0)"}},
        {"auto arrange", [](auto& o) { return auto_arrange(o); }, {"TidyLayout"}},
        {"trust", [](auto& o) { return answer_pairing(o, k_id, true); }, {"TrustDevice(" + id + ", true)"}},
        {"reject", [](auto& o) { return answer_pairing(o, k_id, false); }, {"TrustDevice(" + id + ", false)"}},
        {"open notification", [](auto& o) { return open_notification(o, "https://x.test/n", "17"); },
         {"OpenUrl(\"https://x.test/n\")", "DismissNotice(17)"}},
        {"open notification without address", [](auto& o) { return open_notification(o, "", "17"); },
         {"DismissNotice(17)"}},
        {"open notification, id not a number", [](auto& o) { return open_notification(o, "https://x.test/n", "7a"); },
         {"OpenUrl(\"https://x.test/n\")"}},
        {"dismiss notification", [](auto& o) { return dismiss_notification(o, "18446744073709551615"); },
         {"DismissNotice(18446744073709551615)"}},
        {"send crash report", [](auto& o) { return send_crash_report(o); }, {"SendCrashReport"}},
        {"dismiss crash report", [](auto& o) { return dismiss_crash_report(o); }, {"DismissCrashNotice"}},
        {"open url", [](auto& o) { return open_url(o, "https://example.org/dl"); },
         {"OpenUrl(\"https://example.org/dl\")"}},
        {"check updates", [](auto& o) { return check_updates(o); }, {"CheckUpdates"}},
        {"update now", [](auto& o) { return update_now(o); }, {"SelfUpdate"}},
        {"setup action, key unchanged", [](auto& o) { return setup_action(o, " input-group "); },
         {"SetupAction(\" input-group \")"}},
        {"extend start", [](auto& o) { return toggle_extend(o, k_id, false); }, {"ExtendStart(" + id + ")"}},
        {"extend stop", [](auto& o) { return toggle_extend(o, k_id, true); }, {"ExtendStop(" + id + ")"}},
        {"stop display", [](auto& o) { return stop_display(o, k_id); }, {"ExtendStop(" + id + ")"}},
        {"cancel transfer", [](auto& o) { return cancel_transfer_clicked(o, k_id, "9"); },
         {"CancelTransfer(" + id + ", 9)"}},
        {"cancel transfer above 2^32", [](auto& o) { return cancel_transfer_clicked(o, k_id, "4294967299"); },
         {"CancelTransfer(" + id + ", 4294967299)"}},
        {"cancel transfer, largest id",
         [](auto& o) { return cancel_transfer_clicked(o, k_id, "18446744073709551615"); },
         {"CancelTransfer(" + id + ", 18446744073709551615)"}},
        {"lock input", [](auto& o) { return request_input_lock(o, true); }, {"SetInputLock(true)"}},
        {"unlock input", [](auto& o) { return request_input_lock(o, false); }, {"SetInputLock(false)"}},
        {"web bridge on", [](auto& o) { return request_web_bridge(o, true); }, {"SetWebBridge(true)"}},
        {"resync", [](auto& o) { return resync_ui(o); }, {"ResyncUi"}},
        {"report issue",
         [](auto& o) { return report_issue(o, "https://tracker.test/acme/td", "0.1.0 (b152)"); },
         {"OpenUrl(\"https://tracker.test/acme/td/issues/new?template=bug_report.yml&machine-a="
          "Linux%20%28x86_64%29%20%E2%80%94%20Tandemdesk%20v0.1.0%20%28b152%29\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case, so a command left by one row can't satisfy the next.
        RecordingOutlet rec;
        EXPECT_TRUE(c.call(rec.outlet()));
        EXPECT_EQ(texts(rec.taken()), c.sent);
    }
}

// A refused call has to show it twice: false to the caller and an empty channel.
TEST(UiCommands, BadArgumentsSendNothing) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        Call call;
    };
    // Numbers must be read whole and in range. "-1" may not wrap round to 2^64 - 1,
    // 18446744073709551616 is 2^64 and one too many, and "3.0" may not pass as 3. NaN and infinity
    // are tried in different arguments, because a check on one says nothing about the others.
    const Case cases[] = {
        {"connect, empty id", [](auto& o) { return connect_device(o, ""); }},
        {"connect, not a uuid", [](auto& o) { return connect_device(o, "laptop"); }},
        {"connect, one digit short", [](auto& o) { return connect_device(o, "0b2c8e5a-4f1d-4c3a-9e7b-6a5d4c3b2a1"); }},
        {"disconnect, trailing space", [](auto& o) { return disconnect_device(o, std::string(k_id) + " "); }},
        {"forget, not a uuid", [](auto& o) { return forget_device(o, "x"); }},
        {"unplace, not a uuid", [](auto& o) { return unplace_device(o, "x"); }},
        {"place, NaN x", [](auto& o) { return place_device(o, k_id, nan, 0); }},
        {"place, infinite y", [](auto& o) { return place_device(o, k_id, 0, -inf); }},
        {"place, bad id", [](auto& o) { return place_device(o, "x", 0, 0); }},
        {"device settings, NaN speed", [](auto& o) { return save_device_settings(o, k_id, nan, 3, 1, false, false); }},
        {"device settings, infinite boost",
         [](auto& o) { return save_device_settings(o, k_id, 1.5, inf, 1, false, false); }},
        {"device settings, NaN scroll", [](auto& o) { return save_device_settings(o, k_id, 1.5, 3, nan, false, false); }},
        {"device settings, bad id", [](auto& o) { return save_device_settings(o, "", 1.5, 3, 1, false, false); }},
        {"pairing answer without an id", [](auto& o) { return answer_pairing(o, "", true); }},
        {"dismiss, empty id", [](auto& o) { return dismiss_notification(o, ""); }},
        {"dismiss, negative id", [](auto& o) { return dismiss_notification(o, "-1"); }},
        {"dismiss, beyond 64 bits", [](auto& o) { return dismiss_notification(o, "18446744073709551616"); }},
        {"open notification, nothing to send", [](auto& o) { return open_notification(o, "", ""); }},
        {"extend, bad id", [](auto& o) { return toggle_extend(o, "nope", false); }},
        {"stop display, bad id", [](auto& o) { return stop_display(o, "nope"); }},
        {"cancel, bad id", [](auto& o) { return cancel_transfer_clicked(o, "nope", "1"); }},
        {"cancel, negative number", [](auto& o) { return cancel_transfer_clicked(o, k_id, "-1"); }},
        {"cancel, beyond 64 bits", [](auto& o) { return cancel_transfer_clicked(o, k_id, "18446744073709551616"); }},
        {"cancel, not a number", [](auto& o) { return cancel_transfer_clicked(o, k_id, "3.0"); }},
        {"cancel, empty number", [](auto& o) { return cancel_transfer_clicked(o, k_id, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingOutlet rec;
        EXPECT_FALSE(c.call(rec.outlet()));
        // The return value alone would miss a callback that sends first and then reports failure.
        EXPECT_TRUE(rec.taken().empty());
    }
}

// The channel holds 64 commands. Nothing drains it during the loop, so a callback that waited for
// room would hang this test instead of failing it.
TEST(UiCommands, FullOrClosedChannelDropsWithoutWaiting) {
    RecordingOutlet rec;
    // Even turns lock and odd turns unlock, so the last one accepted, i = 63, is
    // SetInputLock(false). ASSERT stops at the first refusal, as the checks below need a channel
    // filled exactly.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(request_input_lock(rec.outlet(), i % 2 == 0)) << i;
    EXPECT_FALSE(connect_device(rec.outlet(), k_id));  // the 65th
    const auto first = rec.taken();
    ASSERT_EQ(first.size(), 64u);
    // The newest of the 64 is still the unlock, so the refused connect neither replaced a queued
    // command nor was slipped in.
    EXPECT_EQ(debug_text(first.back()), "SetInputLock(false)");

    // Room again once the core took them.
    EXPECT_TRUE(auto_arrange(rec.outlet()));
    EXPECT_EQ(texts(rec.taken()), std::vector<std::string>{"TidyLayout"});

    // Closing comes after the channel was emptied, so the refusal below is due to the closing and
    // not to a lack of room.
    rec.close();
    EXPECT_FALSE(auto_arrange(rec.outlet()));
    EXPECT_TRUE(rec.taken().empty());

    // A default-made outlet has no recorder behind it; sending through it must report false, not
    // crash.
    EXPECT_FALSE(auto_arrange(CommandOutlet{}));
}

TEST(UiCommands, DeviceSettingsCarryThePanelValues) {
    RecordingOutlet rec;
    // These fractions are exact in binary, so the == checks below hold even where a float is
    // widened to double. The three numbers differ, as do the two flags, so swapped arguments would
    // show.
    ASSERT_TRUE(save_device_settings(rec.outlet(), k_id, 2.25f, 4.5f, 0.75f, true, false));
    auto sent = rec.taken();
    ASSERT_EQ(sent.size(), 1u);
    // A reference into sent, which therefore has to outlive it. Another kind of command would make
    // std::get throw and fail the test.
    const auto& c = std::get<cmd::SetDeviceSettings>(sent[0]);
    EXPECT_EQ(c.device.to_string(), k_id);
    // The panel passes no edge or alignment, so these two go out as Auto and 0.
    EXPECT_EQ(c.settings.edge, EdgeChoice::Auto);
    EXPECT_EQ(c.settings.align, 0.0);
    EXPECT_EQ(c.settings.pointer_gain, 2.25);
    EXPECT_EQ(c.settings.pointer_accel, 4.5);
    EXPECT_EQ(c.settings.scroll_speed, 0.75);
    EXPECT_TRUE(c.settings.translate_modifiers);
    EXPECT_FALSE(c.settings.scroll_natural);
}

TEST(UiCommands, SavedSettingsRoundTripAndTakeDefaultsForHiddenKeys) {
    // Every key the page shows, away from its default.
    Config visible;
    visible.device_name = "Studio";
    visible.drop_folder = "/home/u/In";
    visible.theme = Theme::Dark;
    visible.auto_discover = false;
    visible.auto_connect = true;
    visible.clipboard_sync = false;
    visible.hide_remote_cursor = false;
    visible.keep_awake = false;
    visible.close_to_tray = false;
    visible.launch_at_login = false;
    visible.auto_update = false;
    visible.switch_hotkeys = false;
    visible.share_keyboard = true;
    visible.extend_stats_overlay = false;

    // Keys the page does not show: the saved config must not carry these back.
    Config shown = visible;
    // Each of these is meant to differ from its default, otherwise a leak into the saved config
    // would go unnoticed.
    shown.restrict_incoming_to_lan = false;
    shown.web_bridge = true;
    shown.web_bridge_port = 9;
    shown.diag_port = 7;
    shown.extend_receiver = true;
    shown.seen_notifications = {1, 2};
    shown.devices["x"] = DeviceSettings{};
    shown.layout.revision = 5;

    const SettingsFields fields = settings_fields_from(shown);
    EXPECT_EQ(fields.theme_index, 2);

    RecordingOutlet rec;
    // The cloud flag travels beside the fields, not in them, so it is passed separately.
    ASSERT_TRUE(save_settings(rec.outlet(), fields, true));
    auto sent = rec.taken();
    ASSERT_EQ(sent.size(), 1u);

    // Built from visible and not from shown, so the hidden keys are expected at their defaults;
    // comparing whole configs catches any key that is lost or carried over.
    Config expected = visible;
    expected.cloud = true;  // as captured at start-up
    EXPECT_EQ(std::get<cmd::UpdateConfig>(sent[0]).config, expected);
}

TEST(UiCommands, ThemeIndexOutsideTheChoicesSavesSystem) {
    struct Case {
        int index;
        Theme theme;
    };
    // 3 is one past the last choice and -1 is below the first; both must fall back to System and
    // not be cast to a Theme that doesn't exist.
    for (const auto& c : {Case{0, Theme::System}, Case{1, Theme::Light}, Case{2, Theme::Dark},
                          Case{3, Theme::System}, Case{-1, Theme::System}}) {
        SettingsFields f;
        f.theme_index = c.index;
        EXPECT_EQ(config_from_settings(f, false).theme, c.theme) << c.index;
    }
}

TEST(UiCommands, PercentEncodingKeepsOnlyUnreservedBytes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Encoding works byte by byte: the dash is one character but three UTF-8 bytes, so it gives
    // three escapes. The byte 0xFF is negative where char is signed and must still come out as two
    // digits, %FF.
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {" ()", "%20%28%29"},
        {"\u2014", "%E2%80%94"},
        {"a/b?c=d&e+f%", "a%2Fb%3Fc%3Dd%26e%2Bf%25"},
        {"\x7f\xff", "%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(UiCommands, BuildSettingAddressesAreHttps) {
    // The core opens nothing else, so a mistyped build setting would fail silently.
    EXPECT_TRUE(issue_tracker_base().starts_with("https://"));
    // The report address adds "/issues/new" to this base, so a slash at its end would be doubled.
    EXPECT_FALSE(issue_tracker_base().ends_with("/"));
    EXPECT_TRUE(website_address().starts_with("https://"));

    RecordingOutlet rec;
    // Without a base argument the built-in tracker is used, which the comparison with
    // issue_report_address below confirms.
    ASSERT_TRUE(report_issue(rec.outlet(), "0.1.0 (b152)"));
    ASSERT_TRUE(open_website(rec.outlet()));
    const auto sent = rec.taken();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<cmd::OpenUrl>(sent[0]).url, issue_report_address(issue_tracker_base(), "0.1.0 (b152)"));
    EXPECT_EQ(std::get<cmd::OpenUrl>(sent[1]).url, website_address());
}

}  // namespace
}  // namespace tandemdesk::app::ui
