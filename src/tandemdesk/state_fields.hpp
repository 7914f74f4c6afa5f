#pragma once

// What the window state objects share: a setter writes (and then notifies) only when the value
// differs, and a callback runs its handler only when one is installed.

#include <cmath>
#include <functional>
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

// The handler's answer, or the default one when no handler is installed.
template <typename R, typename... Params, typename... Args>
R call(const std::function<R(Params...)>& handler, Args&&... args) {
    if (!handler) return R();
    return handler(std::forward<Args>(args)...);
}

}  // namespace tandemdesk::ui::detail
