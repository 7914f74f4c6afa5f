// The core task: start-up, the main loop over its eleven sources, then the ordered stop.
#include "app/core/core_task.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/bridge/bridge.hpp"
#include "app/clipboard/clipboard_packets.hpp"
#include "app/clipboard/clipboard_sync.hpp"
#include "app/control/captured_input.hpp"
#include "app/control/control.hpp"
#include "app/control/control_part.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/motion.hpp"
#include "app/core/command.hpp"
#include "app/core/events.hpp"
#include "app/core/inbound.hpp"
#include "app/core/timers.hpp"
#include "app/extend/extend_session.hpp"
#include "app/link/link.hpp"
#include "app/pairing/pairing.hpp"
#include "app/service/service_jobs.hpp"
#include "app/service/service_part.hpp"
#include "app/state/dial.hpp"
#include "app/transfer/transfer.hpp"
#include "app/sessions/listener.hpp"
#include "net/discovery.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;
using namespace std::chrono_literals;

// Opens the session acceptor on the configured host and hands it to the spawned listen loop. The
// caller must have checked that listen_host holds a value, and must have filled in the identity,
// device name and features first, because all three go into the listener's inputs. A failure is
// logged and not passed on, so start-up continues without a listener task.
void start_listener(CoreState& state) {
    const auto& host = *state.services.listen_host;
    std::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    asio::ip::tcp::acceptor acceptor(state.net.executor);
    // One ec runs through the whole chain. After the first failure each later step is skipped, so
    // the error logged below is the one that stopped the chain, and addr is not used when parsing
    // failed.
    if (!ec) acceptor.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    // Port 0 lets the system choose a free port, so the real number is known only from
    // local_endpoint after the bind.
    if (!ec) acceptor.bind(asio::ip::tcp::endpoint(addr, 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    asio::ip::tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
        rt::log::error(log_target::startup,
                       fmt::format("cannot bind session listener: {} — incoming connections disabled",
                                   net::NetError::io(ec).text()));
        // Zero stands for no listener here, since a successful bind never reports port 0.
        state.net.listener_port = 0;
        return;
    }
    state.net.listener_port = bound.port();
    sessions::ListenerInputs inputs{std::move(acceptor),     state.self(),     state.net.identity,
                                    state.device_name_tx,    state.features_tx, state.net.core_tx,
                                    state.config().restrict_incoming_to_lan};
    state.listener_task =
        rt::spawn(state.net.executor, sessions::listen_loop(std::move(inputs), state.services.listener), "listener");
}

// Builds the state in dependency order: services and channel ends, then identity, listener,
// platform objects and stored trust, and finally the steps that may suspend. The state lives on
// the heap, so references to it stay valid when the pointer is returned to run_core.
asio::awaitable<std::unique_ptr<CoreState>> start_up(CoreInputs& inputs) {
    auto state = std::make_unique<CoreState>();
    auto& s = *state;
    // The services are moved out of inputs, so everything below reads them through s.services.
    s.services = std::move(inputs.services);
    s.net.config = std::move(inputs.config);
    // The core's own executor is kept, and the listener and the default dialler are started on it.
    s.net.executor = co_await asio::this_coro::executor;
    s.net.ui_tx = inputs.tx.ui;
    s.net.discovery_tx = inputs.tx.discovery;
    s.net.core_tx = inputs.tx.events;
    s.net.now_ms = s.services.wall_ms;
    s.net.discovery_options = s.services.discovery;
    // A dialler supplied with the services wins; otherwise the default one is built on the core's
    // executor.
    s.net.start_dial = s.services.start_dial ? s.services.start_dial : spawn_dial_session(s.net.executor);
    s.net_probe_tx = inputs.tx.net_probe;
    s.pull_tx = inputs.tx.pulls;
    s.capture_tx = inputs.tx.capture;
    s.clipboard_tx = inputs.tx.clipboard;
    attach_web_bridge_events(s, inputs.tx.bridge);
    set_drop_dir(s, inputs.drop_dir);
    start_transfer_ids(s);

    // The identity comes before the listener and the start-up log entry, which both need it.
    s.net.identity = s.services.load_identity();
    s.net.device_id = s.net.identity->device_id();
    // Name and features are published before the listener starts, because it is given both of
    // these sources.
    s.device_name_tx.set(s.config().device_name);
    s.features_tx.set(advertised_features(s.config()));
    if (s.services.listen_host) start_listener(s);
    // The setting is passed on at every start, false included, so switching it off in the
    // configuration also takes effect.
    if (s.services.set_autostart) s.services.set_autostart(s.config().launch_at_login);
    auto platform = s.services.make_platform();
    s.capture = std::move(platform.capture);
    s.drag_drop = platform.drag_drop;
    s.geometry = std::move(platform.geometry);
    s.injector = std::move(platform.injector);
    // The platform may supply no capture object, so the pointer is tested before the cursor
    // setting is applied.
    if (s.capture) s.capture->set_hide_remote_cursor(s.config().hide_remote_cursor);
    load_trusted_devices(s);
    if (s.services.lan_address) s.lan_address = s.services.lan_address();
    control_start(s);
    // Read once and reused for the input time and both tick times. The steps below can suspend, so
    // by the time the main loop starts this moment is normally past and the first housekeeping
    // tick is due at once.
    const auto now = s.now();
    s.last_outbound_input = now;

    rt::log::info(log_target::startup, "application core started",
                  {field("device_name", s.config().device_name), field("device_id", s.self().to_string()),
                   field("fingerprint", s.net.identity->fingerprint()), field("listener_port", s.net.listener_port)});
    co_await note_previous_crash(s);
    co_await report_capture_unavailable(s);
    arm_switch_hotkeys(s);
    co_await post_setup_items(s);
    const auto lan = s.current_lan_address();
    co_await restart_web_bridge(s, lan);
    start_startup_service_jobs(s);
    s.next_housekeeping = now;
    s.last_fast_tick = now;
    co_return state;
}

// True only for a peer's packet that holds a mouse move. Other core events and other inbound
// packets give false, which makes them end a run of merged motion.
bool is_inbound_move(const CoreEvent& e) {
    const auto* in = std::get_if<Inbound>(&e);
    return in && std::holds_alternative<core::MouseMove>(in->packet);
}

// Queued pointer motion from one peer is summed into one dispatch under the last
// number merged; the first other event met is handled next, in the same pass.
asio::awaitable<void> on_core_event(CoreState& s, CoreEventReceiver& rx, CoreEvent first) {
    // Holds the event to handle in this turn. It is refilled only when the merge loop takes
    // something it cannot merge, so the pass ends after a non-move event or once the queue is
    // empty.
    std::optional<CoreEvent> next = std::move(first);
    while (next) {
        CoreEvent event = std::move(*next);
        next.reset();
        if (!is_inbound_move(event)) {
            co_await handle_core_event(s, std::move(event));
            continue;
        }
        auto& in = std::get<Inbound>(event);
        // A copy, so that the sums below build up apart from the event.
        auto move = std::get<core::MouseMove>(in.packet);
        const auto peer = in.uuid;
        for (;;) {
            // Takes only what is already queued and never waits, so merging does not delay the
            // motion in hand.
            auto queued = rx.try_recv();
            if (!queued) break;
            if (is_inbound_move(*queued) && std::get<Inbound>(*queued).uuid == peer) {
                const auto& more = std::get<core::MouseMove>(std::get<Inbound>(*queued).packet);
                // The check is given the sum so far, not the first move, so it is asked again for
                // each candidate against the current total and number.
                if (can_merge_inbound_move(s, peer, move, more)) {
                    // For example, dx 3 with seq 10 followed by dx 4 with seq 11 becomes one move
                    // with dx 7 and seq 11.
                    move.dx += more.dx;
                    move.dy += more.dy;
                    move.seq = more.seq;
                    continue;
                }
            }
            // This event has already left the queue, so it must be kept. The merged motion is
            // dispatched first and this event in the next turn, which preserves arrival order.
            next = std::move(*queued);
            break;
        }
        core::Packet merged = move;
        co_await handle_inbound_packet(s, std::move(merged), peer);
    }
}

// Runs once, after the main loop has returned, so no source handler runs alongside it. Control is
// brought home while the session table is still filled.
asio::awaitable<void> stop(CoreState& s) {
    return_control_home(s, true, std::nullopt);
    // Before the sessions go: the peer must hear why, and the receiver's threads must end.
    co_await end_extend_for_quit(s);
    s.listener_task.abort();
    // The exchange empties the stored handle before it is consumed, so the state never keeps a
    // handle that was moved from. Nothing happens when discovery was not running.
    if (auto handle = std::exchange(s.net.discovery, std::nullopt)) net::stop_discovery(std::move(*handle));
    // Every runner is told to abort before clear destroys the entries that hold them.
    for (auto& [id, session] : s.sessions) session.runner.abort();
    s.sessions.clear();
    co_await stop_web_bridge(s, true);
    if (s.services.set_keep_awake) s.services.set_keep_awake(false);
    rt::log::info(log_target::startup, "application core stopped");
}

// Each turn sets the three timers from the current state, rebuilds the Select if the set of open
// sources changed, and then waits for work. Handlers run inside run_once, so state they change
// takes effect on the timers in the next turn.
asio::awaitable<void> main_loop(CoreState& s, CoreReceivers& rx) {
    bool stopping = false;
    // Sources 1..7 once they reported closed: silent from then on.
    std::array<bool, 8> closed{};
    // Only records the closure. Rebuilding here would destroy the Select whose handler is still
    // running, so the loop does it between runs.
    const auto on_closed = [&closed](std::size_t i) { closed[i] = true; };
    // The timers outlive the Selects, which are built anew only when a source closes: a
    // deadline that moves re-arms its own timer alone, and one that stays arms nothing.
    rt::SelectTimer motion_timer;
    rt::SelectTimer fast_timer;
    rt::SelectTimer housekeeping_timer;
    std::optional<rt::Select> select;
    // The closed flags the present Select was built from. A difference from closed is what
    // triggers a rebuild.
    std::array<bool, 8> shape{};
    // A true entry in want means that the source has closed and is left out. Index 0 is unused,
    // because the command channel has no flag: its end stops the loop. The handlers capture locals
    // of main_loop by reference, so the Select must not outlive this coroutine.
    const auto build = [&](const std::array<bool, 8>& want) {
        select.emplace(*s.services.clock);
        select->on(rx.commands, [&](std::optional<CoreCommand> c) -> asio::awaitable<void> {
            // The end of the channel counts as Quit. The empty case is tested first, because the
            // variant can only be read when a command is present.
            if (!c || std::holds_alternative<cmd::Quit>(*c)) {
                stopping = true;
                co_return;
            }
            co_await handle_command(s, std::move(*c));
        });
        if (!want[1]) {
            select->on(rx.discovery, [&](std::optional<net::DiscoveryEvent> e) -> asio::awaitable<void> {
                if (!e) {
                    on_closed(1);
                    co_return;
                }
                co_await on_discovery(s, std::move(*e));
            });
        }
        if (!want[2]) {
            // No probe is ever started on this platform, so every result is dropped.
            select->on(rx.net_probe, [&](std::optional<NetProbeResult> r) {
                if (!r) on_closed(2);
            });
        }
        if (!want[3]) {
            select->on(rx.events, [&](std::optional<CoreEvent> e) -> asio::awaitable<void> {
                if (!e) {
                    on_closed(3);
                    co_return;
                }
                // The receiver goes along with the event so that queued motion behind it can be
                // merged in the same pass.
                co_await on_core_event(s, rx.events, std::move(*e));
            });
        }
        if (!want[4]) {
            select->on(rx.capture, [&](std::optional<platform::CaptureEvent> e) -> asio::awaitable<void> {
                if (!e) {
                    on_closed(4);
                    co_return;
                }
                co_await drain_captured_input(s, rx.capture, std::move(*e));
            });
        }
        if (!want[5]) {
            // A plain function, not a coroutine, so a clipboard change is handled without
            // suspending the core; pull requests below work the same way.
            select->on(rx.clipboard, [&](std::optional<ClipboardWatcherEvent> e) {
                if (!e) {
                    on_closed(5);
                    return;
                }
                handle_clipboard_change(s, std::move(*e));
            });
        }
        if (!want[6]) {
            select->on(rx.pulls, [&](std::optional<PullRequest> e) {
                if (!e) {
                    on_closed(6);
                    return;
                }
                handle_pull_request(s, std::move(*e));
            });
        }
        if (!want[7]) {
            select->on(rx.bridge, [&](std::optional<BridgeEvent> e) -> asio::awaitable<void> {
                if (!e) {
                    on_closed(7);
                    co_return;
                }
                co_await handle_bridge_event(s, std::move(*e));
            });
        }
        select->on_timer(motion_timer, [&]() -> asio::awaitable<void> {
            // Motion sent lazily while the timer was armed is queued unseen: it goes
            // into this flush, as if each event had woken the core on its way in.
            rx.capture.set_looks_soon(false);
            if (auto queued = rx.capture.try_recv()) co_await drain_captured_input(s, rx.capture, std::move(*queued));
            flush_motion_when_due(s);
        });
        select->on_timer(fast_timer, [&]() -> asio::awaitable<void> { co_await fast_tick(s); });
        select->on_timer(housekeeping_timer, [&]() -> asio::awaitable<void> {
            // Missed ticks come in a burst: the next deadline may already be past.
            s.next_housekeeping += k_housekeeping_period;
            co_await housekeeping_tick(s);
        });
    };
    while (!stopping) {
        // Each axis is tested alone, so motion of 5 and -5 still counts as waiting although it
        // sums to zero.
        const bool motion_waits = s.control.motion_accum.first != 0 || s.control.motion_accum.second != 0;
        // An empty deadline disarms the timer, so a core with no pending motion is not woken for a
        // flush.
        motion_timer.set(motion_waits ? std::optional(s.control.motion_deadline) : std::nullopt);
        fast_timer.set(next_fast_tick(s));
        housekeeping_timer.set(s.next_housekeeping);
        // The first turn always builds. Later, if discovery closes, closed[1] is true while
        // shape[1] is still false, so the next turn builds a Select without it.
        if (!select || closed != shape) {
            shape = closed;
            build(shape);
        }
        // Captured motion need not wake the core while the motion timer will look anyway.
        rx.capture.set_looks_soon(motion_waits && !closed[4]);
        // The stopping flag is looked at only after this returns, so the handler that sets it
        // finishes before the ordered stop begins.
        co_await select->run_once();
    }
}

}  // namespace

// Commands, UI events, discovery, core events and probe results get bounded queues; capture,
// clipboard events, pulls, bridge events and clipboard commands are unbounded.
CoreChannels make_core_channels() {
    auto commands = rt::make_channel<CoreCommand>(k_command_queue);
    auto ui = rt::make_channel<UiEvent>(k_ui_event_queue);
    auto discovery = rt::make_channel<net::DiscoveryEvent>(k_discovery_event_queue);
    auto events = rt::make_channel<CoreEvent>(k_core_event_queue);
    auto probes = rt::make_channel<NetProbeResult>(k_net_probe_queue);
    auto capture = rt::make_unbounded_channel<platform::CaptureEvent>();
    auto clipboard = rt::make_unbounded_channel<ClipboardWatcherEvent>();
    auto pulls = rt::make_unbounded_channel<PullRequest>();
    auto bridge = rt::make_unbounded_channel<BridgeEvent>();
    auto clipboard_commands = rt::make_unbounded_channel<ClipboardWatcherCommand>();
    CoreChannels c;
    // The command sender goes to the outside holder and is not part of tx, so the core does not
    // keep its own command channel open.
    c.commands = std::move(commands.sender);
    c.ui = std::move(ui.receiver);
    c.clipboard_commands = std::move(clipboard_commands.receiver);
    // The values are matched by position, so their order must follow the members of CoreReceivers.
    c.rx = CoreReceivers{std::move(commands.receiver), std::move(discovery.receiver), std::move(probes.receiver),
                         std::move(events.receiver),   std::move(capture.receiver),   std::move(clipboard.receiver),
                         std::move(pulls.receiver),    std::move(bridge.receiver)};
    // Also positional, but in the order of CoreSenders, which differs from the receivers. Its
    // clipboard member carries commands to the watcher, while the receiver of the same name
    // carries the watcher's events.
    c.tx = CoreSenders{std::move(ui.sender),    std::move(discovery.sender), std::move(events.sender),
                       std::move(probes.sender), std::move(pulls.sender),     std::move(capture.sender),
                       std::move(clipboard_commands.sender), std::move(bridge.sender)};
    return c;
}

// Connecting a UDP socket only fixes its peer and makes the system choose a source address, which
// is then read back. All calls are synchronous, so the io_context is never run.
std::optional<asio::ip::address> local_lan_address() {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // Any address outside the local network makes the system pick the outgoing route.
    if (!ec) socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 53), ec);
    if (ec) return std::nullopt;
    auto local = socket.local_endpoint(ec);
    // An unspecified address means that no concrete source was chosen, so it is treated as a
    // failure.
    if (ec || local.address().is_unspecified()) return std::nullopt;
    return local.address();
}

// Takes inputs by value, so they live in this coroutine's frame for as long as start-up and the
// main loop refer to them. The started callback may be empty; if given, it runs to its end before
// the first source is served.
asio::awaitable<void> run_core(CoreInputs inputs, std::function<void(CoreState&)> started) {
    auto state = co_await start_up(inputs);
    if (started) started(*state);
    co_await main_loop(*state, inputs.rx);
    co_await stop(*state);
}

}  // namespace tandemdesk::app
