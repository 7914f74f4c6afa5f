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

#include "app/service/service_settings.hpp"
#include "app/config.hpp"
#include "app/config_store.hpp"
#include "app/core/core_command.hpp"
#include "app/core/core_event.hpp"
#include "app/core/clipboard_state.hpp"
#include "app/core/core_sources.hpp"
#include "app/core/network_state.hpp"
#include "app/core/transfer_source.hpp"
#include "app/core/ui_event.hpp"
#include "app/sessions/listener.hpp"
#include "app/sessions/runner.hpp"
#include "app/sessions/watch.hpp"
#include "app/trust_store.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "net/session.hpp"
#include "platform/capture_backend.hpp"
#include "platform/capture_event.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_geometry.hpp"
#include "platform/session_backends.hpp"
#include "platform/setup_items.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

using TimePoint = rt::Clock::time_point;
using Duration = rt::Clock::duration;

inline constexpr std::size_t k_max_deferred_packets = 1024;
inline constexpr std::size_t k_max_held_keys = 16;
// Any host can finish a handshake with a throwaway key; this many may wait for an
// answer at once, the rest are refused.
inline constexpr std::size_t k_max_pending_pairings = 16;
inline constexpr std::chrono::seconds k_pairing_overflow_log_every{10};
// Computers whose pairing the tick evicted, remembered so a late answer can be told.
inline constexpr std::size_t k_evicted_pairings_kept = 64;

// The ways the core reaches the world, each replaceable in tests.
struct CoreServices {
    rt::Clock* clock = &rt::system_clock();
    std::function<std::uint64_t()> wall_ms = rt::now_unix_ms;
    std::function<std::shared_ptr<const net::DeviceIdentity>()> load_identity = load_or_create_identity;
    std::function<TrustStore()> load_trust = load_trust_store;
    std::function<std::expected<void, StoreError>(const Config&)> save_config = app::save_config;
    std::function<platform::PlatformSet()> make_platform = [] {
        return platform::choose_session_backends(platform::SessionEnv::from_environment());
    };
    std::function<std::vector<platform::SetupItem>()> setup_items = [] { return platform::linux_setup_items(); };
    std::function<void(bool)> set_autostart;
    std::function<void(bool)> set_keep_awake;
    std::function<void(std::string_view, std::string_view)> notify_desktop;
    std::function<std::optional<asio::ip::address>()> lan_address;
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
    // Runs one service job (update check, self-update, crash report, notices) off the
    // core task; none: a thread of its own. The program entry hands in the blocking pool.
    std::function<void(std::function<void()>)> start_job;
    std::function<std::string()> service_base_url = app::service_base_url;
    std::vector<UpdateKey> update_keys = trusted_update_keys();
    // The executable a self-update replaces; none: this process's own.
    std::optional<std::filesystem::path> update_target;
    // Opens an https address in the user's browser; none: xdg-open, not waited for.
    std::function<std::expected<void, std::string>(const std::string&)> open_url;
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

// A session with an untrusted computer that waits for the user's answer; no runner
// runs for it.
struct PendingPairing {
    net::PeerIntro intro;
    TimePoint since{};
    net::SessionHandle session;
    bool initiated_by_us = false;
};

// The Ctrl double-tap detector: armed after a press that did not complete a double,
// with the wall-clock time of the last counted press.
struct DoubleTap {
    bool armed = false;
    std::uint64_t last_press_ms = 0;
};

// The hold guard's pending repeat.
struct RepeatSlot {
    std::uint32_t usage = 0;
    std::uint8_t modifiers = 0;
    std::optional<std::string> text;
    TimePoint deadline{};
};

// What the transfer, drag, paste and extend subsystems leave in the state; only the
// fields the timers and session handling read are here yet.
struct TransferRecord {
    TimePoint last_activity{};
    std::optional<std::uint64_t> clip_seq;  // pulled clipboard files
    std::optional<TransferSource> source;   // what an outgoing transfer sends
    std::uint64_t received = 0;             // an incoming transfer's bytes so far
    std::uint64_t total = 0;
};
using TransferKey = std::pair<core::DeviceId, std::uint64_t>;

// Which release lands a drop: the controller's left release injected here, or the
// left release of this computer's own user.
enum class DropTrigger : std::uint8_t { RemoteRelease, LocalRelease };

struct PendingDrop {
    core::DeviceId from;
    std::uint64_t id = 0;
    TimePoint created{};
    DropTrigger trigger = DropTrigger::RemoteRelease;
    bool native = false;  // a native drag-and-drop session of the desktop carries it
    // The native session's promise to the drop target, the injected press that starts
    // its drag, and when the drop was released.
    std::shared_ptr<PastePromise> native_promise;
    bool press_fired = false;
    std::optional<TimePoint> released_at;
    std::uint32_t press_retries = 0;
    bool already_dropped = false;  // the payload landed before the release
};

struct DragCrossing {
    core::DeviceId peer;
    std::uint64_t id = 0;
};

struct PendingPaste {
    core::DeviceId peer;
    std::uint64_t clip_seq = 0;
    TimePoint started{};
};

struct ExtendState {
    core::DeviceId peer;
    TimePoint started{};
    bool has_video = false;
    bool receiver = false;
    std::uint32_t attempt = 0;
    std::shared_ptr<const core::DeviceId> shared_id;  // handed to the stream tasks
};

// A host session to be asked for again after it ended unexpectedly.
struct PendingResume {
    TimePoint deadline{};
    core::DeviceId peer;
    std::uint32_t attempt = 0;  // 1 to 5
};

struct PendingDiag {
    std::uint64_t id = 0;  // the request id the peers answer with
    rt::Sender<std::string> reply;
    std::string report;
    std::set<core::DeviceId> waiting;
    TimePoint deadline{};
};

struct LocalHandSample {
    platform::PointerPos at;
    std::uint64_t at_ms = 0;
    bool had_expected = false;
    double distance_to_expected = 0;
};

// The local-hand detection of a controlled computer. Its expected pointer is
// `pointer_estimate`, which the injected motion keeps up to date.
struct LocalHandDetector {
    std::optional<LocalHandSample> sample;
    double travel = 0;
    std::uint64_t travel_ms = 0;  // wall-clock ms the travel was last added to
    std::uint64_t stamp = 0;      // wall-clock ms the local hand was last seen; 0: never
};

// The inbound move cadence of one window (TANDEMDESK_INPUT_STATS).
struct MoveStats {
    TimePoint started{};
    std::uint64_t moves = 0;
    std::optional<TimePoint> last_move;
    double max_gap_ms = 0;
    double max_step_px = 0;
    std::uint32_t gaps_over_20ms = 0;
};

// What one controlled span did with the controller's keys; logged when the span ends.
struct InputTally {
    std::uint32_t text = 0;
    std::uint32_t downs = 0;
    std::uint32_t dropped = 0;
    std::uint32_t bare_ups = 0;
};

struct CrashNoticeRecord {
    std::string summary;
    std::string path;
};

// How old a peer's Pings were on arrival over the last 90 s: their minimum estimates
// transit time plus the difference of the two clocks. Shared with that peer's extend
// receiver, hence the lock.
struct PingWindow {
    static constexpr std::uint64_t k_span_ms = 90'000;

    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, std::int64_t>> samples;  // (taken at, age), guarded by mutex
    std::optional<std::int64_t> min_age_ms;                       // guarded by mutex

    // Adds one sample taken at `now_ms` and drops those older than the span.
    void record(std::uint64_t now_ms, std::int64_t age_ms);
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

    CoreServices services;
    // Configuration, identity, device table, discovery and the UI, core and discovery
    // senders, shared with dialling and discovery.
    NetworkState net;
    CoreSessionSide session_side;

    std::optional<asio::ip::address> lan_address;  // the network view, while discovery runs
    std::optional<asio::ip::address> lan_ip;       // what the web bridge was started for
    TrustStore trusted_devices;
    std::filesystem::path drop_dir;

    rt::Sender<NetProbeResult> net_probe_tx;
    rt::Sender<PullRequest> pull_tx;
    rt::Sender<platform::CaptureEvent> capture_tx;
    rt::Sender<ClipboardWatcherCommand> clipboard_tx;
    sessions::Watch<std::string> device_name_tx{std::string()};
    sessions::Watch<std::vector<std::string>> features_tx{std::vector<std::string>()};

    // Each absent only in tests that build the state without them.
    std::unique_ptr<platform::CaptureBackend> capture;
    std::unique_ptr<platform::InputInjector> injector;
    std::unique_ptr<platform::ScreenGeometry> geometry;

    std::map<core::DeviceId, SessionEntry> sessions;
    std::uint64_t session_gen = 0;
    std::map<core::DeviceId, PendingPairing> pending_pairings;
    std::deque<core::DeviceId> evicted_pairings;
    std::optional<TimePoint> pairing_overflow_logged_at;
    std::set<core::DeviceId> user_disconnected;
    std::set<core::DeviceId> recover;
    std::map<core::DeviceId, std::vector<std::string>> peer_features;
    std::map<core::DeviceId, asio::ip::address> peer_addrs;
    std::map<core::DeviceId, TimePoint> travel_blocked_at;
    std::map<core::DeviceId, std::shared_ptr<PingWindow>> ping_windows;

    // Remote control.
    std::optional<core::DeviceId> focus;  // none: Local; else the computer this one drives
    std::optional<std::pair<core::DeviceId, core::Edge>> controlled_by;
    std::optional<core::DeviceId> active_peer;
    bool input_locked = false;
    bool focus_held = false;
    bool forwarding_keyboard = false;
    std::optional<std::pair<core::DeviceId, TimePoint>> kbd_owner;
    bool edge_armed = false;
    // A placed neighbour the pointer ran into while no session leads to it; the tick takes it.
    std::optional<core::DeviceId> unreachable_neighbour;
    std::vector<std::uint32_t> outbound_held_keys;
    std::optional<core::DeviceId> outbound_held_source;
    std::uint8_t outbound_modifiers = 0;
    std::uint8_t injected_modifiers = 0;
    std::uint64_t outbound_seq = 0;
    DoubleTap double_tap;
    std::pair<double, double> motion_accum{0, 0};
    Duration move_interval = std::chrono::milliseconds(4);
    TimePoint motion_deadline{};
    TimePoint last_motion_flush{};
    TimePoint last_outbound_input{};
    TimePoint last_captured_input{};
    TimePoint last_input_held{};
    std::uint64_t last_injection_ms = 0;
    std::optional<platform::PointerPos> last_polled_pointer;
    std::optional<platform::PointerPos> pointer_estimate;
    LocalHandDetector local_hand_detector;
    double focus_claim_travel = 0;
    TimePoint focus_claim_window_start{};
    bool local_hand_active = false;
    std::optional<TimePoint> last_takeover_notice;
    std::optional<std::pair<core::DeviceId, TimePoint>> peer_local_hand;
    std::map<std::uint32_t, TimePoint> injected_held;
    std::set<std::uint32_t> stall_released;
    std::optional<RepeatSlot> repeat_slot;
    bool control_notice_shown = false;

    // The controlling side's input path: the modifiers captured while controlling, for
    // the chord check (cleared when control is taken or returned), and the keys
    // forwarded in this controlling span.
    struct ChordModifiers {
        bool ctrl = false;
        bool alt = false;
        bool shift = false;
        bool meta = false;
    };
    ChordModifiers chord_modifiers;
    std::uint32_t keys_sent = 0;
    // The capture backend's keyboard-hook counters (seen, forwarded) when control was
    // taken; the span's share is logged when control returns.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> hook_stats_baseline;

    // The controlled side: the controller's packets as this computer applies them, and
    // the person at this computer whose own mouse wins over them.
    bool moves_suppressed = false;  // motion dropped for the local hand, until the next applied one
    InputTally input_tally;
    bool takeover_named = false;  // once per controlled span
    std::optional<TimePoint> last_diag_answer;

    // Transfers, drag-and-drop, clipboard and screen extension.
    std::map<TransferKey, TransferRecord> outgoing_transfers;
    std::map<TransferKey, TransferRecord> incoming_transfers;
    std::uint64_t next_transfer_id = 0;
    std::optional<PendingDrop> pending_drop;
    std::optional<DragCrossing> drag_crossing;
    std::optional<PendingPaste> pending_paste;
    std::optional<ExtendState> extend;
    bool extend_capable = false;
    std::optional<PendingResume> extend_resume;
    std::set<core::DeviceId> extend_awaiting;  // asked to extend, not answered yet
    std::map<core::DeviceId, core::DisplayCatalog> peer_catalogs;
    ClipboardRecords clip;
    // The latest clipboard text, local or received, for readers outside the core.
    sessions::Watch<std::string> clipboard_text_tx{std::string()};

    // UI-facing records and background work.
    std::vector<ui::SetupRow> setup_items;
    std::optional<CrashNoticeRecord> crash_notice;
    bool crash_report_sending = false;
    std::vector<FeedNotice> notices;  // the first is the one on screen
    std::uint64_t diag_requests = 0;  // the last DiagRequest id used
    std::optional<PendingDiag> pending_diag;
    // Set while a self-update job runs; the job clears it when it ends.
    std::shared_ptr<std::atomic<bool>> self_update_running = std::make_shared<std::atomic<bool>>(false);
    bool capture_notice_sent = false;  // waiting for capture permission
    bool chords_applied = false;
    bool chords_warned = false;
    bool web_bridge_running = false;
    std::optional<MoveStats> move_stats;
    std::uint32_t housekeeping_ticks = 0;

    // Held by the core task beside the state.
    rt::TaskHandle listener_task;
    TimePoint last_fast_tick{};
    TimePoint next_housekeeping{};
};

// Log targets of the core.
namespace log_target {
inline constexpr std::string_view startup = "tandemdesk_app::core::startup";
inline constexpr std::string_view lifecycle = "tandemdesk_app::core::lifecycle";
inline constexpr std::string_view command = "tandemdesk_app::core::command";
inline constexpr std::string_view control = "tandemdesk_app::core::control";
inline constexpr std::string_view keyboard = "tandemdesk_app::core::keyboard";
inline constexpr std::string_view arrangement = "tandemdesk_app::core::arrangement";
inline constexpr std::string_view local_hand = "tandemdesk_app::core::local_hand";
inline constexpr std::string_view hold_guard = "tandemdesk_app::core::hold_guard";
inline constexpr std::string_view dragdrop = "tandemdesk_app::core::dragdrop";
inline constexpr std::string_view trust_store = "tandemdesk_app::trust_store";
inline constexpr std::string_view clipboard = "tandemdesk_app::core::clipboard";
inline constexpr std::string_view transfers = "tandemdesk_app::core::transfers";
inline constexpr std::string_view extend_session = "tandemdesk_app::core::extend_session";
inline constexpr std::string_view updates = "tandemdesk_app::core::updates";
inline constexpr std::string_view diagnostics = "tandemdesk_app::core::diagnostics";
}  // namespace log_target

}  // namespace tandemdesk::app
