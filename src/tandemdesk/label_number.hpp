#pragma once

// The number in the panel's slider labels: one decimal, halves away from zero, written in its
// shortest form with the locale's decimal separator.
//
//     label_number(0.25)                      // "0.3"
//     label_number(4.0)                       // "4"
//     label_number(1.25, QLocale(QLocale::German))  // "1,3"
//
// QML reaches it as the singleton LabelNumber: LabelNumber.text(value). Stateless; any thread.

#include <QtCore/QLocale>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace tandemdesk::ui {

QString label_number(double value, const QLocale& locale = QLocale());

class LabelNumber : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // label_number under the default locale.
    Q_INVOKABLE static QString text(double value) { return label_number(value); }
};

}  // namespace tandemdesk::ui
