// Where the core meets the windows: main-window handlers, start config, UI events applied.
#include "ui_wiring.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtGui/QImage>
#include <QtQuick/QQuickWindow>

#include "app/shell/ui_run.hpp"
#include "app/ui/computers_model.hpp"
#include "app/extend/frame_slot.hpp"
#include "app/extend/stats_overlay.hpp"
#include "app/ui/pairing_queue.hpp"
#include "app/ui/qr_image.hpp"
#include "app/ui/setup_rows.hpp"
#include "app/ui/snap_tile.hpp"
#include "app/ui/transfer_rows.hpp"
#include "app/ui/ui_commands.hpp"
#include "app/ui/ui_event_box.hpp"
#include "app/ui/ui_texts.hpp"
#include "core_event_router.hpp"
#include "display_state.hpp"
#include "list_models.hpp"
#include "main_window_state.hpp"
#include "receiver_window.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"
#include "toast_state.hpp"
#include "tray.hpp"
#include "ui_cell.hpp"
#include "ui_timers.hpp"
#include "window_host.hpp"

namespace tandemdesk::ui {
namespace {

namespace aui = app::ui;

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }

// What the event handling keeps between events and across window builds. UI thread only.
struct EventMemory {
    int last_connected = 0;  // connected rows of the last device snapshot
};

EventMemory& memory() {
    thread_local EventMemory m;
    return m;
}

// A copy of `bytes` as a width × height RGBA picture; null when it cannot be made. The
// caller has checked that the bytes hold the whole picture.
QImage rgba_image(const std::uint8_t* bytes, std::uint32_t width, std::uint32_t height) {
    if (width > static_cast<std::uint32_t>(INT32_MAX / 4) || height > static_cast<std::uint32_t>(INT32_MAX))
        return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
    if (image.isNull()) return {};
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(image.scanLine(static_cast<int>(y)), bytes + y * row, row);
    return image;
}

// No address, no picture: a code of the empty text would scan as nothing.
QImage qr_picture(std::string_view address) {
    if (address.empty()) return {};
    const aui::QrImage qr = aui::qr_image(address);
    if (qr.empty()) return {};
    return rgba_image(qr.rgba.data(), static_cast<std::uint32_t>(qr.size), static_cast<std::uint32_t>(qr.size));
}

// The first matching row of `computers` into the panel, which then opens over the arrangement.
void select_device(MainWindowState& s, const QString& id) {
    MainDevices& d = s.devices();
    for (const auto& row : d.computers_model().rows()) {
        if (q(row.id) != id) continue;
        d.set_panel_device_id(q(row.id));
        d.set_panel_device_name(q(row.name));
        d.set_panel_pointer_speed(row.pointer_gain);
        d.set_panel_fast_move_boost(row.pointer_accel);
        d.set_panel_scroll_speed(row.scroll_speed);
        d.set_panel_invert_scroll(row.scroll_natural);
        d.set_panel_translate_modifiers(row.translate_modifiers);
        d.set_panel_trusted(row.trusted);
        s.set_arrangement_open(false);
        s.set_device_panel_open(true);
        return;
    }
}

// The oldest waiting pairing request into the dialog; nothing when none waits.
void show_waiting_pairing(MainDevices& d) {
    const aui::PairingPrompt* shown = aui::pairing_queue().shown();
    if (shown == nullptr) return;
    d.set_pairing_peer_name(q(shown->name));
    d.set_pairing_code(q(shown->code));
    d.set_pairing_device_id(q(shown->device_id));
    d.set_pairing_visible(true);
}

// The next waiting request comes up only after a pause, so that a press meant for the dialog
// that went cannot answer one the user has not seen yet.
void show_next_pairing_later(MainDevices& d) {
    if (aui::pairing_queue().shown() == nullptr) return;
    QPointer<MainDevices> weak(&d);
    ui_timers().single_shot(&d, aui::k_next_pairing_delay, [weak] {
        if (weak && !weak->pairing_visible()) show_waiting_pairing(*weak);
    });
}

// A text for the hint banner, from an error or a hint event.
struct Hint {
    std::string text;
};

void fill_transfer_toast(ToastState& t, const aui::TransferRowData& row) {
    t.set_label(q(row.label));
    t.set_device_id(q(row.device_id));
    t.set_transfer_id(q(aui::transfer_id_text(row.transfer_id)));
    t.set_progress(row.progress);
    t.set_state(q(row.state));
    t.set_status(q(aui::transfer_status_text(row)));
}

// The toast's part of a transfer report: the live set, building, showing and hiding it.
void show_transfer_in_toast(const aui::Transfer& report, const aui::TransferRowData& row) {
    if (aui::transfer_running(row)) {
        mark_transfer_live(row.device_id, row.transfer_id);
        ensure_toast();
    } else {
        clear_transfer_live(row.device_id, row.transfer_id);
    }
    with_toast([&](TransferToastWindow& toast) {
        fill_transfer_toast(toast.state(), row);
        switch (aui::toast_step(row, report.bytes_total, toast.visible())) {
            case aui::ToastStep::None: break;
            case aui::ToastStep::ShowNow: (void)toast.show_toast(); break;
            case aui::ToastStep::ShowAfterDelay:
                ui_timers().single_shot(&toast.state(), aui::k_toast_show_delay, [] { show_toast_if_live(); });
                break;
            case aui::ToastStep::HideAfterDelay:
                ui_timers().single_shot(&toast.state(), aui::k_toast_hide_delay, [] { hide_toast_if_idle(); });
                break;
        }
    });
}

void apply_extend_session(const aui::ExtendSession& e, const CoreEventTargets& targets) {
    rt::log::info(k_events_target, "extend session",
                  {rt::log::field("device", e.uuid.to_string()), rt::log::field("active", e.active),
                   rt::log::field("receiver", e.receiver), rt::log::field("reason", e.reason)});
    if (!e.receiver) return;
    if (!e.active) {
        close_receiver_window();
        return;
    }
    // Also for a window already open: its Esc must end the session now shown.
    (void)open_receiver_window(e.name, [commands = targets.commands, peer = e.uuid.to_string()] {
        close_receiver_window();
        (void)aui::stop_display(commands, peer);
    });
}

// Pictures that come while no window is open are taken (and counted) and let go at once.
void apply_frame_ready() {
    auto frame = aui::take_frame();
    if (!frame) return;
    // A picture whose size does not match its bytes is dropped, never read past its end.
    if (!frame->rgba || !aui::rgba_fits(frame->rgba->size(), frame->width, frame->height)) return;
    const std::uint8_t* bytes = frame->rgba->data();
    present_stream_frame(std::move(frame->rgba), bytes, frame->width, frame->height);
}

void set_tray_status(const CoreEventTargets& targets, const std::string& text) {
    if (targets.tray) targets.tray->set_tray_status(q(text));
}

// What each event writes into the main window, by the section it belongs to; the window-wide
// ones take the whole state. They run only while the window is built.

void apply(MainWindowState& s, std::vector<aui::DeviceRowData> computers) {
    s.devices().computers_model().set_rows(std::move(computers));
    refresh_computers_model(s);
}

void apply(MainWindowState& s, const aui::Layout&) { refresh_computers_model(s); }

void apply(MainWindowState& s, const aui::Config& e, const CoreEventTargets& targets) {
    apply_config_to_window(s, e.config, targets.public_key);
}

void apply(MainDevices& d, const aui::PairRequest&) { show_waiting_pairing(d); }

// The dialog asking about a request that went away closes; the next one comes up as after an
// answer.
void apply(MainDevices& d, const aui::PairingWithdrawn& e) {
    if (!d.pairing_visible() || utf8(d.pairing_device_id()) != e.device.to_string()) return;
    d.set_pairing_visible(false);
    show_next_pairing_later(d);
}

// A hint that clears itself after a while, unless something newer replaced it.
void apply(MainNotices& n, const Hint& hint) {
    n.set_hint_text(q(hint.text));
    QPointer<MainNotices> weak(&n);
    ui_timers().single_shot(&n, aui::k_hint_lifetime, [weak, text = hint.text] {
        if (weak && aui::hint_timer_clears(utf8(weak->hint_text()), text)) weak->set_hint_text(QString());
    });
}

void apply(MainNotices& n, const aui::ControlStatus& e) {
    n.set_controlling_name(e.target ? q(e.target->name) : QString());
    n.set_control_text(QString());
}

void apply(MainNotices& n, const aui::PeerLocalHand& e) { n.set_control_text(e.paused ? q(e.name) : QString()); }

void apply(MainNotices& n, const aui::CaptureNotice& e) {
    n.set_setup_notice_detail(e.resolved ? QString() : q(e.text));
}

void apply(MainWindowState& s, const aui::Setup& e) {
    auto rows = aui::setup_rows(e);
    const bool open = aui::setup_guide_once().should_open(rows);
    s.settings().set_setup_needs_action(aui::setup_needs_action(rows));
    s.settings().setup_items_model().set_rows(std::move(rows));
    if (open) s.set_setup_guide_open(true);
}

// The row last pressed reads "Copied ✓" or says the copy failed (MainSettings::copy_answered);
// a failure's reason comes up as a hint.
void apply(MainWindowState& s, const aui::SetupCopied& e) {
    s.settings().copy_answered(q(e.key), e.error.empty());
    if (!e.error.empty()) apply(s.notices(), Hint{e.error});
}

// The row of the report replaces the one with its peer and number, or is added; a row that
// ended goes after a while unless its transfer started again meanwhile.
void apply(MainNotices& n, const aui::TransferRowData& row) {
    auto rows = n.transfers_model().rows();
    auto same = [&](const aui::TransferRowData& r) {
        return r.device_id == row.device_id && r.transfer_id == row.transfer_id;
    };
    if (auto it = std::ranges::find_if(rows, same); it != rows.end()) {
        *it = row;
    } else {
        rows.push_back(row);
    }
    n.transfers_model().set_rows(std::move(rows));
    if (aui::transfer_running(row)) return;
    QPointer<MainNotices> weak(&n);
    ui_timers().single_shot(&n, aui::k_row_linger, [weak, peer = row.device_id, id = row.transfer_id] {
        if (!weak) return;
        auto left = weak->transfers_model().rows();
        auto it = std::ranges::find_if(left, [&](const auto& r) { return r.device_id == peer && r.transfer_id == id; });
        // A transfer that started again under the same number keeps its row.
        if (it == left.end() || aui::transfer_running(*it)) return;
        left.erase(it);
        weak->transfers_model().set_rows(std::move(left));
    });
}

// The code is drawn again only for a new address: the running bridge repeats its state every
// few seconds, nearly always with the same one.
void apply(MainBridge& b, const aui::WebBridge& e) {
    const QString url = q(e.url);
    if (url != b.bridge_url()) b.set_bridge_qr(qr_picture(e.url));
    b.set_web_bridge_switch(e.running);
    b.set_bridge_url(url);
    b.set_bridge_pin(q(e.pin));
    b.set_bridge_status(q(e.status));
}

void apply(MainUpdate& u, const aui::UpdateStatus& e) {
    u.set_update_status(q(e.text));
    u.set_update_available(e.update_available);
    u.set_download_url(q(e.download_url));
}

void apply(MainNotices& n, const aui::InputLock& e) { n.set_ui_input_locked(e.locked); }

// The visible flag last: the banner comes up with its texts in place.
void apply(MainNotices& n, const aui::Notice& e) {
    n.set_notice_id(q(std::to_string(e.id)));
    n.set_notice_title(q(e.title));
    n.set_notice_body(q(e.body));
    n.set_notice_action_label(q(e.action_label));
    n.set_notice_url(q(e.action_url));
    n.set_notice_visible(true);
}

void apply(MainNotices& n, const aui::CrashNotice& e) {
    n.set_crash_summary(q(e.summary));
    n.set_crash_report_path(q(e.path));
    n.set_crash_notice_visible(true);
}

// The event into one section of the main window, or into the whole of it; nothing while the
// window is not built (the core repeats what a resync covers once it is).
template <typename Section, typename Event, typename... Extra>
void to_window(Section& (MainWindowState::*section)(), Event&& e, const Extra&... extra) {
    with_main_window([&](MainWindow& w) { apply((w.state().*section)(), std::forward<Event>(e), extra...); });
}
template <typename Event, typename... Extra>
void to_window(Event&& e, const Extra&... extra) {
    with_main_window([&](MainWindow& w) { apply(w.state(), std::forward<Event>(e), extra...); });
}

}  // namespace

void install_main_window_handlers(MainWindowState& state, app::ui::CommandOutlet out, bool start_cloud) {
    QPointer<MainWindowState> weak_state(&state);
    QPointer<MainDevices> weak_devices(&state.devices());
    QPointer<MainSettings> weak_settings(&state.settings());
    QPointer<MainNotices> weak_notices(&state.notices());
    MainWindowHandlers h;

    h.devices = {
        .connect_device = [out](const QString& id) { (void)aui::connect_device(out, utf8(id)); },
        .disconnect_device = [out](const QString& id) { (void)aui::disconnect_device(out, utf8(id)); },
        .forget_device = [out](const QString& id) { (void)aui::forget_device(out, utf8(id)); },
        .select_device =
            [weak_state](const QString& id) {
                if (weak_state) select_device(*weak_state, id);
            },
        .save_device_settings =
            [out](const QString& id, double speed, double boost, double scroll, bool translate, bool invert) {
                (void)aui::save_device_settings(out, utf8(id), speed, boost, scroll, translate, invert);
            },
        .toggle_extend =
            [out](const QString& id, bool extending) { (void)aui::toggle_extend(out, utf8(id), extending); },
        // The answer belongs to the computer on screen when the button was pressed.
        .answer_pairing =
            [weak_devices, out](bool accepted) {
                // Without the dialog up there is nothing on screen to answer for.
                if (!weak_devices || !weak_devices->pairing_visible()) return;
                const std::string id = utf8(weak_devices->pairing_device_id());
                weak_devices->set_pairing_visible(false);
                (void)aui::answer_pairing(out, id, accepted);
                (void)aui::pairing_queue().answered(id);
                show_next_pairing_later(*weak_devices);
            },
    };

    h.arrangement = {
        .place_device = [out](const QString& id, double x, double y) { (void)aui::place_device(out, utf8(id), x, y); },
        .snap_tile =
            [](const QString& id, double x, double y) {
                const auto layout = layout_copy();
                if (!layout) return SnapResultGadget{};
                return snap_gadget(aui::snap_tile(*layout, own_device_id(), utf8(id), x, y));
            },
        .auto_arrange = [out] { (void)aui::auto_arrange(out); },
        .unplace_device = [out](const QString& id) { (void)aui::unplace_device(out, utf8(id)); },
    };

    h.settings = {
        // The display window's status line follows the switch at once, not when the core has it.
        .save_settings =
            [weak_settings, out, start_cloud] {
                if (!weak_settings) return;
                app::Config config = weak_settings->saved_config(start_cloud);
                (void)aui::set_stats_overlay(config.extend_stats_overlay);
                (void)aui::update_config(out, std::move(config));
            },
        .setup_action = [out](const QString& key) { (void)aui::setup_action(out, utf8(key)); },
        .open_website = [out] { (void)aui::open_website(out); },
        .report_issue =
            [weak_settings, out] {
                if (weak_settings) (void)aui::report_issue(out, utf8(weak_settings->version_text()));
            },
    };

    h.notices = {
        .cancel_transfer_clicked =
            [out](const QString& id, const QString& n) { (void)aui::cancel_transfer_clicked(out, utf8(id), utf8(n)); },
        .dismiss_crash_report =
            [weak_notices, out] {
                if (!weak_notices) return;
                weak_notices->set_crash_notice_visible(false);
                (void)aui::dismiss_crash_report(out);
            },
        .send_crash_report =
            [weak_notices, out] {
                if (!weak_notices) return;
                weak_notices->set_crash_notice_visible(false);
                (void)aui::send_crash_report(out);
            },
        .open_notification =
            [weak_notices, out] {
                if (!weak_notices) return;
                const std::string url = utf8(weak_notices->notice_url());
                const std::string id = utf8(weak_notices->notice_id());
                weak_notices->set_notice_visible(false);
                (void)aui::open_notification(out, url, id);
            },
        .dismiss_notification =
            [weak_notices, out] {
                if (!weak_notices) return;
                weak_notices->set_notice_visible(false);
                (void)aui::dismiss_notification(out, utf8(weak_notices->notice_id()));
            },
        .request_input_lock = [out](bool locked) { (void)aui::request_input_lock(out, locked); },
    };

    h.bridge = {.request_web_bridge = [out](bool enabled) { (void)aui::request_web_bridge(out, enabled); }};

    h.update = {
        .check_updates = [out] { (void)aui::check_updates(out); },
        .update_now = [out] { (void)aui::update_now(out); },
        .open_url = [out](const QString& address) { (void)aui::open_url(out, utf8(address)); },
    };

    state.set_handlers(std::move(h));
}

void apply_config_to_window(MainWindowState& s, const app::Config& config, std::span<const std::uint8_t> public_key) {
    s.notices().transfers_model().set_rows({});
    s.settings().fill_from(config);
    s.settings().set_version_text(q(aui::version_text()));
    s.settings().set_fingerprint_text(q(net::key_fingerprint(public_key)));
    set_own_device_id(net::device_uuid_from_key(public_key));
    set_layout_copy(config.layout);
    refresh_computers_model(s);
    // A window built again while requests wait shows the oldest.
    if (!s.devices().pairing_visible()) show_waiting_pairing(s.devices());
}

void refresh_computers_model(MainWindowState& s) {
    const auto layout = layout_copy();
    const aui::ComputersModel m =
        aui::refresh_computers_model(s.devices().computers_model().rows(), utf8(s.settings().device_name()),
                                     own_device_id(), layout ? *layout : core::Layout{});
    MainArrangement& a = s.arrangement();
    a.arrange_tiles_model().set_rows(m.tiles);
    a.arrange_unplaced_model().set_rows(m.unplaced);
    a.set_arrange_bounds_x(m.bounds_x);
    a.set_arrange_bounds_y(m.bounds_y);
    a.set_arrange_bounds_w(m.bounds_w);
    a.set_arrange_bounds_h(m.bounds_h);
    a.set_arrange_max_tile_w(m.max_tile_w);
    a.set_arrange_max_tile_h(m.max_tile_h);
    a.set_arrange_unreachable_count(m.unreachable_count);
    a.set_arrange_connected_count(m.connected_count);
}

// Each alternative: what it does beyond the main window, then its section of the window.

void CoreEventRouter::operator()(aui::Devices& e) const {
    auto rows = aui::device_rows(e.items);
    memory().last_connected = aui::connected_rows(rows);
    // While a computer is controlled from here, the tray keeps saying so.
    if (read_controlling_name().empty()) set_tray_status(targets, aui::tray_status_text(memory().last_connected, ""));
    to_window(std::move(rows));
}
void CoreEventRouter::operator()(aui::Layout& e) const {
    set_layout_copy(std::move(e.layout));
    to_window(e);  // which reads the copy
}
void CoreEventRouter::operator()(aui::Config& e) const { to_window(e, targets); }
void CoreEventRouter::operator()(aui::PairRequest& e) const {
    // A request behind the one on screen waits; the dialog's texts never change under the
    // user for another computer.
    const bool on_screen =
        aui::pairing_queue().offer({.device_id = e.device.uuid.to_string(), .name = e.device.name, .code = e.code});
    ensure_main_window();
    if (on_screen) to_window(&MainWindowState::devices, e);
}
void CoreEventRouter::operator()(aui::RoundTrip& e) const {
    rt::log::debug(k_events_target, "latency",
                   {rt::log::field("device", e.uuid.to_string()), rt::log::field("rtt_ms", e.rtt_ms)});
}
void CoreEventRouter::operator()(aui::NeverPairedHint& e) const {
    const Hint hint{aui::never_paired_hint(e.name)};
    rt::log::info(k_events_target, hint.text);
    to_window(&MainWindowState::notices, hint);
}
void CoreEventRouter::operator()(aui::ExtendSession& e) const { apply_extend_session(e, targets); }
// A host without an encoder paints colours.
void CoreEventRouter::operator()(aui::DisplayStatus& e) const {
    (void)present_receiver_frame(e.bytes[0], e.bytes[1], e.bytes[2]);
}
void CoreEventRouter::operator()(aui::FrameReady&) const { apply_frame_ready(); }
void CoreEventRouter::operator()(aui::CursorPos& e) const { place_cursor_marker(e.x, e.y); }
void CoreEventRouter::operator()(aui::CursorSprite& e) const {
    set_cursor_sprite(e.rgba.data(), e.rgba.size(), e.width, e.height, e.hot_x, e.hot_y);
}
void CoreEventRouter::operator()(aui::StreamStats& e) const {
    show_stream_stats({.fps = e.fps, .mbps = e.mbps, .dropped = e.dropped});
}
void CoreEventRouter::operator()(aui::StatsOverlay& e) const { set_stats_suppressed(e.hidden); }
void CoreEventRouter::operator()(aui::ControlStatus& e) const {
    const std::string name = e.target ? e.target->name : std::string();
    set_controlling_name(name);
    // With none, the count of the last snapshot: computers may still be connected.
    set_tray_status(targets, aui::tray_status_text(memory().last_connected, name));
    to_window(&MainWindowState::notices, e);
}
void CoreEventRouter::operator()(aui::PeerLocalHand& e) const { to_window(&MainWindowState::notices, e); }
void CoreEventRouter::operator()(aui::CaptureNotice& e) const { to_window(&MainWindowState::notices, e); }
void CoreEventRouter::operator()(aui::Setup& e) const { to_window(e); }
void CoreEventRouter::operator()(aui::Transfer& e) const {
    const aui::TransferRowData row = aui::transfer_row(e);
    show_transfer_in_toast(e, row);
    to_window(&MainWindowState::notices, row);
}
void CoreEventRouter::operator()(aui::WebBridge& e) const { to_window(&MainWindowState::bridge, e); }
void CoreEventRouter::operator()(aui::UpdateStatus& e) const { to_window(&MainWindowState::update, e); }
void CoreEventRouter::operator()(aui::RestartingForUpdate&) const {
    rt::log::info(k_events_target, "restarting for self-update");
    QCoreApplication::quit();
}
void CoreEventRouter::operator()(aui::InputLock& e) const {
    to_window(&MainWindowState::notices, e);
    if (targets.tray) targets.tray->set_ui_input_locked(e.locked);
}
void CoreEventRouter::operator()(aui::Notice& e) const { to_window(&MainWindowState::notices, e); }
void CoreEventRouter::operator()(aui::CrashNotice& e) const { to_window(&MainWindowState::notices, e); }
void CoreEventRouter::operator()(aui::SetupCopied& e) const { to_window(e); }
void CoreEventRouter::operator()(aui::PairingWithdrawn& e) const {
    auto& queue = aui::pairing_queue();
    const std::string id = e.device.to_string();
    // Only the request on screen is worth a word: the user never saw the ones behind it.
    const aui::PairingPrompt* shown = queue.shown();
    const std::string name = shown != nullptr && shown->device_id == id ? shown->name : std::string();
    (void)queue.answered(id);
    to_window(&MainWindowState::devices, e);
    if (!name.empty()) to_window(&MainWindowState::notices, Hint{aui::pairing_withdrawn_hint(name)});
}
void CoreEventRouter::operator()(aui::Error& e) const {
    rt::log::error(k_events_target, e.text);
    to_window(&MainWindowState::notices, Hint{e.text});
}

static_assert(routes_every_alternative<CoreEventRouter, app::UiEvent>);

void apply_core_event(app::ui::UiEventBox box, const CoreEventTargets& targets) {
    std::visit(CoreEventRouter{targets}, box.event);
}

void reset_core_event_memory() {
    memory() = EventMemory{};
    aui::setup_guide_once().reset();
    aui::pairing_queue().clear();
    aui::reset_frame_slot();
    reset_receiver_window();
}

// The forwarder's way onto the UI thread. Its context is cleared under the lock before
// the object goes, so the runtime thread never posts to a destroyed object.
struct CoreEventForwarding::Gate {
    std::mutex mutex;
    QObject* context = nullptr;  // guarded by mutex
    // The newest device list not yet applied: while one waits, a newer list replaces it
    // instead of queueing behind it, so a flood of lists costs the UI thread one.
    std::optional<aui::UiEventBox> waiting_devices;  // guarded by mutex
    CoreEventTargets targets;                        // UI thread only

    void close() {
        std::lock_guard lock(mutex);
        context = nullptr;
    }
};

CoreEventForwarding::CoreEventForwarding(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
CoreEventForwarding::~CoreEventForwarding() { gate_->close(); }

namespace {

asio::awaitable<void> forward_loop(rt::Receiver<app::UiEvent> events, std::shared_ptr<CoreEventForwarding::Gate> gate) {
    // Keeps draining after the gate closed, so the core never waits on a UI that is gone.
    while (auto event = co_await events.recv()) {
        std::lock_guard lock(gate->mutex);
        if (gate->context == nullptr) continue;
        if (std::holds_alternative<app::ui::Devices>(*event)) {
            const bool posted = gate->waiting_devices.has_value();
            gate->waiting_devices = aui::UiEventBox{std::move(*event)};
            if (posted) continue;
            QMetaObject::invokeMethod(
                gate->context,
                [gate]() {
                    std::optional<aui::UiEventBox> box;
                    {
                        std::lock_guard taking(gate->mutex);
                        box = std::exchange(gate->waiting_devices, std::nullopt);
                    }
                    if (box) apply_core_event(std::move(*box), gate->targets);
                },
                Qt::QueuedConnection);
            continue;
        }
        QMetaObject::invokeMethod(
            gate->context,
            [gate, box = aui::UiEventBox{std::move(*event)}]() mutable { apply_core_event(std::move(box), gate->targets); },
            Qt::QueuedConnection);
    }
}

}  // namespace

std::unique_ptr<CoreEventForwarding> forward_core_events(app::UiRunInputs& inputs, QObject* context,
                                                         CoreEventTargets targets) {
    auto gate = std::make_shared<CoreEventForwarding::Gate>();
    gate->context = context;
    gate->targets = std::move(targets);
    if (context != nullptr) {
        QObject::connect(context, &QObject::destroyed, context, [gate] { gate->close(); });
    }
    if (inputs.runtime != nullptr) {
        (void)inputs.runtime->spawn(forward_loop(std::move(inputs.ui_events), gate), "ui-forwarder");
    }
    return std::make_unique<CoreEventForwarding>(std::move(gate));
}

}  // namespace tandemdesk::ui
