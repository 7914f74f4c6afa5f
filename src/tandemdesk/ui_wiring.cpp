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

#include "core/overloaded.hpp"
#include "app/shell/ui_run.hpp"
#include "app/ui/computers_model.hpp"
#include "app/extend/frame_slot.hpp"
#include "app/ui/pairing_queue.hpp"
#include "app/ui/qr_image.hpp"
#include "app/ui/setup_rows.hpp"
#include "app/ui/snap_tile.hpp"
#include "app/ui/transfer_rows.hpp"
#include "app/ui/ui_commands.hpp"
#include "app/ui/ui_event_box.hpp"
#include "app/ui/ui_texts.hpp"
#include "display_state.hpp"
#include "list_models.hpp"
#include "main_window_state.hpp"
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
    std::uint32_t stream_w = 0;
    std::uint32_t stream_h = 0;
    std::uint32_t sprite_w = 0;
    std::uint32_t sprite_h = 0;
    double hot_x = 0;
    double hot_y = 0;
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

QImage qr_picture(std::string_view address) {
    if (address.empty()) return {};
    const aui::QrImage qr = aui::qr_image(address);
    if (qr.empty()) return {};
    return rgba_image(qr.rgba.data(), static_cast<std::uint32_t>(qr.size), static_cast<std::uint32_t>(qr.size));
}

aui::SettingsFields settings_fields_of(const MainWindowState& s) {
    aui::SettingsFields f;
    f.device_name_field = utf8(s.device_name_field());
    f.received_folder_field = utf8(s.received_folder_field());
    f.theme_index = s.theme_index();
    f.auto_discover_switch = s.auto_discover_switch();
    f.auto_connect_switch = s.auto_connect_switch();
    f.clipboard_sync_switch = s.clipboard_sync_switch();
    f.hide_remote_cursor_switch = s.hide_remote_cursor_switch();
    f.keep_awake_switch = s.keep_awake_switch();
    f.close_to_tray_switch = s.close_to_tray_switch();
    f.launch_at_login_switch = s.launch_at_login_switch();
    f.auto_update_switch = s.auto_update_switch();
    f.switch_hotkeys_switch = s.switch_hotkeys_switch();
    f.share_keyboard_switch = s.share_keyboard_switch();
    f.show_stats_switch = s.show_stats_switch();
    return f;
}

void select_device(MainWindowState& s, const QString& id) {
    for (const auto& row : s.computers_model().rows()) {
        if (q(row.id) != id) continue;
        s.set_panel_device_id(q(row.id));
        s.set_panel_device_name(q(row.name));
        s.set_panel_pointer_speed(row.pointer_gain);
        s.set_panel_fast_move_boost(row.pointer_accel);
        s.set_panel_scroll_speed(row.scroll_speed);
        s.set_panel_invert_scroll(row.scroll_natural);
        s.set_panel_translate_modifiers(row.translate_modifiers);
        s.set_panel_trusted(row.trusted);
        s.set_arrangement_open(false);
        s.set_device_panel_open(true);
        return;
    }
}

// The oldest waiting pairing request into the dialog; nothing when none waits.
void show_waiting_pairing(MainWindowState& s) {
    const aui::PairingPrompt* shown = aui::pairing_queue().shown();
    if (shown == nullptr) return;
    s.set_pairing_peer_name(q(shown->name));
    s.set_pairing_code(q(shown->code));
    s.set_pairing_device_id(q(shown->device_id));
    s.set_pairing_visible(true);
}

// A hint that clears itself after a while, unless something newer replaced it.
void show_hint(MainWindowState& s, const std::string& text) {
    s.set_hint_text(q(text));
    QPointer<MainWindowState> weak(&s);
    ui_timers().single_shot(&s, aui::k_hint_lifetime, [weak, text] {
        if (weak && aui::hint_timer_clears(utf8(weak->hint_text()), text)) weak->set_hint_text(QString());
    });
}

void fill_transfer_toast(ToastState& t, const aui::TransferRowData& row) {
    t.set_toast_label(q(row.label));
    t.set_toast_peer_id(q(row.peer));
    t.set_toast_transfer_id(static_cast<qint64>(row.id));
    t.set_toast_progress(row.progress);
    t.set_toast_status(q(row.status));
    t.set_toast_detail(q(row.detail));
}

void apply_transfer(const aui::Transfer& report) {
    const aui::TransferRowData row = aui::transfer_row(report);
    const bool running = aui::transfer_running(row);
    if (running) {
        mark_transfer_live(row.peer, row.id);
        ensure_toast();
    } else {
        clear_transfer_live(row.peer, row.id);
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
    with_main_window([&](MainWindow& window) {
        MainWindowState& s = window.state();
        auto rows = s.transfers_model().rows();
        auto same = [&](const aui::TransferRowData& r) { return r.peer == row.peer && r.id == row.id; };
        if (auto it = std::ranges::find_if(rows, same); it != rows.end()) {
            *it = row;
        } else {
            rows.push_back(row);
        }
        s.transfers_model().set_rows(std::move(rows));
        if (running) return;
        QPointer<MainWindowState> weak(&s);
        ui_timers().single_shot(&s, aui::k_row_linger, [weak, peer = row.peer, id = row.id] {
            if (!weak) return;
            auto left = weak->transfers_model().rows();
            auto it = std::ranges::find_if(left, [&](const auto& r) { return r.peer == peer && r.id == id; });
            // A transfer that started again under the same number keeps its row.
            if (it == left.end() || aui::transfer_running(*it)) return;
            left.erase(it);
            weak->transfers_model().set_rows(std::move(left));
        });
    });
}

void apply_extend_session(const aui::ExtendSession& e, const CoreEventTargets& targets) {
    rt::log::info(k_events_target, "extend session",
                  {rt::log::field("device", e.uuid.to_string()), rt::log::field("active", e.active),
                   rt::log::field("receiver", e.receiver), rt::log::field("reason", e.reason)});
    if (!e.receiver) return;
    if (!e.active) {
        close_display_window();
        aui::reset_frame_slot();
        memory().stream_w = memory().stream_h = memory().sprite_w = memory().sprite_h = 0;
        return;
    }
    if (!open_display_window(q(e.name), e.name)) return;
    // Also for a window already open: its stop control must end the session now shown.
    with_display_window([&](DisplayWindow& d) {
        d.state().set_handlers({.close_display = [] { close_display_window(); },
                                .stop_display = [commands = targets.commands, peer = e.uuid.to_string()] {
                                    close_display_window();
                                    (void)aui::stop_display(commands, peer);
                                }});
    });
}

void apply_frame_ready() {
    auto frame = aui::take_frame();
    if (!frame) return;
    // A picture whose size does not match its bytes is dropped, never read past its end.
    if (!frame->rgba || !aui::rgba_fits(frame->rgba->size(), frame->width, frame->height)) return;
    if (!display_window_open()) return;
    QImage image = rgba_image(frame->rgba->data(), frame->width, frame->height);
    if (image.isNull()) return;
    memory().stream_w = frame->width;
    memory().stream_h = frame->height;
    with_display_window([&](DisplayWindow& d) { d.state().set_display_frame(std::move(image)); });
}

void apply_cursor_sprite(const aui::CursorSprite& e) {
    if (!aui::rgba_fits(e.rgba.size(), e.width, e.height) || !display_window_open()) return;
    QImage image = rgba_image(e.rgba.data(), e.width, e.height);
    if (image.isNull()) return;
    memory().sprite_w = e.width;
    memory().sprite_h = e.height;
    memory().hot_x = e.hot_x;
    memory().hot_y = e.hot_y;
    with_display_window([&](DisplayWindow& d) { d.state().set_marker_image(std::move(image)); });
}

void apply_cursor_pos(const aui::CursorPos& e) {
    with_display_window([&](DisplayWindow& d) {
        const EventMemory& m = memory();
        DisplayState& s = d.state();
        QQuickWindow* w = d.window();
        if (!(e.x >= 0) || m.stream_w == 0 || m.stream_h == 0 || m.sprite_w == 0 || w == nullptr) {
            s.set_display_marker_shown(false);
            return;
        }
        const double sx = w->width() / static_cast<double>(m.stream_w);
        const double sy = w->height() / static_cast<double>(m.stream_h);
        s.set_marker_x((e.x - m.hot_x) * sx);
        s.set_marker_y((e.y - m.hot_y) * sy);
        s.set_marker_width(m.sprite_w * sx);
        s.set_marker_height(m.sprite_h * sy);
        s.set_display_marker_shown(true);
    });
}

void set_tray_status(const CoreEventTargets& targets, const std::string& text) {
    if (targets.tray) targets.tray->set_tray_status(q(text));
}

}  // namespace

void install_main_window_handlers(MainWindowState& state, app::ui::CommandOutlet out, bool start_cloud) {
    QPointer<MainWindowState> weak(&state);
    MainWindowHandlers h;
    h.cancel_transfer_clicked = [out](const QString& id, qint64 n) {
        (void)aui::cancel_transfer_clicked(out, utf8(id), n);
    };
    h.check_updates = [out] { (void)aui::check_updates(out); };
    h.connect_device = [out](const QString& id) { (void)aui::connect_device(out, utf8(id)); };
    h.dismiss_crash_report = [weak, out] {
        if (!weak) return;
        weak->set_crash_notice_visible(false);
        (void)aui::dismiss_crash_report(out);
    };
    h.send_crash_report = [weak, out] {
        if (!weak) return;
        weak->set_crash_notice_visible(false);
        (void)aui::send_crash_report(out);
    };
    h.save_device_settings = [out](const QString& id, double speed, double boost, double scroll, bool translate,
                                   bool invert) {
        (void)aui::save_device_settings(out, utf8(id), speed, boost, scroll, translate, invert);
    };
    h.disconnect_device = [out](const QString& id) { (void)aui::disconnect_device(out, utf8(id)); };
    h.forget_device = [out](const QString& id) { (void)aui::forget_device(out, utf8(id)); };
    h.place_device = [out](const QString& id, double x, double y) { (void)aui::place_device(out, utf8(id), x, y); };
    h.select_device = [weak](const QString& id) {
        if (weak) select_device(*weak, id);
    };
    h.snap_tile = [](const QString& id, double x, double y) {
        const auto layout = layout_copy();
        if (!layout) return SnapResultGadget{};
        return snap_gadget(aui::snap_tile(*layout, own_device_id(), utf8(id), x, y));
    };
    h.auto_arrange = [out] { (void)aui::auto_arrange(out); };
    h.unplace_device = [out](const QString& id) { (void)aui::unplace_device(out, utf8(id)); };
    h.open_notification = [weak, out] {
        if (!weak) return;
        const std::string url = utf8(weak->notice_url());
        const std::string id = utf8(weak->notice_id());
        weak->set_notice_visible(false);
        (void)aui::open_notification(out, url, id);
    };
    h.dismiss_notification = [weak, out] {
        if (!weak) return;
        weak->set_notice_visible(false);
        (void)aui::dismiss_notification(out, utf8(weak->notice_id()));
    };
    h.open_url = [out](const QString& address) { (void)aui::open_url(out, utf8(address)); };
    h.open_website = [out] { (void)aui::open_website(out); };
    // The answer belongs to the computer on screen when the button was pressed; the next
    // waiting request comes up only after a pause.
    h.answer_pairing = [weak, out](bool accepted) {
        // Without the dialog up there is nothing on screen to answer for.
        if (!weak || !weak->pairing_visible()) return;
        const std::string id = utf8(weak->pairing_device_id());
        weak->set_pairing_visible(false);
        (void)aui::answer_pairing(out, id, accepted);
        auto& waiting = aui::pairing_queue();
        (void)waiting.answered(id);
        if (waiting.shown() == nullptr) return;
        ui_timers().single_shot(weak.data(), aui::k_next_pairing_delay, [weak] {
            if (weak && !weak->pairing_visible()) show_waiting_pairing(*weak);
        });
    };
    h.report_issue = [weak, out] {
        if (weak) (void)aui::report_issue(out, utf8(weak->version_text()));
    };
    h.update_now = [out] { (void)aui::update_now(out); };
    h.save_settings = [weak, out, start_cloud] {
        if (weak) (void)aui::save_settings(out, settings_fields_of(*weak), start_cloud);
    };
    h.setup_action = [out](const QString& key) { (void)aui::setup_action(out, utf8(key)); };
    h.toggle_extend = [out](const QString& id, bool extending) { (void)aui::toggle_extend(out, utf8(id), extending); };
    h.request_input_lock = [out](bool locked) { (void)aui::request_input_lock(out, locked); };
    h.request_web_bridge = [out](bool enabled) { (void)aui::request_web_bridge(out, enabled); };
    state.set_handlers(std::move(h));
}

void apply_config_to_window(MainWindowState& s, const app::Config& config, std::span<const std::uint8_t> public_key) {
    s.transfers_model().set_rows({});
    const aui::SettingsFields f = aui::settings_fields_from(config);
    s.set_device_name_field(q(f.device_name_field));
    s.set_theme_index(f.theme_index);
    s.set_auto_discover_switch(f.auto_discover_switch);
    s.set_auto_connect_switch(f.auto_connect_switch);
    s.set_clipboard_sync_switch(f.clipboard_sync_switch);
    s.set_hide_remote_cursor_switch(f.hide_remote_cursor_switch);
    s.set_keep_awake_switch(f.keep_awake_switch);
    s.set_close_to_tray_switch(f.close_to_tray_switch);
    s.set_launch_at_login_switch(f.launch_at_login_switch);
    s.set_auto_update_switch(f.auto_update_switch);
    s.set_switch_hotkeys_switch(f.switch_hotkeys_switch);
    s.set_share_keyboard_switch(f.share_keyboard_switch);
    s.set_show_stats_switch(f.show_stats_switch);
    s.set_received_folder_field(q(f.received_folder_field));
    s.set_version_text(q(aui::version_text()));
    s.set_fingerprint_text(q(net::key_fingerprint(public_key)));
    set_own_device_id(net::device_uuid_from_key(public_key));
    set_layout_copy(config.layout);
    refresh_computers_model(s);
    // A window built again while requests wait shows the oldest.
    if (!s.pairing_visible()) show_waiting_pairing(s);
}

void refresh_computers_model(MainWindowState& s) {
    const auto layout = layout_copy();
    const aui::ComputersModel m = aui::refresh_computers_model(
        s.computers_model().rows(), utf8(s.device_name_field()), own_device_id(), layout ? *layout : core::Layout{});
    s.arrange_tiles_model().set_rows(m.tiles);
    s.arrange_unplaced_model().set_rows(m.unplaced);
    s.set_arrange_bounds_x(m.bounds_x);
    s.set_arrange_bounds_y(m.bounds_y);
    s.set_arrange_bounds_w(m.bounds_w);
    s.set_arrange_bounds_h(m.bounds_h);
    s.set_arrange_max_tile_w(m.max_tile_w);
    s.set_arrange_max_tile_h(m.max_tile_h);
    s.set_arrange_unreachable_count(m.unreachable_count);
    s.set_arrange_connected_count(m.connected_count);
}

void apply_core_event(app::ui::UiEventBox box, const CoreEventTargets& targets) {
    auto on_window = [](auto&& fn) { with_main_window([&](MainWindow& w) { fn(w.state()); }); };
    std::visit(
        core::Overloaded{
            [&](aui::Devices& e) {
                auto rows = aui::device_rows(e.items);
                memory().last_connected = aui::connected_rows(rows);
                // While a computer is controlled from here, the tray keeps saying so.
                if (read_controlling_name().empty())
                    set_tray_status(targets, aui::tray_status_text(memory().last_connected, ""));
                on_window([&](MainWindowState& s) {
                    s.computers_model().set_rows(std::move(rows));
                    refresh_computers_model(s);
                });
            },
            [&](aui::Layout& e) {
                set_layout_copy(std::move(e.layout));
                on_window([](MainWindowState& s) { refresh_computers_model(s); });
            },
            [&](aui::Config& e) {
                on_window([&](MainWindowState& s) { apply_config_to_window(s, e.config, targets.public_key); });
            },
            [&](aui::PairRequest& e) {
                // A request behind the one on screen waits; the dialog's texts never change
                // under the user for another computer.
                const bool on_screen =
                    aui::pairing_queue().offer({.device_id = e.device.uuid.to_string(), .name = e.device.name, .code = e.code});
                ensure_main_window();
                if (on_screen) on_window([](MainWindowState& s) { show_waiting_pairing(s); });
            },
            [&](aui::RoundTrip& e) {
                rt::log::debug(k_events_target, "latency",
                               {rt::log::field("device", e.uuid.to_string()), rt::log::field("rtt_ms", e.rtt_ms)});
            },
            [&](aui::NeverPairedHint& e) {
                const std::string text = aui::never_paired_hint(e.name);
                rt::log::info(k_events_target, text);
                on_window([&](MainWindowState& s) { show_hint(s, text); });
            },
            [&](aui::ExtendSession& e) { apply_extend_session(e, targets); },
            // The colour test pattern belongs to screen extension, which is not built yet.
            [&](aui::DisplayStatus&) {},
            [&](aui::FrameReady&) { apply_frame_ready(); },
            [&](aui::CursorPos& e) { apply_cursor_pos(e); },
            [&](aui::CursorSprite& e) { apply_cursor_sprite(e); },
            // The statistics line of the display comes with screen extension too.
            [&](aui::StreamStats&) {},
            [&](aui::StatsOverlay&) {},
            [&](aui::ControlStatus& e) {
                const std::string name = e.target ? e.target->name : std::string();
                set_controlling_name(name);
                // With none, the count of the last snapshot: computers may still be connected.
                set_tray_status(targets, aui::tray_status_text(memory().last_connected, name));
                on_window([&](MainWindowState& s) {
                    s.set_controlling_name(q(name));
                    s.set_control_text(QString());
                });
            },
            [&](aui::PeerLocalHand& e) {
                on_window([&](MainWindowState& s) { s.set_control_text(e.paused ? q(e.name) : QString()); });
            },
            [&](aui::CaptureNotice& e) {
                on_window([&](MainWindowState& s) { s.set_setup_notice_detail(e.resolved ? QString() : q(e.text)); });
            },
            [&](aui::Setup& e) {
                on_window([&](MainWindowState& s) {
                    auto rows = aui::setup_rows(e);
                    const bool open = aui::setup_guide_once().should_open(rows);
                    s.set_setup_needs_action(aui::setup_needs_action(rows));
                    s.setup_items_model().set_rows(std::move(rows));
                    if (open) s.set_setup_guide_open(true);
                });
            },
            [&](aui::Transfer& e) { apply_transfer(e); },
            [&](aui::WebBridge& e) {
                on_window([&](MainWindowState& s) {
                    const QString url = q(e.url);
                    if (url != s.bridge_url()) s.set_bridge_qr(qr_picture(e.url));
                    s.set_bridge_running(e.running);
                    s.set_bridge_url(url);
                    s.set_bridge_pin(q(e.pin));
                });
            },
            [&](aui::UpdateStatus& e) {
                on_window([&](MainWindowState& s) {
                    s.set_update_status_text(q(e.text));
                    s.set_update_available(e.update_available);
                    s.set_update_download_url(q(e.download_url));
                });
            },
            [&](aui::RestartingForUpdate&) {
                rt::log::info(k_events_target, "restarting for self-update");
                QCoreApplication::quit();
            },
            [&](aui::InputLock& e) {
                on_window([&](MainWindowState& s) { s.set_ui_input_locked(e.locked); });
                if (targets.tray) targets.tray->set_ui_input_locked(e.locked);
            },
            [&](aui::Notice& e) {
                on_window([&](MainWindowState& s) {
                    s.set_notice_id(q(std::to_string(e.id)));
                    s.set_notice_title(q(e.title));
                    s.set_notice_body(q(e.body));
                    s.set_notice_action_label(q(e.action_label));
                    s.set_notice_url(q(e.action_url));
                    s.set_notice_visible(true);
                });
            },
            [&](aui::CrashNotice& e) {
                on_window([&](MainWindowState& s) {
                    s.set_crash_report_detail(q(e.summary));
                    s.set_crash_report_path(q(e.path));
                    s.set_crash_notice_visible(true);
                });
            },
            [&](aui::Error& e) {
                rt::log::error(k_events_target, e.text);
                on_window([&](MainWindowState& s) { show_hint(s, e.text); });
            },
        },
        box.event);
}

void reset_core_event_memory() {
    memory() = EventMemory{};
    aui::setup_guide_once().reset();
    aui::pairing_queue().clear();
    aui::reset_frame_slot();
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
