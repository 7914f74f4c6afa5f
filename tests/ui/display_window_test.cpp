#include <memory>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "display_state.hpp"

namespace tandemdesk::ui {
namespace {

TEST(DisplayWindowContent, EscapeReachesCloseWithoutAClickFirst) {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import Tandemdesk\nDisplayWindow {}\n", QUrl());
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    auto* state = qobject_cast<DisplayState*>(root->property("state").value<QObject*>());
    ASSERT_NE(state, nullptr);
    std::vector<const char*> calls;
    state->set_handlers({.close_display = [&] { calls.push_back("close"); },
                         .stop_display = [&] { calls.push_back("stop"); }});
    window->show();
    QCoreApplication::processEvents();

    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(window, &other);
    EXPECT_TRUE(calls.empty());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &escape);
    EXPECT_EQ(calls, (std::vector<const char*>{"close"}));
}

}  // namespace
}  // namespace tandemdesk::ui
