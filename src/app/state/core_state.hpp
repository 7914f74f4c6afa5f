#pragma once

// The application state owned by the core task. Only the core task reads or writes
// it: every handler receives it by exclusive reference, so nothing here holds a lock.
// Other tasks see only the channel ends, the two watches and the shared objects it
// hands out. Built once by start-up (core_task.cpp), dropped when the core task ends.
// It refers to itself (the device table's session side), so it lives on the heap and
// never moves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "app/service_settings.hpp"
#include "app/config.hpp"
#include "app/config_store.hpp"
#include "app/arrangement/state.hpp"
#include "app/bridge/state.hpp"
#include "app/clipboard/state.hpp"
#include "app/control/state.hpp"
#include "app/extend/state.hpp"
#include "app/link/state.hpp"
#include "app/messages/core_command.hpp"
#include "app/pairing/state.hpp"
#include "app/service/state.hpp"
#include "app/state/log_targets.hpp"
#include "app/state/time.hpp"
#include "app/transfer/state.hpp"
#include "app/messages/core_event.hpp"
#include "app/messages/core_sources.hpp"
#include "app/state/network_state.hpp"
#include "app/messages/ui_event.hpp"
#include "app/sessions/listener.hpp"
#include "app/sessions/runner.hpp"
#include "runtime/watch.hpp"
#include "app/trust_store.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "net/session.hpp"
#include "platform/capture_backend.hpp"
#include "platform/capture_event.hpp"
#include "platform/drag_drop.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_geometry.hpp"
#include "platform/session_backends.hpp"
#include "platform/desktop/setup_items.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::rt {
class Runtime;
}

namespace tandemdesk::app {

struct ReceiverStart;  // app/extend/receiver.hpp

inline constexpr std::size_t k_max_deferred_packets = 1024;

// The session's backends as the desktop session gives them; with the X11 backend the
// XDND edge strips start too (once per process).
platform::PlatformSet default_platform();

// The ways the core reaches the world, each replaceable in tests.
struct CoreServices {
    rt::Clock* clock = &rt::system_clock();
    std::function<std::uint64_t()> wall_ms = rt::now_unix_ms;
    std::function<std::shared_ptr<const net::DeviceIdentity>()> load_identity = load_or_create_identity;
    std::function<TrustStore()> load_trust = load_trust_store;
    std::function<std::expected<void, StoreError>(const Config&)> save_config = app::save_config;
    std::function<platform::PlatformSet()> make_platform = default_platform;
    std::function<std::vector<platform::SetupItem>()> setup_items = [] { return platform::linux_setup_items(); };
    std::function<void(bool)> set_autostart;
    std::function<void(bool)> set_keep_awake;
    std::function<void(std::string_view, std::string_view)> notify_desktop;
    std::function<std::optional<asio::ip::address>()> lan_address;
    // Where the web bridge serves; none: a private address of an Ethernet-type interface
    // (net::bridge::choose_lan) while the core has a LAN address.
    BridgeLanSource bridge_lan;
    // Starts one dialling task; by default a real dial on the core's executor.
    std::function<void(DialOrder)> start_dial;
    // The runner of every admitted session; its clock is replaced by `clock`.
    sessions::RunnerConfig runner;
    // Where the listener binds; none: no listener at all (tests without sockets).
    std::optional<std::string> listen_host = "0.0.0.0";
    sessions::ListenerConfig listener;
    net::DiscoveryOptions discovery;
    // The logs folder that holds last-crash.txt and crashes.log.
    std::filesystem::path logs_dir;
    // TANDEMDESK_MOVE_INTERVAL_MS and TANDEMDESK_INPUT_STATS as read at start.
    std::optional<std::string> move_interval_env;
    std::optional<std::string> input_stats_env;
    // Whether promised files can go on this desktop's clipboard; none: an X display is
    // tried once per run.
    std::function<bool()> file_clipboard_available;
    // Starts the video-session dial of screen extension; none: a real dial on the core's
    // executor.
    std::function<void(DialOrder)> start_video_dial;
    // Starts the extend host task on a video session; none: this build cannot host.
    std::function<rt::TaskHandle(ExtendHostStart)> start_extend_host;
    // Starts the extend receiver task; none: the real one on the core's executor.
    std::function<rt::TaskHandle(ReceiverStart)> start_extend_receiver;
    // Runs one service job (update check, self-update, crash report, notices) off the
    // core task; none: a thread of its own. The program entry hands in the blocking pool.
    std::function<void(std::function<void()>)> start_job;
    std::function<std::string()> service_base_url = app::service_base_url;
    std::vector<UpdateKey> update_keys = trusted_update_keys();
    // The executable a self-update replaces; none: this process's own.
    std::optional<std::filesystem::path> update_target;
    // Opens an https address in the user's browser; none: xdg-open, not waited for.
    std::function<std::expected<void, std::string>(const std::string&)> open_url;
    // Whose blocking pool runs the transfers' file work (walks, reads, writes, removals);
    // none: no transfer starts. Must outlive the core and its transfer tasks.
    rt::Runtime* runtime = nullptr;
    // Free bytes on the file system holding `folder` for a received transfer's room
    // check, none when it cannot be told; none here: statvfs.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// One admitted control session.
struct SessionEntry {
    rt::Sender<core::Packet> priority;  // input and control; closing it ends the session
    rt::Sender<core::Packet> second;    // arrangement sync and diagnostics replies
    std::deque<core::Packet> deferred;  // parked key and control packets, oldest first
    rt::TaskHandle runner;
    std::uint64_t gen = 0;
    TimePoint registered{};
    bool initiated_by_us = false;
    // The greatest sequence number taken from this peer; its first input carries 1 or more.
    std::uint64_t last_inbound_seq = 0;
};

struct CoreState;

// What dialling needs of the session table, answered from the core state.
class CoreSessionSide final : public SessionSide {
public:
    explicit CoreSessionSide(CoreState& state) : state_(state) {}
    bool has_session(const core::DeviceId& peer) const override;
    bool has_pending_pairing(const core::DeviceId& peer) const override;
    std::optional<std::uint64_t> remove_session(const core::DeviceId& peer) override;
    asio::awaitable<void> handle_session_closed(SessionClosed closed) override;

private:
    CoreState& state_;
};

struct CoreState {
    CoreState() : session_side(*this) { net.sessions = &session_side; }
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    TimePoint now() const { return services.clock->now(); }
    std::uint64_t wall_ms() const { return services.wall_ms(); }
    Config& config() { return net.config; }
    const Config& config() const { return net.config; }
    const core::DeviceId& self() const { return net.device_id; }
    // Capture, injector and geometry all there: remote control and the arrangement's
    // packets need every one of them.
    bool platform_present() const { return capture && injector && geometry; }
    // This computer's LAN address as the services see it now; none without the service.
    std::optional<asio::ip::address> current_lan_address() const {
        return services.lan_address ? services.lan_address() : std::nullopt;
    }

    CoreServices services;
    // Configuration, identity, device table, discovery and the UI, core and discovery
    // senders, shared with dialling and discovery.
    NetworkState net;
    CoreSessionSide session_side;

    std::optional<asio::ip::address> lan_address;  // the network view, while discovery runs

    rt::Sender<NetProbeResult> net_probe_tx;
    rt::Sender<PullRequest> pull_tx;
    rt::Sender<platform::CaptureEvent> capture_tx;
    rt::Sender<ClipboardWatcherCommand> clipboard_tx;
    rt::Watch<std::string> device_name_tx{std::string()};
    rt::Watch<std::vector<std::string>> features_tx{std::vector<std::string>()};

    // Each absent only in tests that build the state without them.
    std::unique_ptr<platform::CaptureBackend> capture;
    platform::DragDrop* drag_drop = nullptr;  // into `capture`, when it sees local drags
    std::unique_ptr<platform::InputInjector> injector;
    std::unique_ptr<platform::ScreenGeometry> geometry;

    // The admitted sessions and the way out to them (state/outbound).
    std::map<core::DeviceId, SessionEntry> sessions;
    std::uint64_t session_gen = 0;
    std::uint64_t outbound_seq = 0;
    TimePoint last_outbound_input{};  // the last input sent or applied, for keep-awake

    // One member per part; a part writes only its own.
    LinkState link;
    PairingState pairing;
    ArrangementState arrangement;
    ControlState control;
    ClipboardState clipboard;
    TransferState transfer;
    ExtendState extend;
    BridgeState bridge;
    ServiceState service;

    // Held by the core task beside the state.
    rt::TaskHandle listener_task;
    TimePoint last_fast_tick{};
    TimePoint next_housekeeping{};
    std::uint32_t housekeeping_ticks = 0;
};

// The device's name as the device table has it, else its id.
std::string device_display_name(const CoreState& state, const core::DeviceId& id);
// Where the capture backend delivers its events: the core's capture channel.
platform::CaptureSink make_capture_sink(CoreState& state);


}  // namespace tandemdesk::app
