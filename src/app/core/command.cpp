// The command router: each CoreCommand goes to the one part that owns it; the core's
// own flows answer the UI's resync and the settings.
#include "app/core/command.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/arrangement/arrangement.hpp"
#include "app/bridge/bridge.hpp"
#include "app/control/control.hpp"
#include "app/control/control_part.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/keyboard.hpp"
#include "app/core/parts.hpp"
#include "app/core/router.hpp"
#include "app/core/sessions.hpp"
#include "app/extend/extend.hpp"
#include "app/link/link.hpp"
#include "app/service/service_jobs.hpp"
#include "app/service/service_part.hpp"
#include "app/shell/start_config.hpp"
#include "app/state/lifecycle.hpp"
#include "app/transfer/transfer.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::app {

// Ownership is checked at compile time, so a mistake in the command lists stops the build instead
// of surfacing when the command arrives. handle_command dispatches through the same lists.
static_assert(check_owners<CoreCommand, CommandLists, Parts>);

namespace {

using rt::log::field;

}  // namespace

// Sends the UI a full picture of the current state, piece by piece, without changing the settings
// or the control state itself.
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::ResyncUi) {
    UiEvent config = ui::Config{state.config()};
    co_await send_ui_event(state.net.ui_tx, std::move(config));
    co_await publish_device_list(state.net);
    co_await post_layout_to_ui(state);
    co_await repost_setup_items(state);
    co_await publish_bridge_state(state);
    UiEvent lock = ui::InputLock{state.control.input_locked};
    co_await send_ui_event(state.net.ui_tx, std::move(lock));
    // Posted even without a target, when nothing is controlled or the focus device is not in the
    // list, so that the UI drops a target it may still show.
    ui::ControlStatus status;
    if (state.control.focus) {
        if (const auto* e = find_device(state.net.devices, *state.control.focus)) status.target = ui::ControlTarget{e->uuid, e->name};
    }
    UiEvent control = std::move(status);
    co_await send_ui_event(state.net.ui_tx, std::move(control));
    // After the control status, whose arm clears the local-hand text.
    co_await repost_control_notices(state);
    co_await post_pending_notice(state);
    co_await post_crash_notice(state);
    if (!state.pairing.pending.empty()) {
        // Only the first pending pairing in the container's order is posted, with the fingerprint
        // taken from its handshake hash. A device missing from the list gets no request.
        const auto& [id, pairing] = *state.pairing.pending.begin();
        if (const auto* e = find_device(state.net.devices, id)) {
            UiEvent request = ui::PairRequest{*e, net::digest_fingerprint(pairing.session.handshake_hash)};
            co_await send_ui_event(state.net.ui_tx, std::move(request));
        }
    }
}

// Works in three stages: note what changed, put back the fields this command does not own, then
// store the result and run the follow-ups for the changes.
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::UpdateConfig c) {
    Config next = std::move(c.config);
    const Config& cur = state.config();
    // These flags must be taken now: cur refers to the live config, so after the assignment below
    // it would show the new values and no change would be seen.
    const bool auto_connect_off = cur.auto_connect && !next.auto_connect;
    const bool renamed = cur.device_name != next.device_name;
    const bool login_changed = cur.launch_at_login != next.launch_at_login;
    const bool hotkeys_changed = cur.switch_hotkeys != next.switch_hotkeys;
    const bool keyboard_changed = cur.share_keyboard != next.share_keyboard;
    const bool overlay_changed = cur.extend_stats_overlay != next.extend_stats_overlay;
    // These fields keep their current values whatever the command carries, so a UI copy taken
    // before a layout edit cannot undo that edit.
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
        const std::filesystem::path folder = resolve_drop_folder(next.drop_folder);
        std::error_code ec;
        // Writes its result into ec, which is read only after the call or the co_await has
        // returned. A folder that already exists is no error.
        const auto make = [&folder, &ec] { std::filesystem::create_directories(folder, ec); };
        // The core itself never waits on the disk.
        if (state.services.runtime) {
            co_await state.services.runtime->spawn_blocking(make);
        } else {
            make();
        }
        // An unusable folder rejects only that one setting: the old folder goes back into next and
        // the other changes still apply.
        if (ec || folder.empty()) {
            UiEvent error = ui::Error{fmt::format("can't use \"{}\" as the received-files folder ({}) — keeping the current one",
                                                  next.drop_folder, ec ? ec.message() : "no folder given")};
            co_await send_ui_event(state.net.ui_tx, std::move(error));
            next.drop_folder = cur.drop_folder;
        } else {
            set_drop_dir(state, folder);
            (void)state.clipboard_tx.try_send(clipcmd::SetDropFolder{folder});
            // The restart below starts a new bridge (new PIN) on the new folder.
            co_await stop_web_bridge(state);
            rt::log::info(log_target::command, "drop folder changed", {field("dir", folder.string())});
        }
    }
    // The follow-ups come after this line because they work on state.config() and have to find the
    // new values there.
    state.config() = std::move(next);
    if (auto_connect_off) forget_recovery_without_session(state);
    // Passed on with each update, without a change flag; there may be no capture backend to tell.
    if (state.capture) state.capture->set_hide_remote_cursor(state.config().hide_remote_cursor);
    if (overlay_changed) readvertise_features(state);
    if (login_changed && state.services.set_autostart) state.services.set_autostart(state.config().launch_at_login);
    if (hotkeys_changed) arm_switch_hotkeys(state);
    if (keyboard_changed) update_follow_focus_keyboard(state);
    // A failed save does not roll anything back: the new settings stay in force for this run and
    // the UI is told that they were not stored.
    if (auto saved = state.services.save_config(state.config()); !saved) {
        UiEvent error = ui::Error{fmt::format("failed to save settings: {}", saved.error().text())};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    } else {
        rt::log::info(log_target::command, "settings saved");
    }
    if (renamed) {
        // The new name is set before discovery restarts, so that it is in place when announcing
        // begins again. Discovery that was not running is not started by a rename.
        state.device_name_tx.set(state.config().device_name);
        if (state.net.discovery) {
            stop_discovery(state);
            co_await discovery_start(state.net);
        }
    }
    // Runs on every settings update, not only after a folder change; in that case the bridge was
    // already stopped above.
    const auto lan = state.current_lan_address();
    co_await restart_web_bridge(state, lan);
}

asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::SetDeviceSettings c) {
    // Creates the entry on a device's first settings and replaces it whole afterwards. The key is
    // the id as text, the form arrangement_upkeep parses back. The change holds in memory and the
    // device list is published even if the save fails.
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

// Nothing is done for Quit at this point, but the dispatch needs a handler for it. As a plain void
// function it gives handle_command no awaitable to wait for.
void on_command(Owner<CoreFlows>, CoreState&, cmd::Quit) {}

asio::awaitable<void> handle_command(CoreState& state, CoreCommand command) {
    rt::log::debug(log_target::command, "command received", {field("cmd", debug_text(command))});
    // The web bridge's rows belong to no session: their cancel goes to the bridge.
    if (const auto* cancel = std::get_if<cmd::CancelTransfer>(&command); cancel && cancel->device == k_web_bridge_device) {
        // Handled before the routing, which would pass the cancel to the owner of CancelTransfer
        // like that of a peer's transfer.
        cancel_bridge_upload(state, cancel->id);
        co_return;
    }
    auto route = [&state](auto& c) {
        // The owner tag and the command's type together select the on_command overload, so a new
        // command needs a list entry and a handler but no change here.
        return hand_to_owner<CommandLists>(c, [&state](auto owner, auto&& item) -> decltype(auto) {
            return on_command(owner, state, std::forward<decltype(item)>(item));
        });
    };
    // The awaitable as a named local: g++ 12 mishandles temporaries in co_await.
    std::optional<asio::awaitable<void>> work = std::visit(route, command);
    // Empty when the handler was a plain function that has already finished. A coroutine handler
    // has not started yet: an asio awaitable runs only once it is awaited, so without this line
    // its command would have no effect.
    if (work) co_await std::move(*work);
}

}  // namespace tandemdesk::app
