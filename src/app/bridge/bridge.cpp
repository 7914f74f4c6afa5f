// The core's control of the web bridge.
#include "app/bridge/bridge.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/arrangement/arrangement.hpp"
#include "app/clipboard/clipboard_packets.hpp"
#include "app/messages/ui_event.hpp"
#include "app/transfer/send.hpp"
#include "app/transfer/transfer_start.hpp"
#include "app/ui/ui_commands.hpp"
#include "core/packet_helpers.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;
namespace bev = net::bridge::ev;

// Runs the web bridge for the core: it keeps a server in step with the setting and the LAN
// address, and turns the server's events into transfer rows, notifications and clipboard text.
// restart_web_bridge decides whether to keep, stop or start a server. Events go from the server's
// channel through forward_events, which adds the generation, to handle_bridge_event and on to the
// matching on_event. attach_web_bridge_events has to come before a start, because the forwarder
// takes its sender at that moment. The uploads map ties the events of one upload to its row.
constexpr std::string_view k_stopped_reason = "the web bridge stopped";

std::optional<net::bridge::Lan> bridge_lan(const CoreState& state, const std::optional<asio::ip::address>& lan) {
    // When this service is set it decides alone, even when there is no route address.
    if (state.services.bridge_lan) return state.services.bridge_lan(lan);
    // The route's own address may be a VPN's: the bridge picks its interface itself.
    if (!lan) return std::nullopt;
    return net::bridge::choose_lan();
}

ui::WebBridge current_view(const CoreState& state) {
    const auto& b = state.bridge;
    // A running server is shown first, whatever the setting says. Without one, an enabled bridge
    // shows its status text, and a disabled one gives the empty view.
    if (b.server) return ui::WebBridge{b.server->url(), b.pin, true, {}};
    if (state.config().web_bridge) return ui::WebBridge{{}, {}, true, b.text};
    return {};
}

// Only what the UI does not show yet: a waiting or failing bridge is retried every tick.
asio::awaitable<void> publish_if_changed(CoreState& state) {
    // A view that was never published counts as the empty one, so a bridge that has been off since
    // the start posts nothing.
    if (state.bridge.published.value_or(ui::WebBridge{}) == current_view(state)) co_return;
    co_await publish_bridge_state(state);
}

// Keeps a row's total above zero: an empty file is shown as 0 of 1 while it arrives and as 1 of 1
// when done.
std::uint64_t at_least_one(std::uint64_t n) { return std::max<std::uint64_t>(n, 1); }

std::string receiving_label(const std::string& name, std::uint64_t size) {
    return fmt::format("Receiving \"{}\" ({}) from the web bridge", name, format_size(size));
}

ui::Transfer row(std::uint64_t id, std::string label, ui::TransferStatus status, std::uint64_t done,
                 std::uint64_t total) {
    // The done count is capped at the total, so a report of 120 bytes for a file announced with
    // 100 shows 100 of 100.
    return ui::Transfer{std::move(label), std::move(status), k_web_bridge_device, id, std::min(done, total), total, true};
}

ui::Transfer failed_row(const BridgeUpload& upload, std::string reason) {
    // A BridgeUpload does not keep the file's size, so a failed row shows 0 of 1.
    return row(upload.transfer_id, fmt::format("Receiving \"{}\" from the web bridge", upload.name),
               ui::TransferFailed{std::move(reason)}, 0, 1);
}

asio::awaitable<void> post(CoreState& state, UiEvent event) { co_await send_ui_event(state.net.ui_tx, std::move(event)); }

void notify(CoreState& state, std::string_view title, std::string_view body) {
    if (state.services.notify_desktop) state.services.notify_desktop(title, body);
}

// Hands one bridge's events to the core, tagged with its start.
asio::awaitable<void> forward_events(rt::Receiver<net::bridge::BridgeEvent> from, rt::Sender<BridgeEvent> to,
                                     std::uint64_t generation) {
    while (auto event = co_await from.recv()) (void)to.try_send(BridgeEvent{generation, std::move(*event)});
}

asio::awaitable<void> start_bridge(CoreState& state, const net::bridge::Lan& lan) {
    auto& b = state.bridge;
    if (!state.services.runtime) {
        rt::log::debug(log_target::bridge, "no runtime for the web bridge");
        co_return;
    }
    // Raised before the start, so events of an earlier bridge stop matching at once: after going
    // from 3 to 4, anything still queued with 3 is dropped. A failed start uses up a number as
    // well.
    const auto generation = ++b.generation;
    // The channel exists before the server does. What the server reports while it starts waits in
    // the queue until the forwarder below is spawned.
    auto events = rt::make_unbounded_channel<net::bridge::BridgeEvent>();
    net::bridge::BridgeOptions options;
    options.lan = lan;
    options.port = state.config().web_bridge_port;
    options.folder = state.transfer.drop_dir;
    options.website = std::string(ui::website_address());
    options.shared_text = state.clipboard.text_tx;
    options.events = std::move(events.sender);
    auto started = co_await net::bridge::BridgeServer::start(*state.services.runtime, std::move(options));
    if (!started) {
        // Nothing runs; the next tick tries again with a new PIN.
        UiEvent error = ui::Error{"web bridge failed to start: " + started.error().text()};
        co_await post(state, std::move(error));
        co_return;
    }
    // The server and its LAN are set together with no suspension between them, because
    // restart_web_bridge reads b.lan whenever a server exists.
    b.server = std::move(*started);
    b.lan = lan;
    b.pin = b.server->pin();
    const auto executor = co_await asio::this_coro::executor;
    // The handle is kept so that stop_web_bridge can abort the forwarding.
    b.forwarder = rt::spawn(executor, forward_events(std::move(events.receiver), b.events, generation), "bridge events");
    co_await publish_bridge_state(state);
}

// The pointer goes into the map and holds only until that entry is removed, so callers must finish
// with it before they suspend.
const BridgeUpload* find_upload(const CoreState& state, const std::string& id) {
    const auto it = state.bridge.uploads.find(id);
    return it == state.bridge.uploads.end() ? nullptr : &it->second;
}

// Removing the entry makes an upload end once: after FileReceived, a later UploadFailed with the
// same id finds nothing and posts no second row.
std::optional<BridgeUpload> take_upload(CoreState& state, const std::string& id) {
    const auto it = state.bridge.uploads.find(id);
    if (it == state.bridge.uploads.end()) return std::nullopt;
    auto upload = std::move(it->second);
    state.bridge.uploads.erase(it);
    return upload;
}

asio::awaitable<void> on_event(CoreState& state, bev::UploadStarted e) {
    // The transfers' own counter: bridge rows never share an id with a peer's.
    const auto id = take_transfer_id(state);
    // Recorded before the row is posted, so that a cancel or a stop that comes while the post
    // waits can already find the upload.
    state.bridge.uploads[e.id] = BridgeUpload{id, e.name};
    UiEvent started = row(id, receiving_label(e.name, e.size), ui::TransferInProgress{}, 0, at_least_one(e.size));
    co_await post(state, std::move(started));
}

asio::awaitable<void> on_event(CoreState& state, bev::UploadProgress e) {
    const auto* upload = find_upload(state, e.id);
    // The upload may have ended already; a row for it now would show a finished transfer as
    // running again.
    if (!upload) co_return;
    UiEvent progress =
        row(upload->transfer_id, receiving_label(upload->name, e.total), ui::TransferInProgress{}, e.done, at_least_one(e.total));
    co_await post(state, std::move(progress));
}

asio::awaitable<void> on_event(CoreState& state, bev::FileReceived e) {
    const auto upload = take_upload(state, e.id);
    if (!upload) co_return;
    const auto total = at_least_one(e.size);
    UiEvent done = row(upload->transfer_id,
                       fmt::format("Received \"{}\" ({}) from the web bridge", upload->name, format_size(e.size)),
                       ui::TransferDone{}, total, total);
    co_await post(state, std::move(done));
    // The saved name, which the bridge may have numbered to keep an older file.
    const auto saved = e.path.filename().string();
    notify(state, "Tandemdesk — file received", fmt::format("{} → Tandemdesk folder", saved.empty() ? e.name : saved));
}

asio::awaitable<void> on_event(CoreState& state, bev::UploadFailed e) {
    const auto upload = take_upload(state, e.id);
    if (!upload) co_return;
    UiEvent failed = failed_row(*upload, std::move(e.reason));
    co_await post(state, std::move(failed));
}

asio::awaitable<void> on_event(CoreState& state, bev::TextReceived e) {
    publish_clipboard_text(state, e.text);
    // The hash, like the publishing above, needs the text before SetText below moves it away.
    const auto hash = core::content_hash(e.text);
    // The watcher records the hash as seen, so the text does not go on to the peers as a copy.
    (void)state.clipboard_tx.try_send(clipcmd::SetText{std::move(e.text), hash, {}});
    notify(state, "Tandemdesk — text received", "copied to the clipboard");
    // Nothing here waits, so this co_return is what makes the function a coroutine; the visit in
    // handle_bridge_event needs the same return type from every handler.
    co_return;
}

asio::awaitable<void> on_event(CoreState& state, bev::PinLockout e) {
    rt::log::info(log_target::bridge, "web bridge PIN lockout", {field("peer", e.peer_ip)});
    UiEvent error = ui::Error{"web bridge: too many wrong PIN attempts — locked for 60 seconds"};
    co_await post(state, std::move(error));
}

}  // namespace

asio::awaitable<void> restart_web_bridge(CoreState& state, std::optional<asio::ip::address> lan) {
    auto& b = state.bridge;
    if (!state.config().web_bridge) {
        co_await stop_web_bridge(state);
        b.text.clear();
        co_await publish_if_changed(state);
        co_return;
    }
    const auto want = bridge_lan(state, lan);
    // A missing address differs from the running one too, so losing the network also stops the
    // bridge.
    if (b.server && b.lan != want) {
        rt::log::info(log_target::bridge, "LAN IP changed — restarting the web bridge",
                      {field("old", b.lan->address.to_string()),
                       field("new", want ? want->address.to_string() : std::string("none"))});
        co_await stop_web_bridge(state);
    }
    // On an unchanged LAN the server keeps running with its PIN and its open uploads. The state is
    // posted even if it is the same as before, unlike on the other paths.
    if (b.server) {
        co_await publish_bridge_state(state);
        co_return;
    }
    if (!want) {
        rt::log::debug(log_target::bridge, "web bridge waiting for a LAN address");
        // SetWebBridge compares against this text to tell waiting from a failed start, so it must
        // be set before returning.
        b.text = k_bridge_waiting_text;
        co_await publish_if_changed(state);
        co_return;
    }
    b.text.clear();
    co_await start_bridge(state, *want);
    // After a successful start the state is already published and this does nothing. After a
    // failed one it shows the bridge as enabled, with no address and no text.
    co_await publish_if_changed(state);
}

asio::awaitable<void> publish_bridge_state(CoreState& state) {
    auto view = current_view(state);
    // Noted before the post can suspend, so a comparison made meanwhile already counts this view
    // as shown.
    state.bridge.published = view;
    UiEvent event = std::move(view);
    co_await post(state, std::move(event));
}

void attach_web_bridge_events(CoreState& state, rt::Sender<BridgeEvent> events) {
    // A forwarder that is already running keeps the sender it was started with; the new one is
    // used from the next start.
    state.bridge.events = std::move(events);
}

asio::awaitable<void> stop_web_bridge(CoreState& state, bool quitting) {
    auto& b = state.bridge;
    // The server, the PIN and the uploads are taken out of the state before the first suspension.
    // Whatever runs while stop() is awaited then sees no bridge, and a second call returns at
    // once.
    auto server = std::move(b.server);
    if (!server) co_return;
    b.forwarder.abort();
    b.lan.reset();
    b.pin.clear();
    // Taking the whole map lets each open upload get exactly one failed row below, apart from the
    // uploads of a later bridge.
    auto open = std::exchange(b.uploads, {});
    co_await server->stop();
    server.reset();
    for (const auto& [id, upload] : open) {
        UiEvent failed = failed_row(upload, std::string(k_stopped_reason));
        if (quitting) {
            // While quitting the row is only offered, so that shutdown does not wait for the UI to
            // take it.
            try_send_ui_event(state.net.ui_tx, std::move(failed));
        } else {
            co_await post(state, std::move(failed));
        }
    }
}

asio::awaitable<void> handle_bridge_event(CoreState& state, BridgeEvent event) {
    // Events can still be queued after their bridge has stopped. Without the generation test, an
    // old UploadStarted would open a row under the new bridge that nothing would ever finish.
    if (!state.bridge.server || event.bridge != state.bridge.generation) co_return;
    // The awaitable as a named local: g++ 12 mishandles temporaries in co_await.
    auto work = std::visit([&state](auto e) { return on_event(state, std::move(e)); }, std::move(event.event));
    co_await std::move(work);
}

void cancel_bridge_upload(CoreState& state, std::uint64_t transfer_id) {
    const auto& uploads = state.bridge.uploads;
    // The map is keyed by the bridge's own upload id, while the UI knows the transfer id, so the
    // entry has to be searched for.
    const auto it = std::ranges::find_if(uploads, [&](const auto& kv) { return kv.second.transfer_id == transfer_id; });
    if (it == uploads.end() || !state.bridge.server) return;
    rt::log::info(log_target::bridge, "cancelling a web upload", {field("id", it->first), field("name", it->second.name)});
    // The entry stays in the map; it leaves when the upload's final event or a stop takes it out.
    state.bridge.server->cancel_upload(it->first);
}

asio::awaitable<void> on_command(BridgeOwner, CoreState& state, cmd::SetWebBridge c) {
    const bool enabled = c.enabled;
    // Set before the restart, which reads the setting from the configuration to choose between
    // starting and stopping.
    state.config().web_bridge = enabled;
    co_await save_config_or_report(state);
    const auto lan = state.current_lan_address();
    co_await restart_web_bridge(state, lan);
    // Only the waiting case is reported here. A failed start has already posted its own error and
    // left the text empty, so the user does not get two messages.
    if (enabled && !state.bridge.server && state.bridge.text == k_bridge_waiting_text) {
        UiEvent error = ui::Error{
            "the web bridge is waiting for a network connection — it starts as soon as this machine has a LAN address"};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
    }
}

}  // namespace tandemdesk::app
