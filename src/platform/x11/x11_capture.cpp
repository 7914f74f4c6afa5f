// The X11 capture backend: root grabs on the "tandemdesk-x11" thread, and local drag files.
#include "platform/x11/x11_capture.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include "platform/key_table.hpp"
#include "platform/x11/xdnd_harvest.hpp"
#include "runtime/fd_watch.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_target = "tandemdesk_platform::linux::x11";
constexpr std::string_view k_thread_name = "tandemdesk-x11";
constexpr std::string_view k_thread_gone = "X11 capture thread is gone";
// Input is forwarded, and commands are seen, within this while a grab is held.
constexpr auto k_poll_period = 2ms;
// A busy pointer is tried again this often, for this long: a drag source told to end its
// drag (cancel_local_drag) gives the pointer back within a few tens of milliseconds.
constexpr auto k_grab_retry_pause = 30ms;
constexpr auto k_grab_busy_wait = 500ms;
constexpr auto k_reconnect_pause = 1s;
constexpr xcb_keycode_t k_escape_keycode = 9;
// At a crossing with the strips up: how long a drag may take to reach the strip, and its
// source to hand over the file list.
constexpr auto k_drag_enter_wait = 50ms;
constexpr auto k_drag_harvest_wait = 250ms;
// A burst of raw motion is reported once per this: the core polls the pointer for a
// while after each report, so what moves in between is seen on its next tick.
constexpr auto k_motion_report_gap = 10ms;

constexpr std::uint16_t k_pointer_events =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

std::string_view grab_status_name(std::uint8_t status) {
    switch (status) {
        case XCB_GRAB_STATUS_SUCCESS:
            return "Success";
        case XCB_GRAB_STATUS_ALREADY_GRABBED:
            return "AlreadyGrabbed";
        case XCB_GRAB_STATUS_INVALID_TIME:
            return "InvalidTime";
        case XCB_GRAB_STATUS_NOT_VIEWABLE:
            return "NotViewable";
        case XCB_GRAB_STATUS_FROZEN:
            return "Frozen";
        default:
            return "unknown status";
    }
}

std::optional<ModifierKind> modifier_of(xcb_keycode_t keycode) {
    switch (keycode) {
        case 37:
        case 105:
            return ModifierKind::Ctrl;
        case 50:
        case 62:
            return ModifierKind::Shift;
        case 64:
        case 108:
            return ModifierKind::Alt;
        case 133:
        case 134:
            return ModifierKind::Meta;
        default:
            return std::nullopt;
    }
}

core::PointerButton button_of(xcb_button_t button) {
    switch (button) {
        case 1:
            return core::PointerButton::left();
        case 2:
            return core::PointerButton::middle();
        case 3:
            return core::PointerButton::right();
        case 8:
            return core::PointerButton::back();
        case 9:
            return core::PointerButton::forward();
        default:
            return core::PointerButton::other(button);
    }
}

// A wheel notch as X reports it: buttons 4 to 7 are presses without a meaningful release.
std::optional<input::Scroll> scroll_of(xcb_button_t button) {
    switch (button) {
        case 4:
            return input::Scroll{0, 15};
        case 5:
            return input::Scroll{0, -15};
        case 6:
            return input::Scroll{15, 0};
        case 7:
            return input::Scroll{-15, 0};
        default:
            return std::nullopt;
    }
}

PlatformResult connection_broken(std::string_view step, xcb_connection_t* c) {
    if (const int code = xcb_connection_has_error(c); code != 0) {
        return std::unexpected(x11_failure_text(step, xcb_connection_error_text(code)));
    }
    return {};
}

// GrabKeyboard on the root, asynchronous; a refusal also drops the pointer grab.
// GrabKeyboard on the root; a busy keyboard (a drag source lets go of it with the pointer)
// is tried again as the pointer is.
PlatformResult grab_keyboard(xcb_connection_t* c, xcb_window_t root) {
    const auto give_up = std::chrono::steady_clock::now() + k_grab_busy_wait;
    for (;;) {
        if (auto broken = connection_broken("grab_keyboard", c); !broken) return broken;
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), &error));
        XcbPtr<xcb_generic_error_t> owned(error);
        if (!reply) return std::unexpected(x11_reply_failure("grab_keyboard", c, error));
        const auto status = reply->status;
        if (status == XCB_GRAB_STATUS_SUCCESS) return {};
        const bool busy = status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
        if (!busy || std::chrono::steady_clock::now() >= give_up) {
            xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
            xcb_flush(c);
            return std::unexpected(PlatformError::api(fmt::format("X11 grab_keyboard: {}", grab_status_name(status))));
        }
        std::this_thread::sleep_for(k_grab_retry_pause);
    }
}

// GrabPointer on the root, confined to it; a busy pointer (another client's grab, a frozen
// device) is tried again every 30 ms for half a second.
PlatformResult grab_pointer(xcb_connection_t* c, xcb_window_t root) {
    const auto give_up = std::chrono::steady_clock::now() + k_grab_busy_wait;
    for (;;) {
        if (auto broken = connection_broken("grab_pointer", c); !broken) return broken;
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
            c,
            xcb_grab_pointer(c, 0, root, k_pointer_events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, root, XCB_NONE,
                             XCB_CURRENT_TIME),
            &error));
        XcbPtr<xcb_generic_error_t> owned(error);
        if (!reply) return std::unexpected(x11_reply_failure("grab_pointer", c, error));
        const auto status = reply->status;
        if (status == XCB_GRAB_STATUS_SUCCESS) return {};
        const bool busy = status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
        if (!busy || std::chrono::steady_clock::now() >= give_up) {
            return std::unexpected(PlatformError::api(fmt::format("X11 grab_pointer: {}", grab_status_name(status))));
        }
        std::this_thread::sleep_for(k_grab_retry_pause);
    }
}

}  // namespace

namespace x11_detail {

// One grab held by the thread. Its connection is its own: closing it ends the grab in
// the server even when nothing else could be sent. While lent, only the shard that took
// it touches it.
struct Grab {
    X11Display display;
    CaptureSink sink;
    std::int16_t centre_x = 0;
    std::int16_t centre_y = 0;
    bool keyboard_only = false;
    bool lent = false;

    void report(InputEvent event) const {
        if (keyboard_only) {
            sink(capture::ForwardedKey{std::move(event)});
        } else {
            sink(capture::Input{std::move(event)});
        }
    }
};

}  // namespace x11_detail

namespace {

using X11Grab = x11_detail::Grab;

void report_grab_event(X11Grab& grab, const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
        case XCB_MOTION_NOTIFY: {
            const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
            const auto dx = static_cast<std::int16_t>(motion.root_x - grab.centre_x);
            const auto dy = static_cast<std::int16_t>(motion.root_y - grab.centre_y);
            // The warp back to the centre comes in as a motion of 0, 0: not reported.
            if (dx == 0 && dy == 0) return;
            // Warped back before the report, so whatever the sink's reader does next
            // finds the pointer on its way to the centre already.
            xcb_connection_t* c = grab.display.conn.get();
            xcb_warp_pointer(c, XCB_NONE, grab.display.root, 0, 0, 0, 0, grab.centre_x, grab.centre_y);
            xcb_flush(c);
            grab.report(input::Motion{static_cast<double>(dx), static_cast<double>(dy)});
            return;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto& button = reinterpret_cast<const xcb_button_press_event_t&>(event);
            const bool pressed = (event.response_type & 0x7f) == XCB_BUTTON_PRESS;
            if (auto scroll = scroll_of(button.detail)) {
                if (pressed) grab.report(*scroll);
                return;
            }
            grab.report(input::Button{pressed, button_of(button.detail)});
            return;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
            const bool pressed = (event.response_type & 0x7f) == XCB_KEY_PRESS;
            if (auto kind = modifier_of(key.detail)) grab.report(input::Modifier{pressed, *kind});
            std::optional<std::uint32_t> usage;
            if (key.detail >= 8) usage = hid_usage_for_key_code(static_cast<std::uint16_t>(key.detail - 8));
            if (!usage) {
                rt::log::debug(k_target, "unmapped X key", {rt::log::field("x_keycode", key.detail)});
                return;
            }
            grab.report(input::Key{*usage, 0, pressed});
            return;
        }
        default:
            return;
    }
}

// Reports the events of the grab's connection; a broken connection gives its error.
// `once`: one read of the socket, then what the client library has queued (a watch
// that looks again after each call brings the rest); else reads until the socket is empty.
std::optional<PlatformError> drain_grab(X11Grab& grab, bool once = false) {
    xcb_connection_t* c = grab.display.conn.get();
    XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)};
    while (event) {
        report_grab_event(grab, *event);
        event.reset(once ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c));
    }
    if (const int code = xcb_connection_has_error(c); code != 0) {
        return x11_reply_failure_text("poll_for_event", xcb_connection_error_text(code));
    }
    return std::nullopt;
}

// The thread "tandemdesk-x11": owns the main connection and the grabs; touched by no
// other thread. Talks to the backend only through the command channel, its wake-up fd and
// the ready flag.
class CaptureThread {
public:
    CaptureThread(rt::Receiver<X11Command> commands, std::shared_ptr<WakeFd> wake, std::shared_ptr<std::atomic<bool>> ready,
                  std::optional<std::string> display)
        : commands_(std::move(commands)), wake_(std::move(wake)), ready_(std::move(ready)), display_(std::move(display)) {}

    void run() {
        std::optional<X11Command> pending;
        for (;;) {
            auto connected = open_x11_display(display_);
            if (!connected) {
                if (pending) answer_unavailable(std::exchange(pending, std::nullopt).value());
                if (!reconnect_path(connected.error(), pending)) return;
                continue;
            }
            main_ = std::move(*connected);
            centre_x_ = static_cast<std::int16_t>(main_->width / 2);
            centre_y_ = static_cast<std::int16_t>(main_->height / 2);
            ready_->store(true);
            rt::log::info(k_target, "X11 capture ready");
            if (motion_sink_) select_raw_motion();
            auto lost = command_loop(pending);
            if (!lost) break;
            if (!reconnect_path(*lost, pending)) return;
        }
        close_all();
    }

private:
    // A grab whose input this thread reads: held and not lent.
    static bool reads(const std::optional<X11Grab>& grab) { return grab && !grab->lent; }

    // Runs until the channel closes (none) or a connection is lost (its error).
    std::optional<PlatformError> command_loop(std::optional<X11Command>& pending) {
        for (;;) {
            std::optional<X11Command> command = std::exchange(pending, std::nullopt);
            if (!command) {
                auto next = commands_.try_recv();
                if (next) {
                    command = std::move(*next);
                } else if (next.error() == rt::RecvError::closed) {
                    return std::nullopt;
                }
            }
            if (command) {
                if (auto lost = handle(std::move(*command))) return lost;
                continue;
            }
            if (auto lost = drain_motion()) return lost;
            if (!reads(full_) && !reads(forward_)) {
                wait(-1);
                continue;
            }
            if (auto lost = drain_grabs()) return lost;
            wait(static_cast<int>(k_poll_period.count()));
        }
    }

    // Waits for the wake-up fd or any grab connection, at most `timeout_ms` (-1: no limit).
    void wait(int timeout_ms) {
        std::vector<pollfd> fds{{wake_->fd(), POLLIN, 0}};
        if (raw_motion_ && main_) fds.push_back({xcb_get_file_descriptor(main_->conn.get()), POLLIN, 0});
        for (auto* grab : {&full_, &forward_}) {
            if (reads(*grab)) fds.push_back({xcb_get_file_descriptor((*grab)->display.conn.get()), POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), timeout_ms);
        wake_->clear();
    }

    std::optional<PlatformError> handle(X11Command command) {
        return std::visit(
            [this](auto& c) -> std::optional<PlatformError> {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, x11_command::Grab>) {
                    return grab_full(std::move(c.sink), std::move(c.lend));
                } else if constexpr (std::is_same_v<C, x11_command::ReleaseGrab>) {
                    release(full_, c.warp);
                    return std::nullopt;
                } else if constexpr (std::is_same_v<C, x11_command::ForwardGrab>) {
                    return grab_forward(std::move(c.sink), std::move(c.lend));
                } else if constexpr (std::is_same_v<C, x11_command::GrabLost>) {
                    // Back from the shard; closed with the rest on the way to reconnecting.
                    auto& grab = c.forward ? forward_ : full_;
                    if (grab) grab->lent = false;
                    return std::move(c.error);
                } else if constexpr (std::is_same_v<C, x11_command::WatchMotion>) {
                    stop_motion_reports();
                    motion_sink_ = std::move(c.sink);
                    if (main_) select_raw_motion();
                    return std::nullopt;
                } else {
                    release(forward_);
                    return std::nullopt;
                }
            },
            command);
    }

    std::optional<PlatformError> grab_full(CaptureSink sink, GrabLender lend) {
        release(full_);
        release(forward_);
        auto display = open_x11_display(display_);
        if (!display) {
            rt::log::warn(k_target,
                          fmt::format("X11 grab connection failed: {} — releasing remote control", display.error().text()));
            sink(capture::Deactivated{});
            return display.error();
        }
        X11Grab grab{std::move(*display), std::move(sink), centre_x_, centre_y_, false};
        xcb_connection_t* c = grab.display.conn.get();
        auto grabbed = grab_pointer(c, grab.display.root);
        if (grabbed) grabbed = grab_keyboard(c, grab.display.root);
        if (!grabbed) {
            rt::log::warn(k_target, fmt::format("X11 grab failed: {} — releasing remote control", grabbed.error().text()));
            grab.sink(capture::Deactivated{});
            return std::nullopt;  // the grab's connection closes with `grab`
        }
        xcb_warp_pointer(c, XCB_NONE, grab.display.root, 0, 0, 0, 0, grab.centre_x, grab.centre_y);
        xcb_flush(c);
        rt::log::info(k_target, "X11 pointer + keyboard grabbed");
        full_ = std::move(grab);
        // The grab's own events carry the motion now, and the core polls while it controls.
        select_raw_motion_mask(false);
        lend_out(full_, lend);
        return std::nullopt;
    }

    // From here on the shard reads the grab; the thread leaves it alone until a command
    // about it comes back.
    static void lend_out(std::optional<X11Grab>& grab, const GrabLender& lend) {
        if (!lend) return;
        grab->lent = true;
        lend(&*grab);
    }

    std::optional<PlatformError> grab_forward(CaptureSink sink, GrabLender lend) {
        release(forward_);
        if (full_) {
            rt::log::debug(k_target, "skipping forward grab — full capture is active");
            return std::nullopt;
        }
        auto display = open_x11_display(display_);
        if (!display) {
            rt::log::warn(k_target, fmt::format("X11 grab connection failed: {} — reconnecting", display.error().text()));
            return display.error();
        }
        X11Grab grab{std::move(*display), std::move(sink), centre_x_, centre_y_, true};
        xcb_connection_t* c = grab.display.conn.get();
        auto grabbed = grab_keyboard(c, grab.display.root);
        if (grabbed) grabbed = x11_flush(c);
        if (!grabbed) {
            rt::log::warn(k_target, fmt::format("X11 keyboard-forward grab failed: {}", grabbed.error().text()));
            return std::nullopt;
        }
        rt::log::info(k_target, "X11 keyboard grabbed (follow-focus forward)");
        forward_ = std::move(grab);
        lend_out(forward_, lend);
        return std::nullopt;
    }

    void release(std::optional<X11Grab>& grab, std::optional<PointerPos> warp = std::nullopt) {
        if (!grab) return;
        xcb_connection_t* c = grab->display.conn.get();
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        // After the ungrab, in order on the same connection: a warp sent before it could be
        // undone by the grab's own warp back to the centre.
        if (warp && std::isfinite(warp->x) && std::isfinite(warp->y)) {
            const auto x = static_cast<std::int16_t>(std::clamp(std::lround(warp->x), -32768L, 32767L));
            const auto y = static_cast<std::int16_t>(std::clamp(std::lround(warp->y), -32768L, 32767L));
            xcb_warp_pointer(c, XCB_NONE, grab->display.root, 0, 0, 0, 0, x, y);
            // A round trip before the connection closes: the server may drop requests it
            // had not read yet from a client that is gone.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
        xcb_flush(c);
        rt::log::info(k_target, "X11 grab released");
        const bool full = &grab == &full_;
        grab.reset();
        if (full) select_raw_motion_mask(true);
    }

    // Full grab first, then the forward grab; a dead connection ends capture.
    std::optional<PlatformError> drain_grabs() {
        for (auto* grab : {&full_, &forward_}) {
            if (!reads(*grab)) continue;
            if (auto lost = drain_grab(**grab)) {
                if (reads(full_)) {
                    full_->sink(capture::Deactivated{});
                    full_.reset();
                }
                return lost;
            }
        }
        return std::nullopt;
    }

    // Raw motion on the root of the main connection; without XInput 2 (logged once) the
    // core is never told, so it keeps polling.
    void select_raw_motion() {
        xcb_connection_t* c = main_->conn.get();
        const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
        bool ok = xi && xi->present;
        if (ok) {
            XcbPtr<xcb_input_xi_query_version_reply_t> version(
                xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
            ok = version && version->major_version >= 2;
        }
        if (ok) {
            RawMotionMask mask(!full_);
            XcbPtr<xcb_generic_error_t> error(
                xcb_request_check(c, xcb_input_xi_select_events_checked(c, main_->root, 1, &mask.head)));
            ok = !error;
        }
        if (!ok) {
            if (!xi2_missing_logged_) {
                xi2_missing_logged_ = true;
                rt::log::info(k_target, "X11 server has no XInput 2 raw motion — the pointer is polled on every fast tick");
            }
            return;
        }
        xi_opcode_ = xi->major_opcode;
        raw_motion_ = true;
        last_motion_report_.reset();
        rt::log::info(k_target, "X11 raw motion watched on the root window");
        (*motion_sink_)(capture::MotionWatch{true});
    }

    struct RawMotionMask {
        explicit RawMotionMask(bool on) : bits(on ? XCB_INPUT_XI_EVENT_MASK_RAW_MOTION : 0) {}
        xcb_input_event_mask_t head{XCB_INPUT_DEVICE_ALL_MASTER, 1};
        std::uint32_t bits;
    };

    // Raw motion off during full capture, so a moving mouse wakes this thread only once.
    void select_raw_motion_mask(bool on) {
        if (!raw_motion_ || !main_) return;
        xcb_connection_t* c = main_->conn.get();
        RawMotionMask mask(on);
        xcb_input_xi_select_events(c, main_->root, 1, &mask.head);
        xcb_flush(c);
    }

    void stop_motion_reports() {
        if (!std::exchange(raw_motion_, false)) return;
        if (motion_sink_) (*motion_sink_)(capture::MotionWatch{false});
    }

    // The main connection's events: raw motion, a burst reported once per gap.
    std::optional<PlatformError> drain_motion() {
        if (!raw_motion_ || !main_) return std::nullopt;
        xcb_connection_t* c = main_->conn.get();
        bool moved = false;
        while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
            const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
            moved = moved || (ge->extension == xi_opcode_ && ge->event_type == XCB_INPUT_RAW_MOTION);
        }
        if (const int code = xcb_connection_has_error(c); code != 0) {
            return x11_reply_failure_text("poll_for_event", xcb_connection_error_text(code));
        }
        // Raw motion still on its way when a grab began is the grab's.
        if (!moved || full_) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (last_motion_report_ && now - *last_motion_report_ < k_motion_report_gap) return std::nullopt;
        last_motion_report_ = now;
        (*motion_sink_)(capture::PointerMoved{});
        return std::nullopt;
    }

    void answer_unavailable(X11Command command) {
        if (auto* grab = std::get_if<x11_command::Grab>(&command)) {
            rt::log::warn(k_target, "X11 capture unavailable — releasing remote control");
            grab->sink(capture::Deactivated{});
        } else if (std::holds_alternative<x11_command::ForwardGrab>(command)) {
            rt::log::warn(k_target, "X11 capture unavailable — keyboard-forward request dropped");
        }
    }

    // Closes everything, waits a second, then for the next command (kept in `pending`).
    // False when the channel closed meanwhile.
    bool reconnect_path(const PlatformError& error, std::optional<X11Command>& pending) {
        stop_motion_reports();
        // A lent grab is the shard's until a command about it comes back; it finds a dead
        // connection out on its own.
        close_all(true);
        ready_->store(false);
        rt::log::warn(k_target, fmt::format("X11 capture connection lost: {} — will reconnect", error.text()));
        if (!pause(k_reconnect_pause)) return false;
        for (;;) {
            auto next = commands_.try_recv();
            if (next) {
                pending = std::move(*next);
                return true;
            }
            if (next.error() == rt::RecvError::closed) return false;
            wait(-1);
        }
    }

    // Sleeps, ending early only when the backend is dropped (commands stay queued).
    bool pause(std::chrono::steady_clock::duration length) {
        const auto deadline = std::chrono::steady_clock::now() + length;
        for (;;) {
            if (commands_.is_closed()) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return true;
            pollfd fd{wake_->fd(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
            wake_->clear();
        }
    }

    void close_all(bool keep_lent = false) {
        for (auto* grab : {&full_, &forward_}) {
            if (!keep_lent || reads(*grab)) grab->reset();
        }
        main_.reset();
    }

    rt::Receiver<X11Command> commands_;
    std::shared_ptr<WakeFd> wake_;
    std::shared_ptr<std::atomic<bool>> ready_;
    std::optional<std::string> display_;
    std::optional<X11Display> main_;
    std::int16_t centre_x_ = 0;
    std::int16_t centre_y_ = 0;
    std::optional<X11Grab> full_;
    std::optional<X11Grab> forward_;
    std::optional<CaptureSink> motion_sink_;
    bool raw_motion_ = false;  // selected on main_, reports going to motion_sink_
    bool xi2_missing_logged_ = false;
    std::uint8_t xi_opcode_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_motion_report_;
};

std::jthread spawn_named(std::string name, std::function<void()> body) {
    return rt::spawn_thread(std::move(name), std::move(body));
}

}  // namespace

namespace x11_detail {

// The shard's side of lent grabs, one slot for the full grab and one for the forward grab.
// Each command that ends or replaces a grab first drops its slot here, which also makes
// any lend still on its way for the old grab stale (its generation no longer matches), so
// a grab the thread may already have freed is never looked at.
class GrabReaders {
public:
    GrabReaders(X11Capture& owner, asio::any_io_executor executor) : owner_(owner), executor_(std::move(executor)) {}
    ~GrabReaders() {
        for (auto& slot : slots_) slot.reset();
    }
    GrabReaders(const GrabReaders&) = delete;
    GrabReaders& operator=(const GrabReaders&) = delete;

    // The lender of the grab the next command asks for; it posts the held grab here.
    GrabLender lender(std::shared_ptr<GrabReaders> self, bool forward) const {
        return [executor = executor_, weak = std::weak_ptr<GrabReaders>(self), generation = generation_[forward],
                forward](Grab* grab) {
            asio::post(executor, [weak, generation, forward, grab] {
                if (auto readers = weak.lock()) readers->take(grab, generation, forward);
            });
        };
    }

    void drop(bool forward) {
        ++generation_[forward];
        slots_[forward].reset();
    }

private:
    struct Slot {
        Grab* grab = nullptr;
        std::unique_ptr<rt::FdWatch> watch;
    };

    void take(Grab* grab, std::uint64_t generation, bool forward) {
        if (generation != generation_[forward]) return;
        auto& slot = slots_[forward].emplace(Slot{grab, nullptr});
        // What came while the thread waited for the grab's replies sits in the client
        // library's queue already, which the descriptor does not show.
        if (!read(forward)) return;
        try {
            slot.watch = std::make_unique<rt::FdWatch>(executor_, xcb_get_file_descriptor(grab->display.conn.get()),
                                                       [this, forward] { (void)read(forward); });
        } catch (const std::system_error& e) {
            lost(forward, PlatformError::api(fmt::format("X11 grab connection cannot be watched: {}", e.what())));
        }
    }

    // False once the slot's connection has broken (the slot is gone then).
    bool read(bool forward) {
        auto lost_error = drain_grab(*slots_[forward]->grab, true);
        if (!lost_error) return true;
        lost(forward, std::move(*lost_error));
        return false;
    }

    // As the thread does with a broken grab connection: full capture ends, and the thread
    // takes the grab back to reconnect.
    void lost(bool forward, PlatformError error) {
        Grab* grab = slots_[forward]->grab;
        drop(forward);
        if (!forward) grab->sink(capture::Deactivated{});
        (void)owner_.send(x11_command::GrabLost{forward, std::move(error)});
    }

    X11Capture& owner_;
    asio::any_io_executor executor_;
    std::uint64_t generation_[2] = {0, 0};
    std::optional<Slot> slots_[2];
};

}  // namespace x11_detail

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ < 0 ? errno : 0) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeFd::ring() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void WakeFd::clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

X11Capture::X11Capture(X11CaptureOptions options)
    : display_(std::move(options.display)),
      wake_(std::make_shared<WakeFd>()),
      ready_(std::make_shared<std::atomic<bool>>(false)) {
    auto [tx, rx] = rt::make_unbounded_channel<X11Command>();
    commands_ = std::move(tx);
    auto body = std::make_shared<CaptureThread>(std::move(rx), wake_, ready_, display_);
    auto spawn = options.spawn ? std::move(options.spawn) : spawn_named;
    try {
        // Without its wake-up fd the thread could not hear a command while idle.
        if (wake_->error() != 0) throw std::system_error(wake_->error(), std::generic_category(), "eventfd");
        thread_ = spawn(std::string(k_thread_name), [body] { body->run(); });
    } catch (const std::system_error& e) {
        rt::log::error(k_target, fmt::format("cannot spawn X11 capture thread: {}", e.what()));
    }
    // Without a thread the receiver dies with `body` here, so every command finds the
    // channel closed.
}

X11Capture::~X11Capture() {
    // The shard stops reading before the thread, which owns the grabs, goes.
    readers_.reset();
    commands_.reset();
    wake_->ring();
    if (thread_.joinable()) thread_.join();
}

PlatformResult X11Capture::send(X11Command command) {
    if (!commands_ || !commands_->try_send(std::move(command))) {
        return std::unexpected(PlatformError::api(std::string(k_thread_gone)));
    }
    wake_->ring();
    return {};
}

x11_detail::GrabReaders* X11Capture::readers() {
    if (!readers_) {
        if (auto executor = rt::this_shard_executor()) readers_ = std::make_shared<x11_detail::GrabReaders>(*this, *executor);
    }
    return readers_.get();
}

// A full grab replaces the forward grab as well (the thread releases both first).
PlatformResult X11Capture::start(CaptureSink sink) {
    GrabLender lend;
    if (auto* r = readers()) {
        r->drop(true);
        r->drop(false);
        lend = r->lender(readers_, false);
    }
    return send(x11_command::Grab{std::move(sink), std::move(lend)});
}

PlatformResult X11Capture::release() { return release_at(std::nullopt); }

PlatformResult X11Capture::release_at(std::optional<PointerPos> warp) {
    if (auto* r = readers()) r->drop(false);
    x11_command::ReleaseGrab command{warp};
    return send(std::move(command));
}

PlatformResult X11Capture::set_keyboard_forward(std::optional<CaptureSink> sink) {
    auto* r = readers();
    if (r) r->drop(true);
    if (!sink) return send(x11_command::ForwardRelease{});
    GrabLender lend;
    if (r) lend = r->lender(readers_, true);
    return send(x11_command::ForwardGrab{std::move(*sink), std::move(lend)});
}

void X11Capture::watch_motion(CaptureSink sink) {
    // A backend without its thread never reports: the core keeps polling.
    (void)send(x11_command::WatchMotion{std::move(sink)});
}

X11Display* X11Capture::query_display() const {
    if (!query_) {
        auto opened = open_x11_display(display_);
        if (!opened) return nullptr;
        query_ = std::move(*opened);
    }
    return &*query_;
}

std::optional<bool> X11Capture::left_button_held() const {
    X11Display* d = query_display();
    if (!d) return std::nullopt;
    xcb_connection_t* c = d->conn.get();
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, d->root), &error));
    std::free(error);
    if (!reply) {
        // The next call opens a fresh connection.
        query_.reset();
        return std::nullopt;
    }
    return (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
}

std::optional<std::vector<std::filesystem::path>> X11Capture::drag_files_at_crossing() {
    // A harvest left from a drag that has already ended is not this crossing's.
    if (left_button_held() == false) {
        lock_xdnd_harvest().take();
        rt::log::info(k_target, "no drag at edge crossing (the left button is up)");
        return std::nullopt;
    }
    // The motion that crossed also put the pointer on the edge strip: its list may be a
    // few milliseconds behind.
    wait_for_pending_harvest(k_drag_enter_wait, k_drag_harvest_wait);
    return take_drag_harvest();
}

void X11Capture::cancel_local_drag() {
    X11Display* d = query_display();
    if (!d) return;
    xcb_connection_t* c = d->conn.get();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xtest && xtest->present) {
        xcb_test_fake_input(c, XCB_KEY_PRESS, k_escape_keycode, XCB_CURRENT_TIME, d->root, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, k_escape_keycode, XCB_CURRENT_TIME, d->root, 0, 0, 0);
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c) != 0) {
        query_.reset();
        return;
    }
    // The drag source holds the pointer grab until it has seen the Escape; the capture's
    // grab, on its own thread, waits for it (grab_pointer), so the core does not.
    rt::log::info(k_target, "sent XTEST Escape to cancel the local drag");
}

}  // namespace tandemdesk::platform
