// The window colours, light and dark, the desktop accent adapted in Oklab, and the text roles
// moved in Oklab lightness until they read against their surface.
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

QColor rgb(QRgb value) { return QColor::fromRgba(value); }

// Alpha multiplied by `keep`, back to 8 bits truncating unless the fraction exceeds one half.
QColor faded(const QColor& c, double keep) {
    const double alpha = std::clamp(c.alpha() * keep, 0.0, 255.0);
    // the slack keeps 230 × 0.7, a hair under 161 in binary, at 161
    double whole = std::floor(alpha + 1e-9);
    if (alpha - whole > 0.5 + 1e-9) whole += 1.0;
    QColor out = c;
    out.setAlpha(static_cast<int>(whole));
    return out;
}

// The tints of the banners and the failed row, as specified before they are made translucent,
// with the alpha they keep.
struct Tint {
    QRgb colour;
    double keep;
};
constexpr Tint hint_tint{0xFFD9534F, 0.18};
constexpr Tint control_tint{0xFF0A84FF, 0.18};
constexpr Tint lock_tint{0xFFFF9F0A, 0.18};
constexpr Tint notice_tint{0xFF3B82F6, 0.15};
constexpr Tint crash_tint{0xFFF59E0B, 0.15};
constexpr Tint failed_tint{0xFFD9534F, 0.15};
constexpr QRgb toast_card = 0xCC23252A;
constexpr QRgb display_pill = 0xB023252A;
constexpr QRgb pill_text_colour = 0xFFF0F2F5;

constexpr QRgb link_colour = 0xFF3B82F6;
constexpr QRgb warning_colour = 0xFFFF9F0A;
constexpr QRgb crash_action_colour = 0xFFF59E0B;
constexpr QRgb error_colour = 0xFFD9534F;
constexpr QRgb toast_text_colour = 0xFFF0F3F5;
constexpr QRgb toast_secondary_colour = 0xFF9AA0A6;
constexpr QRgb badge_symbol = 0xFFFFFFFF;

// The foreground's alpha kept by the secondary and muted roles.
constexpr double secondary_keep = 0.7;
constexpr double muted_keep = 0.5;

// The smallest text each role is drawn at: every one is small text, so 4.5:1 throughout.
struct Use {
    double pixel_size;
    bool bold;
};
constexpr Use text_use{11, false};
constexpr Use muted_use{10, false};
constexpr Use badge_use{15, true};

using Surface = Palette::Surface;
using TextRole = Palette::TextRole;

std::size_t slot(Surface s) { return static_cast<std::size_t>(s); }
std::size_t slot(TextRole r) { return static_cast<std::size_t>(r); }

// Lightness `l` at the hue of `hue_of`, with as much of its chroma as sRGB holds there, in 8 bits.
QColor at_lightness(const Lab& hue_of, double l) {
    const double chroma = std::hypot(hue_of.a, hue_of.b);
    if (chroma < 1e-4) {
        // A grey, made as one: the conversion's own rounding would tint it a step.
        const double linear = std::pow(std::clamp(l, 0.0, 1.0), 3);
        const int v = static_cast<int>(std::lround(std::clamp(from_linear(linear), 0.0, 1.0) * 255));
        return QColor(v, v, v);
    }
    const double hue = std::atan2(hue_of.b, hue_of.a);
    auto at = [&](double c) { return lab_to_linear({l, c * std::cos(hue), c * std::sin(hue)}); };
    double kept = chroma;
    if (!in_gamut(at(kept))) {
        double lo = 0.0, hi = chroma;
        for (int step = 0; step < 30; ++step) {
            const double mid = (lo + hi) / 2.0;
            (in_gamut(at(mid)) ? lo : hi) = mid;
        }
        kept = lo;
    }
    const QColor c = from_linear_rgb(at(kept), 1.0);
    return QColor(c.red(), c.green(), c.blue());
}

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

double Palette::relative_luminance(const QColor& c) {
    const auto linear = [](int channel) {
        const double v = channel / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

double Palette::contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a), lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double Palette::required_contrast(double pixel_size, bool bold) {
    return pixel_size >= 24.0 || (bold && pixel_size >= 18.66) ? 3.0 : 4.5;
}

QColor Palette::over(const QColor& top, const QColor& bottom) {
    const int a = top.alpha();
    const auto mix = [a](int t, int b) { return static_cast<int>(std::lround((t * a + b * (255 - a)) / 255.0)); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

QColor Palette::with_contrast(const QColor& colour, const QColor& against, double ratio) {
    const QColor base(against.red(), against.green(), against.blue());
    const QColor start = over(colour, base);
    const auto enough = [&](const QColor& c) { return contrast_ratio(c, base) >= ratio; };
    if (enough(start)) return start;
    const Lab lab = to_lab(start);
    // Away from the surface first; a colour just on the dark side of a dark surface may have to
    // cross it to reach the ratio.
    double end = lab.l <= to_lab(base).l ? 0.0 : 1.0;
    if (!enough(at_lightness(lab, end))) {
        end = 1.0 - end;
        if (!enough(at_lightness(lab, end))) {
            const QColor dark = at_lightness(lab, 0.0), light = at_lightness(lab, 1.0);
            return contrast_ratio(dark, base) >= contrast_ratio(light, base) ? dark : light;
        }
    }
    // Bisect between the failing start and the passing end; what is kept has been checked.
    double failing = lab.l, passing = end;
    QColor found = at_lightness(lab, end);
    for (int step = 0; step < 40; ++step) {
        const double mid = (failing + passing) / 2.0;
        const QColor c = at_lightness(lab, mid);
        if (enough(c)) {
            passing = mid;
            found = c;
        } else {
            failing = mid;
        }
    }
    return found;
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


QColor Palette::surface_fill(Surface s) const {
    const auto tint = [](const Tint& t) { return faded(rgb(t.colour), t.keep); };
    switch (s) {
    case Surface::Page: return background();
    case Surface::Card: return alternate_background();
    case Surface::HintBanner: return tint(hint_tint);
    case Surface::ControlBanner: return tint(control_tint);
    case Surface::LockBanner: return tint(lock_tint);
    case Surface::NoticeBanner: return tint(notice_tint);
    case Surface::CrashBanner: return tint(crash_tint);
    case Surface::FailedRow: return tint(failed_tint);
    case Surface::Toast: return rgb(toast_card);
    case Surface::Pill: return rgb(display_pill);
    }
    return background();
}

QColor Palette::surface(Surface s) const {
    // Cards are opaque; the rest lie over the window background.
    if (s == Surface::Pill) return over(surface_fill(s), QColor(Qt::white));
    return s == Surface::Card ? alternate_background() : over(surface_fill(s), background());
}

QColor Palette::text_color(Surface s, TextRole role) const {
    const bool dark = dark_scheme();
    if (!roles_ || roles_->dark != dark || roles_->accent != system_accent_) {
        Roles made{dark, system_accent_, {}};
        const QColor fg = foreground();
        for (std::size_t i = 0; i < surface_count; ++i) {
            const auto on = static_cast<Surface>(i);
            const QColor under = surface(on);
            const auto put = [&](TextRole r, const QColor& wanted, Use use) {
                made.text[i][slot(r)] = with_contrast(wanted, under, required_contrast(use.pixel_size, use.bold));
            };
            if (on == Surface::Pill) {
                put(TextRole::Text, rgb(pill_text_colour), text_use);
                continue;
            }
            if (on == Surface::Toast) {
                put(TextRole::Text, rgb(toast_text_colour), text_use);
                put(TextRole::Secondary, rgb(toast_secondary_colour), text_use);
                continue;
            }
            put(TextRole::Text, fg, text_use);
            put(TextRole::Secondary, faded(fg, secondary_keep), text_use);
            put(TextRole::Muted, faded(fg, muted_keep), muted_use);
            put(TextRole::Link, rgb(link_colour), text_use);
            put(TextRole::Accent, accent(), text_use);
            // The arrangement's warnings sit on the card and on a band of the lock tint.
            if (on == Surface::ControlBanner || on == Surface::Card || on == Surface::LockBanner)
                put(TextRole::Warning, rgb(warning_colour), text_use);
            if (on == Surface::CrashBanner) put(TextRole::Action, rgb(crash_action_colour), text_use);
            if (on == Surface::FailedRow) put(TextRole::Error, rgb(error_colour), text_use);
        }
        roles_ = std::move(made);
    }
    return roles_->text[slot(s)][slot(role)];
}

QColor Palette::badge_fill(Badge b) const {
    const QColor specified = b == Badge::Ready         ? rgb(0xFF30D158)
                             : b == Badge::NeedsAction ? rgb(0xFFFF9F0A)
                                                       : rgb(0xFF0A84FF);
    // The symbol stays white; the fill moves away from it, which darkens it.
    return with_contrast(specified, badge_text(), required_contrast(badge_use.pixel_size, badge_use.bold));
}

QColor Palette::badge_text() const { return rgb(badge_symbol); }

}  // namespace tandemdesk::ui
