// The XDND edge strips: thin drop targets along the screen edges that read a passing
// drag's file list without ever accepting the drop.
#include "platform/x11/xdnd_strips.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "core/sanitize.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/xdnd_harvest.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace tandemdesk::platform {

namespace {

using namespace std::chrono_literals;

// Runs an event loop on its own X connection that turns the left button's state into windows and a
// drag's hover into a file list. Each pass drains the queued events, then follow_button() compares
// held_ with up_ and makes or removes the strips. Over a strip, XdndEnter records the source, the
// first XdndPosition asks for the selection, and the SelectionNotify that answers brings the
// bytes, which uri_list_paths() parses for the harvest slot. step_ keeps one drag to one request,
// while the published activity tells a waiting crossing whether a list may still come.
constexpr std::string_view k_target = "tandemdesk_platform::linux::xdnd";
constexpr std::string_view k_thread_name = "tandemdesk-xdnd";
constexpr std::uint32_t k_xdnd_version = 5;
// Without XInput 2: the connection is polled this often, the pointer every tenth time.
constexpr int k_idle_poll_ms = 10;
constexpr int k_idle_passes_per_query = 10;
// GetProperty's length is in 32-bit units; this asks for the whole value.
constexpr std::uint32_t k_whole_property = 0x1fffffff;

// Indexes both k_atom_names and atoms_, so a new entry goes before AtomCount and at the same place
// in the name table.
enum AtomIndex : std::size_t {
    XdndAware,
    XdndEnter,
    XdndPosition,
    XdndStatus,
    XdndLeave,
    XdndDrop,
    XdndFinished,
    XdndSelection,
    XdndTypeList,
    UriList,
    HarvestProperty,
    AtomCount,
};

// A name left out would still compile: the array would end in an empty string and the names after
// the gap would shift by one.
constexpr std::array<std::string_view, AtomCount> k_atom_names{
    "XdndAware",   "XdndEnter",    "XdndPosition", "XdndStatus",    "XdndLeave",       "XdndDrop",
    "XdndFinished", "XdndSelection", "XdndTypeList", "text/uri-list", "TANDEMDESK_XDND",
};

std::optional<std::uint8_t> hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<std::filesystem::path> parse_uri_list_line(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r'))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    constexpr std::string_view scheme = "file://";
    if (!line.starts_with(scheme)) return std::nullopt;
    std::string_view rest = line.substr(scheme.size());
    if (rest.starts_with("localhost/")) {
        // Only the host goes; the slash after it is the start of the path.
        rest.remove_prefix(std::string_view("localhost").size());
    } else if (!rest.starts_with('/')) {
        return std::nullopt;  // a file on another host
    }
    std::string bytes;
    bytes.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            bytes.push_back(rest[i]);
            continue;
        }
        // Two digits must follow the percent sign. In "/%4" i is 1 and i + 2 equals the size 3, so
        // the line is dropped; "/%41" has size 4 and passes.
        if (i + 2 >= rest.size()) return std::nullopt;
        const auto hi = hex_value(rest[i + 1]);
        const auto lo = hex_value(rest[i + 2]);
        if (!hi || !lo) return std::nullopt;
        // "%2F" gives 2 << 4 | 15 = 47, a slash. The bytes are kept as decoded: the UTF-8 step in
        // uri_list_paths() ran before this, on the escaped text.
        bytes.push_back(static_cast<char>((*hi << 4) | *lo));
        i += 2;
    }
    // A NUL cannot be in a file name: such a path would name another file.
    if (bytes.empty() || bytes.front() != '/' || bytes.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(bytes));
}

// The other four words stay zero, and the replies depend on it: in XdndStatus a zero flag word
// refuses the drop, in XdndFinished it says that nothing was accepted.
xcb_client_message_data_t message_data(std::uint32_t w0) {
    xcb_client_message_data_t data{};
    data.data32[0] = w0;
    return data;
}

class StripThread {
public:
    explicit StripThread(const XdndStripsOptions& options) : options_(options) {}

    // With strips up, any return from run() passes through here, so a failure also empties the
    // slot and resets the activity. display_ is still open, as members are destroyed after this
    // body.
    ~StripThread() { take_down_strips(); }

    std::optional<PlatformError> run() {
        auto opened = open_x11_display(options_.display);
        if (!opened) return opened.error();
        display_ = std::move(*opened);
        c_ = display_->conn.get();
        if (auto failed = intern_atoms()) return failed;
        rt::log::info(k_target, "XDND strip thread ready (X11 drag source — experimental)");
        xi2_ = options_.use_xinput && select_raw_buttons();
        if (!xi2_) {
            rt::log::info(k_target, "X11 server has no XInput 2 raw button events — the pointer is polled every 100 ms");
        }
        // Raw events report changes only: a button already down at start is asked for.
        if (xi2_) {
            // Asked after the events are selected: a press between the two steps then arrives as
            // an event, while in the other order it would be missed.
            if (auto held = query_button()) {
                held_ = *held;
            } else {
                return held.error();
            }
        }
        int idle_passes = 0;
        for (;;) {
            bool any = false;
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
                any = true;
                if (auto failed = on_event(*event)) return failed;
            }
            // xcb_poll_for_event() returns null for an empty queue and for a broken connection
            // alike; this tells them apart.
            if (const int code = xcb_connection_has_error(c_); code != 0) {
                return x11_failure_text("poll_for_event", xcb_connection_error_text(code));
            }
            // Passes that handled an event do not count, so ten quiet waits of 10 ms make up the
            // 100 ms between queries.
            if (!xi2_ && !any && ++idle_passes >= k_idle_passes_per_query) {
                idle_passes = 0;
                auto held = query_button();
                if (!held) return held.error();
                held_ = *held;
            }
            // Making or taking down the strips waits for replies, which can queue events.
            if (follow_button()) continue;
            // Requests still in the output buffer must leave before the sleep, which with XInput 2
            // has no timeout.
            if (auto flushed = x11_flush(c_); !flushed) return flushed.error();
            if (!wait(xi2_ ? -1 : k_idle_poll_ms)) return std::nullopt;
        }
    }

private:
    // False when the stop descriptor asked the body to return.
    bool wait(int timeout_ms) {
        std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c_), POLLIN, 0}, pollfd{options_.stop_fd, POLLIN, 0}};
        // Without a stop descriptor only the first entry, the X connection, is given to poll().
        const nfds_t count = options_.stop_fd >= 0 ? 2 : 1;
        int n = 0;
        do {
            n = ::poll(fds.data(), count, timeout_ms);
        } while (n < 0 && errno == EINTR);
        // A hang-up counts as a stop request too, so closing the far end of a pipe is enough. The
        // X socket's own result is not looked at here; the next pass of run() finds its events or
        // its error.
        return !(count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0);
    }

    std::optional<PlatformError> intern_atoms() {
        for (std::size_t i = 0; i < AtomCount; ++i) {
            const auto name = k_atom_names[i];
            xcb_generic_error_t* error = nullptr;
            // The 0 is only_if_exists: the server creates a name it does not know yet instead of
            // answering with no atom.
            XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), &error));
            // Frees the error when the pass ends, after x11_reply_failure() has read it through
            // the plain pointer.
            XcbPtr<xcb_generic_error_t> owned(error);
            if (!reply) return x11_reply_failure("intern_atom", c_, error);
            atoms_[i] = reply->atom;
        }
        return std::nullopt;
    }

    // Raw button events on the root for every master device; XInput 2.1 or later delivers
    // them even while another client (a drag source) holds the pointer grab.
    bool select_raw_buttons() {
        // This reply belongs to xcb's extension cache and must not be freed, hence no XcbPtr.
        const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c_, &xcb_input_id);
        if (!xi || !xi->present) return false;
        XcbPtr<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
        // Version 2.0 is refused, 2.1 and 2.2 pass.
        if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1)) {
            return false;
        }
        // The request expects the mask words directly behind the header. The header announces one
        // word, and bits is that word.
        struct {
            xcb_input_event_mask_t head{XCB_INPUT_DEVICE_ALL_MASTER, 1};
            std::uint32_t bits = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
        } mask;
        XcbPtr<xcb_generic_error_t> error(
            xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, display_->root, 1, &mask.head)));
        if (error) return false;
        // The server assigns this number at run time; on_event() needs it to tell XInput events
        // from those of other extensions.
        xi_opcode_ = xi->major_opcode;
        return true;
    }

    // Costs a round trip. A failure here ends the thread, as each caller returns it from run().
    std::expected<bool, PlatformError> query_button() {
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c_, xcb_query_pointer(c_, display_->root), &error));
        XcbPtr<xcb_generic_error_t> owned(error);
        if (!reply) return std::unexpected(x11_reply_failure("query_pointer", c_, error));
        return (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
    }

    // Strips while the button is held, none otherwise; true when something changed.
    bool follow_button() {
        if (held_ && !up_) {
            make_strips();
            return true;
        }
        if (!held_ && up_) {
            take_down_strips();
            return true;
        }
        return false;
    }

    // Once per press: a strip that cannot be made is not tried again until the next one.
    void make_strips() {
        up_ = true;
        // The screen as it is now: a resize since start moves the edges.
        std::uint16_t w = display_->width;
        std::uint16_t h = display_->height;
        // If the query fails, the size kept in display_ is used.
        if (XcbPtr<xcb_get_geometry_reply_t> geometry{
                xcb_get_geometry_reply(c_, xcb_get_geometry(c_, display_->root), nullptr)}) {
            w = geometry->width;
            h = geometry->height;
        }
        struct Rect {
            std::int16_t x, y;
            std::uint16_t w, h;
        };
        // Top, bottom, left and right. On a 1920 by 1080 screen the bottom strip lies at y = 1079
        // and the right one at x = 1919; they overlap in the corner pixels.
        const std::array<Rect, 4> rects{Rect{0, 0, w, 1}, Rect{0, static_cast<std::int16_t>(h - 1), w, 1},
                                        Rect{0, 0, 1, h}, Rect{static_cast<std::int16_t>(w - 1), 0, 1, h}};
        for (const auto& r : rects) {
            const xcb_window_t id = xcb_generate_id(c_);
            // xcb reports a failed id allocation as -1. The other edges still get their turn.
            if (id == static_cast<xcb_window_t>(-1)) {
                rt::log::warn(k_target, "cannot create XDND strip: X11 generate_id: no ids left");
                continue;
            }
            // Keeps the window manager from framing, placing or managing the strip.
            const std::uint32_t override_redirect = 1;
            // All three requests go out before the first check, which saves waiting for each in
            // turn. The braces fix their order: XdndAware is set before the map, so no drag meets
            // a visible strip that does not declare itself a target.
            const std::array cookies{
                xcb_create_window_checked(c_, XCB_COPY_FROM_PARENT, id, display_->root, r.x, r.y, r.w, r.h, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                                          &override_redirect),
                xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, id, atoms_[XdndAware], XCB_ATOM_ATOM, 32, 1,
                                            &k_xdnd_version),
                xcb_map_window_checked(c_, id),
            };
            constexpr std::array<std::string_view, 3> steps{"create_window", "change_property", "map_window"};
            std::optional<PlatformError> failed;
            // Each cookie is checked even after a failure, to collect its error. Only the first is
            // reported, because a failed create_window makes the two later steps fail as well.
            for (std::size_t i = 0; i < cookies.size(); ++i) {
                XcbPtr<xcb_generic_error_t> error(xcb_request_check(c_, cookies[i]));
                if ((error || xcb_connection_has_error(c_) != 0) && !failed) {
                    failed = x11_reply_failure(steps[i], c_, error.get());
                }
            }
            if (failed) {
                rt::log::warn(k_target, fmt::format("cannot create XDND strip: {}", failed->text()));
                // If the window was never created this fails too; the error comes back as an event
                // that on_event() just logs.
                xcb_destroy_window(c_, id);
                continue;
            }
            strips_.push_back(id);
        }
        // With no strip at all no drag can be noticed, so the activity is left as it was and no
        // crossing is made to wait.
        if (!strips_.empty()) set_xdnd_activity(XdndActivity::StripsUp);
        rt::log::debug(k_target, "XDND strips up", {rt::log::field("strips", strips_.size()),
                                                     rt::log::field("width", w), rt::log::field("height", h)});
    }

    void take_down_strips() {
        // Clearing up_ first makes a second call do nothing, such as the destructor's after a
        // release.
        if (!std::exchange(up_, false) || !c_) return;
        for (const xcb_window_t id : strips_) xcb_destroy_window(c_, id);
        // From here is_strip() matches nothing, so a late SelectionNotify is ignored and cannot
        // refill the slot emptied below.
        strips_.clear();
        // Needed when the destructor calls this, since run() will not reach its own flush again.
        xcb_flush(c_);
        step_ = Step::Finished;
        set_xdnd_activity(XdndActivity::None);
        // A drag that ended here serves no later crossing.
        lock_xdnd_harvest().take();
        rt::log::debug(k_target, "XDND strips down");
    }

    // Also turns away events that were queued for a strip since destroyed.
    bool is_strip(xcb_window_t window) const {
        return std::find(strips_.begin(), strips_.end(), window) != strips_.end();
    }

    std::optional<PlatformError> on_event(const xcb_generic_event_t& event) {
        // The top bit marks an event sent by another client with SendEvent, as XDND messages are:
        // a ClientMessage arrives as 161, and 161 & 0x7f is 33, its plain type.
        switch (event.response_type & 0x7f) {
            case 0: {
                // An unchecked request's error (a source window gone mid-drag): not fatal.
                const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
                rt::log::debug(k_target, "X error on the XDND connection",
                               {rt::log::field("error", x11_error_name(error.error_code)),
                                rt::log::field("request", error.major_code)});
                return std::nullopt;
            }
            case XCB_GE_GENERIC: {
                const auto& ge = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
                if (xi2_ && ge.extension == xi_opcode_ &&
                    (ge.event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge.event_type == XCB_INPUT_RAW_BUTTON_RELEASE)) {
                    // A wheel notch is no drag: spare the round trip for each.
                    const auto& raw = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
                    if (raw.detail >= 4 && raw.detail <= 7) return std::nullopt;
                    // The pointer's own state, so a remapped button is read as the desktop does.
                    auto held = query_button();
                    if (!held) return held.error();
                    held_ = *held;
                }
                return std::nullopt;
            }
            case XCB_CLIENT_MESSAGE:
                on_client_message(reinterpret_cast<const xcb_client_message_event_t&>(event));
                return std::nullopt;
            case XCB_SELECTION_NOTIFY:
                on_selection_notify(reinterpret_cast<const xcb_selection_notify_event_t&>(event));
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    // Leaves the flush to the caller. The empty event mask delivers the message to the client that
    // created the window, and if that window is gone the error reaches on_event() later.
    void send_client_message(xcb_window_t to, xcb_atom_t type, xcb_window_t strip) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = to;
        message.type = type;
        message.data = message_data(strip);
        xcb_send_event(c_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    }

    // The bytes of a property (none when it is missing or cannot be read).
    std::optional<std::vector<std::uint8_t>> read_window_property(xcb_window_t window, xcb_atom_t property,
                                                                 bool remove) {
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, remove ? 1 : 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, k_whole_property),
            nullptr));
        // A missing property still gets a reply, with type None, so both must be tested. A
        // property that exists but is empty yields an empty vector instead.
        if (!reply || reply->type == XCB_NONE) return std::nullopt;
        const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        return std::vector<std::uint8_t>(data, data + std::max(length, 0));
    }

    bool type_list_has_uris(xcb_window_t source) {
        auto bytes = read_window_property(source, atoms_[XdndTypeList], false);
        if (!bytes) return false;
        // Reads whole 32-bit atoms and ignores a shorter tail: of 10 bytes, the atoms at 0 and 4
        // are compared. memcpy avoids assuming that the bytes are aligned.
        for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) {
            xcb_atom_t atom = 0;
            std::memcpy(&atom, bytes->data() + i, sizeof atom);
            if (atom == atoms_[UriList]) return true;
        }
        return false;
    }

    void on_client_message(const xcb_client_message_event_t& message) {
        // The fields below are read as 32-bit words, which only format 32 provides.
        if (message.format != 32 || !is_strip(message.window)) return;
        const auto* d = message.data.data32;
        const xcb_window_t strip = message.window;
        if (message.type == atoms_[XdndEnter]) {
            source_ = d[0];
            // Words 2 to 4 carry the first three offered types. Bit 0 of word 1 says that there
            // are more, listed in a property on the source; that costs a round trip, so it is read
            // only if these three do not match.
            offers_uris_ = d[2] == atoms_[UriList] || d[3] == atoms_[UriList] || d[4] == atoms_[UriList];
            if (!offers_uris_ && (d[1] & 1) != 0) offers_uris_ = type_list_has_uris(source_);
            rt::log::debug(k_target, "XdndEnter at an edge strip",
                           {rt::log::field("source", source_), rt::log::field("offers_uris", offers_uris_)});
            step_ = Step::Entered;
            // Converting is published already here, although the request waits for the first
            // XdndPosition, so a crossing in between gets the longer wait. A drag without URIs
            // sets None and lets it go on at once.
            set_xdnd_activity(offers_uris_ ? XdndActivity::Converting : XdndActivity::None);
        } else if (message.type == atoms_[XdndPosition]) {
            // Sent for each position, even when nothing is asked for: a source holds back its next
            // XdndPosition until the status arrives.
            send_client_message(d[0], atoms_[XdndStatus], strip);
            if (step_ == Step::Entered && offers_uris_ && d[0] == source_) {
                // An old value must not be taken for the new answer. The request carries the
                // message's own time, d[3], and the step then moves on so that later positions do
                // not ask again.
                xcb_delete_property(c_, strip, atoms_[HarvestProperty]);
                xcb_convert_selection(c_, strip, atoms_[XdndSelection], atoms_[UriList], atoms_[HarvestProperty], d[3]);
                step_ = Step::Requested;
            }
            // Further events may be handled before run() flushes, and the source is waiting.
            xcb_flush(c_);
        } else if (message.type == atoms_[XdndLeave]) {
            end_conversation();
        } else if (message.type == atoms_[XdndDrop]) {
            // A source that drops despite the refusal still waits for XdndFinished before it ends
            // the drag.
            send_client_message(d[0], atoms_[XdndFinished], strip);
            xcb_flush(c_);
            end_conversation();
        }
    }

    void end_conversation() {
        // A list asked for and not yet read still counts: its answer may be on the way.
        if (step_ != Step::Requested) set_xdnd_activity(XdndActivity::None);
        // A stray XdndPosition can no longer start a request, yet an answer under way is still
        // read, since on_selection_notify() does not look at step_.
        step_ = Step::Finished;
    }

    void on_selection_notify(const xcb_selection_notify_event_t& notify) {
        if (!is_strip(notify.requestor) || notify.selection != atoms_[XdndSelection]) return;
        // Only once the list is in the slot (or known not to come) may a waiting crossing give up.
        harvest(notify);
        set_xdnd_activity(XdndActivity::None);
    }

    void harvest(const xcb_selection_notify_event_t& notify) {
        if (notify.property == XCB_NONE) {
            rt::log::debug(k_target, "XDND source refused the mid-hover conversion");
            return;
        }
        auto bytes = read_window_property(notify.requestor, atoms_[HarvestProperty], true);
        if (!bytes) return;
        auto paths = uri_list_paths(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        // Leaves the slot untouched, so an earlier list from the same press survives an answer
        // without usable paths.
        if (paths.empty()) return;
        rt::log::info(k_target, "XDND harvest at an edge strip", {rt::log::field("files", paths.size())});
        // The age checked at a crossing counts from this moment. The lock must end with the
        // statement, because set_xdnd_activity() locks the same mutex right after harvest()
        // returns.
        lock_xdnd_harvest().store(XdndHarvest{std::chrono::steady_clock::now(), std::move(paths)});
    }

    // Entered: a source is known but not asked. Requested: its list was asked for. Finished: no
    // drag to ask, also the state at start.
    enum class Step : std::uint8_t { Entered, Requested, Finished };

    // A reference: the caller's options must outlive this object.
    const XdndStripsOptions& options_;
    std::optional<X11Display> display_;
    // Borrowed from display_; null until the display is open.
    xcb_connection_t* c_ = nullptr;
    std::array<xcb_atom_t, AtomCount> atoms_{};
    bool xi2_ = false;
    // Meaningful only while xi2_ is true.
    std::uint8_t xi_opcode_ = 0;
    bool held_ = false;
    bool up_ = false;  // the strips of this press were made (some may have failed)
    std::vector<xcb_window_t> strips_;
    xcb_window_t source_ = XCB_NONE;
    bool offers_uris_ = false;
    Step step_ = Step::Finished;
};

}  // namespace

std::vector<std::filesystem::path> uri_list_paths(std::string_view bytes) {
    // rest and line are views into this string, so it must stay alive through the loop.
    const std::string text = core::to_valid_utf8(bytes);
    std::vector<std::filesystem::path> paths;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without another LF, end is npos: line has taken all that was left, and the empty rest
        // ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto path = parse_uri_list_line(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

std::optional<PlatformError> run_xdnd_strips(const XdndStripsOptions& options) {
    // The temporary is destroyed with this statement, so the strips are down before the failure is
    // logged.
    auto failed = StripThread(options).run();
    if (failed) {
        rt::log::warn(k_target, fmt::format("XDND strip thread stopped: {} — X11 drag source disabled", failed->text()));
    }
    return failed;
}

void spawn_xdnd_strips(std::optional<std::string> display) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Caught inside the call_once body, a failed start counts as done and is not tried again;
        // an exception that escaped would let the next call retry.
        try {
            // Detached: the thread lives as long as its X connection, until the process ends.
            rt::spawn_thread(std::string(k_thread_name), [options = XdndStripsOptions{std::move(display), true, -1}] {
                run_xdnd_strips(options);
            }).detach();
        } catch (const std::system_error& e) {
            rt::log::warn(k_target, fmt::format("cannot spawn XDND thread: {} — X11 drag source disabled", e.what()));
        }
    });
}

}  // namespace tandemdesk::platform
