#pragma once

// One X11 client connection with the root window of its preferred screen, and the error
// texts every X11 step of the platform layer reports: "X11 {step}: {error}" for a failed
// request or connection step, "X11 {step} reply: {error}" for a failed reply (an X error,
// or the connection failing while waiting). Each connection is used by one thread only.

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Replies and events come from malloc.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, XcbFree>;

struct X11Display {
    XcbConnection conn;
    xcb_window_t root = XCB_NONE;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Opens `display` (none: $DISPLAY). Failure: "X11 connect: {}". Thread-safe; connect
// through here, since xcb_connect itself is not safe to call from two threads at once.
std::expected<X11Display, PlatformError> open_x11_display(const std::optional<std::string>& display);

// The client library's text for a connection error code (xcb_connection_has_error).
std::string_view xcb_connection_error_text(int code);

// The protocol's name for an X error code ("BadWindow"), else "X error {code}".
std::string x11_error_name(std::uint8_t code);

PlatformError x11_failure_text(std::string_view step, std::string_view error);
PlatformError x11_reply_failure_text(std::string_view step, std::string_view error);

// The failure of a reply: the X error when the server sent one, else the connection's error.
PlatformError x11_reply_failure(std::string_view step, xcb_connection_t* conn, const xcb_generic_error_t* error);

// Flushes; a broken connection gives "X11 flush: {}".
PlatformResult x11_flush(xcb_connection_t* conn);

}  // namespace tandemdesk::platform
