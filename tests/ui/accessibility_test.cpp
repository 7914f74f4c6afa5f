// Disabled controls as a screen reader meets them: reported disabled, their own state or an
// ancestor's, and deaf to accessibility actions and value changes until enabled again.
#include "accessibility.hpp"

#include <memory>

#include <gmock/gmock.h>

#include <QtGui/QAccessible>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

namespace tandemdesk::ui {
namespace {

// Each control counts the actions its QML handles, as the shell's controls do.
constexpr const char* k_controls = R"(
import QtQuick
import QtQuick.Controls
Item {
    property int presses: 0
    property int toggles: 0
    Button {
        objectName: "button"
        text: "Connect"
        enabled: false
        Accessible.onPressAction: presses++
    }
    Item {
        objectName: "group"
        Switch {
            objectName: "switch"
            text: "Natural scroll direction"
            Accessible.onToggleAction: toggles++
        }
    }
    Slider {
        objectName: "slider"
        Accessible.name: "Scroll speed"
        from: 0
        to: 10
        value: 5
        enabled: false
    }
}
)";

// Builds the QML tree afresh for each test, so the counters start at 0 and a control enabled by
// one test is disabled again in the next.
class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_accessibility();
        QQmlComponent component(&engine);
        component.setData(k_controls, QUrl());
        // create() gives the object to the caller, hence the unique_ptr. It returns null when the
        // QML does not compile, and errorString() then says why.
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    }

    // Searches by objectName through all levels, so "switch" is found inside "group". Null when
    // nothing matches.
    QQuickItem* item(const char* name) { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); }

    // The interface belongs to Qt's accessibility cache: tests must not delete it.
    QAccessibleInterface* interface_of(const char* name) {
        QQuickItem* found = item(name);
        return found != nullptr ? QAccessible::queryAccessibleInterface(found) : nullptr;
    }

    // A property that does not exist also reads as 0, so a misspelt name would pass a check for 0.
    int count(const char* property) { return root->property(property).toInt(); }

    // Declared before `root`, so it is destroyed after it: QML objects must not outlive their
    // engine.
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> root;
};

TEST_F(AccessibilityTest, ADisabledButtonSaysSoAndIgnoresPressUntilEnabled) {
    QAccessibleInterface* button = interface_of("button");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(button->actionInterface(), nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_TRUE(button->state().disabled);
    EXPECT_FALSE(button->state().focusable);
    // Still listed, so that a screen reader can say what the control would do.
    EXPECT_TRUE(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

    // The action goes through the accessible interface as a screen reader sends it, without a
    // mouse or key event that Qt Quick would itself withhold from a disabled item.
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(count("presses"), 0);

    // The same interface pointer is used on, so the state has to be read live and not remembered
    // from the first query.
    item("button")->setEnabled(true);
    EXPECT_FALSE(button->state().disabled);
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(count("presses"), 1);
}

// The switch's own `enabled` is never touched, only its parent's. The counter goes 1, 1, 2: the
// toggle in the middle is dropped, not queued for later.
TEST_F(AccessibilityTest, ADisabledAncestorDisablesTheControlsInIt) {
    QAccessibleInterface* toggle = interface_of("switch");
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(toggle->actionInterface(), nullptr);
    EXPECT_FALSE(toggle->state().disabled);
    toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(count("toggles"), 1);

    item("group")->setEnabled(false);
    EXPECT_TRUE(toggle->state().disabled);
    toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(count("toggles"), 1);

    item("group")->setEnabled(true);
    EXPECT_FALSE(toggle->state().disabled);
    toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(count("toggles"), 2);
}

TEST_F(AccessibilityTest, ADisabledSliderKeepsItsValue) {
    QAccessibleInterface* slider = interface_of("slider");
    ASSERT_NE(slider, nullptr);
    ASSERT_NE(slider->valueInterface(), nullptr);
    EXPECT_TRUE(slider->state().disabled);

    // 8 lies within the slider's range of 0 to 10, so a value still at 5 means the change was
    // refused and not clamped. The same call after enabling shows that the interface does work.
    slider->valueInterface()->setCurrentValue(8.0);
    EXPECT_DOUBLE_EQ(item("slider")->property("value").toDouble(), 5.0);

    item("slider")->setEnabled(true);
    slider->valueInterface()->setCurrentValue(8.0);
    EXPECT_DOUBLE_EQ(item("slider")->property("value").toDouble(), 8.0);
}

}  // namespace
}  // namespace tandemdesk::ui
