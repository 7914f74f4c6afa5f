#pragma once

// The real core task on a single-threaded executor with a manual clock, recording
// fakes for the platform objects and the desktop services, and the test ends of
// every channel. Everything runs on the test's thread: settle() turns the executor
// until nothing is ready, so the state can be inspected between turns.
//
//   CoreHarness h;                 // built, not started
//   h.start();                     // start-up runs; the main loop waits
//   h.command(cmd::ResyncUi{});
//   h.settle();
//   auto events = h.take_ui();

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/config.hpp"
#include "app/core/core_task.hpp"
#include "app/trust_store.hpp"
#include "net/identity.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "fakes/fake_geometry.hpp"
#include "fakes/recording_capture.hpp"
#include "fakes/recording_injector.hpp"

namespace tandemdesk::testing {

// A control session whose far ends the test holds.
struct FakePeer {
    core::DeviceId id;
    net::PublicKey key{};
    rt::Receiver<core::Packet> priority;  // what the core sends first
    rt::Receiver<core::Packet> second;    // arrangement and desktop packets
    rt::Sender<core::Packet> inbound;     // what the peer "says" (read by the runner)

    std::vector<core::Packet> take_priority() { return drain(priority); }
    std::vector<core::Packet> take_second() { return drain(second); }
    // The core dropped every sender of the priority queue (what is left is read away).
    bool closed() {
        for (;;) {
            auto r = priority.try_recv();
            if (!r) return r.error() == rt::RecvError::closed;
        }
    }

private:
    static std::vector<core::Packet> drain(rt::Receiver<core::Packet>& rx) {
        std::vector<core::Packet> out;
        while (auto p = rx.try_recv()) {
            if (!std::holds_alternative<core::Ping>(*p) && !std::holds_alternative<core::Pong>(*p)) out.push_back(*p);
        }
        return out;
    }
};

class CoreHarness {
public:
    struct Options {
        app::Config config = [] {
            app::Config c;
            c.device_name = "Desk";
            c.launch_at_login = false;
            c.keep_awake = true;
            return c;
        }();
        bool capture_ready = true;
        std::vector<platform::SetupItem> setup;  // empty: one satisfied uinput card
        std::optional<std::string> move_interval_env;
        std::optional<asio::ip::address> lan;
        std::vector<platform::ScreenRect> monitors{{0, 0, 1920, 1080}};
        bool edge_triggered = false;  // a backend that reports barrier hits itself
        // A real capture backend in place of the recording one (`capture` stays null).
        std::function<std::unique_ptr<platform::CaptureBackend>()> make_capture;
        // Room in the core event channel; the program's is 64 (benchmarks queue more).
        std::size_t core_event_capacity = app::k_core_event_queue;
    };

    CoreHarness() : CoreHarness(Options{}) {}
    explicit CoreHarness(Options options)
        : options_(std::move(options)), work_(io_.get_executor()), identity_(std::make_shared<net::DeviceIdentity>(net::DeviceIdentity::generate())) {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("core-harness-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_ / "logs");
        channels_ = app::make_core_channels();
        if (options_.core_event_capacity != app::k_core_event_queue) {
            auto events = rt::make_channel<app::CoreEvent>(options_.core_event_capacity);
            channels_.rx.events = std::move(events.receiver);
            channels_.tx.events = std::move(events.sender);
        }
        // The watcher's reports come from the test (the program entry makes this channel too).
        auto watcher = rt::make_unbounded_channel<app::ClipboardWatcherEvent>();
        channels_.rx.clipboard = std::move(watcher.receiver);
        clipboard_events = std::move(watcher.sender);
        commands = std::move(channels_.commands);
        core_events = channels_.tx.events;
        discovery = channels_.tx.discovery;
        capture_events = channels_.tx.capture;
        if (options_.setup.empty()) {
            platform::SetupItem ok;
            ok.key = "uinput";
            ok.title = "Let other computers control this one";
            ok.detail = "Done";
            options_.setup.push_back(ok);
        }
        setup_items = options_.setup;
    }

    ~CoreHarness() {
        if (task_) task_.abort();
        commands = {};
        settle();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    CoreHarness(const CoreHarness&) = delete;
    CoreHarness& operator=(const CoreHarness&) = delete;

    // The services the core gets; tests may change them before start().
    app::CoreServices services() {
        app::CoreServices s;
        s.clock = &clock;
        s.wall_ms = [this] { return wall_ms(); };
        // Service jobs (update check, notices) are kept, not run: no test reaches out.
        s.start_job = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        s.load_identity = [this] { return identity_; };
        s.load_trust = [this] { return app::TrustStore(dir_ / "trusted_devices.toml", trusted); };
        s.save_config = [this](const app::Config& c) -> std::expected<void, app::StoreError> {
            saved_configs.push_back(c);
            journal.push_back("save_config");
            if (save_fails) return std::unexpected(app::StoreError::invalid_data("disk full"));
            return {};
        };
        s.make_platform = [this] {
            platform::PlatformSet set;
            auto c = std::make_unique<RecordingCapture>(journal);
            c->ready = options_.capture_ready;
            c->edges_reported = options_.edge_triggered;
            capture = c.get();
            auto g = std::make_unique<FakeGeometry>();
            g->monitors = options_.monitors;
            geometry = g.get();
            auto i = std::make_unique<RecordingInjector>(journal);
            injector = i.get();
            set.drag_drop = c.get();
            set.capture = std::move(c);
            if (options_.make_capture) {
                capture = nullptr;
                set.drag_drop = nullptr;
                set.capture = options_.make_capture();
            }
            set.geometry = std::move(g);
            set.injector = std::move(i);
            return set;
        };
        s.setup_items = [this] {
            ++setup_evaluations;
            return setup_items;
        };
        s.set_autostart = [this](bool on) { journal.push_back(on ? "autostart on" : "autostart off"); };
        s.set_keep_awake = [this](bool on) { journal.push_back(on ? "keep_awake on" : "keep_awake off"); };
        s.notify_desktop = [this](std::string_view title, std::string_view body) {
            notices.push_back(std::string(title) + " / " + std::string(body));
        };
        s.lan_address = [this] { return options_.lan; };
        s.start_dial = [this](app::DialOrder order) {
            journal.push_back("dial " + order.peer.to_string());
            dials.push_back(std::move(order));
        };
        s.runner.ping_period = std::chrono::hours(24);
        s.runner.liveness = std::chrono::hours(48);
        s.runner.wall_jump = std::chrono::hours(48);
        s.listen_host.reset();
        s.runtime = &runtime_;
        s.logs_dir = dir_ / "logs";
        s.move_interval_env = options_.move_interval_env;
        return s;
    }

    void start() { start(services()); }
    void start(app::CoreServices s) {
        app::CoreInputs inputs;
        inputs.config = options_.config;
        inputs.rx = std::move(channels_.rx);
        inputs.tx = channels_.tx;
        inputs.drop_dir = drop_dir();
        inputs.services = std::move(s);
        task_ = rt::spawn(io_.get_executor(), app::run_core(std::move(inputs), [this](app::CoreState& st) { state_ = &st; }),
                          "core");
        settle();
    }

    // Runs everything that is ready, taking UI events as they come so the core never
    // waits for room, and waits for the blocking jobs it started (file work of transfers).
    void settle() {
        for (int idle = 0; idle < 2;) {
            const auto ran = io_.poll();
            const auto taken = take_ui_into(ui_log);
            if (ran == 0 && taken == 0 && runtime_.blocking_in_flight() > 0) {
                io_.run_one_for(std::chrono::milliseconds(1));
                idle = 0;
                continue;
            }
            idle = (ran == 0 && taken == 0) ? idle + 1 : 0;
        }
    }

    // Runs the executor in real time (sockets, real dials) until `done` holds or the
    // time is up; true when it holds.
    template <typename Pred>
    bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            io_.run_for(std::chrono::milliseconds(2));
            take_ui_into(ui_log);
            if (done()) return true;
        }
        return done();
    }
    // Blocks in the executor for `d` of real time, waking only for what is due.
    void run_for(std::chrono::milliseconds d) {
        io_.run_for(d);
        take_ui_into(ui_log);
    }
    // How many fast ticks run while the clock moves `span` on, a millisecond at a time.
    int fast_ticks_over(rt::Clock::duration span) {
        int ticks = 0;
        const auto end = clock.now() + span;
        while (clock.now() < end) {
            const auto before = state().last_fast_tick;
            advance(std::chrono::milliseconds(1));
            if (state().last_fast_tick != before) ++ticks;
        }
        return ticks;
    }
    // One short real-time turn, for running several cores side by side.
    void turn() {
        io_.run_for(std::chrono::milliseconds(1));
        take_ui_into(ui_log);
    }

    // Moves the clock in steps of `step`, settling after each, so every timer fires at
    // its own instant.
    void advance(rt::Clock::duration by, rt::Clock::duration step = std::chrono::milliseconds(1)) {
        const auto end = clock.now() + by;
        while (clock.now() < end) {
            clock.advance_to(std::min(end, clock.now() + step));
            settle();
        }
    }

    void command(app::CoreCommand c) { (void)commands.try_send(std::move(c)); }
    // The clipboard watcher reports a change of this computer's clipboard. Settled.
    void copied(app::ClipboardWatcherEvent e) {
        (void)clipboard_events.try_send(std::move(e));
        settle();
    }
    void event(app::CoreEvent e) { (void)core_events.try_send(std::move(e)); }

    std::vector<app::UiEvent> take_ui() { return std::exchange(ui_log, {}); }

    // What the core asked of the clipboard watcher.
    std::vector<app::ClipboardWatcherCommand> take_clipboard() {
        std::vector<app::ClipboardWatcherCommand> out;
        while (auto c = channels_.clipboard_commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    // The watcher's end of the clipboard command channel, for a real watcher to run on
    // (take_clipboard sees nothing afterwards).
    rt::Receiver<app::ClipboardWatcherCommand> take_clipboard_commands() {
        return std::move(channels_.clipboard_commands);
    }

    template <typename T>
    std::vector<T> take_ui_of() {
        std::vector<T> out;
        for (auto& e : take_ui()) {
            if (auto* v = std::get_if<T>(&e)) out.push_back(std::move(*v));
        }
        return out;
    }

    app::CoreState& state() { return *state_; }
    bool running() const { return state_ != nullptr && !task_.is_finished(); }
    bool finished() const { return task_.is_finished(); }
    const core::DeviceId& self() const { return identity_->device_id(); }
    const net::PublicKey& public_key() const { return identity_->public_key(); }
    std::uint64_t wall_ms() const {
        return k_wall_base + static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - clock_start_).count());
    }
    const std::filesystem::path& dir() const { return dir_; }
    // The core's folder for received files (made by nothing but the transfers).
    std::filesystem::path drop_dir() const { return dir_ / "drop"; }

    // A session handle as a dial or accept would hand it over, and the peer's ends.
    std::pair<net::SessionHandle, FakePeer> make_session(const core::DeviceId& id) {
        auto pri = rt::make_channel<core::Packet>(net::k_priority_queue);
        auto sec = rt::make_channel<core::Packet>(net::k_second_queue);
        auto in = rt::make_channel<core::Packet>(net::k_inbound_queue);
        net::SessionHandle h;
        h.priority = std::move(pri.sender);
        h.second = std::move(sec.sender);
        h.inbound = std::move(in.receiver);
        for (std::size_t i = 0; i < h.peer_static.size(); ++i) h.peer_static[i] = static_cast<std::uint8_t>(id.bytes[i % 16] ^ i);
        for (std::size_t i = 0; i < h.handshake_hash.size(); ++i) h.handshake_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
        FakePeer peer{id, h.peer_static, std::move(pri.receiver), std::move(sec.receiver), std::move(in.sender)};
        return {std::move(h), std::move(peer)};
    }

    net::PeerIntro intro_for(const core::DeviceId& id, std::string name = "Studio",
                             core::DialIntent intent = core::DialIntent::Manual) {
        net::PeerIntro intro;
        intro.name = std::move(name);
        intro.app_version = "0.1.0";
        intro.uuid = id;
        intro.intent = intent;
        intro.os = core::OsKind::Linux;
        return intro;
    }

    // Trusts the computer with the key make_session gives it (before start()).
    void trust(const core::DeviceId& id, std::string name = "Studio") {
        auto [handle, peer] = make_session(id);
        trusted[id] = app::TrustedDevice{std::move(name), net::hex_encode(peer.key), 1};
    }

    // Sends the core an established session and settles; the peer's ends come back.
    FakePeer establish(const core::DeviceId& id, bool initiated_by_us = false, std::string name = "Studio",
                       core::DialIntent intent = core::DialIntent::Manual) {
        auto [handle, peer] = make_session(id);
        event(app::SessionEstablished{intro_for(id, std::move(name), intent), std::move(handle), initiated_by_us,
                                      std::nullopt});
        settle();
        return std::move(peer);
    }

    static constexpr std::uint64_t k_wall_base = 1'765'000'000'000;

    rt::ManualClock clock;
    rt::log::ScopedCapture logs;
    std::vector<std::string> journal;
    std::vector<std::function<void()>> jobs;  // service jobs the core started, not run
    std::vector<std::string> notices;
    std::vector<app::Config> saved_configs;
    std::vector<app::DialOrder> dials;
    std::vector<platform::SetupItem> setup_items;
    app::TrustedDevices trusted;
    bool save_fails = false;
    int setup_evaluations = 0;
    RecordingCapture* capture = nullptr;
    FakeGeometry* geometry = nullptr;
    RecordingInjector* injector = nullptr;
    app::CommandSender commands;
    app::CoreEventSender core_events;
    rt::Sender<net::DiscoveryEvent> discovery;
    rt::Sender<platform::CaptureEvent> capture_events;
    rt::Sender<app::ClipboardWatcherEvent> clipboard_events;
    std::vector<app::UiEvent> ui_log;

private:
    std::size_t take_ui_into(std::vector<app::UiEvent>& out) {
        std::size_t n = 0;
        while (auto e = channels_.ui.try_recv()) {
            out.push_back(std::move(*e));
            ++n;
        }
        return n;
    }

    Options options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Its blocking pool runs the transfers' file work; its shards stay idle. Gone before
    // `io_`, once its jobs have handed their results back.
    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    std::shared_ptr<const net::DeviceIdentity> identity_;
    std::filesystem::path dir_;
    app::CoreChannels channels_;
    rt::TaskHandle task_;
    app::CoreState* state_ = nullptr;
    rt::Clock::time_point clock_start_ = clock.now();
};

// A device id that sorts below or above `than` (bytewise).
// An id just below or above `than` as a 128-bit big-endian number (what the core
// compares), `1 + salt` away, so the order holds whatever the random identity is.
inline core::DeviceId id_offset(const core::DeviceId& than, std::uint8_t salt, bool above) {
    core::DeviceId id = than;
    unsigned carry = 1u + salt;
    for (int i = 15; i >= 0 && carry != 0; --i) {
        const int v = above ? id.bytes[i] + static_cast<int>(carry) : id.bytes[i] - static_cast<int>(carry);
        id.bytes[i] = static_cast<std::uint8_t>(v & 0xff);
        carry = above ? static_cast<unsigned>(v >> 8) : (v < 0 ? 1u : 0u);
    }
    return id;
}
inline core::DeviceId id_below(const core::DeviceId& than, std::uint8_t salt = 0) {
    return id_offset(than, salt, false);
}
inline core::DeviceId id_above(const core::DeviceId& than, std::uint8_t salt = 0) {
    return id_offset(than, salt, true);
}

// The packets of one kind among those a fake peer took.
template <typename T>
std::vector<T> of(const std::vector<core::Packet>& packets) {
    std::vector<T> out;
    for (const auto& p : packets) {
        if (auto* v = std::get_if<T>(&p)) out.push_back(*v);
    }
    return out;
}

// A computer's state in the core's device table; Offline when it has no entry.
inline app::DeviceState state_of(CoreHarness& h, const core::DeviceId& id) {
    const auto* e = app::find_device(h.state().net.devices, id);
    return e ? e->state : app::DeviceState::Offline;
}

}  // namespace tandemdesk::testing
