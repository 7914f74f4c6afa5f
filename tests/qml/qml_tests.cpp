// Qt Quick Test runner for tests/qml/tst_*.qml, with the program's own QML module linked in.
// Each test engine gets `harness`, which stands in for the shell: it records the window's
// callbacks and fills the list models that only C++ can write.
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include "list_models.hpp"
#include "main_window_state.hpp"
#include "../ui/main_window_recorder.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

namespace {

using tandemdesk::ui::MainWindowState;
using tandemdesk::ui::testing::MainWindowRecorder;

std::string text(const QVariantMap& row, const char* key) {
    return row.value(QString::fromUtf8(key)).toString().toStdString();
}

template <typename Model, typename MakeRow>
void fill(QObject* window_state, const QVariantList& rows, Model& (MainWindowState::*model)(), MakeRow make_row) {
    auto* state = qobject_cast<MainWindowState*>(window_state);
    if (state == nullptr) return;
    std::vector<decltype(make_row(QVariantMap{}))> plain;
    for (const QVariant& value : rows) plain.push_back(make_row(value.toMap()));
    (state->*model)().set_rows(std::move(plain));
}

class Harness final : public QObject {
    Q_OBJECT
    // Read after the action under test, never bound, so it has no change signal.
    Q_PROPERTY(QVariantList calls READ calls)

public:
    using QObject::QObject;

    QVariantList calls() const { return recorder_ ? recorder_->calls : QVariantList{}; }

    // Records every callback of the window as [name, arguments…].
    Q_INVOKABLE void attach(QObject* window_state) {
        auto* state = qobject_cast<MainWindowState*>(window_state);
        if (state == nullptr) return;
        if (recorder_) earlier_.push_back(std::move(recorder_));
        recorder_ = std::make_unique<MainWindowRecorder>();
        state->set_handlers(recorder_->handlers());
    }

    // Rows given as objects with the row's field names.
    Q_INVOKABLE void set_transfers(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::transfers_model, [](const QVariantMap& row) {
            return tandemdesk::app::ui::TransferRowData{.detail = text(row, "detail"),
                                                        .label = text(row, "label"),
                                                        .status = text(row, "status"),
                                                        .peer = text(row, "peer"),
                                                        .id = row.value(QStringLiteral("id")).toULongLong(),
                                                        .progress = row.value(QStringLiteral("progress")).toFloat()};
        });
    }

    Q_INVOKABLE void set_setup_items(QObject* window_state, const QVariantList& rows) {
        fill(window_state, rows, &MainWindowState::setup_items_model, [](const QVariantMap& row) {
            return tandemdesk::app::ui::SetupRowData{.action_label = text(row, "action_label"),
                                                     .detail = text(row, "detail"),
                                                     .key = text(row, "key"),
                                                     .state = text(row, "state"),
                                                     .title = text(row, "title")};
        });
    }

    Q_INVOKABLE void clear() {
        if (recorder_) recorder_->calls.clear();
    }

private:
    // Replaced by the next attach: a window from an earlier test may still hold the old one's
    // handlers, so they are kept alive with the harness.
    std::vector<std::unique_ptr<MainWindowRecorder>> earlier_;
    std::unique_ptr<MainWindowRecorder> recorder_;
};

class Setup final : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), new Harness(engine));
    }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(tandemdesk, Setup)

#include "qml_tests.moc"
