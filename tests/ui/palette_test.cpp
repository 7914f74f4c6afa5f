/*
 * Checks the colours Palette hands out against colour math worked out again here, so a mistake in
 * its own formulas cannot slip into the expected values. Oklab gives lightness, chroma and hue;
 * the WCAG formula gives contrast. In the table tests a specified #AARRGGBB colour is blended over
 * its surface and compared with Palette's answer: the same colour where it already reaches 4.5:1,
 * otherwise one moved in lightness just far enough, with its hue kept. Other tests cover the
 * choice of scheme, the adaptation of a desktop accent and the change signal.
 */
#include "palette.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <QtCore/QVariant>
#include <gtest/gtest.h>

namespace tandemdesk::ui {
namespace {

// Oklab of an sRGB colour, computed here on its own to check the adaptation and the roles.
struct Lab {
    // l runs from 0 for black to about 1 for white; a goes from green to red and b from blue to
    // yellow. A grey has both a and b near 0.
    double l, a, b;
    double chroma() const { return std::hypot(a, b); }
    // An angle in radians from -π to π. For a grey it is only rounding noise, so check the chroma
    // before comparing hues.
    double hue() const { return std::atan2(b, a); }
};

// Decodes the sRGB curve, mixes the linear channels into three cone-like responses, takes cube
// roots and mixes again. White is a quick check of the numbers: each row of the first matrix sums
// to 1, so l, m and s are 1 and the result is about {1, 0, 0}.
Lab oklab(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const double r = linear(c.redF()), g = linear(c.greenF()), b = linear(c.blueF());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

double lightness(const QColor& c) { return oklab(c).l; }

double hue_distance(const Lab& x, const Lab& y) {
    // Hue is circular, so the shorter way round counts. Hues of 3.1 and -3.1 differ by 6.2 as
    // plain numbers, but 2π - 6.2 is about 0.08.
    const double d = std::abs(x.hue() - y.hue());
    return std::min(d, 2 * std::numbers::pi - d);
}

// WCAG 2 relative luminance and contrast, written out from the formula.
double luminance(const QColor& c) {
    // Takes 8-bit channels. The threshold differs from the one in oklab(), but both fall between
    // 10/255 (0.0392) and 11/255 (0.0431), so for 8-bit input they pick the same branch.
    const auto linear = [](int v8) {
        const double v = v8 / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

double contrast(const QColor& x, const QColor& y) {
    const double a = luminance(x), b = luminance(y);
    // Taking the larger luminance on top makes the order of the arguments irrelevant and the
    // result at least 1. Black and white give 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// `top` (#AARRGGBB) over an opaque `bottom`.
QColor blend(const QColor& top, const QColor& bottom) {
    // For #e6000000 over #fafafa the alpha is 230/255, about 0.902, so each channel is 250 × 0.098
    // = 24.5, rounded to 25, which gives #191919. The result is opaque.
    const double a = top.alpha() / 255.0;
    const auto mix = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1.0 - a))); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

std::string hex(const QColor& c) { return c.name(QColor::HexArgb).toStdString(); }

// Within one step of 8 bits a channel.
::testing::AssertionResult near_colour(const QColor& got, const QColor& want) {
    // The tolerance covers a different order of rounding in Palette. Alpha gets none: a
    // translucent result is never accepted for an opaque one.
    if (std::abs(got.red() - want.red()) <= 1 && std::abs(got.green() - want.green()) <= 1 &&
        std::abs(got.blue() - want.blue()) <= 1 && got.alpha() == want.alpha()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << hex(got) << " is not " << hex(want);
}

TEST(Palette, ThemeChoiceMapsToTheScheme) {
    EXPECT_EQ(Palette::scheme_for_theme(0), Palette::FollowSystem);
    EXPECT_EQ(Palette::scheme_for_theme(1), Palette::Light);
    EXPECT_EQ(Palette::scheme_for_theme(2), Palette::Dark);
    // Values outside 0 to 2 fall back to the system's scheme, on either side of the range.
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
    // The dark system scheme set while light was fixed has been remembered, so following the
    // system again flips the flag now, with a single signal.
    palette.set_color_scheme(Palette::FollowSystem);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(palette.dark_scheme());
    EXPECT_EQ(palette.background(), QColor(0x1C, 0x1C, 0x1C));
}

TEST(Palette, DesktopAccentKeepsTheDefaultLightness) {
    // Dark green, pink, a very light yellow, a very dark blue and a grey: starting points that lie
    // on both sides of the fallbacks' lightness, plus one without a hue.
    const std::vector<QColor> desktop_accents{QColor(0x2E, 0x7D, 0x32), QColor(0xE9, 0x1E, 0x63),
                                              QColor(0xFF, 0xEB, 0x3B), QColor(0x00, 0x00, 0xFF),
                                              QColor(0x80, 0x80, 0x80)};
    // One dark and one light fallback, so accents have to move both up and down.
    for (const QColor& fallback : {QColor(0x00, 0x5F, 0xB8), QColor(0x60, 0xCD, 0xFF)}) {
        for (const QColor& desktop : desktop_accents) {
            SCOPED_TRACE(desktop.name().toStdString() + " over " + fallback.name().toStdString());
            const QColor adapted = Palette::adapt_accent(desktop, fallback);
            // 8-bit channels round the lightness a little.
            EXPECT_NEAR(lightness(adapted), lightness(fallback), 0.006);
            EXPECT_EQ(adapted.alpha(), 255);
            // The grey has no hue to compare. The hue tolerance is a fraction of a full turn, so
            // 0.06 is about 22 degrees.
            if (desktop.hslSaturationF() > 0.2F) {
                EXPECT_NEAR(adapted.hslHueF(), desktop.hslHueF(), 0.06);
            }
        }
    }
}

TEST(Palette, NoDesktopAccentKeepsTheDefault) {
    const QColor fallback(0x00, 0x5F, 0xB8);
    // An alpha of 0 means that there is no accent, whatever the other channels say; an invalid
    // QColor is treated the same way.
    EXPECT_EQ(Palette::adapt_accent(QColor(255, 0, 0, 0), fallback), fallback);
    EXPECT_EQ(Palette::adapt_accent(QColor(), fallback), fallback);
    Palette palette;
    // The same rule through the setter: the green must not leak into the accent.
    palette.set_system_accent(QColor(0, 200, 0, 0));
    EXPECT_EQ(palette.accent(), fallback);
}

TEST(Palette, AGreyAccentGivesAGreyOfTheDefaultLightness) {
    const QColor adapted = Palette::adapt_accent(QColor(0x80, 0x80, 0x80), QColor(0x00, 0x5F, 0xB8));
    // One step of slack for rounding each channel to 8 bits.
    EXPECT_LE(std::abs(adapted.red() - adapted.green()), 1);
    EXPECT_LE(std::abs(adapted.green() - adapted.blue()), 1);
}

TEST(PaletteContrast, TheFormulaOnKnownPairs) {
    const QColor white(0xFF, 0xFF, 0xFF), black(0, 0, 0);
    EXPECT_DOUBLE_EQ(Palette::contrast_ratio(black, white), 21.0);
    EXPECT_DOUBLE_EQ(Palette::contrast_ratio(white, black), 21.0);
    EXPECT_DOUBLE_EQ(Palette::contrast_ratio(white, white), 1.0);
    // #767676 is the lightest grey that reads on white, #777777 just misses.
    EXPECT_NEAR(Palette::contrast_ratio(QColor(0x76, 0x76, 0x76), white), 4.54, 0.01);
    EXPECT_NEAR(Palette::contrast_ratio(QColor(0x77, 0x77, 0x77), white), 4.48, 0.01);
    EXPECT_NEAR(Palette::relative_luminance(QColor(0xFF, 0, 0)), 0.2126, 1e-9);
    EXPECT_NEAR(Palette::relative_luminance(QColor(0, 0xFF, 0)), 0.7152, 1e-9);
    // alpha plays no part: a colour is composited before it is measured
    EXPECT_DOUBLE_EQ(Palette::relative_luminance(QColor(0, 0, 0, 0x10)), 0.0);
}

TEST(PaletteContrast, LargeTextNeedsThreeToOne) {
    struct Case {
        double px;
        bool bold;
        double ratio;
    };
    // The cases sit on both sides of the cutoffs, which are inclusive. In CSS pixels 24 is 18 pt,
    // and 18.66 is 14 pt cut to two decimals; the smaller one counts as large only when bold.
    for (const Case& c : {Case{11, false, 4.5}, Case{18.66, true, 3.0}, Case{18.6, true, 4.5},
                          Case{18.66, false, 4.5}, Case{23.9, false, 4.5}, Case{24, false, 3.0}, Case{24, true, 3.0}}) {
        SCOPED_TRACE(std::to_string(c.px) + (c.bold ? " bold" : ""));
        EXPECT_EQ(Palette::required_contrast(c.px, c.bold), c.ratio);
    }
    // #949494 on white is 3:1: enough for large text, moved for small
    const QColor grey(0x94, 0x94, 0x94), white(0xFF, 0xFF, 0xFF);
    ASSERT_GE(contrast(grey, white), 3.0);
    // A colour that already reaches the ratio comes back exactly as it was.
    EXPECT_EQ(Palette::with_contrast(grey, white, 3.0), grey);
    const QColor small = Palette::with_contrast(grey, white, 4.5);
    EXPECT_GE(contrast(small, white), 4.5);
    // The upper limit catches an overshoot; a result of plain black would pass the check before
    // this one.
    EXPECT_LT(contrast(small, white), 4.6);  // no darker than needed
    EXPECT_EQ(small.red(), small.green());
    EXPECT_EQ(small.green(), small.blue());
}

TEST(PaletteContrast, MovingLightnessEdgeCases) {
    const QColor white(0xFF, 0xFF, 0xFF);
    // translucent text is measured as it shows on the surface
    const QColor half_black(0, 0, 0, 0x80);
    // Any colour reaches 1:1, so nothing moves and only the blending shows: half-transparent black
    // on white becomes #7F7F7F.
    EXPECT_TRUE(near_colour(Palette::with_contrast(half_black, white, 1.0), blend(half_black, white)));
    // just darker than a dark surface: black cannot reach 4.5:1 there, so it crosses to light
    const QColor surface(0x22, 0x22, 0x22);
    // Even black reaches only about 1.3:1 on #222222, so staying on the darker side cannot
    // succeed.
    const QColor crossed = Palette::with_contrast(QColor(0x1A, 0x1A, 0x1A), surface, 4.5);
    EXPECT_GT(lightness(crossed), lightness(surface));
    EXPECT_GE(contrast(crossed, surface), 4.5);
    // both directions could reach 3:1 on mid grey: it goes the way it was already off
    const QColor mid(0x77, 0x77, 0x77);
    // On #777777 black reaches about 4.7:1 and white about 4.5:1, so 3:1 can be had either way.
    // The start is darker than the surface, so the result must be darker too.
    const QColor darker = Palette::with_contrast(QColor(0x6A, 0x6A, 0x6A), mid, 3.0);
    EXPECT_LT(lightness(darker), lightness(mid));
    EXPECT_GE(contrast(darker, mid), 3.0);
    // out of reach in both directions: the extreme that gets closest (black on mid grey)
    const QColor best = Palette::with_contrast(QColor(0x70, 0x70, 0x70), QColor(0x77, 0x77, 0x77), 10.0);
    // Neither extreme gets to 10:1, and black's 4.7 beats white's 4.5. The function still returns
    // a usable colour instead of an invalid one.
    EXPECT_EQ(best, QColor(0, 0, 0));
    // a saturated colour lightened past what sRGB holds at its chroma keeps its hue
    const QColor blue(0, 0, 0xFF), dark(0x10, 0x10, 0x10);
    // Pure blue starts at about 2.2:1 on this surface, so it has to become much lighter.
    const QColor lighter = Palette::with_contrast(blue, dark, 7.0);
    EXPECT_GE(contrast(lighter, dark), 7.0);
    EXPECT_GT(lightness(lighter), lightness(blue));
    // In radians, so the hue may drift by about 3 degrees.
    EXPECT_LT(hue_distance(oklab(lighter), oklab(blue)), 0.05);
}

// The surfaces as specified, each drawn over the window background, and every text role on
// each in both schemes, with no desktop accent and with a magenta one.
struct SurfaceCase {
    Palette::Surface surface;
    const char* name;
    const char* light;  // #AARRGGBB as drawn
    const char* dark;
};
// The alphas come from the transparency: 1 - 0.82 = 0.18, times 255 is 45.9, rounded to 46 or
// 0x2e; 1 - 0.85 = 0.15 gives 38 or 0x26. Page and card are opaque, so nothing below them shows
// through.
const SurfaceCase surfaces[] = {
    {Palette::Surface::Page, "page", "#fffafafa", "#ff1c1c1c"},
    {Palette::Surface::Card, "card", "#fff0f0f0", "#ff2c2c2c"},
    {Palette::Surface::HintBanner, "hint", "#2ed9534f", "#2ed9534f"},  // #D9534F transparentized by 0.82
    {Palette::Surface::ControlBanner, "control", "#2e0a84ff", "#2e0a84ff"},
    {Palette::Surface::LockBanner, "lock", "#2eff9f0a", "#2eff9f0a"},
    {Palette::Surface::NoticeBanner, "notice", "#263b82f6", "#263b82f6"},  // by 0.85
    {Palette::Surface::CrashBanner, "crash", "#26f59e0b", "#26f59e0b"},
    {Palette::Surface::FailedRow, "failed", "#26d9534f", "#26d9534f"},
    {Palette::Surface::Toast, "toast", "#cc23252a", "#cc23252a"},
    {Palette::Surface::Pill, "pill", "#b023252a", "#b023252a"},  // over the picture, taken as white
};

struct RoleCase {
    Palette::TextRole role;
    const char* name;
    // The derived alphas in the table below follow from the foreground's. 0xe6 is 230, so × 0.7 is
    // 161 (0xa1) and × 0.5 is 115 (0x73); for 255 they are 178.5 and 127.5, cut to 178 (0xb2) and
    // 127 (0x7f).
    const char* light;  // specified; "accent" for the palette's accent
    const char* dark;
};
// the foreground, with its alpha × 0.7 and × 0.5 (8 bits, truncated unless the fraction exceeds 0.5)
const RoleCase theme_roles[] = {
    {Palette::TextRole::Text, "text", "#e6000000", "#ffffffff"},
    {Palette::TextRole::Secondary, "secondary", "#a1000000", "#b2ffffff"},
    {Palette::TextRole::Muted, "muted", "#73000000", "#7fffffff"},
    {Palette::TextRole::Link, "link", "#ff3b82f6", "#ff3b82f6"},
    {Palette::TextRole::Accent, "accent", "accent", "accent"},
};

// Lists the roles a surface offers. A role left out here is expected to come back from Palette as
// an invalid colour, so adding a role to a surface means adding it here too.
std::vector<RoleCase> roles_on(Palette::Surface s) {
    using S = Palette::Surface;
    using R = Palette::TextRole;
    // Toast and pill keep one fixed look in both schemes, so their own colours replace the theme's
    // roles instead of adding to them.
    if (s == S::Toast) {
        return {{R::Text, "text", "#fff0f3f5", "#fff0f3f5"}, {R::Secondary, "secondary", "#ff9aa0a6", "#ff9aa0a6"}};
    }
    if (s == S::Pill) return {{R::Text, "text", "#fff0f2f5", "#fff0f2f5"}};
    std::vector<RoleCase> roles(std::begin(theme_roles), std::end(theme_roles));
    if (s == S::ControlBanner || s == S::Card || s == S::LockBanner)
        roles.push_back({R::Warning, "warning", "#ffff9f0a", "#ffff9f0a"});
    if (s == S::CrashBanner) roles.push_back({R::Action, "action", "#fff59e0b", "#fff59e0b"});
    if (s == S::FailedRow) roles.push_back({R::Error, "error", "#ffd9534f", "#ffd9534f"});
    return roles;
}

TEST(PaletteContrast, EveryRoleOnEverySurfaceReads) {
    // Count how often a colour had to move and how often it stayed, to show at the end that both
    // branches ran.
    int moved = 0, kept = 0;
    for (const bool dark : {false, true}) {
        // The first entry has alpha 0 and so stands for a desktop without an accent.
        for (const QColor& desktop_accent : {QColor(0, 0, 0, 0), QColor(0xFF, 0x00, 0xFF)}) {
            Palette palette;
            palette.set_color_scheme(dark ? Palette::Dark : Palette::Light);
            palette.set_system_accent(desktop_accent);
            const QColor window(dark ? "#1c1c1c" : "#fafafa");
            for (const SurfaceCase& sc : surfaces) {
                const QColor fill(dark ? sc.dark : sc.light);
                // What the eye sees behind the text. The toast's #cc23252a over the light page,
                // for example, becomes #4E5054.
                const QColor under = blend(fill, sc.surface == Palette::Surface::Pill ? QColor("#ffffff") : window);
                const std::string where = std::string(dark ? "dark " : "light ") + sc.name + " with accent " +
                                          hex(desktop_accent);
                SCOPED_TRACE(where);
                EXPECT_EQ(palette.surface_fill(sc.surface), fill);
                // An ASSERT, because each ratio below is measured against this colour and would
                // mean nothing if it were wrong.
                ASSERT_EQ(palette.surface(sc.surface), under) << hex(palette.surface(sc.surface));
                const std::vector<RoleCase> roles = roles_on(sc.surface);
                // Goes through all the roles, not only those listed for the surface, so one
                // offered where it does not belong is found as well.
                for (std::size_t r = 0; r < Palette::role_count; ++r) {
                    const auto role = static_cast<Palette::TextRole>(r);
                    const auto spec = std::ranges::find(roles, role, &RoleCase::role);
                    const QColor got = palette.text_color(sc.surface, role);
                    if (spec == roles.end()) {
                        EXPECT_FALSE(got.isValid()) << "role " << r << " has no place here";
                        continue;
                    }
                    SCOPED_TRACE(spec->name);
                    const std::string named = dark ? spec->dark : spec->light;
                    const QColor specified =
                        named == "accent" ? palette.accent() : QColor(QString::fromStdString(named));
                    // Muted and secondary text are translucent by specification, so contrast is
                    // judged on the blended colour and not on the raw value.
                    const QColor wanted = blend(specified, under);
                    ASSERT_TRUE(got.isValid());
                    EXPECT_EQ(got.alpha(), 255);
                    EXPECT_GE(contrast(got, under), 4.5) << hex(got) << " on " << hex(under);
                    // Already readable: Palette must leave the colour alone, apart from rounding.
                    if (contrast(wanted, under) >= 4.5) {
                        ++kept;
                        EXPECT_TRUE(near_colour(got, wanted));
                        continue;
                    }
                    ++moved;
                    // From here on the colour had to move. w is where it started, g where it ended
                    // and u the surface; the gap in lightness between g and u must have grown.
                    const Lab w = oklab(wanted), g = oklab(got), u = oklab(under);
                    // away from the surface, only as far as the ratio needs
                    EXPECT_GT(std::abs(g.l - u.l), std::abs(w.l - u.l)) << hex(got) << " from " << hex(wanted);
                    // Allows for the coarse steps of 8-bit channels but still rejects a jump to
                    // black or white where a small move would do.
                    EXPECT_LT(contrast(got, under), 4.5 + 0.25) << hex(got);
                    // Below this chroma the start counts as grey and must not pick up a tint. For
                    // coloured starts the hue is compared only if the result is colourful enough,
                    // because near grey one 8-bit step can swing the angle widely.
                    if (w.chroma() < 0.005) {
                        EXPECT_LT(g.chroma(), 0.005) << "a grey stays grey: " << hex(got);
                    } else if (g.chroma() > 0.03) {
                        EXPECT_LT(hue_distance(g, w), 0.06) << hex(got) << " from " << hex(wanted);
                    }
                }
            }
        }
    }
    // both outcomes are in the table, so neither branch above went untried
    EXPECT_GT(moved, 0);
    EXPECT_GT(kept, 0);
}

TEST(PaletteContrast, ShortfallsTheSchemesAsSpecifiedHave) {
    // the specified colours that miss 4.5:1 and so move, each checked against its surface here
    struct Case {
        bool dark;
        Palette::Surface surface;
        Palette::TextRole role;
        const char* specified;
        bool darker;
    };
    using S = Palette::Surface;
    using R = Palette::TextRole;
    // The last field is the expected direction: true where the colour gets darker, false where it
    // gets lighter.
    const Case cases[] = {
        {false, S::Page, R::Link, "#3b82f6", true},       // the link blue on the light page, about 3.6:1
        {false, S::Page, R::Muted, "#73000000", true},    // half the foreground's alpha
        {false, S::ControlBanner, R::Warning, "#ff9f0a", true},
        {false, S::CrashBanner, R::Action, "#f59e0b", true},
        {true, S::FailedRow, R::Error, "#d9534f", false},  // the red on its own dark tint
        {false, S::Toast, R::Secondary, "#9aa0a6", false},  // the toast's glass over the light page
    };
    for (const Case& c : cases) {
        Palette palette;
        palette.set_color_scheme(c.dark ? Palette::Dark : Palette::Light);
        const QColor under = palette.surface(c.surface);
        const QColor specified = blend(QColor(c.specified), under);
        SCOPED_TRACE(hex(specified) + " on " + hex(under));
        // Guards the table itself. A row whose colour already passed would not be moved, and the
        // direction check would then say nothing about shortfalls.
        ASSERT_LT(contrast(specified, under), 4.5);
        const QColor got = palette.text_color(c.surface, c.role);
        EXPECT_GE(contrast(got, under), 4.5);
        // Lightness is compared with the start, not with the surface, so this fixes which way the
        // colour moved.
        EXPECT_EQ(lightness(got) < lightness(specified), c.darker) << hex(got);
    }
}

TEST(PaletteContrast, BadgeFillsDarkenUnderTheirWhiteSymbol) {
    struct Case {
        Palette::Badge badge;
        const char* specified;
    };
    for (const bool dark : {false, true}) {
        Palette palette;
        palette.set_color_scheme(dark ? Palette::Dark : Palette::Light);
        EXPECT_EQ(palette.badge_text(), QColor(0xFF, 0xFF, 0xFF));
        for (const Case& c : {Case{Palette::Badge::Ready, "#30d158"}, Case{Palette::Badge::NeedsAction, "#ff9f0a"},
                              Case{Palette::Badge::Info, "#0a84ff"}}) {
            SCOPED_TRACE(c.specified);
            const QColor specified(c.specified);
            // Shows that the specified fill really falls short, so the darkening checked below is
            // needed.
            ASSERT_LT(contrast(specified, palette.badge_text()), 4.5);
            // The symbol stays white, so here the background gives way and not the foreground.
            const QColor fill = palette.badge_fill(c.badge);
            EXPECT_GE(contrast(fill, palette.badge_text()), 4.5) << hex(fill);
            // Keeps the fill from getting darker than the ratio calls for, with some room for
            // 8-bit steps.
            EXPECT_LT(contrast(fill, palette.badge_text()), 4.75) << hex(fill);
            EXPECT_LT(lightness(fill), lightness(specified));
            EXPECT_LT(hue_distance(oklab(fill), oklab(specified)), 0.06) << hex(fill);
        }
    }
}

TEST(PaletteContrast, RolesFollowASchemeOrAccentChange) {
    Palette palette;
    palette.set_color_scheme(Palette::Light);
    const QColor light_muted = palette.page_muted();
    const QColor light_accent = palette.notice_accent();
    palette.set_color_scheme(Palette::Dark);
    // Has never been through the light scheme, so equality with it proves that the switched
    // palette kept no stale colour.
    Palette fresh_dark;
    fresh_dark.set_color_scheme(Palette::Dark);
    EXPECT_NE(palette.page_muted(), light_muted);
    EXPECT_EQ(palette.page_muted(), fresh_dark.page_muted());
    palette.set_color_scheme(Palette::Light);
    // Switching back must restore the same colour, so repeated switches cannot add up to a drift.
    EXPECT_EQ(palette.notice_accent(), light_accent);
    palette.set_system_accent(QColor(0x2E, 0x7D, 0x32));
    EXPECT_NE(palette.notice_accent(), light_accent);
    // The new accent is a green, so its green channel must still lead after the move for contrast.
    EXPECT_GT(palette.notice_accent().green(), palette.notice_accent().blue());
    // the QML names read the same table
    EXPECT_EQ(palette.property("crash_action").value<QColor>(),
              palette.text_color(Palette::Surface::CrashBanner, Palette::TextRole::Action));
    EXPECT_EQ(palette.property("toast_secondary").value<QColor>(),
              palette.text_color(Palette::Surface::Toast, Palette::TextRole::Secondary));
    EXPECT_EQ(palette.property("badge_info").value<QColor>(), palette.badge_fill(Palette::Badge::Info));
}

}  // namespace
}  // namespace tandemdesk::ui
