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

#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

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

public:
    // color_scheme's values; system_scheme uses the desktop's numbering (0 unknown, 1 dark, 2 light).
    enum Scheme { FollowSystem = 0, Dark = 1, Light = 2 };
    Q_ENUM(Scheme)

    explicit Palette(QObject* parent = nullptr) : QObject(parent) {}

    // The settings page's theme choice (0 system, 1 light, 2 dark; anything else is system).
    Q_INVOKABLE static int scheme_for_theme(int theme_index);
    // `fallback` recoloured with the hue and chroma of `desktop`; `fallback` itself when
    // `desktop` is invalid or fully transparent.
    static QColor adapt_accent(const QColor& desktop, const QColor& fallback);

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
};

}  // namespace tandemdesk::ui
