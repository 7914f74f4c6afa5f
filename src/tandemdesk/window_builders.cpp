// The window builders: the main window with its handlers and close filter, and the toast.
#include "window_builders.hpp"

#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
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
        if (!state_->close_to_tray_switch()) {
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
    // The palette follows theme_index through the window's own bindings from here on.
    if (build.wiring.apply_start_config) build.wiring.apply_start_config(*window);
    if (build.wiring.install_handlers) build.wiring.install_handlers(*window);
    window->state().set_extend_supported(true);
    install_close_handling(*window, build.close);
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
                (void)app::ui::cancel_transfer_clicked(commands, state->toast_peer_id().toStdString(),
                                                       state->toast_transfer_id());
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
