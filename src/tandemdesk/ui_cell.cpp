// The UI thread's cells: the main window and toast built on demand, copies of core state.
#include "ui_cell.hpp"

#include <set>
#include <utility>

#include "runtime/log.hpp"
#include "window_host.hpp"

namespace tandemdesk::ui {

namespace {

// Windows are shared only so that a window function that releases its own window does not
// pull the object from under itself; the cell is the one lasting owner.
struct Cells {
    std::shared_ptr<MainWindow> main;
    std::shared_ptr<MainWindowBuilder> main_builder;
    std::shared_ptr<TransferToastWindow> toast;
    std::shared_ptr<ToastBuilder> toast_builder;
    // The peer is part of the key, so transfer 7 from two peers makes two entries. Marking the
    // same pair twice still leaves one entry, and a single clear ends it.
    std::set<std::pair<std::string, std::uint64_t>, std::less<>> live;
    // Starts as an empty layout rather than null, so a reader can dereference the copy before the
    // first one is set.
    std::shared_ptr<const core::Layout> layout = std::make_shared<const core::Layout>();
    core::DeviceId own_id;
    std::string controlling_name;
};

Cells& cells() {
    // Each thread gets its own cells, so no lock is needed, but a call from another thread would
    // find empty cells instead of the UI thread's.
    thread_local Cells c;
    return c;
}

}  // namespace

void set_main_window_builder(MainWindowBuilder builder) {
    cells().main_builder = std::make_shared<MainWindowBuilder>(std::move(builder));
}

void set_toast_builder(ToastBuilder builder) { cells().toast_builder = std::make_shared<ToastBuilder>(std::move(builder)); }

void ensure_main_window() {
    if (cells().main) return;
    // Held by copy: the builder may register another builder while it runs.
    auto builder = cells().main_builder;
    // The pointer is null until something is registered. The function inside may also be empty,
    // and calling it then would throw.
    if (!builder || !*builder) return;
    auto built = (*builder)();
    // Checked again because the builder may itself have led to a window being built. The one
    // already in the cell stays and the newer one is destroyed.
    if (built && !cells().main) cells().main = std::move(built);
}

void with_main_window(const std::function<void(MainWindow&)>& fn) {
    auto window = cells().main;
    if (window) fn(*window);
}

bool main_window_built() { return cells().main != nullptr; }

void show_main_window() {
    ensure_main_window();
    with_main_window([](MainWindow& window) { (void)window.show(); });
}

void release_main_window_if_hidden() {
    auto& c = cells();
    if (c.main && !c.main->visible()) {
        // The cell is emptied before the window is destroyed, so code run by its destructor
        // already sees no main window.
        auto released = std::move(c.main);
        released.reset();
        rt::log::info(k_ui_cell_target, "main window released (tray idle)");
    }
    // Reached even when the main window is visible or was never built. A live transfer keeps its
    // hidden toast, since the delayed show needs one already built.
    if (!any_transfer_live()) release_toast_if_hidden();
}

void ensure_toast() {
    if (cells().toast) return;
    auto builder = cells().toast_builder;
    if (!builder || !*builder) return;
    auto built = (*builder)();
    if (built && !cells().toast) cells().toast = std::move(built);
}

void with_toast(const std::function<void(TransferToastWindow&)>& fn) {
    auto toast = cells().toast;
    if (toast) fn(*toast);
}

bool toast_built() { return cells().toast != nullptr; }

void release_toast_if_hidden() {
    auto& c = cells();
    if (!c.toast || c.toast->visible()) return;
    auto released = std::move(c.toast);
    released.reset();
    rt::log::debug(k_ui_cell_target, "transfer toast released");
}

void show_toast_if_live() {
    if (!any_transfer_live()) return;
    with_toast([](TransferToastWindow& toast) {
        if (!toast.visible()) (void)toast.show_toast();
    });
}

void hide_toast_if_idle() {
    // A new transfer may have started since this hide was scheduled; the toast then stays.
    if (any_transfer_live()) return;
    with_toast([](TransferToastWindow& toast) { toast.hide(); });
    // Has to follow the hide, because a visible toast is not released.
    release_toast_if_hidden();
}

void mark_transfer_live(std::string peer_id, std::uint64_t transfer_id) {
    cells().live.emplace(std::move(peer_id), transfer_id);
}

void clear_transfer_live(std::string_view peer_id, std::uint64_t transfer_id) {
    auto& live = cells().live;
    auto it = live.find(std::pair{std::string(peer_id), transfer_id});
    if (it != live.end()) live.erase(it);
}

bool any_transfer_live() { return !cells().live.empty(); }

// Replaces the shared object instead of editing it, so a reader holding the earlier layout keeps
// it unchanged.
void set_layout_copy(core::Layout layout) { cells().layout = std::make_shared<const core::Layout>(std::move(layout)); }
std::shared_ptr<const core::Layout> layout_copy() { return cells().layout; }
void set_own_device_id(core::DeviceId id) { cells().own_id = id; }
core::DeviceId own_device_id() { return cells().own_id; }
void set_controlling_name(std::string name) { cells().controlling_name = std::move(name); }
std::string read_controlling_name() { return cells().controlling_name; }

void reset_ui_cells() {
    // Windows first, while the builders (and what they hold) still exist.
    auto& c = cells();
    auto main = std::move(c.main);
    auto toast = std::move(c.toast);
    main.reset();
    toast.reset();
    // Comes last so that it also wipes whatever the window destructors wrote to the cells.
    c = Cells{};
}

}  // namespace tandemdesk::ui
