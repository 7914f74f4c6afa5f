#pragma once

// Small text and colour rules of the arrangement views, shared by the card, the tiles and the
// selection card. QML reaches them as the singleton ArrangeText:
//
//     ArrangeText.size_text(1919.5, 1080)        // "1920 × 1080"
//     ArrangeText.faded(colors.foreground, 0.45) // alpha × 0.55
//
// Stateless; any thread.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

namespace tandemdesk::ui {

// To the nearest integer with halves away from zero; NaN gives 0 and infinities saturate,
// so a text never reads "nan".
qint64 round_half_away(double value);

class ArrangeText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // W " × " H, each rounded by round_half_away and written without decimals.
    Q_INVOKABLE static QString size_text(double w, double h);
    // `color` with its alpha multiplied by (1 − f), clamped to 0..1.
    Q_INVOKABLE static QColor faded(const QColor& color, double f);
};

}  // namespace tandemdesk::ui
