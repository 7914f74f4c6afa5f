// X11 screen geometry: RandR monitors or the root window, and QueryPointer on the root.
#include "platform/x11/x11_screen.hpp"

#include <algorithm>

#include <xcb/randr.h>

namespace tandemdesk::platform {

std::vector<ScreenRect> monitors_or_root(std::optional<std::vector<ScreenRect>> randr, ScreenRect root) {
    if (randr && !randr->empty()) return std::move(*randr);
    return {root};
}

ScreenRect bounding_box(std::span<const ScreenRect> monitors) {
    if (monitors.empty()) return ScreenRect{0, 0, 1920, 1080};
    double left = monitors.front().x;
    double top = monitors.front().y;
    double right = left + monitors.front().w;
    double bottom = top + monitors.front().h;
    for (const auto& m : monitors.subspan(1)) {
        left = std::min(left, m.x);
        top = std::min(top, m.y);
        right = std::max(right, m.x + m.w);
        bottom = std::max(bottom, m.y + m.h);
    }
    return ScreenRect{left, top, right - left, bottom - top};
}

std::optional<std::vector<ScreenRect>> X11Screen::randr_monitors() {
    xcb_connection_t* c = display_.conn.get();
    if (!randr_version_asked_) {
        // GetMonitors needs the client to have announced RandR 1.5; asked once per connection.
        randr_version_asked_ = true;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
        if (ext && ext->present) {
            xcb_generic_error_t* error = nullptr;
            XcbPtr<xcb_randr_query_version_reply_t> v(
                xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error));
            std::free(error);
            randr_usable_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
        }
    }
    if (!randr_usable_) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display_.root, 1), &error));
    std::free(error);
    if (!reply) return std::nullopt;
    std::vector<ScreenRect> rects;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        rects.push_back(ScreenRect{static_cast<double>(it.data->x), static_cast<double>(it.data->y),
                                   static_cast<double>(it.data->width), static_cast<double>(it.data->height)});
    }
    return rects;
}

std::expected<std::vector<ScreenRect>, PlatformError> X11Screen::monitor_rects() {
    auto randr = randr_monitors();
    if (randr && !randr->empty()) return std::move(*randr);
    xcb_connection_t* c = display_.conn.get();
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, display_.root), &error));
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

}  // namespace tandemdesk::platform
