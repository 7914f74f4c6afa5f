/*
 * Checks the state objects that QML binds to: the sections of the main window state with their
 * defaults, lists, change signals and callbacks, and the toast and display states. Much of it goes
 * through Qt's meta-object system, finding properties and methods by name or index as QML does, so
 * a property added to a tested object is swept up without a new test. The section names drive the
 * loops, and the callback table drives invoke, whose effect is read back from a
 * MainWindowRecorder. Other tests evaluate real QML expressions to prove that bindings and gadget
 * fields work from script.
 */
#include "main_window_state.hpp"

#include <memory>
#include <string>
#include <vector>

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>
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
    // The signal is known only at run time, so the connection uses QMetaMethod objects on both
    // ends. The slot is looked up by its text signature; renaming hit() without changing that
    // string would leave the counter at zero.
    SignalCounter(QObject* sender, const QMetaMethod& signal) {
        QObject::connect(sender, signal, this, metaObject()->method(metaObject()->indexOfSlot("hit()")));
    }
    int count = 0;

public Q_SLOTS:
    void hit() { ++count; }
};

// A value of the property's type that differs from `current`.
QVariant other_value(const QVariant& current) {
    // The result must compare equal after a write and a read. Adding 0.25 to a double such as 1.5
    // gives 1.75, which is exact in binary, so no rounding gets in the way.
    switch (current.typeId()) {
    case QMetaType::Bool: return !current.toBool();
    case QMetaType::Int: return current.toInt() + 1;
    case QMetaType::LongLong: return current.toLongLong() + 1;
    case QMetaType::Double: return current.toDouble() + 0.25;
    case QMetaType::QString: return current.toString() + QStringLiteral("x");
    // A filled image is enough here because a fresh state starts with a null one.
    case QMetaType::QImage: {
        QImage image(2, 2, QImage::Format_RGBA8888);
        image.fill(Qt::red);
        return image;
    }
    // An invalid value tells the caller that the type is not covered. The caller asserts on it, so
    // a property of a new type fails the test instead of being passed over.
    default: return {};
    }
}

// Every writable property of `object` notifies once for a new value and not for the same one.
void expect_each_property_notifies_only_on_change(QObject& object) {
    const QMetaObject* meta = object.metaObject();
    // Starting at the offset leaves out inherited properties such as QObject's objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isWritable()) continue;
        SCOPED_TRACE(property.name());
        // A failed ASSERT returns from this helper only; the calling test goes on with its next
        // object.
        ASSERT_TRUE(property.hasNotifySignal());
        // Made anew for each property, so counts start at zero, and its destruction at the end of
        // the pass drops the connection.
        SignalCounter counter(&object, property.notifySignal());
        const QVariant changed = other_value(property.read(&object));
        ASSERT_TRUE(changed.isValid()) << "no test value for type " << property.typeName();
        ASSERT_TRUE(property.write(&object, changed));
        EXPECT_EQ(property.read(&object), changed);
        EXPECT_EQ(counter.count, 1);
        // Writing the same value again must leave the count at 1. A setter that always emits would
        // make QML bindings run for nothing.
        ASSERT_TRUE(property.write(&object, changed));
        EXPECT_EQ(counter.count, 1);
    }
}

// The first test below pairs these names by index with an array of the section getters, so both
// must keep the same order.
const char* const k_sections[] = {"devices", "arrangement", "settings", "notices", "bridge", "update"};

// The section QML reads as `state.<name>`.
QObject* section(const MainWindowState& state, const char* name) {
    // An unknown name, or a property that holds no QObject pointer, gives null here; callers that
    // may meet that case assert on it first.
    return state.property(name).value<QObject*>();
}

TEST(MainWindowState, SectionsAreDistinctChildrenThatNeverChangeAndGoWithTheState) {
    auto state = std::make_unique<MainWindowState>();
    // Listed in the order of k_sections, which the loop relies on.
    const QObject* sections[] = {&state->devices(), &state->arrangement(), &state->settings(),
                                 &state->notices(), &state->bridge(),      &state->update()};
    // A QPointer turns null when its object is destroyed, so it can be asked after the state is
    // gone, where a raw pointer would dangle.
    std::vector<QPointer<QObject>> held;
    for (std::size_t i = 0; i < std::size(k_sections); ++i) {
        SCOPED_TRACE(k_sections[i]);
        QObject* read = section(*state, k_sections[i]);
        EXPECT_EQ(read, sections[i]);
        // Must be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->parent(), state.get());
        const QMetaProperty property =
            state->metaObject()->property(state->metaObject()->indexOfProperty(k_sections[i]));
        EXPECT_TRUE(property.isConstant());
        EXPECT_FALSE(property.isWritable());
        held.emplace_back(read);
    }
    // The timers of a section (hint, pairing pause, transfer rows) die with the window this way.
    state.reset();
    for (const auto& gone : held) EXPECT_TRUE(gone.isNull());
}

TEST(MainWindowState, DefaultsAreThoseOfAFreshWindow) {
    MainWindowState state;
    struct Default {
        const char* section;  // nullptr: the state itself
        const char* name;
        QVariant value;
    };
    // Each row names the section, the property and the value expected in a state that nothing has
    // written to. Texts, lists and the QR image are left to the sweep after the loop.
    const std::vector<Default> defaults{
        {nullptr, "arrangement_open", false},       {nullptr, "device_panel_open", false},
        {nullptr, "settings_open", false},          {nullptr, "setup_guide_open", false},
        {nullptr, "extend_supported", false},       {"arrangement", "arrange_bounds_w", 0.0},
        {"arrangement", "arrange_unreachable_count", 0},
        {"notices", "ui_input_locked", false},      {"notices", "notice_visible", false},
        {"notices", "crash_notice_visible", false}, {"devices", "pairing_visible", false},
        {"devices", "panel_pointer_speed", 1.5},    {"devices", "panel_fast_move_boost", 3.0},
        {"devices", "panel_scroll_speed", 1.0},     {"devices", "panel_invert_scroll", false},
        {"devices", "panel_translate_modifiers", false}, {"devices", "panel_trusted", false},
        {"settings", "theme", 0},                   {"settings", "auto_discover", true},
        {"settings", "auto_connect", false},        {"settings", "clipboard_sync", true},
        {"settings", "hide_remote_cursor", true},   {"settings", "keep_awake", true},
        {"settings", "close_to_tray", true},        {"settings", "launch_at_login", true},
        {"settings", "auto_update", true},          {"settings", "switch_hotkeys", true},
        {"settings", "share_keyboard", false},      {"settings", "extend_stats_overlay", true},
        {"settings", "setup_needs_action", false},  {"update", "update_available", false},
        {"bridge", "web_bridge_switch", false},
    };
    for (const auto& [in, name, value] : defaults) {
        const QObject* holder = in == nullptr ? &state : section(state, in);
        ASSERT_NE(holder, nullptr) << in;
        const QVariant read = holder->property(name);
        // QObject::property answers an unknown name with an invalid QVariant, so a misspelt or
        // renamed property is reported as such and not as a wrong default.
        ASSERT_TRUE(read.isValid()) << name << " is not a property";
        EXPECT_EQ(read, value) << name;
    }
    // Every text starts empty, every list without rows, and the QR code without an image.
    for (const char* in : k_sections) {
        const QObject* holder = section(state, in);
        const QMetaObject* meta = holder->metaObject();
        // Walks what each section declares itself, so a text or list added there is checked
        // without a row in the table above.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            SCOPED_TRACE(property.name());
            const QVariant value = property.read(holder);
            // A constant text is the build's (the website link's host), not the window's.
            if (value.typeId() == QMetaType::QString && !property.isConstant()) {
                EXPECT_TRUE(value.toString().isEmpty());
            }
            // The conversion gives null for a property that is not a list model, so only lists get
            // past this condition.
            if (auto* model = value.value<QAbstractListModel*>()) {
                EXPECT_EQ(model->rowCount(), 0);
            }
        }
    }
    EXPECT_TRUE(state.bridge().bridge_qr().isNull());
}

TEST(MainWindowState, ListsAreDistinctModelsThatNeverChange) {
    MainWindowState state;
    const std::vector<QAbstractListModel*> lists{state.devices().computers(), state.arrangement().arrange_tiles(),
                                                 state.arrangement().arrange_unplaced(), state.notices().transfers(),
                                                 state.settings().setup_items()};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        ASSERT_NE(lists[i], nullptr);
        // Compares each pair once: five lists make ten comparisons. Two getters that return the
        // same model would fail here.
        for (std::size_t j = i + 1; j < lists.size(); ++j) EXPECT_NE(lists[i], lists[j]);
    }
    // The pointer getter and the reference getter must reach the same object. The cast brings both
    // sides to the base pointer type so that they can be compared.
    EXPECT_EQ(state.arrangement().arrange_tiles(),
              static_cast<QAbstractListModel*>(&state.arrangement().arrange_tiles_model()));
    EXPECT_EQ(state.arrangement().arrange_unplaced(),
              static_cast<QAbstractListModel*>(&state.arrangement().arrange_unplaced_model()));
}

TEST(MainWindowState, EveryPropertyNotifiesOnlyOnAChange) {
    MainWindowState main_state;
    expect_each_property_notifies_only_on_change(main_state);
    for (const char* in : k_sections) {
        SCOPED_TRACE(in);
        expect_each_property_notifies_only_on_change(*section(main_state, in));
    }
    // These two have no sections, so one call covers each of them.
    ToastState toast_state;
    expect_each_property_notifies_only_on_change(toast_state);
    DisplayState display_state;
    expect_each_property_notifies_only_on_change(display_state);
}

// NaN is unequal to itself, so a setter that tests with a plain != would notify on every write of
// it. The first write changes the default 1.0 to NaN and counts; the second must be seen as no
// change.
TEST(MainWindowState, ANanWrittenTwiceNotifiesOnce) {
    MainWindowState state;
    SignalCounter counter(&state.devices(), QMetaMethod::fromSignal(&MainDevices::panel_scroll_speed_changed));
    state.devices().set_panel_scroll_speed(std::nan(""));
    state.devices().set_panel_scroll_speed(std::nan(""));
    EXPECT_EQ(counter.count, 1);
}

// A binding through a section follows the section's property, as the window's bindings do.
TEST(MainWindowState, QmlBindsThroughASection) {
    MainWindowState state;
    // Declared after the state and so destroyed before it, which means the context never holds a
    // pointer to a dead object.
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("window_state"), &state);
    QQmlExpression read(engine.rootContext(), nullptr,
                        QStringLiteral("window_state.settings.device_name + '|' + window_state.notices.hint_text"));
    int changes = 0;
    // Has to be on before the first evaluation, because that is when the expression records which
    // properties it read.
    read.setNotifyOnValueChanged(true);
    QObject::connect(&read, &QQmlExpression::valueChanged, &state, [&] { ++changes; });
    // Both texts start empty, so only the separator is left. Without this evaluation nothing would
    // be watched and the counts below would stay at zero.
    EXPECT_EQ(read.evaluate().toString(), QStringLiteral("|"));
    state.settings().set_device_name(QStringLiteral("Studio"));
    EXPECT_EQ(changes, 1);
    state.notices().set_hint_text(QStringLiteral("Moved"));
    // The second property is still watched although the expression was not evaluated again after
    // the first change.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(read.evaluate().toString(), QStringLiteral("Studio|Moved"));
    ASSERT_FALSE(read.hasError()) << read.error().toString().toStdString();
}

// Calls a callback by name, as QML does.
void invoke(QObject& object, const char* name, const QVariantList& args) {
    const QMetaObject* meta = object.metaObject();
    int index = -1;
    // Looks only at methods the object's own class declares, so a callback moved to a base class
    // or another section is not found and the test fails.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).name() == name) index = i;
    }
    ASSERT_GE(index, 0) << name;
    const QMetaMethod method = meta->method(index);
    // Checked by hand because the call below always passes ten slots, used or not.
    ASSERT_EQ(method.parameterCount(), args.size()) << name;
    std::vector<QGenericArgument> generic;
    for (int i = 0; i < args.size(); ++i) {
        // The arguments travel as raw pointers with a type name and are not converted, so types
        // must match exactly. A place_device row written with -1920 in place of -1920.0 would hold
        // an int and fail here.
        ASSERT_EQ(args[i].metaType(), method.parameterMetaType(i)) << name << " argument " << i;
        // Holds only pointers to the type name and the data. That is enough because args outlives
        // the direct call, which finishes before invoke returns.
        generic.emplace_back(args[i].typeName(), args[i].constData());
    }
    // QMetaMethod::invoke takes up to ten arguments; the added default ones count as not given. A
    // callback with two arguments fills slots 0 and 1 and leaves eight empty.
    generic.resize(10);
    ASSERT_TRUE(method.invoke(&object, Qt::DirectConnection, generic[0], generic[1], generic[2], generic[3],
                              generic[4], generic[5], generic[6], generic[7], generic[8], generic[9]));
}

struct Callback {
    const char* section;
    const char* name;
    QVariantList args;
};

// Must stay above the table: objects in one source file are initialised in order, and the table
// copies this string while it is built.
const QString k_id = QStringLiteral("0b7c5e7e-1111-4222-8333-444455556666");

// Has one row for each handler that MainWindowRecorder fills in, so a new callback needs an entry
// in both. Literals carry the exact parameter types that invoke asks for. The long number in the
// first row is 2^64 - 1 as text; a JavaScript number could not hold it exactly.
const std::vector<Callback> k_callbacks{
    {"notices", "cancel_transfer_clicked", {k_id, QStringLiteral("18446744073709551615")}},
    {"update", "check_updates", {}},
    {"devices", "connect_device", {k_id}},
    {"notices", "dismiss_crash_report", {}},
    {"notices", "send_crash_report", {}},
    {"devices", "save_device_settings", {k_id, 2.25, 4.0, 0.5, true, false}},
    {"devices", "disconnect_device", {k_id}},
    {"devices", "forget_device", {k_id}},
    {"arrangement", "place_device", {k_id, -1920.0, 1080.5}},
    {"devices", "select_device", {k_id}},
    {"arrangement", "snap_tile", {k_id, 10.0, -20.0}},
    {"arrangement", "auto_arrange", {}},
    {"arrangement", "unplace_device", {k_id}},
    {"notices", "open_notification", {}},
    {"notices", "dismiss_notification", {}},
    {"update", "open_url", {QStringLiteral("https://example.com/a b")}},
    {"settings", "open_website", {}},
    {"devices", "answer_pairing", {true}},
    {"settings", "report_issue", {}},
    {"update", "update_now", {}},
    {"settings", "save_settings", {}},
    {"settings", "setup_action", {QStringLiteral("input-capture")}},
    {"devices", "toggle_extend", {k_id, true}},
    {"notices", "request_input_lock", {false}},
    {"bridge", "request_web_bridge", {true}},
};

// State and recorder are new for each row, so the log can hold only this row's call. A section
// that forwards to the wrong handler shows up as a different name in the log.
TEST(MainWindowState, EachCallbackReachesItsOwnHandlerWithItsArguments) {
    for (const auto& [in, name, args] : k_callbacks) {
        SCOPED_TRACE(name);
        MainWindowState state;
        MainWindowRecorder recorder;
        state.set_handlers(recorder.handlers());
        invoke(*section(state, in), name, args);
        QVariantList expected{QString::fromUtf8(name)};
        expected.append(args);
        // The outer list has exactly one element, the nested call, so a callback that reached its
        // handler twice would fail too.
        EXPECT_EQ(recorder.calls, QVariantList{QVariant(expected)});
    }
}

TEST(MainWindowState, CallbacksWithoutHandlersDoNothing) {
    MainWindowState state;
    for (const auto& [in, name, args] : k_callbacks) invoke(*section(state, in), name, args);
    // snap_tile has to return something even when nobody answers, and that is a default-built
    // gadget.
    EXPECT_EQ(state.arrangement().snap_tile(k_id, 1.0, 2.0), SnapResultGadget{});
}

TEST(MainWindowState, QmlReadsTheSnapAnswerField) {
    MainWindowState state;
    MainWindowRecorder recorder;
    // The values are mostly distinct, so fields mixed up on the way to QML would be noticed.
    recorder.snap_answer = {.edge = QStringLiteral("right"), .guide_x = 1920, .guide_y = 0, .span_from = 0.25,
                            .span_to = 0.75, .x = 1920, .y = 270, .has_guide_x = true, .has_guide_y = false,
                            .fits = true};
    state.set_handlers(recorder.handlers());
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("window_state"), &state);
    // The arrow function binds the answer to r, so snap_tile runs once however many fields are
    // read. Calling it again for each field would log several calls and break the last check.
    QQmlExpression read(engine.rootContext(), nullptr,
                        QStringLiteral("(r => [r.edge, r.guide_x, r.span_from, r.span_to, r.x, r.y, r.has_guide_x, "
                                       "r.has_guide_y, r.fits])(window_state.arrangement.snap_tile('%1', 1900, 250))")
                            .arg(k_id));
    const QVariantList fields = read.evaluate().toList();
    ASSERT_FALSE(read.hasError()) << read.error().toString().toStdString();
    // Script numbers arrive as doubles, hence 1920.0 here and 1900.0 in the recorded call,
    // although the script writes 1900.
    EXPECT_EQ(fields, (QVariantList{QStringLiteral("right"), 1920.0, 0.25, 0.75, 1920.0, 270.0, true, false, true}));
    EXPECT_EQ(recorder.calls, (QVariantList{QVariant(QVariantList{QStringLiteral("snap_tile"), k_id, 1900.0, 250.0})}));
}

TEST(MainWindowState, ToastAndDisplayCallbacksReachTheirHandlers) {
    std::vector<std::string> calls;
    ToastState toast;
    // Both states write to the one local vector, which is declared first and therefore outlives
    // the lambdas that refer to it.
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
    // std::to_string prints a double with six decimals, so 3.5 becomes "3.500000".
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "drag 3.500000 -2.000000", "close", "stop"}));
}

}  // namespace
}  // namespace tandemdesk::ui

#include "main_window_state_test.moc"
