// Qt Quick Test runner for tests/qml/tst_*.qml, with the program's own QML module linked in.
// Each test engine gets `harness`, which stands in for the shell: it records the window's
// callbacks and fills the list models that only C++ can write.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlNetworkAccessManagerFactory>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>

#include "app/ui/ui_event_box.hpp"
#include "list_models.hpp"
#include "main_window_state.hpp"
#include "toast_state.hpp"
#include "ui_cell.hpp"
#include "ui_timers.hpp"
#include "ui_wiring.hpp"
#include "window_host.hpp"
#include "../ui/main_window_recorder.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

using tandemdesk::ui::MainArrangement;
using tandemdesk::ui::MainDevices;
using tandemdesk::ui::MainNotices;
using tandemdesk::ui::MainSettings;
using tandemdesk::ui::MainWindowState;
using tandemdesk::ui::ToastState;
using tandemdesk::ui::testing::MainWindowRecorder;

std::string text(const QVariantMap& row, const char* key) {
    return row.value(QString::fromUtf8(key)).toString().toStdString();
}

// The rows into one list of one section of the window state.
template <typename Section, typename Model, typename MakeRow>
void fill(QObject* window_state, const QVariantList& rows, Section& (MainWindowState::*section)(),
          Model& (Section::*model)(), MakeRow make_row) {
    auto* state = qobject_cast<MainWindowState*>(window_state);
    if (state == nullptr) return;
    std::vector<decltype(make_row(QVariantMap{}))> plain;
    for (const QVariant& value : rows) plain.push_back(make_row(value.toMap()));
    ((state->*section)().*model)().set_rows(std::move(plain));
}

tandemdesk::app::ui::ArrangeTileData arrange_row(const QVariantMap& row) {
    const auto number = [&](const char* key, double fallback) {
        const QVariant v = row.value(QString::fromUtf8(key));
        return v.isValid() ? v.toFloat() : static_cast<float>(fallback);
    };
    return tandemdesk::app::ui::ArrangeTileData{.id = text(row, "id"),
                                                .name = text(row, "name"),
                                                .os = text(row, "os"),
                                                .state = text(row, "state"),
                                                .x = number("x", 0),
                                                .y = number("y", 0),
                                                .w = number("w", 1920),
                                                .h = number("h", 1080),
                                                .extending = row.value(QStringLiteral("extending")).toBool(),
                                                .this_computer = row.value(QStringLiteral("this_computer")).toBool(),
                                                .reachable = row.value(QStringLiteral("reachable"), true).toBool()};
}

// Every network request a test engine makes, from any thread (images load on one of their own).
// Nothing a window shows should ever fetch anything; a request reaches no one either way.
std::atomic<int> network_requests{0};

class CountingNetwork final : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
        network_requests.fetch_add(1);
        QNetworkRequest nowhere(request);
        nowhere.setUrl(QUrl(QStringLiteral("http://0.0.0.0:0/")));
        return QNetworkAccessManager::createRequest(op, nowhere, data);
    }
};

class CountingNetworkFactory final : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager* create(QObject* parent) override { return new CountingNetwork(parent); }
};

class Harness final : public QObject {
    Q_OBJECT
    // Read after the action under test, never bound, so it has no change signal.
    Q_PROPERTY(QVariantList calls READ calls)

public:
    explicit Harness(QQmlEngine* engine) : QObject(engine), engine_(engine) {}

    QVariantList calls() const { return recorder_ ? recorder_->calls : QVariantList{}; }

    // Records every callback of the window as [name, arguments…].
    Q_INVOKABLE void attach(QObject* window_state) {
        auto* state = qobject_cast<MainWindowState*>(window_state);
        if (state == nullptr) return;
        if (recorder_) earlier_.push_back(std::move(recorder_));
        recorder_ = std::make_unique<MainWindowRecorder>();
        state->set_handlers(recorder_->handlers());
    }

    // Records the toast's callbacks as ["cancel_transfer_clicked"] and ["drag_window", dx, dy],
    // in place of the main window's.
    Q_INVOKABLE void attach_toast(QObject* toast_state) {
        auto* state = qobject_cast<ToastState*>(toast_state);
        if (state == nullptr) return;
        if (recorder_) earlier_.push_back(std::move(recorder_));
        recorder_ = std::make_unique<MainWindowRecorder>();
        QVariantList* calls = &recorder_->calls;
        state->set_handlers(
            {.cancel_transfer_clicked = [calls] { calls->append(QVariant(QVariantList{QStringLiteral("cancel_transfer_clicked")})); },
             .drag_window = [calls](double dx, double dy) {
                 calls->append(QVariant(QVariantList{QStringLiteral("drag_window"), dx, dy}));
             }});
    }

    // Rows given as objects with the row's field names.
    Q_INVOKABLE void set_transfers(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::notices, &MainNotices::transfers_model, [](const QVariantMap& row) {
            // transfer_id as decimal text, so a test can pass ids past 2^53.
            return tandemdesk::app::ui::TransferRowData{
                .error = text(row, "error"),
                .label = text(row, "label"),
                .state = text(row, "state"),
                .device_id = text(row, "device_id"),
                .transfer_id = row.value(QStringLiteral("transfer_id")).toString().toULongLong(),
                .progress = row.value(QStringLiteral("progress")).toFloat()};
        });
    }

    Q_INVOKABLE void set_setup_items(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::settings, &MainSettings::setup_items_model, [](const QVariantMap& row) {
            return tandemdesk::app::ui::SetupRowData{.action_label = text(row, "action_label"),
                                                     .commands = text(row, "commands"),
                                                     .detail = text(row, "detail"),
                                                     .key = text(row, "key"),
                                                     .state = text(row, "state"),
                                                     .title = text(row, "title")};
        });
    }

    // The core's answer to a setup row's copy, as the shell hands it on.
    Q_INVOKABLE void setup_copied(QObject* window_state, const QString& key, bool copied) {
        if (auto* state = qobject_cast<MainWindowState*>(window_state)) state->settings().copy_answered(key, copied);
    }

    // Missing settings read as the window's defaults (1.5, 3, 1); "trusted" defaults to true.
    Q_INVOKABLE void set_computers(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::devices, &MainDevices::computers_model, [](const QVariantMap& row) {
            const auto number = [&](const char* key, float fallback) {
                const QVariant v = row.value(QString::fromUtf8(key));
                return v.isValid() ? v.toFloat() : fallback;
            };
            const auto flag = [&](const char* key, bool fallback) {
                return row.value(QString::fromUtf8(key), fallback).toBool();
            };
            return tandemdesk::app::ui::DeviceRowData{.name = text(row, "name"),
                                                      .id = text(row, "id"),
                                                      .os = text(row, "os"),
                                                      .state = text(row, "state"),
                                                      .side = text(row, "side"),
                                                      .pointer_accel = number("pointer_accel", 3.0F),
                                                      .pointer_gain = number("pointer_gain", 1.5F),
                                                      .scroll_speed = number("scroll_speed", 1.0F),
                                                      .scroll_natural = flag("scroll_natural", false),
                                                      .translate_modifiers = flag("translate_modifiers", false),
                                                      .placed = flag("placed", false),
                                                      .extending = flag("extending", false),
                                                      .trusted = flag("trusted", true)};
        });
    }

    Q_INVOKABLE void set_arrange_tiles(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::arrangement, &MainArrangement::arrange_tiles_model, arrange_row);
    }

    Q_INVOKABLE void set_arrange_unplaced(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::arrangement, &MainArrangement::arrange_unplaced_model, arrange_row);
    }

    // snap_tile answers with these fields (a SnapResult's names); with "echo" true its x and y
    // are the proposed ones, plus "shift_x"/"shift_y" when given. Needs attach first.
    Q_INVOKABLE void set_snap_answer(QObject* window_state, const QVariantMap& fields) {
        auto* state = qobject_cast<MainWindowState*>(window_state);
        if (state == nullptr || !recorder_) return;
        tandemdesk::ui::SnapResultGadget answer;
        answer.edge = fields.value(QStringLiteral("edge")).toString();
        answer.guide_x = fields.value(QStringLiteral("guide_x")).toDouble();
        answer.guide_y = fields.value(QStringLiteral("guide_y")).toDouble();
        answer.span_from = fields.value(QStringLiteral("span_from")).toDouble();
        answer.span_to = fields.value(QStringLiteral("span_to")).toDouble();
        answer.x = fields.value(QStringLiteral("x")).toDouble();
        answer.y = fields.value(QStringLiteral("y")).toDouble();
        answer.has_guide_x = fields.value(QStringLiteral("has_guide_x")).toBool();
        answer.has_guide_y = fields.value(QStringLiteral("has_guide_y")).toBool();
        answer.fits = fields.value(QStringLiteral("fits")).toBool();
        const bool echo = fields.value(QStringLiteral("echo")).toBool();
        const double shift_x = fields.value(QStringLiteral("shift_x")).toDouble();
        const double shift_y = fields.value(QStringLiteral("shift_y")).toDouble();
        auto handlers = recorder_->handlers();
        handlers.arrangement.snap_tile = [recorder = recorder_.get(), answer, echo, shift_x,
                                          shift_y](const QString& id, double x, double y) {
            recorder->calls.append(QVariant(QVariantList{QStringLiteral("snap_tile"), id, x, y}));
            auto r = answer;
            if (echo) {
                r.x = x + shift_x;
                r.y = y + shift_y;
            }
            return r;
        };
        state->set_handlers(std::move(handlers));
    }

    Q_INVOKABLE void clear() {
        if (recorder_) recorder_->calls.clear();
    }

    // The main window as the shell keeps it, so that the core's events reach it, with UI
    // timers that only advance_timers moves. Shown; dropped again by release_main_window.
    Q_INVOKABLE QObject* build_main_window() {
        release_main_window();
        tandemdesk::ui::set_ui_timers(&timers_);
        tandemdesk::ui::set_window_engine(engine_);
        tandemdesk::ui::set_main_window_builder([engine = engine_]() -> std::unique_ptr<tandemdesk::ui::MainWindow> {
            auto made = tandemdesk::ui::MainWindow::create(*engine);
            return made ? std::move(*made) : nullptr;
        });
        tandemdesk::ui::show_main_window();
        QQuickWindow* window = nullptr;
        tandemdesk::ui::with_main_window([&](tandemdesk::ui::MainWindow& w) { window = w.window(); });
        return window;
    }

    // The core's error event, handled as the shell handles it.
    Q_INVOKABLE void send_error(const QString& text) {
        tandemdesk::ui::apply_core_event(tandemdesk::app::ui::UiEventBox{tandemdesk::app::ui::Error{text.toStdString()}},
                                         tandemdesk::ui::CoreEventTargets{});
    }

    // The core's web-bridge state, handled as the shell handles it.
    Q_INVOKABLE void send_bridge(const QString& url, const QString& pin, bool running, const QString& status) {
        tandemdesk::ui::apply_core_event(
            tandemdesk::app::ui::UiEventBox{tandemdesk::app::ui::WebBridge{url.toStdString(), pin.toStdString(), running,
                                                                           status.toStdString()}},
            tandemdesk::ui::CoreEventTargets{});
    }

    // How many network requests the test engines have made so far.
    Q_INVOKABLE int network_requests() const { return ::network_requests.load(); }

    Q_INVOKABLE void advance_timers(int milliseconds) { timers_.advance(std::chrono::milliseconds(milliseconds)); }

    // Before the test's engine goes: the window was built on it.
    Q_INVOKABLE void release_main_window() {
        tandemdesk::ui::reset_ui_cells();
        tandemdesk::ui::reset_core_event_memory();
        tandemdesk::ui::set_window_engine(nullptr);
        tandemdesk::ui::set_ui_timers(nullptr);
        timers_ = tandemdesk::ui::ManualUiTimers{};
    }

private:
    QQmlEngine* engine_;
    tandemdesk::ui::ManualUiTimers timers_;
    // Replaced by the next attach: a window from an earlier test may still hold the old one's
    // handlers, so they are kept alive with the harness.
    std::vector<std::unique_ptr<MainWindowRecorder>> earlier_;
    std::unique_ptr<MainWindowRecorder> recorder_;
};

class Setup final : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        static CountingNetworkFactory network;
        engine->setNetworkAccessManagerFactory(&network);
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), new Harness(engine));
    }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(tandemdesk, Setup)

#include "qml_tests.moc"
