// The desktop theme against a portal mock on a private bus: what it reads at start (new and
// old portals, missing keys, no portal), what it follows while running, and how the portal's
// raw values are understood.

#include "theme_portal.hpp"

#include <gmock/gmock.h>

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusVariant>

#include "private_bus.hpp"

namespace tandemdesk::ui {
namespace {

using testing::ChildProcess;
using testing::PrivateBus;
using testing::process_events_until;

class DesktopThemeOnBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.up()) << "no dbus-daemon"; }

    // A theme on the bus, once its first questions are answered.
    std::unique_ptr<DesktopTheme> settled_theme() {
        auto theme = std::make_unique<DesktopTheme>(bus.connect());
        EXPECT_TRUE(process_events_until([&] { return theme->pending_reads() == 0; }));
        return theme;
    }

    // Sends a command to the portal mock and waits for its answer (past the lines it prints
    // for the questions it was asked).
    void tell(ChildProcess& portal, const std::string& command) {
        ASSERT_TRUE(portal.write_line(command));
        for (;;) {
            const auto line = portal.read_line();
            ASSERT_TRUE(line.has_value()) << "no answer to " << command;
            if (line->starts_with("{\"call\"")) continue;
            ASSERT_THAT(*line, ::testing::HasSubstr("\"changed\""));
            return;
        }
    }

    PrivateBus bus;
};

// How often a signal came.
template <typename Signal>
std::shared_ptr<int> count(DesktopTheme& theme, Signal signal) {
    auto n = std::make_shared<int>(0);
    QObject::connect(&theme, signal, &theme, [n] { ++*n; });
    return n;
}

struct StartCase {
    const char* name;
    std::vector<std::string> portal_args;  // none: no portal on the bus
    bool portal = true;
    int scheme = DesktopTheme::Unknown;
    QColor accent{0, 0, 0, 0};
};

class DesktopThemeStart : public DesktopThemeOnBus, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DesktopThemeStart, ReadsWhatThePortalHolds) {
    const auto& c = GetParam();
    const auto portal = c.portal ? bus.mock("mock_portal_settings.py", c.portal_args) : std::nullopt;
    ASSERT_EQ(portal.has_value(), c.portal);
    const auto theme = settled_theme();
    EXPECT_EQ(theme->scheme(), c.scheme);
    EXPECT_EQ(theme->dark(), c.scheme == DesktopTheme::Dark);
    EXPECT_EQ(theme->accent_color(), c.accent) << theme->accent_color().name(QColor::HexArgb).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopThemeStart,
    ::testing::Values(
        StartCase{"DarkWithAccent", {"--scheme", "1", "--accent", "0.2,0.4,0.6"}, true, DesktopTheme::Dark,
                  QColor::fromRgbF(0.2f, 0.4f, 0.6f)},
        StartCase{"LightWithoutAccent", {"--scheme", "2"}, true, DesktopTheme::Light},
        // An old portal: no ReadOne, and Read wraps the value in a second variant.
        StartCase{"OldPortalOnlyRead", {"--scheme", "1", "--no-read-one", "--accent", "1,0,0"}, true,
                  DesktopTheme::Dark, QColor::fromRgbF(1.0f, 0.0f, 0.0f)},
        StartCase{"NoPreferenceIsUnknown", {"--scheme", "0"}, true, DesktopTheme::Unknown},
        StartCase{"MissingKeysAreUnknown", {"--scheme", "none"}, true, DesktopTheme::Unknown},
        StartCase{"AccentOutOfRangeIsNone", {"--scheme", "2", "--accent", "1.5,0,0"}, true, DesktopTheme::Light},
        StartCase{"NoPortalIsUnknown", {}, false, DesktopTheme::Unknown}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DesktopThemeOnBus, FollowsTheSchemeChangedWhileRunning) {
    auto portal = bus.mock("mock_portal_settings.py", {"--scheme", "2"});
    ASSERT_TRUE(portal);
    const auto theme = settled_theme();
    ASSERT_EQ(theme->scheme(), DesktopTheme::Light);
    const auto changed = count(*theme, &DesktopTheme::scheme_changed);

    tell(*portal, "scheme 1");
    ASSERT_TRUE(process_events_until([&] { return theme->dark(); }));
    EXPECT_EQ(*changed, 1);

    tell(*portal, "scheme 0");
    ASSERT_TRUE(process_events_until([&] { return theme->scheme() == DesktopTheme::Unknown; }));
    EXPECT_FALSE(theme->dark());
    EXPECT_EQ(*changed, 2);
}

TEST_F(DesktopThemeOnBus, FollowsTheAccentAndIgnoresOtherKeys) {
    auto portal = bus.mock("mock_portal_settings.py", {"--scheme", "1"});
    ASSERT_TRUE(portal);
    const auto theme = settled_theme();
    const auto scheme_changed = count(*theme, &DesktopTheme::scheme_changed);
    const auto accent_changed = count(*theme, &DesktopTheme::accent_color_changed);

    // Changes of another key, and of the same key in another namespace, come first: if either
    // were taken for the scheme, the scheme would move to light.
    tell(*portal, "other contrast 2");
    tell(*portal, "elsewhere color-scheme 2");
    tell(*portal, "accent 0,0.5,1");
    ASSERT_TRUE(process_events_until([&] { return *accent_changed == 1; }));
    EXPECT_EQ(theme->accent_color(), QColor::fromRgbF(0.0f, 0.5f, 1.0f));
    EXPECT_EQ(theme->scheme(), DesktopTheme::Dark);
    EXPECT_EQ(*scheme_changed, 0);

    // The portal's way of saying "no accent any more".
    tell(*portal, "accent -1,-1,-1");
    ASSERT_TRUE(process_events_until([&] { return *accent_changed == 2; }));
    EXPECT_EQ(theme->accent_color().alpha(), 0);
}

TEST_F(DesktopThemeOnBus, ReadsAPortalThatArrivesLater) {
    const auto theme = settled_theme();
    ASSERT_EQ(theme->scheme(), DesktopTheme::Unknown);
    auto portal = bus.mock("mock_portal_settings.py", {"--scheme", "1"});
    ASSERT_TRUE(portal);
    EXPECT_TRUE(process_events_until([&] { return theme->dark(); }));
}

// Raw values as they come off the bus.
QVariant wrapped(const QVariant& v) { return QVariant::fromValue(QDBusVariant(v)); }

TEST(DesktopThemeValues, SchemeOnlyFromAnIntegerOneOrTwo) {
    struct Case {
        const char* what;
        QVariant value;
        int scheme;
    };
    const std::vector<Case> cases{
        {"uint32 1", QVariant::fromValue(1u), DesktopTheme::Dark},
        {"uint32 2 inside two variants", wrapped(wrapped(QVariant::fromValue(2u))), DesktopTheme::Light},
        {"int32 1", QVariant::fromValue(1), DesktopTheme::Dark},
        {"0: no preference", QVariant::fromValue(0u), DesktopTheme::Unknown},
        {"3: out of range", QVariant::fromValue(3u), DesktopTheme::Unknown},
        {"text \"1\"", QVariant(QStringLiteral("1")), DesktopTheme::Unknown},
        {"bool true", QVariant(true), DesktopTheme::Unknown},
        {"nothing", QVariant(), DesktopTheme::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(scheme_from_portal(c.value), c.scheme) << c.what;
}

TEST(DesktopThemeValues, AccentOnlyFromThreeDoublesInRange) {
    EXPECT_EQ(accent_from_portal(QVariant::fromValue(1u)).alpha(), 0);
    EXPECT_EQ(accent_from_portal(QVariant()).alpha(), 0);
    EXPECT_EQ(accent_from_portal(QVariant(QStringLiteral("#ff0000"))).alpha(), 0);
}

}  // namespace
}  // namespace tandemdesk::ui
