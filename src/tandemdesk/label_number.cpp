// The slider labels' number: one decimal, halves away from zero, the locale's separator.
#include "label_number.hpp"

#include <cmath>

namespace tandemdesk::ui {

QString label_number(double value, const QLocale& locale) {
    double rounded = std::round(value * 10.0) / 10.0;
    // -0.04 rounds to a negative zero, which would read "-0".
    if (rounded == 0.0) rounded = 0.0;
    QString text = QString::number(rounded, 'f', QLocale::FloatingPointShortest);
    const QString point = locale.decimalPoint();
    if (point != QStringLiteral(".")) text.replace(QLatin1Char('.'), point);
    return text;
}

}  // namespace tandemdesk::ui
