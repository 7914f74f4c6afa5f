// The window builders: the main window with its handlers and close filter, and the toast.
#include "window_builders.hpp"

#include <algorithm>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

#include <fmt/format.h>

#include "app/ui/ui_commands.hpp"
#include "main_window_state.hpp"
#include "runtime/log.hpp"
#include "toast_state.hpp"
#include "ui_cell.hpp"
#include "ui_timers.hpp"

namespace tandemdesk::ui {

namespace {

const auto k_close_handler_name = QStringLiteral("tandemdesk-close-handling");

// What a window manager's frame takes around the window, in device pixels (X11 frames are not
// scaled with the window), while the real margins are not known before the first show.
constexpr int k_frame_allowance_w = 16;
constexpr int k_frame_allowance_h = 48;

// The first size, frame included, within the screen's free area: at a large scale factor the
// preferred 820 px height is taller than many screens. Never below the window's minimum.
void fit_to_screen(QWindow& window) {
    const QScreen* screen = window.screen();
    if (screen == nullptr) return;
    const double ratio = std::max(1.0, screen->devicePixelRatio());
    const QMargins m = window.frameMargins();
    const int frame_w = m.isNull() ? static_cast<int>(k_frame_allowance_w / ratio) : m.left() + m.right();
    const int frame_h = m.isNull() ? static_cast<int>(k_frame_allowance_h / ratio) : m.top() + m.bottom();
    const QSize room = screen->availableGeometry().size();
    const QSize least = window.minimumSize();
    window.resize(std::max(least.width(), std::min(window.width(), room.width() - frame_w)),
                  std::max(least.height(), std::min(window.height(), room.height() - frame_h)));
}

// Sits on the window as an event filter and answers its close requests.
class CloseFilter final : public QObject {
public:
    CloseFilter(QQuickWindow* window, MainWindowState* state, CloseHandling close)
        : QObject(window), window_(window), state_(state), close_(std::move(close)) {
        setObjectName(k_close_handler_name);
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close || watched != window_.data()) return false;
        // Qt would destroy the native window of an accepted close: the answer is ours.
        event->ignore();
        handle_close();
        return true;
    }

private:
    void quit() {
        if (close_.quit) {
            close_.quit();
        } else {
            QCoreApplication::quit();
        }
    }

    void handle_close() {
        if (!window_ || !state_) {
            quit();
            return;
        }
        if (!state_->settings().close_to_tray()) {
            window_->hide();
            quit();
            return;
        }
        if (close_.tray_has_host && !close_.tray_has_host()) {
            window_->showMinimized();
            return;
        }
        window_->hide();
        if (close_.tray_expected) {
            ui_timers().single_shot(window_.data(), k_idle_release_delay, [] { release_main_window_if_hidden(); });
        }
    }

    QPointer<QQuickWindow> window_;
    QPointer<MainWindowState> state_;
    CloseHandling close_;
};

}  // namespace

void install_close_handling(MainWindow& window, CloseHandling close) {
    QQuickWindow* win = window.window();
    if (win == nullptr) return;
    for (auto* earlier : win->findChildren<QObject*>(k_close_handler_name, Qt::FindDirectChildrenOnly)) delete earlier;
    new CloseFilter(win, &window.state(), std::move(close));
}

std::unique_ptr<MainWindow> build_main_window(const MainWindowBuild& build) {
    if (build.engine == nullptr) {
        rt::log::error(k_shell_target, "main window build failed: no UI engine");
        return nullptr;
    }
    auto made = MainWindow::create(*build.engine);
    if (!made) {
        rt::log::error(k_shell_target, fmt::format("main window build failed: {}", made.error()));
        return nullptr;
    }
    auto window = std::move(*made);
    // The palette follows the settings' theme through the window's own bindings from here on.
    if (build.wiring.apply_start_config) build.wiring.apply_start_config(*window);
    if (build.wiring.install_handlers) build.wiring.install_handlers(*window);
    // extend_supported stays false: this build cannot extend yet, so it offers neither "Extend"
    // nor the stats setting.
    install_close_handling(*window, build.close);
    if (window->window() != nullptr) fit_to_screen(*window->window());
    if (!window->show()) return nullptr;
    (void)app::ui::resync_ui(build.commands);
    return window;
}

std::unique_ptr<TransferToastWindow> build_transfer_toast(QQmlEngine& engine, const app::ui::CommandOutlet& commands) {
    auto made = TransferToastWindow::create(engine);
    if (!made) {
        rt::log::error(k_shell_target, fmt::format("transfer toast build failed: {}", made.error()));
        return nullptr;
    }
    auto toast = std::move(*made);
    QPointer<QQuickWindow> window(toast->window());
    QPointer<ToastState> state(&toast->state());
    TransferToastWindow* self = toast.get();
    toast->state().set_handlers({
        .cancel_transfer_clicked =
            [window, state, commands] {
                if (!state) return;
                (void)app::ui::cancel_transfer_clicked(commands, state->device_id().toStdString(),
                                                       state->transfer_id().toStdString());
                // Hidden whether or not the id parsed.
                if (window) window->hide();
            },
        // The state dies with the window, and the window with `self`: a live state means a
        // live toast object.
        .drag_window =
            [state, self](double dx, double dy) {
                if (state) self->move_by(dx, dy);
            },
    });
    return toast;
}

}  // namespace tandemdesk::ui
