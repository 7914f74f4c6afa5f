#pragma once

// The capture backend of an X11 session. Full capture is a pointer and keyboard grab on
// the root window whose input goes to the sink instead of the local applications; the
// follow-focus forward is a keyboard-only grab. All grab work runs on the thread
// "tandemdesk-x11", which owns one connection per grab; this object only queues commands
// to it (never waiting on its work) and keeps a query connection of its own for
// left_button_held and cancel_local_drag, used from the core thread only. It is also
// the session's DragDrop: the files of a local drag come from the XDND edge strips.
//
// Called on a runtime shard (the core's), the object reads the input of each grab there:
// once the thread holds a grab it lends it to that shard, which watches the grab's
// connection and hands each key and motion to the sink on its own thread, so captured
// input reaches the core without waking another thread. The thread touches a lent grab
// again only when a command about it comes back (every such command first ends the
// shard's reading). Called off a shard, the thread reads the grabs itself.
//
// Asked to watch motion, the thread selects XInput 2 raw motion on the root of its main
// connection (no grab: the applications still get every event) and reports it to the
// core, a burst at most every 10 ms; without XInput 2 the core keeps polling.
//
// A command queued after the thread has ended fails with "X11 capture thread is gone".
// Dropping the object closes the command queue; the thread ends at its next wait and is
// joined here.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/capture_backend.hpp"
#include "platform/drag_drop.hpp"
#include "platform/x11/x11_connection.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::platform {

inline constexpr std::string_view k_x11_unavailable_notice =
    "controlling other computers needs an X11 connection ($DISPLAY). If this notice stays, the X server refused the "
    "connection";

namespace x11_detail {
// A grab held by the capture thread (x11_capture.cpp).
struct Grab;
// Lent grabs, read on the shard that asked for them (x11_capture.cpp).
class GrabReaders;
}  // namespace x11_detail

// Hands a grab that the thread now holds to the shard that reads its input; called on the
// capture thread.
using GrabLender = std::function<void(x11_detail::Grab*)>;

namespace x11_command {
struct Grab {
    CaptureSink sink;
    // None: the thread reads the grab itself.
    GrabLender lend;
};
// Ends full capture; with a position, the pointer is put there right after the ungrab, on
// the grab's own connection, so nothing of the grab can pull it back to the centre.
struct ReleaseGrab {
    std::optional<PointerPos> warp;
};
struct ForwardGrab {
    CaptureSink sink;
    GrabLender lend;
};
struct ForwardRelease {};
struct WatchMotion {
    CaptureSink sink;
};
// The shard reading a lent grab found its connection broken: the thread takes the grab
// back and reconnects, as when it finds a broken connection itself.
struct GrabLost {
    bool forward = false;
    PlatformError error;
};
}  // namespace x11_command

using X11Command = std::variant<x11_command::Grab, x11_command::ReleaseGrab, x11_command::ForwardGrab,
                                x11_command::ForwardRelease, x11_command::WatchMotion, x11_command::GrabLost>;

// An eventfd that the command sender rings after each command, so the thread can wait on
// it and on the grab connections in one poll().
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    void ring() const;
    void clear() const;
    int fd() const { return fd_; }
    // The errno of a failed creation, else 0.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

struct X11CaptureOptions {
    // The display every connection of the backend opens; none: $DISPLAY.
    std::optional<std::string> display;
    // Starts the capture thread; throws std::system_error when it cannot (as std::jthread
    // does). Tests replace it.
    std::function<std::jthread(std::string name, std::function<void()> body)> spawn;
};

class X11Capture final : public CaptureBackend, public DragDrop {
public:
    // Starts "tandemdesk-x11"; when it cannot start: ERROR "cannot spawn X11 capture thread: {}"
    // and every command fails with the thread-gone text.
    explicit X11Capture(X11CaptureOptions options = {});
    ~X11Capture() override;
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    PlatformResult start(CaptureSink sink) override;
    PlatformResult release() override;
    PlatformResult release_at(std::optional<PointerPos> warp) override;
    bool edge_triggered() const override { return false; }
    PlatformResult arm_edges(std::vector<core::Edge>, CaptureSink) override { return {}; }
    PlatformResult arm_switch_chords(std::optional<CaptureSink>) override { return {}; }
    bool can_forward_keyboard() const override { return true; }
    PlatformResult set_keyboard_forward(std::optional<CaptureSink> sink) override;
    void watch_motion(CaptureSink sink) override;
    bool is_ready() const override { return ready_->load(); }
    std::string unavailable_notice() const override { return std::string(k_x11_unavailable_notice); }
    std::optional<bool> left_button_held() const override;
    // None once the left button is up (the harvest is dropped); with the strips up it waits
    // up to 250 ms for a file list still on its way from the drag source.
    std::optional<std::vector<std::filesystem::path>> drag_files_at_crossing() override;
    // XTEST Escape, then waits (up to 500 ms) until the drag source has let go of the
    // pointer, so that a grab right after this succeeds.
    void cancel_local_drag() override;

private:
    friend class x11_detail::GrabReaders;

    PlatformResult send(X11Command command);
    X11Display* query_display() const;
    // The lent grabs' reader of the calling shard, made on the first call there; null
    // off a shard.
    x11_detail::GrabReaders* readers();

    std::optional<std::string> display_;
    std::optional<rt::Sender<X11Command>> commands_;
    std::shared_ptr<WakeFd> wake_;
    std::shared_ptr<std::atomic<bool>> ready_;
    mutable std::optional<X11Display> query_;
    // Destroyed before the thread is asked to end, on the shard that made it.
    std::shared_ptr<x11_detail::GrabReaders> readers_;
    std::jthread thread_;
};

}  // namespace tandemdesk::platform
