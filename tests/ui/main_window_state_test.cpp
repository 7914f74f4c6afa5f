#include "main_window_state.hpp"

#include <memory>
#include <string>
#include <vector>

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExpression>

#include <gtest/gtest.h>

#include "display_state.hpp"
#include "list_models.hpp"
#include "main_window_recorder.hpp"
#include "toast_state.hpp"

namespace tandemdesk::ui {
namespace {

using testing::MainWindowRecorder;

// Counts the emissions of one signal, found by its index.
class SignalCounter final : public QObject {
    Q_OBJECT

public:
    SignalCounter(QObject* sender, const QMetaMethod& signal) {
        QObject::connect(sender, signal, this, metaObject()->method(metaObject()->indexOfSlot("hit()")));
    }
    int count = 0;

public Q_SLOTS:
    void hit() { ++count; }
};

// A value of the property's type that differs from `current`.
QVariant other_value(const QVariant& current) {
    switch (current.typeId()) {
    case QMetaType::Bool: return !current.toBool();
    case QMetaType::Int: return current.toInt() + 1;
    case QMetaType::LongLong: return current.toLongLong() + 1;
    case QMetaType::Double: return current.toDouble() + 0.25;
    case QMetaType::QString: return current.toString() + QStringLiteral("x");
    case QMetaType::QImage: {
        QImage image(2, 2, QImage::Format_RGBA8888);
        image.fill(Qt::red);
        return image;
    }
    default: return {};
    }
}

// Every writable property of `object` notifies once for a new value and not for the same one.
void expect_each_property_notifies_only_on_change(QObject& object) {
    const QMetaObject* meta = object.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isWritable()) continue;
        SCOPED_TRACE(property.name());
        ASSERT_TRUE(property.hasNotifySignal());
        SignalCounter counter(&object, property.notifySignal());
        const QVariant changed = other_value(property.read(&object));
        ASSERT_TRUE(changed.isValid()) << "no test value for type " << property.typeName();
        ASSERT_TRUE(property.write(&object, changed));
        EXPECT_EQ(property.read(&object), changed);
        EXPECT_EQ(counter.count, 1);
        ASSERT_TRUE(property.write(&object, changed));
        EXPECT_EQ(counter.count, 1);
    }
}

TEST(MainWindowState, DefaultsAreThoseOfAFreshWindow) {
    MainWindowState state;
    struct Default {
        const char* name;
        QVariant value;
    };
    const std::vector<Default> defaults{
        {"arrangement_open", false},        {"device_panel_open", false},       {"settings_open", false},
        {"setup_guide_open", false},        {"arrange_bounds_w", 0.0},          {"arrange_unreachable_count", 0},
        {"extend_supported", false},        {"ui_input_locked", false},         {"notice_visible", false},
        {"crash_notice_visible", false},    {"pairing_visible", false},         {"panel_pointer_speed", 1.5},
        {"panel_fast_move_boost", 3.0},     {"panel_scroll_speed", 1.0},        {"panel_invert_scroll", false},
        {"panel_translate_modifiers", false}, {"panel_trusted", false},         {"theme_index", 0},
        {"auto_discover_switch", true},     {"auto_connect_switch", false},     {"clipboard_sync_switch", true},
        {"hide_remote_cursor_switch", true}, {"keep_awake_switch", true},       {"close_to_tray_switch", true},
        {"launch_at_login_switch", true},   {"auto_update_switch", true},       {"switch_hotkeys_switch", true},
        {"share_keyboard_switch", false},   {"show_stats_switch", true},        {"update_available", false},
        {"bridge_running", false},          {"setup_needs_action", false},
    };
    for (const auto& [name, value] : defaults) {
        EXPECT_EQ(state.property(name), value) << name;
    }
    // Every text starts empty, every list without rows, and the QR code without an image.
    const QMetaObject* meta = state.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        SCOPED_TRACE(property.name());
        const QVariant value = property.read(&state);
        if (value.typeId() == QMetaType::QString) {
            EXPECT_TRUE(value.toString().isEmpty());
        }
        if (auto* model = value.value<QAbstractListModel*>()) {
            EXPECT_EQ(model->rowCount(), 0);
        }
    }
    EXPECT_TRUE(state.bridge_qr().isNull());
}

TEST(MainWindowState, ListsAreDistinctModelsThatNeverChange) {
    MainWindowState state;
    const std::vector<QAbstractListModel*> lists{state.computers(), state.arrange_tiles(), state.arrange_unplaced(),
                                                 state.transfers(), state.setup_items()};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        ASSERT_NE(lists[i], nullptr);
        for (std::size_t j = i + 1; j < lists.size(); ++j) EXPECT_NE(lists[i], lists[j]);
    }
    EXPECT_EQ(state.arrange_tiles(), static_cast<QAbstractListModel*>(&state.arrange_tiles_model()));
    EXPECT_EQ(state.arrange_unplaced(), static_cast<QAbstractListModel*>(&state.arrange_unplaced_model()));
}

TEST(MainWindowState, EveryPropertyNotifiesOnlyOnAChange) {
    MainWindowState main_state;
    expect_each_property_notifies_only_on_change(main_state);
    ToastState toast_state;
    expect_each_property_notifies_only_on_change(toast_state);
    DisplayState display_state;
    expect_each_property_notifies_only_on_change(display_state);
}

TEST(MainWindowState, ANanWrittenTwiceNotifiesOnce) {
    MainWindowState state;
    SignalCounter counter(&state, QMetaMethod::fromSignal(&MainWindowState::panel_scroll_speed_changed));
    state.set_panel_scroll_speed(std::nan(""));
    state.set_panel_scroll_speed(std::nan(""));
    EXPECT_EQ(counter.count, 1);
}

// Calls a callback by name, as QML does.
void invoke(QObject& object, const char* name, const QVariantList& args) {
    const QMetaObject* meta = object.metaObject();
    int index = -1;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).name() == name) index = i;
    }
    ASSERT_GE(index, 0) << name;
    const QMetaMethod method = meta->method(index);
    ASSERT_EQ(method.parameterCount(), args.size()) << name;
    std::vector<QGenericArgument> generic;
    for (int i = 0; i < args.size(); ++i) {
        ASSERT_EQ(args[i].metaType(), method.parameterMetaType(i)) << name << " argument " << i;
        generic.emplace_back(args[i].typeName(), args[i].constData());
    }
    generic.resize(10);
    ASSERT_TRUE(method.invoke(&object, Qt::DirectConnection, generic[0], generic[1], generic[2], generic[3],
                              generic[4], generic[5], generic[6], generic[7], generic[8], generic[9]));
}

struct Callback {
    const char* name;
    QVariantList args;
};

const QString k_id = QStringLiteral("0b7c5e7e-1111-4222-8333-444455556666");

const std::vector<Callback> k_callbacks{
    {"cancel_transfer_clicked", {k_id, QVariant::fromValue<qint64>(5'000'000'000)}},
    {"check_updates", {}},
    {"connect_device", {k_id}},
    {"dismiss_crash_report", {}},
    {"send_crash_report", {}},
    {"save_device_settings", {k_id, 2.25, 4.0, 0.5, true, false}},
    {"disconnect_device", {k_id}},
    {"forget_device", {k_id}},
    {"place_device", {k_id, -1920.0, 1080.5}},
    {"select_device", {k_id}},
    {"snap_tile", {k_id, 10.0, -20.0}},
    {"auto_arrange", {}},
    {"unplace_device", {k_id}},
    {"open_notification", {}},
    {"dismiss_notification", {}},
    {"open_url", {QStringLiteral("https://example.com/a b")}},
    {"open_website", {}},
    {"answer_pairing", {true}},
    {"report_issue", {}},
    {"update_now", {}},
    {"save_settings", {}},
    {"setup_action", {QStringLiteral("input-capture")}},
    {"toggle_extend", {k_id, true}},
    {"request_input_lock", {false}},
    {"request_web_bridge", {true}},
};

TEST(MainWindowState, EachCallbackReachesItsOwnHandlerWithItsArguments) {
    for (const auto& [name, args] : k_callbacks) {
        SCOPED_TRACE(name);
        MainWindowState state;
        MainWindowRecorder recorder;
        state.set_handlers(recorder.handlers());
        invoke(state, name, args);
        QVariantList expected{QString::fromUtf8(name)};
        expected.append(args);
        EXPECT_EQ(recorder.calls, QVariantList{QVariant(expected)});
    }
}

TEST(MainWindowState, CallbacksWithoutHandlersDoNothing) {
    MainWindowState state;
    for (const auto& [name, args] : k_callbacks) invoke(state, name, args);
    EXPECT_EQ(state.snap_tile(k_id, 1.0, 2.0), SnapResultGadget{});
}

TEST(MainWindowState, QmlReadsTheSnapAnswerField) {
    MainWindowState state;
    MainWindowRecorder recorder;
    recorder.snap_answer = {.edge = QStringLiteral("right"), .guide_x = 1920, .guide_y = 0, .span_from = 0.25,
                            .span_to = 0.75, .x = 1920, .y = 270, .has_guide_x = true, .has_guide_y = false,
                            .fits = true};
    state.set_handlers(recorder.handlers());
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("window_state"), &state);
    QQmlExpression read(engine.rootContext(), nullptr,
                        QStringLiteral("(r => [r.edge, r.guide_x, r.span_from, r.span_to, r.x, r.y, r.has_guide_x, "
                                       "r.has_guide_y, r.fits])(window_state.snap_tile('%1', 1900, 250))")
                            .arg(k_id));
    const QVariantList fields = read.evaluate().toList();
    ASSERT_FALSE(read.hasError()) << read.error().toString().toStdString();
    EXPECT_EQ(fields, (QVariantList{QStringLiteral("right"), 1920.0, 0.25, 0.75, 1920.0, 270.0, true, false, true}));
    EXPECT_EQ(recorder.calls, (QVariantList{QVariant(QVariantList{QStringLiteral("snap_tile"), k_id, 1900.0, 250.0})}));
}

TEST(MainWindowState, ToastAndDisplayCallbacksReachTheirHandlers) {
    std::vector<std::string> calls;
    ToastState toast;
    toast.set_handlers({.cancel_transfer_clicked = [&] { calls.push_back("cancel"); },
                        .drag_window = [&](double dx, double dy) {
                            calls.push_back("drag " + std::to_string(dx) + " " + std::to_string(dy));
                        }});
    invoke(toast, "cancel_transfer_clicked", {});
    invoke(toast, "drag_window", {3.5, -2.0});
    DisplayState display;
    display.set_handlers({.close_display = [&] { calls.push_back("close"); },
                          .stop_display = [&] { calls.push_back("stop"); }});
    invoke(display, "close_display", {});
    invoke(display, "stop_display", {});
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "drag 3.500000 -2.000000", "close", "stop"}));
}

}  // namespace
}  // namespace tandemdesk::ui

#include "main_window_state_test.moc"
