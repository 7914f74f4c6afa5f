// The real core task with real sessions, for tests and benchmarks that run two or three
// Tandemdesk computers as separate processes on loopback:
//
//   core_peer --config-dir DIR [--display :N [--clipboard]] [--connect HOST:PORT] [--discover]
//             [--drop-dir DIR] [--web-bridge [--bridge-listen ADDR:PORT]]
//
// DIR holds the computer's identity, config.toml (the arrangement, per-computer settings)
// and trusted_devices.toml; the test writes them. The listener binds 127.0.0.1 on a port
// the system picks. --connect dials HOST:PORT as the computer that trusted_devices.toml
// names first (by UUID), through the core's own dial path. --discover starts the core's
// discovery (beacons and mDNS) and prints every device list the core gives the UI.
// --drop-dir is the received-files folder (default: "received" in the config folder); a
// clipboard watcher without a clipboard runs beside the core and lands dropped files there.
// With --clipboard the watcher has the real clipboard of the --display instead (and the clip
// folder, mounted in $XDG_RUNTIME_DIR), as the program has its desktop's.
// --web-bridge switches the web bridge on (whatever config.toml says), on the LAN address the
// bridge picks; --bridge-listen serves it on ADDR:PORT instead (port 0: one the system picks),
// letting in the peers of ADDR's subnet as its interface lists it (127.0.0.1: loopback).
//
// Platform: the injector is a recording one that prints every call. With --display the
// capture backend and the screen geometry are the X11 ones on that display, and the
// injector's pointer moves also move that display's pointer, and its keys and buttons set
// the injection stamps (a paste chord among them) as the real injector does. Without it
// the screen is one 1920 x 1080 monitor at the origin whose pointer follows the injector,
// and captured input comes from standard input (below), as from a backend that reports
// edge hits itself.
//
// Standard output: one JSON object per line, flushed per line, each with "event" and
// "t_us" (CLOCK_MONOTONIC in microseconds, the clock of Python's time.monotonic_ns):
//   {"event":"listening","port":N,"uuid":U}                  first, once start-up is done
//   {"event":"session_up","peer":U}  {"event":"session_down","peer":U}
//   {"event":"control","controller":U|null,"controlled":U|null}   who drives whom now
//   {"event":"inject","call":"move","dx":D,"dy":D}          and "warp" (x, y), "button"
//        (button, pressed), "wheel" (dx, dy), "key" (usage, modifiers, pressed),
//        "type_text" (text), "release_held", "reset", "entry_warp_hook"
//   {"event":"capture","call":"start"|"release"|"arm_edges",...}  release: "warp" [x,y]|null
//   {"event":"notify","title":T,"body":B}                    a desktop notification
//   {"event":"stats","outbound_seq":N,"sessions":N}          answer to a stats line
//   {"event":"devices","devices":[{"uuid":U,"state":S,"trusted":B},...]}   with --discover
//   {"event":"transfer","peer":U,"id":N,"label":T,"status":"progress"|"done"|"failed",
//        "reason":R|null,"bytes":N,"total":N}                  each transfer row the core posts
//        (the web bridge's uploads among them, with the bridge's own peer id)
//   {"event":"bridge","state":"running"|"waiting"|"off","url":U,"pin":P,"status":S}
//        each web-bridge card the core posts (url and pin empty unless running)
//   {"event":"landed","count":N,"paths":[P,...],"dir":D,"error":E|null}   the watcher landed
//        dropped files (what it moved into the drop folder, and the error that stopped it)
//   {"event":"drag","call":"taken","paths":[P,...]}          the crossing took the planted drag;
//        "cancel_local" when the core ends the local drag; "planted" (with the paths) once a
//        drag line is in place, for a driver whose crossing comes from elsewhere
//   {"event":"clip","call":"set_text"|"set_image"|"set_promised","bytes":N,"count":N}
//        what the core asks the clipboard to hold (with --clipboard too), as it goes out
//   {"event":"stdin_error","line":L,"error":E}               a line that was not understood
//   {"event":"stdin_ignored","line":L,"why":W}               input no capture would deliver
//
// Standard input, one JSON object per line (captured input only without --display):
//   {"edge":"right","at":0.5}         the pointer pressed an armed edge at 0..1 along it;
//                                     capture is active from then until the core releases it
//   {"move":[dx,dy]}                  relative pointer motion
//   {"button":"left","down":true}     left, right, middle, back, forward
//   {"scroll":[dx,dy]}                15 units a notch, positive dy up
//   {"key":4,"down":true}             a USB HID usage; 224..231 also report the modifier,
//                                     as the X11 backend does
//   {"text":"é","key":8}              text the keyboard produced for that key
//   {"chord":"switch","number":3}     a switch, lock or extend chord from a platform tap
//   {"deactivated":true}              the system ended capture
//   {"stats":true}                    prints a stats line (both modes)
//   {"drag":["/path",...]}            a local drag of these files: the next crossing carries
//                                     them (both modes); the left button counts as held
//                                     until a left release line (or, with --display, as
//                                     the display says)
//   {"cancel":{"peer":U,"id":N}}      the user cancels that transfer row (both modes)
//   {"extend":U}                      the user extends this screen onto device U (both
//                                     modes); hosting takes the video library's pipeline
// Standard input is read on the core's thread (as the X11 backend reads its grabs there),
// so a captured line reaches the session's socket without a hand-over between threads;
// when the reactor cannot watch it (a regular file), a thread of its own reads it.
// End of standard input, SIGTERM or SIGINT stop the core (it hands control back) and end
// the program. Logs go to standard error.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/config_store.hpp"
#include "app/core/core_task.hpp"
#include "app/messages/core_sources.hpp"
#include "app/shell/clipboard_watcher.hpp"
#include "app/state/device_table.hpp"
#include "app/trust_store.hpp"
#include "core/types.hpp"
#include "net/announcement.hpp"
#include "net/bridge/server.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "platform/capture_backend.hpp"
#include "platform/drag_drop.hpp"
#include "platform/extend_host.hpp"
#include "platform/null_clipboard.hpp"
#include "platform/fuse/clip_folder_fuse.hpp"
#include "platform/injection_stamps.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_geometry.hpp"
#include "platform/session_backends.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/xdnd_strips.hpp"
#include "platform/desktop/sysfs_screen.hpp"
#include "runtime/fd_watch.hpp"
#include "runtime/local_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_fd.hpp"
#include "peers/support/endpoint.hpp"

namespace td = tandemdesk;
namespace platform = tandemdesk::platform;
using nlohmann::json;

namespace {

constexpr platform::ScreenRect k_screen{0, 0, 1920, 1080};
constexpr auto k_core_stop_wait = std::chrono::seconds(2);

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex g_out_mutex;

// One line, written and flushed at once: readers act on each line as it comes.
void emit(std::string_view event, json fields = json::object()) {
    fields["event"] = event;
    fields["t_us"] = now_us();
    const auto text = fields.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

json id_or_null(const std::optional<td::core::DeviceId>& id) { return id ? json(id->to_string()) : json(nullptr); }

const char* edge_name(td::core::Edge e) {
    switch (e) {
        case td::core::Edge::Left: return "left";
        case td::core::Edge::Right: return "right";
        case td::core::Edge::Top: return "top";
        case td::core::Edge::Bottom: return "bottom";
    }
    return "?";
}

std::optional<td::core::Edge> edge_named(std::string_view name) {
    for (auto e : {td::core::Edge::Left, td::core::Edge::Right, td::core::Edge::Top, td::core::Edge::Bottom}) {
        if (name == edge_name(e)) return e;
    }
    return std::nullopt;
}

const char* button_name(td::core::PointerButton b) {
    using Kind = td::core::PointerButton::Kind;
    switch (b.kind) {
        case Kind::Left: return "left";
        case Kind::Right: return "right";
        case Kind::Middle: return "middle";
        case Kind::Back: return "back";
        case Kind::Forward: return "forward";
        case Kind::Other: return "other";
    }
    return "?";
}

std::optional<td::core::PointerButton> button_named(std::string_view name) {
    using B = td::core::PointerButton;
    for (auto b : {B::left(), B::right(), B::middle(), B::back(), B::forward()}) {
        if (name == button_name(b)) return b;
    }
    return std::nullopt;
}

// Watches the core state for the happenings the lines report. Everything here runs on
// the core's shard, between the core's own steps.
class Observer {
public:
    void attach(td::app::CoreState& state) {
        state_ = &state;
        executor_ = state.net.executor;
    }
    void detach() { state_ = nullptr; }
    td::app::CoreState* state() const { return state_; }

    // After the step that is running now: the injector and the capture backend are called
    // in the middle of a step, before the core has recorded what the step changed.
    // Through the shard's own queue of wake-ups where it can: a post would cost the shard
    // a poll of its sockets per injected event, which the program itself does not spend.
    void check_soon() {
        if (!state_ || check_posted_) return;
        check_posted_ = true;
        auto later = [this] {
            check_posted_ = false;
            check();
        };
        if (auto* local = td::rt::detail::local_queue_for(asio::query(executor_, asio::execution::context))) {
            local->push(std::move(later));
        } else {
            asio::post(executor_, std::move(later));
        }
    }

    void check() {
        if (!state_) return;
        const auto& s = *state_;
        std::set<td::core::DeviceId> now;
        for (const auto& [id, entry] : s.sessions) now.insert(id);
        for (const auto& id : now) {
            if (!sessions_.contains(id)) emit("session_up", {{"peer", id.to_string()}});
        }
        for (const auto& id : sessions_) {
            if (!now.contains(id)) emit("session_down", {{"peer", id.to_string()}});
        }
        sessions_ = std::move(now);

        std::pair<std::optional<td::core::DeviceId>, std::optional<td::core::DeviceId>> control;
        if (s.control.focus) {
            control = {s.self(), *s.control.focus};
        } else if (s.control.controlled_by) {
            control = {s.control.controlled_by->first, s.self()};
        }
        if (control != control_) {
            control_ = control;
            emit("control", {{"controller", id_or_null(control.first)}, {"controlled", id_or_null(control.second)}});
        }
    }

    void stats() const {
        if (!state_) return;
        emit("stats", {{"outbound_seq", state_->outbound_seq}, {"sessions", state_->sessions.size()}});
    }

private:
    td::app::CoreState* state_ = nullptr;
    asio::any_io_executor executor_;
    bool check_posted_ = false;
    std::set<td::core::DeviceId> sessions_;
    std::pair<std::optional<td::core::DeviceId>, std::optional<td::core::DeviceId>> control_;
};

// Moves an X display's pointer as the absolute input device of a real injector would:
// the X server maps such a device onto the whole root window. Core thread only.
class DisplayPointer {
public:
    explicit DisplayPointer(platform::X11Display display) : display_(std::move(display)) {}
    void warp(double x, double y) {
        xcb_warp_pointer(display_.conn.get(), XCB_NONE, display_.root, 0, 0, 0, 0, to_i16(x), to_i16(y));
        (void)platform::x11_flush(display_.conn.get());
    }
    void move(double dx, double dy) {
        xcb_warp_pointer(display_.conn.get(), XCB_NONE, XCB_NONE, 0, 0, 0, 0, to_i16(dx), to_i16(dy));
        (void)platform::x11_flush(display_.conn.get());
    }

private:
    static std::int16_t to_i16(double v) { return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }
    platform::X11Display display_;
};

// Records every call as a line and keeps the pointer where a real injector would put it
// (on the X display, when it has one).
class PrintingInjector final : public platform::InputInjector {
public:
    PrintingInjector(std::shared_ptr<platform::PointerState> pointer, platform::ScreenRect desktop, Observer& observer,
                     std::optional<DisplayPointer> display = std::nullopt)
        : pointer_(std::move(pointer)), desktop_(desktop), observer_(observer), display_(std::move(display)) {}

    platform::PlatformResult move_relative(double dx, double dy) override {
        {
            std::lock_guard lock(pointer_->mutex);
            const auto at = pointer_->position.value_or(centre());
            pointer_->position = clamped(at.x + dx, at.y + dy);
        }
        if (display_) display_->move(dx, dy);
        return note("move", {{"dx", dx}, {"dy", dy}});
    }
    platform::PlatformResult move_absolute(double x, double y) override {
        {
            std::lock_guard lock(pointer_->mutex);
            pointer_->position = clamped(x, y);
        }
        if (display_) display_->warp(x, y);
        return note("warp", {{"x", x}, {"y", y}});
    }
    platform::PlatformResult button(td::core::PointerButton button, bool pressed) override {
        if (display_) {
            platform::stamp_injected_input();
            if (pressed) platform::stamp_injected_press();
        }
        return note("button", {{"button", button_name(button)}, {"pressed", pressed}});
    }
    platform::PlatformResult wheel(double dx, double dy) override { return note("wheel", {{"dx", dx}, {"dy", dy}}); }
    platform::PlatformResult key(std::uint32_t usage, std::uint8_t modifiers, bool pressed) override {
        if (display_) stamp_key(usage, pressed);
        return note("key", {{"usage", usage}, {"modifiers", modifiers}, {"pressed", pressed}});
    }
    // As on this platform's injector: no text, the core falls back to the key.
    platform::PlatformResult type_text(std::string_view text) override {
        (void)note("type_text", {{"text", std::string(text)}});
        return std::unexpected(platform::PlatformError::unsupported("Unicode text injection on this platform"));
    }
    platform::PlatformResult release_held() override { return note("release_held"); }
    platform::PlatformResult reset() override { return note("reset"); }
    void entry_warp_hook() override { (void)note("entry_warp_hook"); }

private:
    // HID usages: V, Insert, and the Ctrl and Shift keys on either side.
    static constexpr std::uint32_t k_v = 0x19, k_insert = 0x49;
    static constexpr std::uint32_t k_left_ctrl = 224, k_left_shift = 225, k_right_ctrl = 228, k_right_shift = 229;

    // As the real injector stamps them: a paste chord is V with a Ctrl held or Insert with
    // a Shift held.
    void stamp_key(std::uint32_t usage, bool pressed) {
        platform::stamp_injected_input();
        if (!pressed) {
            held_.erase(usage);
            return;
        }
        const bool ctrl = held_.contains(k_left_ctrl) || held_.contains(k_right_ctrl);
        const bool shift = held_.contains(k_left_shift) || held_.contains(k_right_shift);
        if ((usage == k_v && ctrl) || (usage == k_insert && shift)) {
            platform::stamp_paste_chord();
        } else {
            platform::stamp_injected_press();
        }
        held_.insert(usage);
    }

    platform::PointerPos centre() const { return {desktop_.x + desktop_.w / 2, desktop_.y + desktop_.h / 2}; }
    platform::PointerPos clamped(double x, double y) const {
        return {std::clamp(x, desktop_.x, desktop_.x + desktop_.w - 1), std::clamp(y, desktop_.y, desktop_.y + desktop_.h - 1)};
    }
    platform::PlatformResult note(const char* call, json args = json::object()) {
        args["call"] = call;
        emit("inject", std::move(args));
        observer_.check_soon();
        return {};
    }

    std::shared_ptr<platform::PointerState> pointer_;
    platform::ScreenRect desktop_;
    Observer& observer_;
    std::optional<DisplayPointer> display_;
    std::set<std::uint32_t> held_;  // keys pressed through this injector
};

// One monitor; the pointer is where the injector (or a capture release) left it.
class StaticScreen final : public platform::ScreenGeometry {
public:
    StaticScreen(std::shared_ptr<platform::PointerState> pointer, platform::ScreenRect rect)
        : pointer_(std::move(pointer)), rect_(rect) {}
    std::expected<std::vector<platform::ScreenRect>, platform::PlatformError> monitor_rects() override {
        return std::vector{rect_};
    }
    std::expected<platform::PointerPos, platform::PlatformError> pointer_position() override {
        std::lock_guard lock(pointer_->mutex);
        return pointer_->position.value_or(platform::PointerPos{rect_.x + rect_.w / 2, rect_.y + rect_.h / 2});
    }

private:
    std::shared_ptr<platform::PointerState> pointer_;
    platform::ScreenRect rect_;
};

// Captured input from standard input, like a backend whose system reports barrier hits:
// an edge line activates capture on an armed edge, input flows until the core releases.
class StdinCapture final : public platform::CaptureBackend {
public:
    explicit StdinCapture(std::shared_ptr<platform::PointerState> pointer) : pointer_(std::move(pointer)) {}

    platform::PlatformResult start(platform::CaptureSink sink) override {
        std::lock_guard lock(mutex_);
        input_ = std::move(sink);
        active_ = true;
        return {};
    }
    platform::PlatformResult release_at(std::optional<platform::PointerPos> warp) override {
        {
            std::lock_guard lock(mutex_);
            input_.reset();
            active_ = false;
        }
        if (warp) {
            std::lock_guard lock(pointer_->mutex);
            pointer_->position = *warp;
        }
        return {};
    }
    bool edge_triggered() const override { return true; }
    platform::PlatformResult arm_edges(std::vector<td::core::Edge> edges, platform::CaptureSink sink) override {
        std::lock_guard lock(mutex_);
        edges_ = std::move(edges);
        edge_sink_ = std::move(sink);
        return {};
    }
    platform::PlatformResult arm_switch_chords(std::optional<platform::CaptureSink> sink) override {
        std::lock_guard lock(mutex_);
        chord_sink_ = std::move(sink);
        return {};
    }
    bool is_ready() const override { return true; }
    std::string unavailable_notice() const override { return {}; }

    // From the stdin thread.
    void feed(const std::string& line, const json& j) {
        namespace input = platform::input;
        namespace capture = platform::capture;
        std::lock_guard lock(mutex_);
        if (j.contains("edge")) {
            const auto edge = edge_named(j.at("edge").get<std::string>());
            if (!edge) throw std::invalid_argument("unknown edge");
            if (std::ranges::find(edges_, *edge) == edges_.end()) return ignored(line, "edge not armed");
            active_ = true;
            edge_sink_(capture::EdgeActivated{*edge, j.value("at", 0.5)});
        } else if (j.contains("chord")) {
            const auto kind = j.at("chord").get<std::string>();
            const auto chord = kind == "switch" ? platform::ChordKind::Switch
                               : kind == "lock" ? platform::ChordKind::Lock
                               : kind == "extend" ? platform::ChordKind::Extend
                                                  : throw std::invalid_argument("unknown chord");
            if (!chord_sink_) return ignored(line, "chords not armed");
            (*chord_sink_)(capture::HotkeyChord{chord, j.value<std::uint8_t>("number", 0)});
        } else if (!active_) {
            return ignored(line, "capture not active");
        } else if (j.contains("deactivated")) {
            active_ = false;
            sink()(capture::Deactivated{});
        } else if (j.contains("move")) {
            sink()(capture::Input{input::Motion{j.at("move").at(0).get<double>(), j.at("move").at(1).get<double>()}});
        } else if (j.contains("button")) {
            const auto button = button_named(j.at("button").get<std::string>());
            if (!button) throw std::invalid_argument("unknown button");
            sink()(capture::Input{input::Button{j.value("down", true), *button}});
        } else if (j.contains("scroll")) {
            sink()(capture::Input{input::Scroll{j.at("scroll").at(0).get<double>(), j.at("scroll").at(1).get<double>()}});
        } else if (j.contains("text")) {
            sink()(capture::Input{input::KeyText{j.at("text").get<std::string>(), j.value<std::uint32_t>("key", 0)}});
        } else if (j.contains("key")) {
            const auto usage = j.at("key").get<std::uint32_t>();
            const bool down = j.value("down", true);
            if (usage >= 224 && usage <= 231) {
                static constexpr platform::ModifierKind k_kinds[] = {
                    platform::ModifierKind::Ctrl, platform::ModifierKind::Shift, platform::ModifierKind::Alt,
                    platform::ModifierKind::Meta};
                sink()(capture::Input{input::Modifier{down, k_kinds[(usage - 224) % 4]}});
            }
            sink()(capture::Input{input::Key{usage, 0, down}});
        } else {
            throw std::invalid_argument("no known key in the line");
        }
    }

private:
    // Input goes where an explicit start sent it, else where the edges report.
    const platform::CaptureSink& sink() const { return input_ ? *input_ : edge_sink_; }
    static void ignored(const std::string& line, const char* why) { emit("stdin_ignored", {{"line", line}, {"why", why}}); }

    std::shared_ptr<platform::PointerState> pointer_;
    std::mutex mutex_;
    bool active_ = false;                           // guarded by mutex_
    std::vector<td::core::Edge> edges_;             // guarded by mutex_
    platform::CaptureSink edge_sink_;               // guarded by mutex_
    std::optional<platform::CaptureSink> input_;    // guarded by mutex_
    std::optional<platform::CaptureSink> chord_sink_;  // guarded by mutex_
};

// The local drag as a file manager would hold it: the paths of a drag line are what the
// next crossing finds, taken once. Over a real backend (--display) the backend answers
// everything else, the left button included; without one the button counts as held from
// the drag line until a left release line.
class PlantedDrag final : public platform::DragDrop {
public:
    explicit PlantedDrag(platform::DragDrop* inner = nullptr) : inner_(inner) {}

    // From the stdin thread.
    void plant(std::vector<std::filesystem::path> files) {
        std::lock_guard lock(mutex_);
        planted_ = std::move(files);
        held_ = true;
    }
    void left_released() {
        std::lock_guard lock(mutex_);
        held_ = false;
    }

    std::optional<bool> left_button_held() const override {
        if (inner_) return inner_->left_button_held();
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::optional<std::vector<std::filesystem::path>> drag_files_at_crossing() override {
        std::optional<std::vector<std::filesystem::path>> files;
        {
            std::lock_guard lock(mutex_);
            files = std::exchange(planted_, std::nullopt);
        }
        if (!files) return inner_ ? inner_->drag_files_at_crossing() : std::nullopt;
        json paths = json::array();
        for (const auto& p : *files) paths.push_back(p.string());
        emit("drag", {{"call", "taken"}, {"paths", std::move(paths)}});
        return files;
    }
    void cancel_local_drag() override {
        emit("drag", {{"call", "cancel_local"}});
        if (inner_) inner_->cancel_local_drag();
    }
    void note_left_press() override {
        if (inner_) inner_->note_left_press();
    }
    platform::PlatformResult begin_native_drop(std::vector<std::filesystem::path> files,
                                               std::shared_ptr<void> progress) override {
        if (inner_) return inner_->begin_native_drop(std::move(files), std::move(progress));
        return platform::DragDrop::begin_native_drop(std::move(files), std::move(progress));
    }
    void cancel_native_drop() override {
        if (inner_) inner_->cancel_native_drop();
    }
    std::optional<platform::NativeDropOutcome> native_drop_outcome() const override {
        return inner_ ? inner_->native_drop_outcome() : std::nullopt;
    }
    bool native_drop_awaiting_press() const override { return inner_ && inner_->native_drop_awaiting_press(); }

    void set_inner(platform::DragDrop* inner) { inner_ = inner; }

private:
    platform::DragDrop* inner_;  // set before the core starts, then only read
    mutable std::mutex mutex_;
    std::optional<std::vector<std::filesystem::path>> planted_;  // guarded by mutex_
    bool held_ = false;                                          // guarded by mutex_
};

// Passes every call to the real backend and reports start, release and edge arming.
class ReportingCapture final : public platform::CaptureBackend {
public:
    ReportingCapture(std::unique_ptr<platform::CaptureBackend> inner, Observer& observer)
        : inner_(std::move(inner)), observer_(observer) {}

    platform::PlatformResult start(platform::CaptureSink sink) override {
        emit("capture", {{"call", "start"}});
        return inner_->start(std::move(sink));
    }
    platform::PlatformResult release() override {
        emit("capture", {{"call", "release"}, {"warp", nullptr}});
        observer_.check_soon();
        return inner_->release();
    }
    platform::PlatformResult release_at(std::optional<platform::PointerPos> warp) override {
        emit("capture", {{"call", "release"}, {"warp", warp ? json::array({warp->x, warp->y}) : json(nullptr)}});
        observer_.check_soon();
        return inner_->release_at(warp);
    }
    bool edge_triggered() const override { return inner_->edge_triggered(); }
    platform::PlatformResult arm_edges(std::vector<td::core::Edge> edges, platform::CaptureSink sink) override {
        json names = json::array();
        for (auto e : edges) names.push_back(edge_name(e));
        emit("capture", {{"call", "arm_edges"}, {"edges", names}});
        return inner_->arm_edges(std::move(edges), std::move(sink));
    }
    platform::PlatformResult arm_switch_chords(std::optional<platform::CaptureSink> sink) override {
        return inner_->arm_switch_chords(std::move(sink));
    }
    bool can_forward_keyboard() const override { return inner_->can_forward_keyboard(); }
    bool modifier_snapshot_events() const override { return inner_->modifier_snapshot_events(); }
    platform::PlatformResult set_keyboard_forward(std::optional<platform::CaptureSink> sink) override {
        return inner_->set_keyboard_forward(std::move(sink));
    }
    bool is_ready() const override { return inner_->is_ready(); }
    std::string unavailable_notice() const override { return inner_->unavailable_notice(); }
    void set_active_edges(std::vector<td::core::Edge> edges) override { inner_->set_active_edges(std::move(edges)); }
    void watch_motion(platform::CaptureSink sink) override { inner_->watch_motion(std::move(sink)); }
    void set_hide_remote_cursor(bool hide) override { inner_->set_hide_remote_cursor(hide); }
    std::optional<std::chrono::milliseconds> local_keys_idle() const override { return inner_->local_keys_idle(); }
    std::optional<std::chrono::milliseconds> local_pointer_idle() const override { return inner_->local_pointer_idle(); }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> keyboard_hook_stats() const override {
        return inner_->keyboard_hook_stats();
    }

private:
    std::unique_ptr<platform::CaptureBackend> inner_;
    Observer& observer_;
};

struct Options {
    std::string config_dir;
    std::optional<std::string> display;
    bool clipboard = false;
    std::optional<asio::ip::tcp::endpoint> connect;
    bool discover = false;
    std::optional<std::string> drop_dir;
    bool web_bridge = false;
    std::optional<asio::ip::tcp::endpoint> bridge_listen;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "core_peer: " << why << "\n"
              << "usage: core_peer --config-dir DIR [--display :N [--clipboard]] [--connect HOST:PORT]"
                 " [--discover] [--drop-dir DIR] [--web-bridge [--bridge-listen ADDR:PORT]]\n";
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--discover") {
            o.discover = true;
            continue;
        }
        if (a == "--clipboard") {
            o.clipboard = true;
            continue;
        }
        if (a == "--web-bridge") {
            o.web_bridge = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + a);
        const std::string v = argv[++i];
        if (a == "--config-dir") {
            o.config_dir = v;
        } else if (a == "--display") {
            o.display = v;
        } else if (a == "--connect") {
            o.connect = td::peers::parse_endpoint(v);
            if (!o.connect) usage("--connect needs HOST:PORT");
        } else if (a == "--drop-dir") {
            o.drop_dir = v;
        } else if (a == "--bridge-listen") {
            // Port 0 too: the system picks one, as the bridge does when its port is taken.
            const auto colon = v.rfind(':');
            std::error_code ec;
            const auto address = asio::ip::make_address_v4(v.substr(0, colon == std::string::npos ? 0 : colon), ec);
            const auto port = colon == std::string::npos ? std::string() : v.substr(colon + 1);
            if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(port) > 65535) {
                usage("--bridge-listen needs ADDR:PORT with an IPv4 address");
            }
            o.bridge_listen = asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(port)));
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.config_dir.empty()) usage("--config-dir is required");
    if (o.clipboard && !o.display) usage("--clipboard needs --display");
    if (o.bridge_listen && !o.web_bridge) usage("--bridge-listen needs --web-bridge");
    return o;
}

// Makes the trusted computer known at `address`, as discovery would, then asks the core
// to connect once its device table has it.
asio::awaitable<void> connect_to(td::app::CoreState& state, Observer& observer,
                                 td::rt::Sender<td::net::DiscoveryEvent> discovery, td::app::CommandSender commands,
                                 asio::ip::tcp::endpoint address) {
    const auto& trusted = state.pairing.trusted.devices();
    if (trusted.empty()) {
        emit("connect_error", {{"error", "trusted_devices.toml names no computer"}});
        co_return;
    }
    const auto [peer, device] = *trusted.begin();
    td::net::Announcement a{peer, device.name, "linux", std::string(td::net::k_app_version), address.port()};
    (void)discovery.try_send(td::net::DiscoveryEvent{a, address.address()});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && observer.state(); ++i) {
        if (td::app::find_device(observer.state()->net.devices, peer)) {
            (void)commands.try_send(td::app::cmd::Connect{peer});
            co_return;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    emit("connect_error", {{"error", "the core never listed the computer"}});
}

asio::awaitable<void> run_observed(td::app::CoreInputs inputs, Observer& observer, std::function<void()> on_started) {
    co_await td::app::run_core(std::move(inputs), [&](td::app::CoreState& state) {
        observer.attach(state);
        on_started();
    });
    observer.detach();
}

void print_devices(const td::app::ui::Devices& list) {
    json devices = json::array();
    for (const auto& item : list.items) {
        devices.push_back({{"uuid", item.entry.uuid.to_string()},
                           {"state", std::string(td::app::device_state_text(item.entry.state))},
                           {"trusted", item.entry.trusted}});
    }
    emit("devices", {{"devices", std::move(devices)}});
}

void print_transfer(const td::app::ui::Transfer& row) {
    namespace ui = td::app::ui;
    const auto* failed = std::get_if<ui::TransferFailed>(&row.status);
    const char* status = failed ? "failed" : std::holds_alternative<ui::TransferDone>(row.status) ? "done" : "progress";
    emit("transfer", {{"peer", row.uuid.to_string()},
                      {"id", row.transfer_id},
                      {"label", row.label},
                      {"status", status},
                      {"reason", failed ? json(failed->reason) : json(nullptr)},
                      {"bytes", row.bytes_done},
                      {"total", row.bytes_total}});
}

void print_bridge(const td::app::ui::WebBridge& card) {
    const char* state = !card.url.empty() ? "running" : card.running ? "waiting" : "off";
    emit("bridge", {{"state", state}, {"url", card.url}, {"pin", card.pin}, {"status", card.status}});
}

// The core waits for room on the UI channel: taken at once. Most UI events follow a change
// that the lines report.
asio::awaitable<void> drain_ui(td::rt::Receiver<td::app::UiEvent> rx, Observer& observer, bool print_lists) {
    while (auto e = co_await rx.recv()) {
        if (const auto* error = std::get_if<td::app::ui::Error>(&*e)) emit("ui_error", {{"text", error->text}});
        if (const auto* list = std::get_if<td::app::ui::Devices>(&*e); list && print_lists) print_devices(*list);
        if (const auto* row = std::get_if<td::app::ui::Transfer>(&*e)) print_transfer(*row);
        if (const auto* card = std::get_if<td::app::ui::WebBridge>(&*e)) print_bridge(*card);
        observer.check();
    }
}

// Between the core and its clipboard watcher: every command goes on unchanged, except that
// a landing's answer comes here first, to be printed, and then goes where the core wanted it.
void relay_clipboard(td::rt::Receiver<td::app::ClipboardWatcherCommand> from_core,
                     td::rt::Sender<td::app::ClipboardWatcherCommand> to_watcher, std::filesystem::path drop_dir) {
    namespace clipcmd = td::app::clipcmd;
    while (auto command = from_core.blocking_recv()) {
        if (const auto* folder = std::get_if<clipcmd::SetDropFolder>(&*command)) drop_dir = folder->folder;
        if (const auto* text = std::get_if<clipcmd::SetText>(&*command)) {
            emit("clip", {{"call", "set_text"}, {"bytes", text->text.size()}});
        } else if (const auto* image = std::get_if<clipcmd::SetImage>(&*command)) {
            emit("clip", {{"call", "set_image"}, {"bytes", image->png ? image->png->size() : 0}});
        } else if (const auto* files = std::get_if<clipcmd::SetPromisedFiles>(&*command)) {
            emit("clip", {{"call", "set_promised"}, {"count", files->files.size()}});
        }
        auto* land = std::get_if<clipcmd::LandFiles>(&*command);
        if (!land) {
            (void)to_watcher.try_send(std::move(*command));
            continue;
        }
        auto core_answer = std::exchange(land->answer, {});
        auto answer = td::rt::make_unbounded_channel<td::app::LandedFiles>();
        land->answer = std::move(answer.sender);
        (void)to_watcher.try_send(std::move(*command));
        auto landed = answer.receiver.blocking_recv();
        if (!landed) {
            emit("landed", {{"count", 0}, {"paths", json::array()}, {"dir", drop_dir.string()},
                            {"error", "the watcher dropped the landing"}});
            continue;
        }
        json paths = json::array();
        for (const auto& p : landed->paths) paths.push_back(p.string());
        emit("landed", {{"count", landed->paths.size()},
                        {"paths", std::move(paths)},
                        {"dir", drop_dir.string()},
                        {"error", landed->error ? json(*landed->error) : json(nullptr)}});
        if (core_answer) (void)core_answer.try_send(std::move(*landed));
    }
}

// One line of standard input.
void handle_stdin_line(const std::string& line, StdinCapture* capture, PlantedDrag& drag,
                       const td::app::CommandSender& commands, Observer& observer, const td::rt::Runtime& runtime) {
    if (line.empty()) return;
    try {
        const auto j = json::parse(line);
        if (!j.is_object()) throw std::invalid_argument("not an object");
        // A release ends a planted drag wherever the pointer is, captured or not.
        if (j.contains("button") && j.at("button") == "left" && !j.value("down", true)) drag.left_released();
        if (j.contains("stats")) {
            asio::post(runtime.executor(), [&observer] { observer.stats(); });
        } else if (j.contains("drag")) {
            auto paths = j.at("drag").get<std::vector<std::filesystem::path>>();
            drag.plant(paths);
            json planted = json::array();
            for (const auto& p : paths) planted.push_back(p.string());
            emit("drag", {{"call", "planted"}, {"paths", std::move(planted)}});
        } else if (j.contains("extend")) {
            const auto peer = td::core::Uuid::parse(j.at("extend").get<std::string>());
            if (!peer) throw std::invalid_argument("extend: not a UUID");
            if (!commands.try_send(td::app::cmd::ExtendStart{*peer})) {
                throw std::runtime_error("extend: the command channel is full or closed");
            }
        } else if (j.contains("cancel")) {
            const auto& c = j.at("cancel");
            const auto peer = td::core::Uuid::parse(c.at("peer").get<std::string>());
            if (!peer) throw std::invalid_argument("cancel: peer is not a UUID");
            if (!commands.try_send(td::app::cmd::CancelTransfer{*peer, c.at("id").get<std::uint64_t>()})) {
                throw std::runtime_error("cancel: the command channel is full or closed");
            }
        } else if (capture) {
            capture->feed(line, j);
        } else {
            emit("stdin_ignored", {{"line", line}, {"why", "input comes from the X11 display"}});
        }
    } catch (const std::exception& e) {
        emit("stdin_error", {{"line", line}, {"error", e.what()}});
    }
}

void read_stdin(StdinCapture* capture, PlantedDrag& drag, td::app::CommandSender commands, Observer& observer,
                const td::rt::Runtime& runtime) {
    std::string line;
    while (std::getline(std::cin, line)) handle_stdin_line(line, capture, drag, commands, observer, runtime);
    ::kill(::getpid(), SIGTERM);
}

// Standard input on the core's shard: a non-blocking description of its own (the one the
// process was given may be shared, a terminal's).
class ShardStdin {
public:
    ShardStdin(StdinCapture* capture, PlantedDrag& drag, td::app::CommandSender commands, Observer& observer,
               const td::rt::Runtime& runtime)
        : capture_(capture), drag_(drag), commands_(std::move(commands)), observer_(observer), runtime_(runtime) {}

    // On the shard. False when standard input cannot be watched there.
    bool start() {
        fd_ = td::rt::UniqueFd(::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) return false;
        try {
            watch_.emplace(runtime_.executor(), fd_.get(), [this] { read_some(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    // One read an arrival: the watch calls again while more is there.
    void read_some() {
        char buf[4096];
        const auto n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0) return;  // empty for now, or interrupted: the watch looks again
        if (n == 0) {
            watch_->stop();
            ::kill(::getpid(), SIGTERM);
            return;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', from)) {
            handle_stdin_line(pending_.substr(from, nl - from), capture_, drag_, commands_, observer_, runtime_);
            from = nl + 1;
        }
        pending_.erase(0, from);
    }

    StdinCapture* capture_;
    PlantedDrag& drag_;
    td::app::CommandSender commands_;
    Observer& observer_;
    const td::rt::Runtime& runtime_;
    td::rt::UniqueFd fd_;
    std::string pending_;
    std::optional<td::rt::FdWatch> watch_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Before any thread exists, so every thread inherits the mask and only sigwait below
    // takes the stop signals.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("TANDEMDESK_CONFIG_DIR", options.config_dir.c_str(), 1);
    // The clipboard's reader, counter and owner open $DISPLAY.
    if (options.clipboard) ::setenv("DISPLAY", options.display->c_str(), 1);

    // As the desktop module does: this computer can host an extend session.
    platform::install_extend_host(&platform::open_extend_host);
    auto identity = td::app::load_or_create_identity();
    auto config = td::app::load_config();

    td::rt::Runtime runtime(td::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    auto channels = td::app::make_core_channels();
    auto commands = channels.commands;
    auto discovery = channels.tx.discovery;

    Observer observer;
    PlantedDrag drag;
    std::unique_ptr<StdinCapture> pending_capture;
    StdinCapture* stdin_capture = nullptr;
    auto pointer = platform::new_pointer_state();

    td::app::CoreServices services;
    services.load_identity = [identity] { return identity; };
    services.notify_desktop = [](std::string_view title, std::string_view body) {
        emit("notify", {{"title", std::string(title)}, {"body", std::string(body)}});
    };
    services.listen_host = "127.0.0.1";
    services.runtime = &runtime;
    services.logs_dir = std::filesystem::path(options.config_dir) / "logs";
    if (const char* v = std::getenv("TANDEMDESK_MOVE_INTERVAL_MS")) services.move_interval_env = v;
    if (options.web_bridge) {
        config.web_bridge = true;
        std::optional<td::net::bridge::Lan> lan;
        if (options.bridge_listen) {
            const auto address = options.bridge_listen->address().to_v4();
            lan = td::net::bridge::lan_of(address).value_or(td::net::bridge::Lan{address, 32});
            config.web_bridge_port = options.bridge_listen->port();
        }
        // No LAN address service here: the bridge's own choice, or the address given.
        services.bridge_lan = [lan](const std::optional<asio::ip::address>&) {
            return lan ? lan : td::net::bridge::choose_lan();
        };
    }
    if (options.display) {
        services.make_platform = [&] {
            auto set = platform::choose_session_backends(
                platform::SessionEnv{std::nullopt, options.display},
                [&](std::shared_ptr<platform::PointerState> p, platform::ScreenRect desktop) {
                    std::optional<DisplayPointer> on_display;
                    if (auto d = platform::open_x11_display(options.display)) on_display.emplace(std::move(*d));
                    return std::make_unique<PrintingInjector>(std::move(p), desktop, observer, std::move(on_display));
                });
            set.capture = std::make_unique<ReportingCapture>(std::move(set.capture), observer);
            // As the program does: the X11 backend's drag harvest comes from the edge strips.
            if (set.drag_drop) platform::spawn_xdnd_strips(options.display);
            drag.set_inner(set.drag_drop);
            set.drag_drop = &drag;
            return set;
        };
    } else {
        pending_capture = std::make_unique<StdinCapture>(pointer);
        stdin_capture = pending_capture.get();
        // Called once, by the core's start-up.
        services.make_platform = [&] {
            platform::PlatformSet set;
            set.capture = std::make_unique<ReportingCapture>(std::move(pending_capture), observer);
            set.geometry = std::make_unique<StaticScreen>(pointer, k_screen);
            set.injector = std::make_unique<PrintingInjector>(pointer, k_screen, observer);
            set.drag_drop = &drag;
            return set;
        };
    }

    const auto drop_dir = options.drop_dir ? std::filesystem::path(*options.drop_dir)
                                           : std::filesystem::path(options.config_dir) / "received";
    // As the program entry does: the watcher's events need a sender of their own.
    auto clipboard_events = td::rt::make_unbounded_channel<td::app::ClipboardWatcherEvent>();
    channels.rx.clipboard = std::move(clipboard_events.receiver);
    auto to_watcher = td::rt::make_unbounded_channel<td::app::ClipboardWatcherCommand>();
    std::unique_ptr<platform::ClipboardBackend> clipboard;
    if (options.clipboard) {
        // As the program entry does: a folder left mounted by a run that crashed goes first.
        platform::detach_stale_clip_folder(platform::clip_mountpoint());
        clipboard = platform::open_desktop_clipboard();
    } else {
        clipboard = std::make_unique<platform::NullClipboard>();
    }
    auto watcher = td::app::start_clipboard_watcher(std::move(to_watcher.receiver), drop_dir, std::move(clipboard),
                                                    std::move(clipboard_events.sender));
    if (!watcher) {
        std::cerr << "core_peer: cannot start the clipboard watcher: " << watcher.error() << "\n";
        return 1;
    }
    std::thread(relay_clipboard, std::move(channels.clipboard_commands), std::move(to_watcher.sender), drop_dir)
        .detach();

    td::app::CoreInputs inputs{std::move(config), std::move(channels.rx), std::move(channels.tx), drop_dir,
                               std::move(services)};
    auto on_started = [&] {
        auto* state = observer.state();
        emit("listening", {{"port", state->net.listener_port}, {"uuid", state->self().to_string()}});
        observer.check();
        if (options.connect) {
            td::rt::spawn(runtime.executor(), connect_to(*state, observer, discovery, commands, *options.connect),
                          "connect");
        }
        if (options.discover) (void)commands.try_send(td::app::cmd::StartDiscovery{});
    };
    auto core = runtime.spawn(run_observed(std::move(inputs), observer, on_started), "core");
    auto ui = runtime.spawn(drain_ui(std::move(channels.ui), observer, options.discover), "ui-events");
    // Never destroyed: the program leaves with _Exit, past every destructor.
    auto* shard_stdin = new ShardStdin(stdin_capture, drag, commands, observer, runtime);
    std::promise<bool> watching;
    asio::post(runtime.executor(), [&] { watching.set_value(shard_stdin->start()); });
    if (!watching.get_future().get()) {
        std::thread(read_stdin, stdin_capture, std::ref(drag), commands, std::ref(observer), std::cref(runtime)).detach();
    }

    int signal = 0;
    sigwait(&stop_set, &signal);
    (void)commands.try_send(td::app::cmd::Quit{});
    commands = {};
    const auto end = std::chrono::steady_clock::now() + k_core_stop_wait;
    // The core's last UI events (the rows a stop fails) are printed before the runtime stops:
    // the UI channel closes with the core's state, once they are drained.
    while ((!core.is_finished() || !ui.is_finished()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runtime.shutdown();
    if (options.clipboard) platform::unmount_process_clip_folder();
    std::fflush(stdout);
    // The stdin thread may still sit in a read: leave without running destructors under it.
    std::_Exit(0);
}
