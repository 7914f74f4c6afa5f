#pragma once

// The colours the windows draw with, in a light and a dark variant, and the switch between
// them. Each window makes its own (QML: ThemePalette) and binds the inputs:
//
//     ThemePalette {
//         color_scheme: scheme_for_theme(state.theme_index)   // main window only
//         system_scheme: DesktopTheme.scheme
//         system_accent: DesktopTheme.accent_color
//     }
//
// color_scheme 0 follows system_scheme (Unknown counts as light), 1 is dark, 2 is light. Every
// colour notifies together with dark_scheme, so one write recolours everything bound to it.
// `accent` takes a desktop accent's hue and chroma at the default accent's lightness; an accent
// with alpha 0 means none. UI thread only.
//
// Text colours come as roles per surface, named <surface>_<role>:
//
//     Text { color: colors.notice_secondary }      // a notice banner's body line
//
// surfaces: page (the window background), card, the banner tints hint, control, lock (input lock
// and setup notice), notice, crash and failed (a failed transfer row), each drawn over the window
// background as <surface>_background, toast (the transfer toast's card, toast_background) and
// pill (the display window's status line, a dark glass over the picture: measured over white);
// roles: text, secondary (details, bodies), muted (descriptions, footers), link, accent, and
// control_warning, card_warning, lock_warning, crash_action, failed_error, toast_text, toast_secondary. A role is opaque: the
// colour as it shows on its surface, with at least 4.5:1 contrast against it. Where the chosen
// colour falls short its Oklab lightness moves away from the surface's, hue kept. Badge fills
// (badge_ready, badge_action, badge_info) darken instead, under badge_text.

#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <cstddef>
#include <optional>

namespace tandemdesk::ui {

class Palette : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ThemePalette)
    Q_PROPERTY(int color_scheme READ color_scheme WRITE set_color_scheme NOTIFY color_scheme_changed)
    Q_PROPERTY(int system_scheme READ system_scheme WRITE set_system_scheme NOTIFY system_scheme_changed)
    Q_PROPERTY(QColor system_accent READ system_accent WRITE set_system_accent NOTIFY system_accent_changed)
    Q_PROPERTY(bool dark_scheme READ dark_scheme NOTIFY colors_changed)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY colors_changed)
    Q_PROPERTY(QColor background READ background NOTIFY colors_changed)
    Q_PROPERTY(QColor alternate_background READ alternate_background NOTIFY colors_changed)
    Q_PROPERTY(QColor border READ border NOTIFY colors_changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY colors_changed)
    Q_PROPERTY(QColor page_text READ page_text NOTIFY colors_changed)
    Q_PROPERTY(QColor page_secondary READ page_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor page_muted READ page_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor page_link READ page_link NOTIFY colors_changed)
    Q_PROPERTY(QColor page_accent READ page_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor card_text READ card_text NOTIFY colors_changed)
    Q_PROPERTY(QColor card_secondary READ card_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor card_muted READ card_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor card_link READ card_link NOTIFY colors_changed)
    Q_PROPERTY(QColor card_accent READ card_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor card_warning READ card_warning NOTIFY colors_changed)
    Q_PROPERTY(QColor hint_text READ hint_text NOTIFY colors_changed)
    Q_PROPERTY(QColor hint_secondary READ hint_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor hint_muted READ hint_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor hint_link READ hint_link NOTIFY colors_changed)
    Q_PROPERTY(QColor hint_accent READ hint_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor control_text READ control_text NOTIFY colors_changed)
    Q_PROPERTY(QColor control_secondary READ control_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor control_muted READ control_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor control_link READ control_link NOTIFY colors_changed)
    Q_PROPERTY(QColor control_accent READ control_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor control_warning READ control_warning NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_text READ lock_text NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_secondary READ lock_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_muted READ lock_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_link READ lock_link NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_accent READ lock_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_warning READ lock_warning NOTIFY colors_changed)
    Q_PROPERTY(QColor notice_text READ notice_text NOTIFY colors_changed)
    Q_PROPERTY(QColor notice_secondary READ notice_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor notice_muted READ notice_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor notice_link READ notice_link NOTIFY colors_changed)
    Q_PROPERTY(QColor notice_accent READ notice_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_text READ crash_text NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_secondary READ crash_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_muted READ crash_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_link READ crash_link NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_accent READ crash_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_action READ crash_action NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_text READ failed_text NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_secondary READ failed_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_muted READ failed_muted NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_link READ failed_link NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_accent READ failed_accent NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_error READ failed_error NOTIFY colors_changed)
    Q_PROPERTY(QColor toast_text READ toast_text NOTIFY colors_changed)
    Q_PROPERTY(QColor toast_secondary READ toast_secondary NOTIFY colors_changed)
    Q_PROPERTY(QColor pill_text READ pill_text NOTIFY colors_changed)
    Q_PROPERTY(QColor hint_background READ hint_background NOTIFY colors_changed)
    Q_PROPERTY(QColor control_background READ control_background NOTIFY colors_changed)
    Q_PROPERTY(QColor lock_background READ lock_background NOTIFY colors_changed)
    Q_PROPERTY(QColor notice_background READ notice_background NOTIFY colors_changed)
    Q_PROPERTY(QColor crash_background READ crash_background NOTIFY colors_changed)
    Q_PROPERTY(QColor failed_background READ failed_background NOTIFY colors_changed)
    Q_PROPERTY(QColor toast_background READ toast_background NOTIFY colors_changed)
    Q_PROPERTY(QColor pill_background READ pill_background NOTIFY colors_changed)
    Q_PROPERTY(QColor badge_ready READ badge_ready NOTIFY colors_changed)
    Q_PROPERTY(QColor badge_action READ badge_action NOTIFY colors_changed)
    Q_PROPERTY(QColor badge_info READ badge_info NOTIFY colors_changed)
    Q_PROPERTY(QColor badge_text READ badge_text NOTIFY colors_changed)

public:
    // color_scheme's values; system_scheme uses the desktop's numbering (0 unknown, 1 dark, 2 light).
    enum Scheme { FollowSystem = 0, Dark = 1, Light = 2 };
    Q_ENUM(Scheme)

    // Where a text is drawn. The banners and the failed row are tints over the window
    // background; the toast's card is a dark glass over it, the display window's pill one over
    // the picture (taken as white, where light text reads worst).
    enum class Surface {
        Page,
        Card,
        HintBanner,
        ControlBanner,
        LockBanner,
        NoticeBanner,
        CrashBanner,
        FailedRow,
        Toast,
        Pill,  // the display window's status line over the picture
    };
    static constexpr std::size_t surface_count = 10;
    // Not every surface has every role: Warning is the control banner's, the card's and the
    // lock tint's, Action the crash banner's, Error the failed row's; the toast has Text and
    // Secondary only, the pill Text only.
    enum class TextRole { Text, Secondary, Muted, Link, Accent, Warning, Action, Error };
    static constexpr std::size_t role_count = 8;
    enum class Badge { Ready, NeedsAction, Info };

    explicit Palette(QObject* parent = nullptr) : QObject(parent) {}

    // The settings page's theme choice (0 system, 1 light, 2 dark; anything else is system).
    Q_INVOKABLE static int scheme_for_theme(int theme_index);
    // `fallback` recoloured with the hue and chroma of `desktop`; `fallback` itself when
    // `desktop` is invalid or fully transparent.
    static QColor adapt_accent(const QColor& desktop, const QColor& fallback);

    // WCAG 2: the relative luminance of an sRGB colour (alpha ignored) and the contrast ratio
    // of two, 1 to 21.
    static double relative_luminance(const QColor& c);
    static double contrast_ratio(const QColor& a, const QColor& b);
    // 3 for large text (24 px, or 18.66 px bold), else 4.5.
    static double required_contrast(double pixel_size, bool bold);
    // `top` drawn over the opaque `bottom`, 8 bits a channel.
    static QColor over(const QColor& top, const QColor& bottom);
    // `colour` as drawn over the opaque `against`, with at least `ratio` contrast to it: as it
    // is when it has that, else with its Oklab lightness moved away from against's (a and b
    // kept, chroma given up only to stay in sRGB) just far enough. When that direction cannot
    // reach the ratio the other one is tried, and when neither can, the extreme with the most
    // contrast is taken.
    static QColor with_contrast(const QColor& colour, const QColor& against, double ratio);

    int color_scheme() const { return color_scheme_; }
    void set_color_scheme(int scheme);
    int system_scheme() const { return system_scheme_; }
    void set_system_scheme(int scheme);
    QColor system_accent() const { return system_accent_; }
    void set_system_accent(const QColor& accent);

    bool dark_scheme() const;
    QColor foreground() const;
    QColor background() const;
    QColor alternate_background() const;
    QColor border() const;
    QColor accent() const;

    // The surface as a text on it sees it (opaque), and as it is drawn (the tints translucent,
    // over the window background).
    QColor surface(Surface s) const;
    QColor surface_fill(Surface s) const;
    // The role's colour on `s`; invalid when `s` has no such role.
    QColor text_color(Surface s, TextRole role) const;
    QColor badge_fill(Badge b) const;

    QColor page_text() const { return text_color(Surface::Page, TextRole::Text); }
    QColor page_secondary() const { return text_color(Surface::Page, TextRole::Secondary); }
    QColor page_muted() const { return text_color(Surface::Page, TextRole::Muted); }
    QColor page_link() const { return text_color(Surface::Page, TextRole::Link); }
    QColor page_accent() const { return text_color(Surface::Page, TextRole::Accent); }
    QColor card_text() const { return text_color(Surface::Card, TextRole::Text); }
    QColor card_secondary() const { return text_color(Surface::Card, TextRole::Secondary); }
    QColor card_muted() const { return text_color(Surface::Card, TextRole::Muted); }
    QColor card_link() const { return text_color(Surface::Card, TextRole::Link); }
    QColor card_accent() const { return text_color(Surface::Card, TextRole::Accent); }
    QColor card_warning() const { return text_color(Surface::Card, TextRole::Warning); }
    QColor hint_text() const { return text_color(Surface::HintBanner, TextRole::Text); }
    QColor hint_secondary() const { return text_color(Surface::HintBanner, TextRole::Secondary); }
    QColor hint_muted() const { return text_color(Surface::HintBanner, TextRole::Muted); }
    QColor hint_link() const { return text_color(Surface::HintBanner, TextRole::Link); }
    QColor hint_accent() const { return text_color(Surface::HintBanner, TextRole::Accent); }
    QColor control_text() const { return text_color(Surface::ControlBanner, TextRole::Text); }
    QColor control_secondary() const { return text_color(Surface::ControlBanner, TextRole::Secondary); }
    QColor control_muted() const { return text_color(Surface::ControlBanner, TextRole::Muted); }
    QColor control_link() const { return text_color(Surface::ControlBanner, TextRole::Link); }
    QColor control_accent() const { return text_color(Surface::ControlBanner, TextRole::Accent); }
    QColor control_warning() const { return text_color(Surface::ControlBanner, TextRole::Warning); }
    QColor lock_text() const { return text_color(Surface::LockBanner, TextRole::Text); }
    QColor lock_secondary() const { return text_color(Surface::LockBanner, TextRole::Secondary); }
    QColor lock_muted() const { return text_color(Surface::LockBanner, TextRole::Muted); }
    QColor lock_link() const { return text_color(Surface::LockBanner, TextRole::Link); }
    QColor lock_accent() const { return text_color(Surface::LockBanner, TextRole::Accent); }
    QColor lock_warning() const { return text_color(Surface::LockBanner, TextRole::Warning); }
    QColor notice_text() const { return text_color(Surface::NoticeBanner, TextRole::Text); }
    QColor notice_secondary() const { return text_color(Surface::NoticeBanner, TextRole::Secondary); }
    QColor notice_muted() const { return text_color(Surface::NoticeBanner, TextRole::Muted); }
    QColor notice_link() const { return text_color(Surface::NoticeBanner, TextRole::Link); }
    QColor notice_accent() const { return text_color(Surface::NoticeBanner, TextRole::Accent); }
    QColor crash_text() const { return text_color(Surface::CrashBanner, TextRole::Text); }
    QColor crash_secondary() const { return text_color(Surface::CrashBanner, TextRole::Secondary); }
    QColor crash_muted() const { return text_color(Surface::CrashBanner, TextRole::Muted); }
    QColor crash_link() const { return text_color(Surface::CrashBanner, TextRole::Link); }
    QColor crash_accent() const { return text_color(Surface::CrashBanner, TextRole::Accent); }
    QColor crash_action() const { return text_color(Surface::CrashBanner, TextRole::Action); }
    QColor failed_text() const { return text_color(Surface::FailedRow, TextRole::Text); }
    QColor failed_secondary() const { return text_color(Surface::FailedRow, TextRole::Secondary); }
    QColor failed_muted() const { return text_color(Surface::FailedRow, TextRole::Muted); }
    QColor failed_link() const { return text_color(Surface::FailedRow, TextRole::Link); }
    QColor failed_accent() const { return text_color(Surface::FailedRow, TextRole::Accent); }
    QColor failed_error() const { return text_color(Surface::FailedRow, TextRole::Error); }
    QColor toast_text() const { return text_color(Surface::Toast, TextRole::Text); }
    QColor toast_secondary() const { return text_color(Surface::Toast, TextRole::Secondary); }
    QColor pill_text() const { return text_color(Surface::Pill, TextRole::Text); }
    QColor hint_background() const { return surface_fill(Surface::HintBanner); }
    QColor control_background() const { return surface_fill(Surface::ControlBanner); }
    QColor lock_background() const { return surface_fill(Surface::LockBanner); }
    QColor notice_background() const { return surface_fill(Surface::NoticeBanner); }
    QColor crash_background() const { return surface_fill(Surface::CrashBanner); }
    QColor failed_background() const { return surface_fill(Surface::FailedRow); }
    QColor toast_background() const { return surface_fill(Surface::Toast); }
    QColor pill_background() const { return surface_fill(Surface::Pill); }
    QColor badge_ready() const { return badge_fill(Badge::Ready); }
    QColor badge_action() const { return badge_fill(Badge::NeedsAction); }
    QColor badge_info() const { return badge_fill(Badge::Info); }
    QColor badge_text() const;

Q_SIGNALS:
    void color_scheme_changed();
    void system_scheme_changed();
    void system_accent_changed();
    void colors_changed();

private:
    void update_scheme(int& field, int scheme, void (Palette::*changed)());

    int color_scheme_ = FollowSystem;
    int system_scheme_ = 0;
    QColor system_accent_{0, 0, 0, 0};

    // The roles of the scheme and accent they were worked out for; the search runs once per change.
    struct Roles {
        bool dark = false;
        QColor accent;
        std::array<std::array<QColor, role_count>, surface_count> text;
    };
    mutable std::optional<Roles> roles_;
};

}  // namespace tandemdesk::ui
