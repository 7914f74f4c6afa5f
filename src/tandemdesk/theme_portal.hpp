#pragma once

// The desktop's colour scheme and accent colour, read from the desktop portal's settings
// (org.freedesktop.appearance: color-scheme, accent-color) and followed while the program runs.
// Qt 6.4 has no colour-scheme API of its own.
//
//   DesktopTheme::instance()->dark()        // C++, the session bus
//   DesktopTheme.dark, DesktopTheme.accent_color   // QML (a singleton of the module)
//
// No portal, or one without these keys: the scheme is Unknown, which counts as light, and
// there is no accent (a colour with alpha 0). The first answer arrives asynchronously, so
// the scheme starts Unknown; the portal appearing later on the bus is read then.
// UI thread only.

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVariant>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;
class QVariant;

namespace tandemdesk::ui {

class DesktopTheme final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int scheme READ scheme NOTIFY scheme_changed)
    Q_PROPERTY(bool dark READ dark NOTIFY scheme_changed)
    Q_PROPERTY(QColor accent_color READ accent_color NOTIFY accent_color_changed)

public:
    // The portal's own numbering.
    enum Scheme { Unknown = 0, Dark = 1, Light = 2 };
    Q_ENUM(Scheme)

    // Reads and follows the portal on `bus`.
    explicit DesktopTheme(const QDBusConnection& bus, QObject* parent = nullptr);

    // The process's theme on the session bus, made on first use and kept until the
    // application object goes.
    static DesktopTheme* instance();
    // For QML: the same object; the engine does not own it.
    static DesktopTheme* create(QQmlEngine* qml, QJSEngine* js);

    int scheme() const { return scheme_; }
    bool dark() const { return scheme_ == Dark; }
    // Alpha 0 when the desktop reports none.
    QColor accent_color() const { return accent_; }
    // Questions to the portal still unanswered (tests wait for 0).
    int pending_reads() const { return pending_reads_; }

Q_SIGNALS:
    void scheme_changed();
    void accent_color_changed();

private Q_SLOTS:
    void on_setting_changed(const QString& space, const QString& key, const QDBusVariant& value);

private:
    void read_all();
    void read_key(const QString& key, bool use_read_one);
    void apply(const QString& key, const QVariant& value);
    void set_scheme(int scheme);
    void set_accent(const QColor& accent);

    QDBusConnection bus_;
    int scheme_ = Unknown;
    QColor accent_{0, 0, 0, 0};
    int pending_reads_ = 0;
};

// What the portal's values mean, for any wrapping the portal used (Read wraps twice).
int scheme_from_portal(const QVariant& value);
QColor accent_from_portal(const QVariant& value);

}  // namespace tandemdesk::ui
