#include "palette.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace tandemdesk::ui {
namespace {

// Oklab lightness of an sRGB colour, computed here on its own to check the adaptation.
double lightness(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const double r = linear(c.redF()), g = linear(c.greenF()), b = linear(c.blueF());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
}

TEST(Palette, ThemeChoiceMapsToTheScheme) {
    EXPECT_EQ(Palette::scheme_for_theme(0), Palette::FollowSystem);
    EXPECT_EQ(Palette::scheme_for_theme(1), Palette::Light);
    EXPECT_EQ(Palette::scheme_for_theme(2), Palette::Dark);
    EXPECT_EQ(Palette::scheme_for_theme(3), Palette::FollowSystem);
    EXPECT_EQ(Palette::scheme_for_theme(-1), Palette::FollowSystem);
}

TEST(Palette, ColoursChangeOnlyWhenTheDarkFlagDoes) {
    Palette palette;
    int changes = 0;
    QObject context;
    QObject::connect(&palette, &Palette::colors_changed, &context, [&] { ++changes; });
    palette.set_system_scheme(Palette::Light);  // unknown → light: still light
    EXPECT_EQ(changes, 0);
    palette.set_color_scheme(Palette::Light);  // fixed light on a light desktop
    EXPECT_EQ(changes, 0);
    palette.set_system_scheme(Palette::Dark);  // ignored while fixed
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(palette.dark_scheme());
    palette.set_color_scheme(Palette::FollowSystem);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(palette.dark_scheme());
    EXPECT_EQ(palette.background(), QColor(0x1C, 0x1C, 0x1C));
}

TEST(Palette, DesktopAccentKeepsTheDefaultLightness) {
    const std::vector<QColor> desktop_accents{QColor(0x2E, 0x7D, 0x32), QColor(0xE9, 0x1E, 0x63),
                                              QColor(0xFF, 0xEB, 0x3B), QColor(0x00, 0x00, 0xFF),
                                              QColor(0x80, 0x80, 0x80)};
    for (const QColor& fallback : {QColor(0x00, 0x5F, 0xB8), QColor(0x60, 0xCD, 0xFF)}) {
        for (const QColor& desktop : desktop_accents) {
            SCOPED_TRACE(desktop.name().toStdString() + " over " + fallback.name().toStdString());
            const QColor adapted = Palette::adapt_accent(desktop, fallback);
            // 8-bit channels round the lightness a little.
            EXPECT_NEAR(lightness(adapted), lightness(fallback), 0.006);
            EXPECT_EQ(adapted.alpha(), 255);
            if (desktop.hslSaturationF() > 0.2F) {
                EXPECT_NEAR(adapted.hslHueF(), desktop.hslHueF(), 0.06);
            }
        }
    }
}

TEST(Palette, NoDesktopAccentKeepsTheDefault) {
    const QColor fallback(0x00, 0x5F, 0xB8);
    EXPECT_EQ(Palette::adapt_accent(QColor(255, 0, 0, 0), fallback), fallback);
    EXPECT_EQ(Palette::adapt_accent(QColor(), fallback), fallback);
    Palette palette;
    palette.set_system_accent(QColor(0, 200, 0, 0));
    EXPECT_EQ(palette.accent(), fallback);
}

TEST(Palette, AGreyAccentGivesAGreyOfTheDefaultLightness) {
    const QColor adapted = Palette::adapt_accent(QColor(0x80, 0x80, 0x80), QColor(0x00, 0x5F, 0xB8));
    EXPECT_LE(std::abs(adapted.red() - adapted.green()), 1);
    EXPECT_LE(std::abs(adapted.green() - adapted.blue()), 1);
}

}  // namespace
}  // namespace tandemdesk::ui
