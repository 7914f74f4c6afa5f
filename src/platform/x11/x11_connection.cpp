// Opening an X11 connection, and the error texts of every X11 step.
#include "platform/x11/x11_connection.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace tandemdesk::platform {

// Opens X11 connections and turns each kind of failure into a PlatformError that names the step.
// open_x11_display connects, checks the connection's state, then walks to the preferred screen and
// returns its root and size together with the connection. The flush and reply helpers take a code
// from the connection or from an X error, look up its text and pass it to the functions that add
// the step.
std::string_view xcb_connection_error_text(int code) {
    switch (code) {
        case 0:
            return "no error";
        case XCB_CONN_ERROR:
            return "connection error";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "insufficient memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request length exceeded";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "invalid screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "file descriptor passing failed";
        default:
            return "unknown connection error";
    }
}

std::string x11_error_name(std::uint8_t code) {
    static constexpr std::array<std::string_view, 18> k_names{
        "", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom", "BadCursor", "BadFont", "BadMatch",
        "BadDrawable", "BadAccess", "BadAlloc", "BadColor", "BadGC", "BadIDChoice", "BadName", "BadLength",
        "BadImplementation"};
    // Code 3 gives "BadWindow"; 0 and codes from 18 up, where extension errors lie, give the
    // number, as in "X error 128".
    if (code > 0 && code < k_names.size()) return std::string(k_names[code]);
    return fmt::format("X error {}", code);
}

PlatformError x11_failure_text(std::string_view step, std::string_view error) {
    return PlatformError::api(fmt::format("X11 {}: {}", step, error));
}

PlatformError x11_reply_failure_text(std::string_view step, std::string_view error) {
    return PlatformError::api(fmt::format("X11 {} reply: {}", step, error));
}

// The X error goes first because it leaves the connection usable, whose own code would then read
// "no error". `error` is only read here, so freeing it stays with the caller.
PlatformError x11_reply_failure(std::string_view step, xcb_connection_t* conn, const xcb_generic_error_t* error) {
    if (error) return x11_reply_failure_text(step, x11_error_name(error->error_code));
    return x11_reply_failure_text(step, xcb_connection_error_text(xcb_connection_has_error(conn)));
}

PlatformResult x11_flush(xcb_connection_t* conn) {
    if (xcb_flush(conn) <= 0) {
        return std::unexpected(x11_failure_text("flush", xcb_connection_error_text(xcb_connection_has_error(conn))));
    }
    return {};
}

std::expected<X11Display, PlatformError> open_x11_display(const std::optional<std::string>& display) {
    int screen_number = 0;
    XcbConnection conn;
    {
        // The authority lookup inside xcb_connect (libXau) keeps its file name in a static
        // buffer; two threads connecting at once would share it.
        static std::mutex connect_mutex;
        std::lock_guard lock(connect_mutex);
        conn.reset(xcb_connect(display ? display->c_str() : nullptr, &screen_number));
    }
    // xcb_connect returns a non-null object even on failure, so only this code tells. It must be
    // checked before the setup is read; an early return still disconnects through the deleter.
    if (const int code = xcb_connection_has_error(conn.get()); code != 0) {
        return std::unexpected(x11_failure_text("connect", xcb_connection_error_text(code)));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    // Screen records vary in length, so they are stepped through, not indexed. With two screens,
    // number 1 takes one step; number 2 runs out with rem at 0 and fails below.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0 || !it.data) {
        return std::unexpected(x11_failure_text("connect", xcb_connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
    }
    X11Display d;
    // The screen record lives in the connection's memory, so its values are copied; a later resize
    // does not change them.
    d.root = it.data->root;
    d.width = it.data->width_in_pixels;
    d.height = it.data->height_in_pixels;
    d.conn = std::move(conn);
    return d;
}

}  // namespace tandemdesk::platform
