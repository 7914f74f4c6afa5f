// The desktop's colour scheme and accent from the portal's settings, followed as they change.
#include "theme_portal.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusVariant>
#include <QtQml/QJSEngine>

namespace tandemdesk::ui {

namespace {

// Mirrors two desktop settings, colour scheme and accent, into a QObject that QML can bind to.
// Values arrive by two routes, asynchronous reads and the portal's change signal, and both end in
// apply, which decodes them and notifies only on a difference. Reads go out at construction and
// again whenever the portal registers on the bus. When the portal leaves or a read fails, the last
// known values stay.
constexpr const char* k_service = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_appearance = "org.freedesktop.appearance";
constexpr const char* k_scheme_key = "color-scheme";
constexpr const char* k_accent_key = "accent-color";

QString latin(const char* text) { return QString::fromLatin1(text); }

// Peels until something other than a QDBusVariant is left, so both decoders work for any depth: a
// scheme of 1 wrapped twice and one wrapped once both come out as 1.
QVariant unwrapped(QVariant value) {
    // Read answers a variant inside a variant; ReadOne and SettingChanged one level.
    while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

int scheme_from_portal(const QVariant& value) {
    const auto v = unwrapped(value);
    bool ok = false;
    const auto n = v.toLongLong(&ok);
    // QVariant would also convert the text "1" or a true to the number 1, so those types are
    // turned away by name. Of the numbers, 1 is Dark, 2 is Light, and 3 falls through to Unknown.
    if (!ok || v.userType() == QMetaType::QString || v.userType() == QMetaType::Bool) return DesktopTheme::Unknown;
    if (n == DesktopTheme::Dark || n == DesktopTheme::Light) return static_cast<int>(n);
    return DesktopTheme::Unknown;
}

QColor accent_from_portal(const QVariant& value) {
    const auto v = unwrapped(value);
    const QColor none(0, 0, 0, 0);
    // A D-Bus structure arrives still packed in a QDBusArgument; any other type cannot be a colour
    // triple.
    if (v.userType() != qMetaTypeId<QDBusArgument>()) return none;
    const auto arg = v.value<QDBusArgument>();
    // Checked before unpacking, since reading three doubles from another layout would not give a
    // colour.
    if (arg.currentSignature() != QLatin1String("(ddd)")) return none;
    // The starting values lie outside 0..1, so a component left unread ends as no accent rather
    // than as black.
    double r = -1;
    double g = -1;
    double b = -1;
    arg.beginStructure();
    arg >> r >> g >> b;
    arg.endStructure();
    // Values outside 0..1 mean "no accent" to the portal.
    const auto in_range = [](double c) { return c >= 0.0 && c <= 1.0; };
    if (!in_range(r) || !in_range(g) || !in_range(b)) return none;
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

DesktopTheme::DesktopTheme(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
    // Without a bus the object stays usable with its defaults: scheme Unknown, accent alpha 0, no
    // reads pending.
    if (!bus_.isConnected()) return;
    // The slot is found by its signature's type names: QDBusVariant must be known by name
    // before the first connect, or the signal is never delivered.
    qRegisterMetaType<QDBusVariant>();
    // Subscribing comes before the first read, so a change made between the two is not missed.
    bus_.connect(latin(k_service), latin(k_path), latin(k_interface), QStringLiteral("SettingChanged"), this,
                 SLOT(on_setting_changed(QString, QString, QDBusVariant)));
    // A portal that starts after us (or again) is read when it arrives.
    auto* watcher = new QDBusServiceWatcher(latin(k_service), bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { read_all(); });
    read_all();
}

DesktopTheme* DesktopTheme::instance() {
    // The application object owns the theme and deletes it; the QPointer then turns null, and a
    // later call builds a new one instead of returning a dangling pointer.
    static QPointer<DesktopTheme> theme;
    if (!theme) theme = new DesktopTheme(QDBusConnection::sessionBus(), QCoreApplication::instance());
    return theme;
}

DesktopTheme* DesktopTheme::create(QQmlEngine*, QJSEngine*) {
    auto* theme = instance();
    // The same object also serves C++ callers, so the QML engine must not delete it when it shuts
    // down.
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

void DesktopTheme::read_all() {
    read_key(latin(k_scheme_key), true);
    read_key(latin(k_accent_key), true);
}

void DesktopTheme::read_key(const QString& key, bool use_read_one) {
    auto call = QDBusMessage::createMethodCall(latin(k_service), latin(k_path), latin(k_interface),
                                               use_read_one ? QStringLiteral("ReadOne") : QStringLiteral("Read"));
    call << latin(k_appearance) << key;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // The finished signal comes through the event loop, so the count goes up before any answer can
    // bring it down.
    ++pending_reads_;
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, key, use_read_one](QDBusPendingCallWatcher* w) {
        // The watcher is still emitting its signal here; deleting it at once would destroy the
        // sender in the middle of its call.
        w->deleteLater();
        --pending_reads_;
        const QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isError()) {
            // Portals older than ReadOne only have Read.
            if (use_read_one && reply.error().type() == QDBusError::UnknownMethod) read_key(key, false);
            return;
        }
        apply(key, QVariant::fromValue(reply.value()));
    });
}

void DesktopTheme::on_setting_changed(const QString& space, const QString& key, const QDBusVariant& value) {
    // The signal covers every settings namespace, and another one could use the same key names.
    if (space != latin(k_appearance)) return;
    apply(key, QVariant::fromValue(value));
}

void DesktopTheme::apply(const QString& key, const QVariant& value) {
    if (key == latin(k_scheme_key)) {
        set_scheme(scheme_from_portal(value));
    } else if (key == latin(k_accent_key)) {
        set_accent(accent_from_portal(value));
    }
}

void DesktopTheme::set_scheme(int scheme) {
    // A repeated value stays quiet; a real change also re-evaluates dark, which shares this
    // signal.
    if (scheme == scheme_) return;
    scheme_ = scheme;
    Q_EMIT scheme_changed();
}

void DesktopTheme::set_accent(const QColor& accent) {
    // An answer of no accent equals the starting colour, so on a desktop without one nothing is
    // notified.
    if (accent == accent_) return;
    accent_ = accent;
    Q_EMIT accent_color_changed();
}

}  // namespace tandemdesk::ui
