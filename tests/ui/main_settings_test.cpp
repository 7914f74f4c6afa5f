// The settings page's fields and the configuration: one table each way, through the setters;
// the save handler's command and stats flag; the setup rows' copy marks.
#include "main_settings.hpp"

#include <variant>
#include <vector>

#include <QtCore/QMetaMethod>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/extend/stats_overlay.hpp"
#include "app/ui/command_outlet_channel.hpp"
#include "main_window_state.hpp"
#include "ui_wiring.hpp"

namespace tandemdesk::ui {
namespace {

// Every key the page edits away from its default; every other key too, which a save must not
// carry over.
app::Config unusual_config() {
    app::Config c;
    c.device_name = "Studio \u00e9\u2713";
    c.theme = app::Theme::Dark;
    c.auto_discover = false;
    c.auto_connect = true;
    c.clipboard_sync = false;
    c.hide_remote_cursor = false;
    c.keep_awake = false;
    c.close_to_tray = false;
    c.launch_at_login = false;
    c.auto_update = false;
    c.switch_hotkeys = false;
    c.share_keyboard = true;
    c.extend_stats_overlay = false;
    c.drop_folder = "/srv/in box";
    // Not on the page.
    c.restrict_incoming_to_lan = false;
    c.cloud = true;
    c.devices["0b7c5e7e-1111-4222-8333-444455556666"].pointer_gain = 2.5;
    c.web_bridge = true;
    c.web_bridge_port = 5000;
    c.diag_port = 7000;
    c.seen_notifications = {4, 5};
    c.extend_receiver = true;
    c.extend_serial = 9;
    return c;
}

TEST(MainSettings, ASaveGivesBackEveryKeyThePageShowsAndDefaultsForTheRest) {
    const app::Config shown = unusual_config();
    MainSettings settings;
    int renamed = 0;
    QObject::connect(&settings, &MainSettings::device_name_changed, &settings, [&] { ++renamed; });
    settings.fill_from(shown);
    EXPECT_EQ(renamed, 1);  // through the setter: the page's bindings hear of it
    EXPECT_EQ(settings.device_name(), QString::fromUtf8("Studio \u00e9\u2713"));
    EXPECT_EQ(settings.theme(), 2);
    EXPECT_FALSE(settings.keep_awake());
    EXPECT_EQ(settings.drop_folder(), QStringLiteral("/srv/in box"));

    app::Config expected;  // the page's keys as shown, the defaults for the rest
    expected.device_name = shown.device_name;
    expected.theme = shown.theme;
    expected.auto_discover = shown.auto_discover;
    expected.auto_connect = shown.auto_connect;
    expected.clipboard_sync = shown.clipboard_sync;
    expected.hide_remote_cursor = shown.hide_remote_cursor;
    expected.keep_awake = shown.keep_awake;
    expected.close_to_tray = shown.close_to_tray;
    expected.launch_at_login = shown.launch_at_login;
    expected.auto_update = shown.auto_update;
    expected.switch_hotkeys = shown.switch_hotkeys;
    expected.share_keyboard = shown.share_keyboard;
    expected.extend_stats_overlay = shown.extend_stats_overlay;
    expected.drop_folder = shown.drop_folder;
    expected.cloud = false;  // as the caller says, not as the shown configuration had it
    EXPECT_EQ(settings.saved_config(false), expected) << app::debug_text(settings.saved_config(false));

    // Filling the same again changes nothing, so nothing is announced.
    settings.fill_from(shown);
    EXPECT_EQ(renamed, 1);
}

TEST(MainSettings, ThemeIndicesOutsideTheListSaveAsTheSystemTheme) {
    struct Case {
        int index;
        app::Theme saved;
    };
    const Case cases[] = {{0, app::Theme::System}, {1, app::Theme::Light}, {2, app::Theme::Dark},
                          {3, app::Theme::System}, {-1, app::Theme::System}, {7, app::Theme::System}};
    for (const auto& c : cases) {
        MainSettings settings;
        settings.set_theme(c.index);
        const app::Config saved = settings.saved_config(true);
        EXPECT_EQ(saved.theme, c.saved) << c.index;
        EXPECT_TRUE(saved.cloud);
        // And back: what a saved theme shows as.
        settings.fill_from(saved);
        EXPECT_EQ(settings.theme(), static_cast<int>(c.saved)) << c.index;
    }
}

// Each save sends the page as it stands, edits not yet saved included; editing alone sends
// nothing. The stats flag follows the switch before the core has the command.
TEST(MainSettings, EachSaveSendsOneUpdateWithTheUnsavedEditsAndSetsTheStatsFlagFirst) {
    app::ui::RecordingOutlet commands;
    MainWindowState state;
    install_main_window_handlers(state, commands.outlet(), true);
    MainSettings& settings = state.settings();
    settings.fill_from(unusual_config());
    (void)app::ui::set_stats_overlay(true);

    settings.set_device_name(QStringLiteral("  Typed, not trimmed "));
    settings.set_theme(1);
    settings.set_drop_folder(QStringLiteral("~/Inbox "));
    EXPECT_TRUE(commands.taken().empty());  // typing and picking wait for a save

    settings.set_keep_awake(true);  // as a switch writes it, then saves
    settings.save_settings();
    EXPECT_FALSE(app::ui::stats_overlay_shown());  // the unusual config has the overlay off
    auto sent = commands.taken();
    ASSERT_EQ(sent.size(), 1u);
    const auto* update = std::get_if<app::cmd::UpdateConfig>(&sent[0]);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->config.device_name, "  Typed, not trimmed ");
    EXPECT_EQ(update->config.theme, app::Theme::Light);
    EXPECT_EQ(update->config.drop_folder, "~/Inbox ");
    EXPECT_TRUE(update->config.keep_awake);
    EXPECT_TRUE(update->config.cloud);  // the start-up value the handlers were given
    EXPECT_FALSE(update->config.web_bridge);  // the core keeps its own

    settings.set_extend_stats_overlay(true);
    settings.save_settings();
    EXPECT_TRUE(app::ui::stats_overlay_shown());
    sent = commands.taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::get<app::cmd::UpdateConfig>(sent[0]).config.extend_stats_overlay);

    // A closed channel drops the command, and the flag still follows the page.
    commands.close();
    settings.set_extend_stats_overlay(false);
    settings.save_settings();
    EXPECT_FALSE(app::ui::stats_overlay_shown());
    EXPECT_TRUE(commands.taken().empty());
    (void)app::ui::set_stats_overlay(true);
}

// "Copied ✓" needs the core's word; only the row pressed last takes an answer.
TEST(MainSettings, ACopyMarkFollowsTheAnswerForTheRowPressedLast) {
    struct Step {
        const char* what;
        const char* press;  // a row's button, or nullptr
        const char* answer_key;
        bool copied;
        const char* copied_key;  // after the step
        const char* failed_key;
    };
    const Step steps[] = {
        {"a press alone marks nothing", "a", nullptr, false, "", ""},
        {"the answer marks the row", nullptr, "a", true, "a", ""},
        {"another press keeps the mark", "b", nullptr, false, "a", ""},
        {"a failure marks its row and leaves the other", nullptr, "b", false, "a", "b"},
        {"a late answer for an earlier press is not taken", nullptr, "a", true, "a", "b"},
        {"pressing again clears the failure", "b", nullptr, false, "a", ""},
        {"success moves the mark", nullptr, "b", true, "b", ""},
        {"a failure for the marked row takes it back", nullptr, "b", false, "", "b"},
        {"a failure for another row never marks it", nullptr, "c", false, "", "b"},
    };
    MainSettings settings;
    QStringList actions;
    settings.set_handlers({.setup_action = [&](const QString& key) { actions.append(key); }});
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.press != nullptr) settings.setup_action(QString::fromUtf8(step.press));
        if (step.answer_key != nullptr) settings.copy_answered(QString::fromUtf8(step.answer_key), step.copied);
        EXPECT_EQ(settings.setup_copied_key(), QString::fromUtf8(step.copied_key));
        EXPECT_EQ(settings.setup_copy_failed_key(), QString::fromUtf8(step.failed_key));
    }
    EXPECT_EQ(actions, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b")}));
}

}  // namespace
}  // namespace tandemdesk::ui
