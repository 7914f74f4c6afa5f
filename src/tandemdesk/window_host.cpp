// The three top-level windows from the module's QML types: build, show, hide and release.
#include "window_host.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtGui/QIcon>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include "display_state.hpp"
#include "idle_memory.hpp"
#include "main_window_state.hpp"
#include "runtime/log.hpp"
#include "toast_state.hpp"

namespace tandemdesk::ui {

namespace {

constexpr const char* k_icon_dir = ":/qt-project.org/imports/Tandemdesk/icons/";

QQmlEngine* current_engine = nullptr;
std::function<std::unique_ptr<QQmlEngine>()> engine_maker;
std::unique_ptr<QQmlEngine> made_engine;
// Hosted windows alive on the UI thread; the release of the last one gives memory back.
int live_windows = 0;
bool windows_left() { return live_windows > 0; }
// Asked once the last window's objects are gone: the engine goes before the heap is trimmed.
void drop_made_engine() {
    if (live_windows == 0) made_engine.reset();
}

struct DisplaySlot {
    std::shared_ptr<DisplayWindow> window;
    std::string peer_name;
};
DisplaySlot& display_slot() {
    thread_local DisplaySlot slot;
    return slot;
}

// Builds the module type `type` with a fresh `State` as its `state`. A window that makes its
// own state object keeps that one and ours is dropped.
template <typename State>
std::expected<std::pair<QQuickWindow*, State*>, std::string> build_window(QQmlEngine& engine, const char* type) {
    QQmlComponent component(&engine);
    // Loaded by type name through the module rather than by resource path, so the files may
    // move inside the module.
    component.setData(QStringLiteral("import Tandemdesk\n%1 {}\n").arg(QString::fromUtf8(type)).toUtf8(), QUrl());
    if (component.isError()) return std::unexpected(component.errorString().trimmed().toStdString());

    auto state = std::make_unique<State>();
    QObject* root = component.beginCreate(engine.rootContext());
    if (root == nullptr) return std::unexpected(component.errorString().trimmed().toStdString());
    auto* window = qobject_cast<QQuickWindow*>(root);
    if (window != nullptr && root->metaObject()->indexOfProperty("state") >= 0) {
        component.setInitialProperties(root, {{QStringLiteral("state"), QVariant::fromValue<QObject*>(state.get())}});
    }
    component.completeCreate();
    if (window == nullptr || component.isError()) {
        const auto why = window == nullptr ? std::string("the root item is not a window")
                                           : component.errorString().trimmed().toStdString();
        delete root;
        return std::unexpected(why);
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);

    auto* used = qobject_cast<State*>(root->property("state").value<QObject*>());
    if (used == nullptr) {
        delete root;
        return std::unexpected(std::string("the window has no state object"));
    }
    if (used == state.get()) {
        // Dies with the window.
        state.release()->setParent(window);
    }
    return std::pair{window, used};
}

std::int32_t saturate_step(double delta, double scale) {
    const double product = delta * scale;
    if (std::isnan(product)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(std::clamp(product, lo, hi)));
}

std::int32_t saturated_sum(std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

QString program_icon_path() { return QString::fromUtf8(k_icon_dir) + QStringLiteral("tandemdesk-256.png"); }

QIcon program_icon(QQmlEngine& engine) {
    // One icon per engine, not one per build: the window system asks an icon for its pixmaps,
    // which Qt then keeps in QPixmapCache under that icon's own key, so a fresh icon per build
    // left a 256 KB copy behind each time until the cache's 10 MB limit.
    constexpr const char* k_property = "_tandemdesk_program_icon";
    const QVariant held = engine.property(k_property);
    if (held.metaType() == QMetaType::fromType<QIcon>()) return held.value<QIcon>();
    QIcon icon(program_icon_path());
    engine.setProperty(k_property, QVariant::fromValue(icon));
    return icon;
}

void set_window_engine(QQmlEngine* engine) { current_engine = engine; }

void set_window_engine_maker(std::function<std::unique_ptr<QQmlEngine>()> maker) {
    made_engine.reset();
    engine_maker = std::move(maker);
}

QQmlEngine* window_engine() {
    if (current_engine != nullptr) return current_engine;
    if (!made_engine && engine_maker) made_engine = engine_maker();
    return made_engine.get();
}

bool window_engine_made() { return made_engine != nullptr; }

void give_back_memory_unless_windows() { give_back_idle_memory(windows_left, drop_made_engine); }

namespace detail {

HostedWindow::HostedWindow(QQmlEngine& engine, QQuickWindow* window, QObject* state)
    : engine_(&engine), window_(window), state_(state) {
    ++live_windows;
}

HostedWindow::~HostedWindow() {
    --live_windows;
    delete window_.data();
    // Script objects that held the window's items, and then the compiled types of a window
    // nobody shows; the heap and library pages follow.
    if (engine_) {
        engine_->collectGarbage();
        engine_->trimComponentCache();
    }
    give_back_idle_memory(windows_left, drop_made_engine);
}

bool HostedWindow::visible() const { return window_ && window_->isVisible(); }

std::expected<void, std::string> HostedWindow::show() {
    if (!window_) return std::unexpected(std::string("the window is gone"));
    window_->show();
    if (window_->handle() == nullptr) return std::unexpected(std::string("the window system refused the window"));
    return {};
}

void HostedWindow::hide() {
    if (window_) window_->hide();
}

}  // namespace detail

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(QQmlEngine& engine) {
    auto built = build_window<MainWindowState>(engine, "Main");
    if (!built) return std::unexpected(built.error());
    built->first->setIcon(program_icon(engine));
    return std::make_unique<MainWindow>(engine, built->first, built->second);
}

MainWindowState& MainWindow::state() const { return *static_cast<MainWindowState*>(state_object()); }

std::expected<std::unique_ptr<TransferToastWindow>, std::string> TransferToastWindow::create(QQmlEngine& engine) {
    auto built = build_window<ToastState>(engine, "TransferToast");
    if (!built) return std::unexpected(built.error());
    built->first->setFlags(built->first->flags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    return std::make_unique<TransferToastWindow>(engine, built->first, built->second);
}

ToastState& TransferToastWindow::state() const { return *static_cast<ToastState*>(state_object()); }

bool TransferToastWindow::show_toast() { return show().has_value() && visible(); }

void TransferToastWindow::move_by(double dx, double dy) {
    QQuickWindow* win = window();
    if (win == nullptr) return;
    // Positions are logical in Qt; the step is worked out in physical pixels.
    const double scale = win->devicePixelRatio() > 0 ? win->devicePixelRatio() : 1.0;
    const auto x = static_cast<std::int64_t>(std::lround(win->x() * scale));
    const auto y = static_cast<std::int64_t>(std::lround(win->y() * scale));
    const auto nx = saturated_sum(x, saturate_step(dx, scale));
    const auto ny = saturated_sum(y, saturate_step(dy, scale));
    win->setPosition(static_cast<int>(std::lround(nx / scale)), static_cast<int>(std::lround(ny / scale)));
}

std::expected<std::unique_ptr<DisplayWindow>, std::string> DisplayWindow::create(QQmlEngine& engine) {
    auto built = build_window<DisplayState>(engine, "DisplayWindow");
    if (!built) return std::unexpected(built.error());
    built->first->setFlags(built->first->flags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    built->first->setColor(Qt::black);
    return std::make_unique<DisplayWindow>(engine, built->first, built->second);
}

DisplayState& DisplayWindow::state() const { return *static_cast<DisplayState*>(state_object()); }

std::expected<void, std::string> DisplayWindow::show_full_screen() {
    auto shown = show();
    if (!shown) return shown;
    window()->showFullScreen();
    return {};
}

bool display_window_open() { return display_slot().window != nullptr; }

void with_display_window(const std::function<void(DisplayWindow&)>& fn) {
    // A copy keeps the window alive while `fn` runs, even when it closes the display.
    auto window = display_slot().window;
    if (window) fn(*window);
}

std::string display_peer_name() { return display_slot().peer_name; }

bool open_display_window(const QString& status, std::string peer_name) {
    auto& slot = display_slot();
    if (slot.window) {
        slot.peer_name = std::move(peer_name);
        return true;
    }
    auto* engine = window_engine();
    if (engine == nullptr) {
        rt::log::warn(k_receiver_target, "receiver window creation failed", {rt::log::field("error", "no UI engine")});
        return false;
    }
    auto made = DisplayWindow::create(*engine);
    if (!made) {
        rt::log::warn(k_receiver_target, "receiver window creation failed", {rt::log::field("error", made.error())});
        return false;
    }
    std::shared_ptr<DisplayWindow> window = std::move(*made);
    // Esc runs inside the window's own key handling: the window goes after that returns.
    window->state().set_handlers({.close_display = [] { close_display_window(); },
                                  .stop_display = [] { close_display_window(); }});
    window->state().set_display_status(status);
    auto shown = window->show_full_screen();
    if (!shown) {
        rt::log::warn(k_receiver_target, "receiver window show failed", {rt::log::field("error", shown.error())});
        return false;
    }
    slot.window = std::move(window);
    slot.peer_name = std::move(peer_name);
    rt::log::info(k_receiver_target, "receiver window open");
    return true;
}

void close_display_window() {
    auto& slot = display_slot();
    if (!slot.window) return;
    slot.window->hide();
    // Dropped from the event loop: this may run inside one of the window's own handlers.
    auto* app = QCoreApplication::instance();
    auto doomed = std::move(slot.window);
    slot.peer_name.clear();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, [doomed = std::move(doomed)]() mutable { doomed.reset(); }, Qt::QueuedConnection);
}

void reset_display_window() {
    auto window = std::move(display_slot().window);
    display_slot().peer_name.clear();
    window.reset();
}

void open_receiver_demo() { (void)open_display_window(QString::fromUtf8("Receiver demo — Esc to exit"), "demo"); }

}  // namespace tandemdesk::ui
