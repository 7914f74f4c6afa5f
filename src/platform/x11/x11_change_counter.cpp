// The clipboard change counter: XFixes selection events of CLIPBOARD, counted on a thread
// that sleeps until one comes.
#include "platform/x11/x11_change_counter.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "platform/x11/x11_connection.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::clipfiles";
// Linux keeps at most 15 characters of a thread name; this one has 14.
constexpr std::string_view k_thread_name = "tdx-clip-count";

}  // namespace

struct ClipChangeCounter::Private {
    XcbConnection conn;
    // The server picks the base of an extension's event codes at run time, so drain adds the
    // XFixes event number to this.
    std::uint8_t first_event = 0;
    int stop_fd = -1;
    // Held while events are taken off the connection and counted, by the thread or by
    // count_now: an event taken is counted before the other looks.
    mutable std::mutex drain_mutex;
    std::atomic<std::uint64_t> count{0};
    // While false, count() gives none, which callers can tell from a count of 0.
    std::atomic<bool> armed{false};
    // Wakes wait_for_change; the count itself is read without it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Its own lock, taken only to copy the hook: the hook runs with no lock of ours held.
    std::mutex hook_mutex;
    // Shared, so a hook replaced while wake is calling it lives until that call returns. Null
    // means no hook.
    std::shared_ptr<const std::function<void()>> hook;

    ~Private() {
        if (stop_fd >= 0) ::close(stop_fd);
    }
};

ClipChangeCounter::ClipChangeCounter(std::unique_ptr<Private> p) : p_(std::move(p)) {}

// Every setup step that can fail returns null, so a counter handed out has a live subscription and
// a running thread.
std::unique_ptr<ClipChangeCounter> ClipChangeCounter::start(const std::optional<std::string>& display) {
    auto opened = open_x11_display(display);
    if (!opened) return nullptr;
    auto p = std::make_unique<Private>();
    p->conn = std::move(opened->conn);
    xcb_connection_t* c = p->conn.get();

    // This reply belongs to xcb's cache for the connection and must not be freed, hence the plain
    // pointer.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    XcbPtr<xcb_xfixes_query_version_reply_t> version;
    if (ext && ext->present) {
        // XFixes wants the client to announce its version before its other requests.
        version.reset(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    }
    if (!version) {
        rt::log::info(k_target, "XFixes unavailable — clipboard change counter disabled");
        return nullptr;
    }
    p->first_event = ext->first_event;

    constexpr std::string_view name = "CLIPBOARD";
    XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) return nullptr;
    // Losing the owner counts too: the number also rises when the owning window or client goes
    // away, not just on a new copy.
    constexpr std::uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                   XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                   XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    // Checked, so a refused subscription is known now rather than as a silent counter.
    XcbPtr<xcb_generic_error_t> refused(
        xcb_request_check(c, xcb_xfixes_select_selection_input_checked(c, opened->root, atom->atom, mask)));
    // A broken connection can also yield no error reply, so the connection state is checked as
    // well.
    if (refused || xcb_connection_has_error(c) != 0) return nullptr;

    p->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->stop_fd < 0) {
        rt::log::warn(k_target, "cannot spawn the clipboard counter watcher");
        return nullptr;
    }
    std::unique_ptr<ClipChangeCounter> counter(new ClipChangeCounter(std::move(p)));
    // Set before the thread starts: set afterwards, it could overwrite the false that run stores
    // when the connection fails at once.
    counter->p_->armed = true;
    try {
        counter->thread_ = rt::spawn_thread(std::string(k_thread_name), [raw = counter.get()] { raw->run(); });
    } catch (const std::system_error&) {
        rt::log::warn(k_target, "cannot spawn the clipboard counter watcher");
        return nullptr;
    }
    rt::log::info(k_target, "clipboard change counter armed (XFixes selection events)");
    return counter;
}

// The write makes stop_fd readable, which ends the poll in run. The join must come before p_ is
// freed, since the thread uses it through a raw pointer.
ClipChangeCounter::~ClipChangeCounter() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(p_->stop_fd, &one, sizeof one);
        thread_.join();
    }
}

std::optional<std::uint64_t> ClipChangeCounter::count() const {
    if (!p_->armed.load()) return std::nullopt;
    return p_->count.load();
}

void ClipChangeCounter::wait_for_change(std::optional<std::uint64_t> before, std::chrono::milliseconds timeout) const {
    if (!before) return;
    std::unique_lock lock(p_->mutex);
    // With before at 4, an event making it 5 ends the wait, and so does a lost connection, as none
    // differs from 4. A count already at 5 returns without sleeping.
    p_->changed.wait_for(lock, timeout, [&] { return count() != before; });
}

// The hook runs on whichever thread drained the event: the watcher or a caller of count_now. An
// empty function clears it.
void ClipChangeCounter::set_on_change(std::function<void()> hook) {
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(p_->hook_mutex);
    p_->hook = std::move(shared);
}

std::optional<std::uint64_t> ClipChangeCounter::count_now() const {
    if (!p_->armed.load()) return std::nullopt;
    xcb_connection_t* c = p_->conn.get();
    // The server answers after every event it sent before: they are read in by now.
    XcbPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Without a reply there is nothing new to read, so the last known state is given.
    if (!reply) return count();
    if (drain()) wake();
    return count();
}

bool ClipChangeCounter::drain() const {
    xcb_connection_t* c = p_->conn.get();
    const auto notify_type = static_cast<std::uint8_t>(p_->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    std::lock_guard lock(p_->drain_mutex);
    bool counted = false;
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // The top bit marks events sent by another client. With a notify type of 87, both 87 and
        // 215 (87 + 128) match; other events are taken off and dropped.
        if ((event->response_type & 0x7f) == notify_type) {
            p_->count.fetch_add(1);
            counted = true;
        }
    }
    // A burst of three events adds 3 to the count but leads to one wake.
    return counted;
}

void ClipChangeCounter::wake() const {
    // Taking the lock orders the change before a waiter's predicate check.
    { std::lock_guard lock(p_->mutex); }
    p_->changed.notify_all();
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(p_->hook_mutex);
        hook = p_->hook;
    }
    if (hook) (*hook)();
}

void ClipChangeCounter::run() {
    xcb_connection_t* c = p_->conn.get();
    for (;;) {
        // Drained before polling, because events that earlier round trips read into xcb's queue no
        // longer make the socket readable.
        if (drain()) wake();
        if (const int code = xcb_connection_has_error(c); code != 0) {
            rt::log::warn(k_target,
                          fmt::format("clipboard counter watcher lost its connection: {}", xcb_connection_error_text(code)));
            // The connection stays open until the counter goes: count_now may be using it.
            p_->armed = false;
            // Waiters see none and leave; the hook runs as well, though the count has not moved.
            wake();
            return;
        }
        std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0}, pollfd{p_->stop_fd, POLLIN, 0}};
        int n = 0;
        do {
            n = ::poll(fds.data(), fds.size(), -1);
        } while (n < 0 && errno == EINTR);
        // Only the stop signal is looked at here; anything on the X socket, a hangup included, is
        // handled by the next pass.
        if ((fds[1].revents & POLLIN) != 0) return;
    }
}

namespace {

// Started on first use, while concurrent first callers wait. A failed start is remembered as null
// and not tried again.
ClipChangeCounter* process_counter() {
    static std::once_flag once;
    // Never destroyed: the thread lives until the process ends.
    static ClipChangeCounter* counter = nullptr;
    std::call_once(once, [] { counter = ClipChangeCounter::start().release(); });
    return counter;
}

}  // namespace

std::optional<std::uint64_t> change_count() {
    const ClipChangeCounter* counter = process_counter();
    return counter ? counter->count() : std::nullopt;
}

std::optional<std::uint64_t> change_count_now() {
    const ClipChangeCounter* counter = process_counter();
    return counter ? counter->count_now() : std::nullopt;
}

void wait_for_count_change(std::optional<std::uint64_t> before) {
    // Checked first, so a caller without a count does not start the counter.
    if (!before) return;
    if (const ClipChangeCounter* counter = process_counter()) counter->wait_for_change(before);
}

// False means no counter could be started and the hook was dropped, so the caller needs another
// way to notice changes.
bool set_count_change_hook(std::function<void()> hook) {
    ClipChangeCounter* counter = process_counter();
    if (!counter) return false;
    counter->set_on_change(std::move(hook));
    return true;
}

}  // namespace tandemdesk::platform
