#pragma once

// The three top-level windows as the shell drives them: construction from the module's QML
// types, show, hide, visibility and release. Each window's root item is a `Window` whose
// `state` property (Main: MainWindowState, TransferToast: ToastState, DisplayWindow:
// DisplayState) is given to it at creation, as a required initial property; a window that
// makes its own state object instead is used with that one.
//
// Destroying a window object deletes its QQuickWindow with the item tree and the renderer
// state, then trims the engine's component cache and gives memory back (idle_memory.hpp),
// so a program idling in the tray holds no window at all. UI thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QIcon>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

namespace tandemdesk::ui {

class MainWindowState;
class ToastState;
class DisplayState;

// The program's 256 px icon in the module's resources.
QString program_icon_path();
// That icon, loaded once for the windows built on `engine`.
QIcon program_icon(QQmlEngine& engine);

namespace detail {
// The window and its state object, and the engine whose cache a release trims.
class HostedWindow {
public:
    HostedWindow(QQmlEngine& engine, QQuickWindow* window, QObject* state);
    ~HostedWindow();
    HostedWindow(const HostedWindow&) = delete;
    HostedWindow& operator=(const HostedWindow&) = delete;

    QQuickWindow* window() const { return window_.data(); }
    bool visible() const;
    std::expected<void, std::string> show();
    void hide();

protected:
    QObject* state_object() const { return state_.data(); }

private:
    QPointer<QQmlEngine> engine_;
    QPointer<QQuickWindow> window_;
    QPointer<QObject> state_;
};
}  // namespace detail

class MainWindow final : public detail::HostedWindow {
public:
    // The module's Main type; the error text when the window cannot be created.
    static std::expected<std::unique_ptr<MainWindow>, std::string> create(QQmlEngine& engine);
    using HostedWindow::HostedWindow;
    MainWindowState& state() const;
};

class TransferToastWindow final : public detail::HostedWindow {
public:
    static std::expected<std::unique_ptr<TransferToastWindow>, std::string> create(QQmlEngine& engine);
    using HostedWindow::HostedWindow;
    ToastState& state() const;
    // False when the window system would not show it.
    bool show_toast();
    // Moves the toast by a drag delta in item units.
    void move_by(double dx, double dy);
};

class DisplayWindow final : public detail::HostedWindow {
public:
    static std::expected<std::unique_ptr<DisplayWindow>, std::string> create(QQmlEngine& engine);
    using HostedWindow::HostedWindow;
    DisplayState& state() const;
    // Shows the window and, only when that worked, turns it full screen.
    std::expected<void, std::string> show_full_screen();
};

// The engine every window of this run is built on: the one set (tests set theirs), else one
// made by the maker when a window is built and deleted again once the last window has gone,
// so that the tray holds no script heap, compiled types or singletons while nothing shows.
// The UI start sets the maker for its run and clears it (deleting the engine) at its end.
void set_window_engine(QQmlEngine* engine);
void set_window_engine_maker(std::function<std::unique_ptr<QQmlEngine>()> maker);
QQmlEngine* window_engine();
// True while the maker's engine exists.
bool window_engine_made();
// The release the last window's end makes (give_back_idle_memory), for when no window is
// built: a start hidden into the tray, which built none, still holds what start-up touched.
void give_back_memory_unless_windows();

// The display-window slot: at most one display window, with the peer it shows.
inline constexpr std::string_view k_receiver_target = "tandemdesk::receiver";
bool display_window_open();
void with_display_window(const std::function<void(DisplayWindow&)>& fn);
// Creates and shows a display window with `status` (WARN lines on failure) and stores it;
// true when it is open afterwards. An open one only gets the new peer name.
bool open_display_window(const QString& status, std::string peer_name);
std::string display_peer_name();
void close_display_window();
// Drops the display window at once: the end of the UI run, and between tests.
void reset_display_window();
// The demonstration mode: an empty display full screen until Esc.
void open_receiver_demo();

}  // namespace tandemdesk::ui
