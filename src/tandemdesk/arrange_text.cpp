// The arrangement views' text and colour rules: size texts, half-away rounding, fading.
#include "arrange_text.hpp"

#include <cmath>
#include <algorithm>

namespace tandemdesk::ui {

qint64 round_half_away(double value) {
    if (std::isnan(value)) return 0;
    // std::round already rounds halves away from zero; the bounds keep the cast defined.
    constexpr double top = 9.0e18;
    if (value >= top) return static_cast<qint64>(top);
    if (value <= -top) return -static_cast<qint64>(top);
    return static_cast<qint64>(std::round(value));
}

QString ArrangeText::size_text(double w, double h) {
    return QString::number(round_half_away(w)) + QStringLiteral(" × ") + QString::number(round_half_away(h));
}

QColor ArrangeText::faded(const QColor& color, double f) {
    QColor out = color;
    const double alpha = color.alphaF() * (1.0 - f);
    out.setAlphaF(static_cast<float>(std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0)));
    return out;
}

}  // namespace tandemdesk::ui
