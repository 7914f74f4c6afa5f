#include "app/core/command.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "app/core/arrangement.hpp"
#include "app/core/control.hpp"
#include "app/core/dial.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/overloaded.hpp"
#include "app/core/service_jobs.hpp"
#include "app/core/session_events.hpp"
#include "core/layout.hpp"
#include "core/layout_edit.hpp"
#include "core/packet_helpers.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif


namespace tandemdesk::app {

namespace {

using rt::log::field;

std::vector<ui::SetupRow> setup_rows(const std::vector<platform::SetupItem>& items) {
    std::vector<ui::SetupRow> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        rows.push_back(ui::SetupRow{item.key, item.title, item.detail, item.action ? item.action->label : std::string(),
                                    item.needs_action});
    }
    return rows;
}

std::optional<asio::ip::address> lan_address(CoreState& state) {
    return state.services.lan_address ? state.services.lan_address() : std::nullopt;
}

asio::awaitable<void> start_discovery(CoreState& state) { co_await discovery_start(state.net); }

void stop_discovery(CoreState& state) {
    if (auto handle = std::exchange(state.net.discovery, std::nullopt)) {
        net::stop_discovery(std::move(*handle));
        rt::log::info(log_target::command, "discovery stopped");
    }
}

asio::awaitable<void> resync_ui(CoreState& state) {
    UiEvent config = ui::Config{state.config()};
    co_await send_ui_event(state.net.ui_tx, std::move(config));
    co_await publish_device_list(state.net);
    co_await post_layout_to_ui(state);
    state.setup_items.clear();
    co_await post_setup_items(state);
    co_await publish_bridge_state(state);
    UiEvent lock = ui::InputLock{state.input_locked};
    co_await send_ui_event(state.net.ui_tx, std::move(lock));
    ui::ControlStatus status;
    if (state.focus) {
        if (const auto* e = find_device(state.net.devices, *state.focus)) status.target = ui::ControlTarget{e->uuid, e->name};
    }
    UiEvent control = std::move(status);
    co_await send_ui_event(state.net.ui_tx, std::move(control));
    co_await post_crash_notice(state);
    co_await post_pending_notice(state);
    if (!state.pending_pairings.empty()) {
        const auto& [id, pairing] = *state.pending_pairings.begin();
        if (const auto* e = find_device(state.net.devices, id)) {
            UiEvent request = ui::PairRequest{*e, net::digest_fingerprint(pairing.session.handshake_hash)};
            co_await send_ui_event(state.net.ui_tx, std::move(request));
        }
    }
}

asio::awaitable<void> trust_device(CoreState& state, const cmd::TrustDevice& c) {
    auto node = state.pending_pairings.extract(c.device);
    if (!node) {
        // Only an answer the eviction overtook is told; other strays stay silent.
        if (auto it = std::ranges::find(state.evicted_pairings, c.device); it != state.evicted_pairings.end()) {
            state.evicted_pairings.erase(it);
            UiEvent error = ui::Error{"the pairing request timed out — connect again to pair"};
            co_await send_ui_event(state.net.ui_tx, std::move(error));
        }
        co_return;
    }
    auto pairing = std::move(node.mapped());
    if (c.accepted) {
        TrustedDevices devices = state.trusted_devices.devices();
        devices[c.device] = TrustedDevice{pairing.intro.name, net::hex_encode(pairing.session.peer_static), state.wall_ms()};
        state.trusted_devices = TrustStore(state.trusted_devices.path(), std::move(devices));
        save_trusted_devices(state.trusted_devices);
        co_await admit_session(state, std::move(pairing.intro), std::move(pairing.session), pairing.initiated_by_us);
        co_return;
    }
    // Bye first, so the other computer does not dial again and ask once more.
    send_bye(std::move(pairing.session.priority), core::ByeReason::UserDisconnected);
    pairing = PendingPairing{};
    set_device_state(state.net.devices, c.device, DeviceState::Discovered);
    co_await publish_device_list(state.net);
}

asio::awaitable<void> forget_device(CoreState& state, const core::DeviceId& device) {
    co_await disconnect_by_user(state, device);
    std::string name;
    if (const auto* e = find_device(state.net.devices, device)) name = e->name;
    if (state.trusted_devices.is_trusted(device)) {
        TrustedDevices devices = state.trusted_devices.devices();
        devices.erase(device);
        state.trusted_devices = TrustStore(state.trusted_devices.path(), std::move(devices));
        save_trusted_devices(state.trusted_devices);
    }
    set_device_trusted(state.net.devices, device, false);
    rt::log::info(log_target::command, "device forgotten — trust revoked",
                  {field("uuid", device.to_string()), field("name", name)});
    co_await publish_device_list(state.net);
    UiEvent error = ui::Error{fmt::format("Forgot '{}'. It can no longer connect until you pair with it again.", name)};
    co_await send_ui_event(state.net.ui_tx, std::move(error));
}

asio::awaitable<void> update_config(CoreState& state, Config next) {
    const Config& cur = state.config();
    const bool auto_connect_off = cur.auto_connect && !next.auto_connect;
    const bool renamed = cur.device_name != next.device_name;
    const bool login_changed = cur.launch_at_login != next.launch_at_login;
    const bool hotkeys_changed = cur.switch_hotkeys != next.switch_hotkeys;
    const bool keyboard_changed = cur.share_keyboard != next.share_keyboard;
    const bool overlay_changed = cur.extend_stats_overlay != next.extend_stats_overlay;
    next.devices = cur.devices;
    next.layout = cur.layout;
    next.seen_notifications = cur.seen_notifications;
    next.web_bridge = cur.web_bridge;
    next.web_bridge_port = cur.web_bridge_port;
    next.restrict_incoming_to_lan = cur.restrict_incoming_to_lan;
    next.diag_port = cur.diag_port;
    next.extend_receiver = cur.extend_receiver;
    next.extend_serial = cur.extend_serial;
    if (next.drop_folder != cur.drop_folder) {
        std::filesystem::path folder = next.drop_folder;
        if (const char* env = std::getenv("TANDEMDESK_DROP_DIR")) folder = env;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || folder.empty()) {
            UiEvent error = ui::Error{fmt::format("can't use \"{}\" as the received-files folder ({}) — keeping the current one",
                                                  next.drop_folder, ec ? ec.message() : "no folder given")};
            co_await send_ui_event(state.net.ui_tx, std::move(error));
            next.drop_folder = cur.drop_folder;
        } else {
            state.drop_dir = folder;
            (void)state.clipboard_tx.try_send(clipcmd::SetDropFolder{folder});
            rt::log::info(log_target::command, "drop folder changed", {field("dir", folder.string())});
        }
    }
    state.config() = std::move(next);
    if (auto_connect_off) std::erase_if(state.recover, [&](const auto& id) { return !state.sessions.contains(id); });
    if (state.capture) state.capture->set_hide_remote_cursor(state.config().hide_remote_cursor);
    if (overlay_changed) readvertise_features(state);
    if (login_changed && state.services.set_autostart) state.services.set_autostart(state.config().launch_at_login);
    if (hotkeys_changed) arm_switch_hotkeys(state);
    if (keyboard_changed) update_follow_focus_keyboard(state);
    if (auto saved = state.services.save_config(state.config()); !saved) {
        UiEvent error = ui::Error{fmt::format("failed to save settings: {}", saved.error().text())};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    } else {
        rt::log::info(log_target::command, "settings saved");
    }
    if (renamed) {
        state.device_name_tx.set(state.config().device_name);
        if (state.net.discovery) {
            stop_discovery(state);
            co_await start_discovery(state);
        }
    }
    co_await restart_web_bridge(state, lan_address(state));
}

asio::awaitable<void> set_device_settings(CoreState& state, const cmd::SetDeviceSettings& c) {
    state.config().devices[c.device.to_string()] = c.settings;
    if (auto saved = state.services.save_config(state.config()); !saved) {
        UiEvent error = ui::Error{fmt::format("failed to save settings: {}", saved.error().text())};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    } else {
        rt::log::info(log_target::command, "device settings saved",
                      {field("uuid", c.device.to_string()), field("settings", debug_text(c.settings))});
    }
    co_await publish_device_list(state.net);
}

asio::awaitable<void> set_web_bridge(CoreState& state, bool enabled) {
    state.config().web_bridge = enabled;
    co_await save_config_or_report(state);
    const auto lan = lan_address(state);
    co_await restart_web_bridge(state, lan);
    if (enabled && !state.web_bridge_running && !lan) {
        UiEvent error = ui::Error{
            "the web bridge is waiting for a network connection — it starts as soon as this machine has a LAN address"};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    }
}

asio::awaitable<void> place_device(CoreState& state, const cmd::PlaceDevice& c) {
    if (c.device == state.self()) {
        rt::log::debug(log_target::arrangement, "ignoring a request to move this machine's own rectangle");
        co_return;
    }
    auto& layout = state.config().layout;
    core::Place rect{c.x, c.y, 1920, 1080};
    if (const auto* p = core::place_of(layout, c.device)) {
        rect.w = p->w;
        rect.h = p->h;
    }
    const auto spot = core::suggest_place(layout, c.device, rect);
    if (!core::set_place_position(layout, c.device, spot.x, spot.y)) co_return;
    co_await commit_layout_change(state);
    rt::log::info(log_target::arrangement, "device moved in the arrangement",
                  {field("uuid", c.device.to_string()), field("x", spot.x), field("y", spot.y)});
}

asio::awaitable<void> unplace_device(CoreState& state, const core::DeviceId& device) {
    auto& layout = state.config().layout;
    if (device == state.self() || !core::has_place(layout, device)) co_return;
    layout.places.erase(device);
    co_await commit_layout_change(state);
    rt::log::info(log_target::arrangement, "device removed from the arrangement", {field("uuid", device.to_string())});
}

asio::awaitable<void> tidy(CoreState& state) {
    const auto size = local_desktop_size(state);
    core::tidy_layout(state.config().layout, state.self(), size.first, size.second);
    co_await commit_layout_change(state);
    rt::log::info(log_target::arrangement, "arrangement tidied");
}

asio::awaitable<void> setup_action(CoreState& state, const std::string& key) {
    const auto items = state.services.setup_items();
    auto it = std::ranges::find_if(items, [&](const auto& item) { return item.key == key; });
    if (it == items.end()) {
        rt::log::debug(log_target::command, "setup action for unknown item", {field("id", key)});
        co_return;
    }
    if (it->action) {
        (void)state.clipboard_tx.try_send(clipcmd::SetText{it->action->commands, core::content_hash(it->action->commands)});
    }
    co_await post_setup_items(state);
}

asio::awaitable<void> cancel_transfer(CoreState& state, const cmd::CancelTransfer& c) {
    const TransferKey key{c.device, c.id};
    if (state.outgoing_transfers.contains(key)) co_return;  // its task reports the end
    if (state.incoming_transfers.erase(key) == 0) co_return;
    if (auto it = state.sessions.find(c.device); it != state.sessions.end()) {
        (void)it->second.priority.try_send(core::TransferCancel{c.id, "cancelled by the receiver"});
    }
    UiEvent row = ui::Transfer{"", ui::TransferFailed{"cancelled"}, c.device, c.id, 0, 0, false};
    co_await send_ui_event(state.net.ui_tx, std::move(row));
}

asio::awaitable<void> not_built(std::string_view what) {
    rt::log::debug(log_target::command, "command not available in this build", {field("command", what)});
    co_return;
}

}  // namespace

asio::awaitable<void> post_setup_items(CoreState& state) {
    auto rows = setup_rows(state.services.setup_items());
    if (rows == state.setup_items) co_return;
    state.setup_items = rows;
    UiEvent setup = ui::Setup{std::move(rows)};
    co_await send_ui_event(state.net.ui_tx, std::move(setup));
}

asio::awaitable<void> restart_web_bridge(CoreState& state, std::optional<asio::ip::address> lan) {
    (void)lan;
    if (!state.web_bridge_running) co_return;
    state.web_bridge_running = false;
    state.lan_ip.reset();
    co_await publish_bridge_state(state);
}

asio::awaitable<void> publish_bridge_state(CoreState& state) {
    UiEvent bridge = ui::WebBridge{};
    co_await send_ui_event(state.net.ui_tx, std::move(bridge));
}

asio::awaitable<void> disconnect_by_user(CoreState& state, core::DeviceId device) {
    state.user_disconnected.insert(device);
    state.recover.erase(device);
    if (state.focus == device) return_control_home(state, true, std::nullopt);
    if (state.controlled_by && state.controlled_by->first == device) end_controlled_span(state);
    if (state.extend && state.extend->peer == device) state.extend.reset();
    state.peer_features.erase(device);
    if (auto node = state.sessions.extract(device)) {
        send_bye(node.mapped().priority, core::ByeReason::UserDisconnected);
        abort_task_entry(std::move(node.mapped()));
    }
    if (state.active_peer == device) {
        state.active_peer.reset();
        update_follow_focus_keyboard(state);
    }
    arm_capture_edges(state);
    set_device_state(state.net.devices, device, DeviceState::Discovered);
    co_await publish_device_list(state.net);
}

asio::awaitable<void> handle_command(CoreState& state, CoreCommand command) {
    rt::log::debug(log_target::command, "command received", {field("cmd", debug_text(command))});
    // Visitor and awaitable as named locals: g++ 12 mishandles temporaries in co_await.
    auto visitor = Overloaded{
            [&](cmd::StartDiscovery&) { return start_discovery(state); },
            [&](cmd::StopDiscovery&) -> asio::awaitable<void> {
                stop_discovery(state);
                co_return;
            },
            [&](cmd::ResyncUi&) { return resync_ui(state); },
            [&](cmd::Connect& c) -> asio::awaitable<void> {
                state.user_disconnected.erase(c.device);
                co_await dial_device(state.net, c.device, core::DialIntent::Manual);
            },
            [&](cmd::Disconnect& c) { return disconnect_by_user(state, c.device); },
            [&](cmd::TrustDevice& c) { return trust_device(state, c); },
            [&](cmd::ForgetDevice& c) { return forget_device(state, c.device); },
            [&](cmd::UpdateConfig& c) { return update_config(state, std::move(c.config)); },
            [&](cmd::SetDeviceSettings& c) { return set_device_settings(state, c); },
            [&](cmd::PlaceDevice& c) { return place_device(state, c); },
            [&](cmd::UnplaceDevice& c) { return unplace_device(state, c.device); },
            [&](cmd::TidyLayout&) { return tidy(state); },
            [&](cmd::SetupAction& c) { return setup_action(state, c.key); },
            [&](cmd::CancelTransfer& c) { return cancel_transfer(state, c); },
            [&](cmd::SetWebBridge& c) { return set_web_bridge(state, c.enabled); },
            [&](cmd::SetInputLock& c) { return set_input_lock(state, c.locked); },
            [&](cmd::OpenUrl& c) -> asio::awaitable<void> {
                open_url(state, c.url);
                co_return;
            },
            [&](cmd::CheckUpdates&) -> asio::awaitable<void> {
                check_updates(state);
                co_return;
            },
            [&](cmd::DiagReport& c) -> asio::awaitable<void> {
                diag_report(state, c);
                co_return;
            },
            [&](cmd::SelfUpdate&) -> asio::awaitable<void> {
                start_self_update(state);
                co_return;
            },
            [&](cmd::DismissNotice& c) { return dismiss_notice(state, c.id); },
            [&](cmd::SendCrashReport&) -> asio::awaitable<void> {
                send_crash_report(state);
                co_return;
            },
            [&](cmd::DismissCrashNotice&) -> asio::awaitable<void> {
                dismiss_crash_notice(state);
                co_return;
            },
            [&](cmd::ExtendStart&) { return not_built("ExtendStart"); },
            [&](cmd::ExtendStop&) { return not_built("ExtendStop"); },
            [&](cmd::SetExtendCapable& c) -> asio::awaitable<void> {
                state.extend_capable = c.capable;
                co_return;
            },
            [&](cmd::Quit&) -> asio::awaitable<void> { co_return; },
        };
    asio::awaitable<void> work = std::visit(visitor, command);
    co_await std::move(work);
}

}  // namespace tandemdesk::app
