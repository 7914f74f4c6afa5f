#pragma once

// What the window state objects share: a setter writes (and then notifies) only when the value
// differs, and a callback runs its handler only when one is installed.
//
//     class NoticesLike : public QObject {
//         Q_OBJECT
//         TD_STATE_FIELD(QString, hint_text, {})    // hint_text(), set_hint_text(), hint_text_changed()
//         TD_STATE_FIELD(bool, notice_visible, false)
//     public:
//         …
//     };

#include <cmath>
#include <functional>
#include <type_traits>
#include <utility>

#include <QtGui/QImage>

namespace tandemdesk::ui::detail {

template <typename T>
bool same_value(const T& a, const T& b) {
    return a == b;
}
// A NaN never equals itself: two NaNs count as the same, so writing one again stays quiet.
inline bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
// Comparing pixels would cost a full scan per frame; the same shared image is enough.
inline bool same_value(const QImage& a, const QImage& b) { return a.cacheKey() == b.cacheKey(); }

// True when `field` took the new value.
template <typename T>
bool assign(T& field, T value) {
    if (same_value(field, value)) return false;
    field = std::move(value);
    return true;
}

// How a getter hands out a field: numbers and flags by value, the rest by reference.
template <typename T>
using Read = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

// The handler's answer, or the default one when no handler is installed.
template <typename R, typename... Params, typename... Args>
R call(const std::function<R(Params...)>& handler, Args&&... args) {
    if (!handler) return R();
    return handler(std::forward<Args>(args)...);
}

}  // namespace tandemdesk::ui::detail

// One notifying property of a QObject state class: the Q_PROPERTY, its getter `name()`, the
// setter `set_name()` over detail::assign, the signal `name_changed()` and the member with its
// initial value. moc expands it as it expands any macro of an included header, so QML sees an
// ordinary property. It ends in a private section: the class says `public:` again after it.
#define TD_STATE_FIELD(Type, name, initial)                                                        \
    Q_PROPERTY(Type name READ name WRITE set_##name NOTIFY name##_changed)                       \
                                                                                                 \
public:                                                                                          \
    ::tandemdesk::ui::detail::Read<Type> name() const { return name##_; }                        \
    void set_##name(Type value) {                                                                \
        if (::tandemdesk::ui::detail::assign(name##_, std::move(value))) Q_EMIT name##_changed(); \
    }                                                                                            \
    Q_SIGNAL void name##_changed();                                                              \
                                                                                                 \
private:                                                                                         \
    Type name##_ = initial;
