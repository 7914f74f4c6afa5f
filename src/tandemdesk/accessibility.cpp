// The shell's accessible interface for Qt Quick items: Qt Quick's own, made to respect the
// item's enabled state. Qt's private headers stay in this file.
#include "accessibility.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtGui/QAccessible>
#include <QtQuick/QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace tandemdesk::ui {

namespace {

class ItemInterface final : public QAccessibleQuickItem {
public:
    explicit ItemInterface(QQuickItem* item) : QAccessibleQuickItem(item) {
        // Qt 6.4 sends no state change when an item is enabled or disabled; without one a screen
        // reader that keeps the states it was told keeps the old one.
        enabled_changed_ = QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }
    ~ItemInterface() override { QObject::disconnect(enabled_changed_); }
    ItemInterface(const ItemInterface&) = delete;
    ItemInterface& operator=(const ItemInterface&) = delete;

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!enabled()) {
            state.disabled = true;
            state.focusable = false;
            state.focused = false;
        }
        return state;
    }

    void doAction(const QString& action_name) override {
        if (enabled()) QAccessibleQuickItem::doAction(action_name);
    }

    void setCurrentValue(const QVariant& value) override {
        if (enabled()) QAccessibleQuickItem::setCurrentValue(value);
    }

private:
    // An item already gone counts as disabled: nothing is done on its behalf.
    bool enabled() const {
        const QQuickItem* quick_item = item();
        return quick_item != nullptr && quick_item->isEnabled();
    }

    QMetaObject::Connection enabled_changed_;
};

// Called for each class of the object's hierarchy, most derived first; answering at the class
// where Qt Quick's own factory answers leaves the classes that have an interface of their own
// (windows, pages) to it. The item's own flag is Qt's test of whether the item is exposed at all.
QAccessibleInterface* make_interface(const QString& class_name, QObject* object) {
    if (class_name != QLatin1StringView("QQuickItem")) return nullptr;
    auto* item = qobject_cast<QQuickItem*>(object);
    if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
    return new ItemInterface(item);
}

}  // namespace

void install_accessibility() { QAccessible::installFactory(&make_interface); }

}  // namespace tandemdesk::ui
