// X11 screen geometry: RandR monitors or the root window, and QueryPointer on the root.
#include "platform/x11/x11_screen.hpp"

#include <algorithm>
#include <utility>

#include <xcb/randr.h>

namespace tandemdesk::platform {

// Never returns an empty list, so a caller always has at least one rectangle. The optional is
// taken by value so that the monitor list can be moved out instead of copied.
std::vector<ScreenRect> monitors_or_root(std::optional<std::vector<ScreenRect>> randr, ScreenRect root) {
    if (randr && !randr->empty()) return std::move(*randr);
    return {root};
}

ScreenRect bounding_box(std::span<const ScreenRect> monitors) {
    if (monitors.empty()) return ScreenRect{0, 0, 1920, 1080};
    // The edges start from the first monitor, not from zero, so a layout that lies wholly away
    // from the origin is not stretched to include it.
    double left = monitors.front().x;
    double top = monitors.front().y;
    double right = left + monitors.front().w;
    double bottom = top + monitors.front().h;
    // Edges are compared rather than sizes, and coordinates may be negative. With 1920x1080 at (0,
    // 0) and 1280x1024 at (1920, -200) the edges become 0, -200, 3200 and 1080, which gives
    // 3200x1280 at (0, -200).
    for (const auto& m : monitors.subspan(1)) {
        left = std::min(left, m.x);
        top = std::min(top, m.y);
        right = std::max(right, m.x + m.w);
        bottom = std::max(bottom, m.y + m.h);
    }
    return ScreenRect{left, top, right - left, bottom - top};
}

namespace {

std::vector<ScreenRect> monitors_of(const xcb_randr_get_monitors_reply_t* reply) {
    std::vector<ScreenRect> rects;
    // Each monitor record is followed by its own list of outputs, so records differ in length and
    // must be stepped with the xcb iterator, not with pointer arithmetic. The values are copied
    // out, so the result outlives the reply.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        rects.push_back(ScreenRect{static_cast<double>(it.data->x), static_cast<double>(it.data->y),
                                   static_cast<double>(it.data->width), static_cast<double>(it.data->height)});
    }
    return rects;
}

}  // namespace

bool X11Screen::randr_usable() {
    xcb_connection_t* c = display_.conn.get();
    if (!randr_version_asked_) {
        // GetMonitors needs the client to have announced RandR 1.5; asked once per connection.
        randr_version_asked_ = true;
        // This reply belongs to xcb's own cache and must not be freed, hence the plain pointer
        // beside the owned replies below.
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
        if (ext && ext->present) {
            xcb_generic_error_t* error = nullptr;
            XcbPtr<xcb_randr_query_version_reply_t> v(
                xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error));
            std::free(error);
            // Version 1.4 fails this test, while 1.5 and 2.0 pass. A missing reply gives false,
            // and that answer is kept as well because the asked flag is already set.
            randr_usable_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
        }
    }
    return randr_usable_;
}

std::optional<std::vector<ScreenRect>> X11Screen::randr_monitors() {
    if (!randr_usable()) return std::nullopt;
    xcb_connection_t* c = display_.conn.get();
    xcb_generic_error_t* error = nullptr;
    // The final 1 asks for active monitors only. An error is freed and turned into "no answer",
    // since monitor_rects can still fall back to the root window.
    XcbPtr<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display_.root, 1), &error));
    std::free(error);
    if (!reply) return std::nullopt;
    return monitors_of(reply.get());
}

X11Screen::~X11Screen() {
    // A request may still be out when the object goes. The destructor body runs before display_ is
    // destroyed, so the connection is still there to be told to drop the reply.
    if (pointer_asked_) xcb_discard_reply(display_.conn.get(), *pointer_asked_);
    if (monitors_asked_) xcb_discard_reply(display_.conn.get(), *monitors_asked_);
}

// Returns the answer to the request sent by the previous call, then sends the next one, so a
// steady caller gets data one call old instead of waiting a round trip. The first call has nothing
// outstanding and asks synchronously.
std::expected<std::vector<ScreenRect>, PlatformError> X11Screen::monitor_rects_lagged() {
    // Without RandR the root's geometry is all there is, and it does not change.
    if (!randr_usable()) return monitor_rects();
    xcb_connection_t* c = display_.conn.get();
    std::expected<std::vector<ScreenRect>, PlatformError> answer;
    if (monitors_asked_) {
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            c, xcb_randr_get_monitors_cookie_t{*std::exchange(monitors_asked_, std::nullopt)}, &error));
        std::free(error);
        auto rects = reply ? monitors_of(reply.get()) : std::vector<ScreenRect>{};
        // A failed or empty answer takes the plain way, with its root fallback and its error.
        answer = rects.empty() ? monitor_rects() : std::expected<std::vector<ScreenRect>, PlatformError>(std::move(rects));
    } else {
        answer = monitor_rects();
    }
    // No request is left out after an error, so the next call starts again with a synchronous
    // query.
    if (!answer) return answer;
    monitors_asked_ = xcb_randr_get_monitors(c, display_.root, 1).sequence;
    // Without the flush the request could sit in xcb's output buffer until the next call, which
    // would then have to wait for the reply after all.
    if (auto flushed = x11_flush(c); !flushed) {
        monitors_asked_.reset();
        return std::unexpected(flushed.error());
    }
    return answer;
}

std::expected<std::vector<ScreenRect>, PlatformError> X11Screen::monitor_rects() {
    auto randr = randr_monitors();
    if (randr && !randr->empty()) return std::move(*randr);
    xcb_connection_t* c = display_.conn.get();
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, display_.root), &error));
    // Takes ownership so the error is freed on every return path, yet stays alive while
    // x11_reply_failure reads it through the raw pointer.
    XcbPtr<xcb_generic_error_t> owned_error(error);
    if (!geometry) return std::unexpected(x11_reply_failure("get_geometry", c, error));
    const ScreenRect root{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                          static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    return monitors_or_root(std::move(randr), root);
}

std::expected<PointerPos, PlatformError> X11Screen::pointer_position() {
    xcb_connection_t* c = display_.conn.get();
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, display_.root), &error));
    XcbPtr<xcb_generic_error_t> owned_error(error);
    if (!reply) return std::unexpected(x11_reply_failure("query_pointer", c, error));
    return PointerPos{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

std::expected<PointerPos, PlatformError> X11Screen::pointer_position_lagged() {
    xcb_connection_t* c = display_.conn.get();
    std::expected<PointerPos, PlatformError> answer;
    if (pointer_asked_) {
        // Asked a look ago: the reply has long been in the socket, read without a wait.
        xcb_generic_error_t* error = nullptr;
        // The exchange clears pointer_asked_ before the reply is fetched, so a sequence number is
        // never waited on twice. If the reply is an error, the next call falls back to the
        // synchronous query.
        XcbPtr<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c, xcb_query_pointer_cookie_t{*std::exchange(pointer_asked_, std::nullopt)}, &error));
        XcbPtr<xcb_generic_error_t> owned_error(error);
        if (!reply) return std::unexpected(x11_reply_failure("query_pointer", c, error));
        answer = PointerPos{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
    } else {
        answer = pointer_position();
        if (!answer) return answer;
    }
    pointer_asked_ = xcb_query_pointer(c, display_.root).sequence;
    if (auto flushed = x11_flush(c); !flushed) {
        pointer_asked_.reset();
        return std::unexpected(flushed.error());
    }
    return answer;
}

}  // namespace tandemdesk::platform
