#pragma once

// What the UI thread keeps outside the windows: the main window and the transfer toast,
// built on demand through registered builders and released again while hidden, and small
// copies of core state that handlers read without asking the core (the arrangement, this
// computer's id, the controlled computer's name, the transfers still running).
//
// Everything here belongs to the UI thread; other threads post closures to it. Each
// operation takes the cell and gives it back before it returns, so a builder or a window
// function may call back into these operations.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::ui {

class MainWindow;
class TransferToastWindow;

// A builder returns the new window, or nullptr after logging why it could not build one.
using MainWindowBuilder = std::function<std::unique_ptr<MainWindow>()>;
using ToastBuilder = std::function<std::unique_ptr<TransferToastWindow>()>;

inline constexpr std::string_view k_ui_cell_target = "tandemdesk::ui_cell";

// Registering drops the earlier builder.
void set_main_window_builder(MainWindowBuilder builder);
void set_toast_builder(ToastBuilder builder);

// Builds the main window when none is built and a builder is registered.
void ensure_main_window();
// Runs `fn` on the main window when it is built. The window stays alive until `fn`
// returns even when `fn` releases it.
void with_main_window(const std::function<void(MainWindow&)>& fn);
bool main_window_built();
// ensure_main_window, then shows the window; a failing show is ignored.
void show_main_window();
// Releases the main window when it is built and not visible; then, while no transfer is
// live, the toast the same way.
void release_main_window_if_hidden();

void ensure_toast();
void with_toast(const std::function<void(TransferToastWindow&)>& fn);
bool toast_built();
void release_toast_if_hidden();
// The delayed show of a running transfer: shows a built, hidden toast while a transfer is
// live; never builds it.
void show_toast_if_live();
// The delayed hide after a transfer ended: with no transfer live, hides and releases it.
void hide_toast_if_idle();

// Keys are the peer's hyphenated lower-case id and the transfer id.
void mark_transfer_live(std::string peer_id, std::uint64_t transfer_id);
void clear_transfer_live(std::string_view peer_id, std::uint64_t transfer_id);
bool any_transfer_live();

void set_layout_copy(core::Layout layout);
std::shared_ptr<const core::Layout> layout_copy();
void set_own_device_id(core::DeviceId id);
core::DeviceId own_device_id();
void set_controlling_name(std::string name);
std::string read_controlling_name();

// Drops every window, builder and copy: the end of the UI run, and between tests.
void reset_ui_cells();

}  // namespace tandemdesk::ui
