// The shell's accessible interfaces for Qt Quick items and windows: Qt Quick's own, made to
// respect the item's enabled state and to place themselves in the screen's pixels. Qt's private
// headers stay in this file.
#include "accessibility.hpp"

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtGui/QAccessible>
#include <QtGui/QWindow>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qaccessiblequickview_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace tandemdesk::ui {

namespace {

// Qt Quick gives its places in device-independent pixels; a screen reader (and anything that
// clicks where it is told) takes the screen's. With QT_SCALE_FACTOR=2 every box was at half its
// place and size.
bool scaled(const QWindow* window) { return window != nullptr && QHighDpiScaling::factor(window) != 1.0; }

QRect on_screen(const QRect& logical, const QWindow* window) {
    if (!scaled(window) || logical.isNull()) return logical;
    const qreal factor = QHighDpiScaling::factor(window);
    return {QHighDpi::toNativeGlobalPosition(logical.topLeft(), window), (QSizeF(logical.size()) * factor).toSize()};
}

class WindowInterface final : public QAccessibleQuickWindow {
public:
    using QAccessibleQuickWindow::QAccessibleQuickWindow;

    QRect rect() const override {
        return on_screen(QAccessibleQuickWindow::rect(), qobject_cast<const QWindow*>(object()));
    }
};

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
        // Qt calls every text role editable; one whose QML says read-only is not, or a screen
        // reader offers to type into it.
        if (state.readOnly) state.editable = false;
        // Qt judges "out of view" by the item's box against the window's; with the box in the
        // screen's pixels, the window's must be too.
        if (const QQuickItem* quick_item = item(); quick_item != nullptr && scaled(quick_item->window())) {
            const QWindow* window = quick_item->window();
            const bool shown = window->isVisible() && quick_item->isVisible() && !qFuzzyIsNull(quick_item->opacity());
            if (shown) {
                const QRect view = on_screen(viewRect(), window);
                const QRect box = rect();
                state.offscreen = state.invisible = view.isNull() || box.isNull() || !view.intersects(box);
            }
        }
        if (!enabled()) {
            state.disabled = true;
            state.focusable = false;
            state.focused = false;
        }
        return state;
    }

    // childAt() compares with rect(), so it takes the screen's pixels too.
    QRect rect() const override { return on_screen(QAccessibleQuickItem::rect(), window()); }

    // Qt lists a slider's Increase and Decrease for its role and again for its QML handlers;
    // a screen reader would offer each twice.
    QStringList actionNames() const override {
        QStringList names = QAccessibleQuickItem::actionNames();
        names.removeDuplicates();
        return names;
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

// Called for each class of the object's hierarchy, most derived first; answering at the classes
// where Qt Quick's own factory answers leaves the classes that have an interface of their own
// (pages) to it. The item's own flag is Qt's test of whether the item is exposed at all.
QAccessibleInterface* make_interface(const QString& class_name, QObject* object) {
    if (class_name == QLatin1StringView("QQuickWindow")) {
        auto* window = qobject_cast<QQuickWindow*>(object);
        return window == nullptr ? nullptr : new WindowInterface(window);
    }
    if (class_name != QLatin1StringView("QQuickItem")) return nullptr;
    auto* item = qobject_cast<QQuickItem*>(object);
    if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
    return new ItemInterface(item);
}

}  // namespace

void install_accessibility() { QAccessible::installFactory(&make_interface); }

}  // namespace tandemdesk::ui
