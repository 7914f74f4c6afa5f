// The window colours, light and dark, and the desktop accent adapted in Oklab.
#include "palette.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tandemdesk::ui {
namespace {

// Oklab: its lightness tracks what the eye sees, so an adapted accent keeps the contrast the
// default was chosen for, and its hues stay put as lightness changes (blue stays blue).
struct Lab {
    double l, a, b;
};

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double from_linear(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

Lab to_lab(const QColor& c) {
    const double r = to_linear(c.redF()), g = to_linear(c.greenF()), b = to_linear(c.blueF());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Linear RGB of an Oklab colour; may fall outside 0..1.
std::array<double, 3> lab_to_linear(const Lab& lab) {
    const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
    const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
    const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
    return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool in_gamut(const std::array<double, 3>& rgb) {
    constexpr double slack = 1e-9;
    return std::ranges::all_of(rgb, [](double c) { return c >= -slack && c <= 1.0 + slack; });
}

QColor from_linear_rgb(const std::array<double, 3>& rgb, double alpha) {
    const auto channel = [](double c) { return std::clamp(from_linear(std::clamp(c, 0.0, 1.0)), 0.0, 1.0); };
    return QColor::fromRgbF(static_cast<float>(channel(rgb[0])), static_cast<float>(channel(rgb[1])),
                            static_cast<float>(channel(rgb[2])), static_cast<float>(alpha));
}

QColor pick(bool dark, QColor light_value, QColor dark_value) { return dark ? dark_value : light_value; }

}  // namespace

int Palette::scheme_for_theme(int theme_index) {
    switch (theme_index) {
    case 1: return Light;
    case 2: return Dark;
    default: return FollowSystem;
    }
}

QColor Palette::adapt_accent(const QColor& desktop, const QColor& fallback) {
    if (!desktop.isValid() || desktop.alpha() == 0) return fallback;
    const Lab source = to_lab(desktop);
    const Lab target = to_lab(fallback);
    const double chroma = std::hypot(source.a, source.b);
    const double hue = std::atan2(source.b, source.a);
    // A strong hue at another lightness can leave sRGB; give up chroma, never hue or lightness.
    double lo = 0.0, hi = chroma;
    auto at = [&](double c) { return lab_to_linear({target.l, c * std::cos(hue), c * std::sin(hue)}); };
    if (!in_gamut(at(hi))) {
        for (int step = 0; step < 30; ++step) {
            const double mid = (lo + hi) / 2.0;
            (in_gamut(at(mid)) ? lo : hi) = mid;
        }
        hi = lo;
    }
    return from_linear_rgb(at(hi), fallback.alphaF());
}

void Palette::set_color_scheme(int scheme) { update_scheme(color_scheme_, scheme, &Palette::color_scheme_changed); }

void Palette::set_system_scheme(int scheme) {
    update_scheme(system_scheme_, scheme, &Palette::system_scheme_changed);
}

void Palette::update_scheme(int& field, int scheme, void (Palette::*changed)()) {
    if (field == scheme) return;
    const bool was_dark = dark_scheme();
    field = scheme;
    Q_EMIT(this->*changed)();
    // The colours notify only when the light/dark choice actually flipped.
    if (dark_scheme() != was_dark) Q_EMIT colors_changed();
}

void Palette::set_system_accent(const QColor& accent) {
    if (system_accent_ == accent) return;
    system_accent_ = accent;
    Q_EMIT system_accent_changed();
    Q_EMIT colors_changed();
}

bool Palette::dark_scheme() const {
    if (color_scheme_ == Dark) return true;
    if (color_scheme_ == Light) return false;
    return system_scheme_ == Dark;
}

QColor Palette::foreground() const { return pick(dark_scheme(), QColor(0, 0, 0, 0xE6), QColor(0xFF, 0xFF, 0xFF)); }
QColor Palette::background() const { return pick(dark_scheme(), QColor(0xFA, 0xFA, 0xFA), QColor(0x1C, 0x1C, 0x1C)); }
QColor Palette::alternate_background() const {
    return pick(dark_scheme(), QColor(0xF0, 0xF0, 0xF0), QColor(0x2C, 0x2C, 0x2C));
}
QColor Palette::border() const { return pick(dark_scheme(), QColor(0, 0, 0, 0x73), QColor(0xFF, 0xFF, 0xFF, 0x14)); }
QColor Palette::accent() const {
    return adapt_accent(system_accent_, pick(dark_scheme(), QColor(0x00, 0x5F, 0xB8), QColor(0x60, 0xCD, 0xFF)));
}

}  // namespace tandemdesk::ui
