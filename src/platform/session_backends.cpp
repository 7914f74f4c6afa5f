#include "platform/session_backends.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "platform/no_capture.hpp"
#include "platform/sysfs_screen.hpp"
#include "platform/uinput_injector.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux";

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

std::string_view xcb_error_text(int code) {
    switch (code) {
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

// The X display as geometry: the root window's size as the one monitor, the pointer
// from QueryPointer. Owns the connection.
class X11Screen final : public ScreenGeometry {
public:
    X11Screen(XcbConnection c, xcb_screen_t* screen) : conn_(std::move(c)), screen_(screen) {}

    std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() override {
        return std::vector<ScreenRect>{
            ScreenRect{0, 0, static_cast<double>(screen_->width_in_pixels), static_cast<double>(screen_->height_in_pixels)}};
    }

    std::expected<PointerPos, PlatformError> pointer_position() override {
        auto cookie = xcb_query_pointer(conn_.get(), screen_->root);
        xcb_generic_error_t* error = nullptr;
        xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn_.get(), cookie, &error);
        if (!reply) {
            const int code = error ? error->error_code : 0;
            std::free(error);
            return std::unexpected(PlatformError::api(fmt::format("X11 QueryPointer: error {}", code)));
        }
        PointerPos pos{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
        std::free(reply);
        return pos;
    }

private:
    XcbConnection conn_;
    xcb_screen_t* screen_;
};

PlatformSet without_display(std::shared_ptr<PointerState> pointer) {
    DesktopRectCache cache;
    const auto desktop = desktop_rect(cache);
    PlatformSet set;
    set.capture = std::make_unique<NoCapture>();
    set.geometry = std::make_unique<SysfsScreen>(pointer);
    set.injector = new_uinput_injector(pointer, desktop);
    return set;
}

}  // namespace

PlatformError x11_failure(std::string_view step, std::string_view reason) {
    return PlatformError::api(fmt::format("X11 {}: {}", step, reason));
}

SessionEnv SessionEnv::from_environment() {
    SessionEnv env;
    if (const char* w = std::getenv("WAYLAND_DISPLAY")) env.wayland_display = w;
    if (const char* d = std::getenv("DISPLAY")) env.display = d;
    return env;
}

PlatformSet choose_session_backends(const SessionEnv& env) {
    auto pointer = new_pointer_state();
    if (env.wayland_display) {
        rt::log::info(k_target, "Wayland session — using the InputCapture portal backend");
        DesktopRectCache cache;
        const auto desktop = desktop_rect(cache);
        PlatformSet set;
        set.capture = std::make_unique<ThreadlessCapture>(ThreadlessCapture::portal());
        set.geometry = std::make_unique<SysfsScreen>(pointer);
        set.injector = new_uinput_injector(pointer, desktop);
        return set;
    }
    if (env.display) {
        int screen_number = 0;
        XcbConnection conn(xcb_connect(env.display->c_str(), &screen_number));
        if (const int code = xcb_connection_has_error(conn.get()); code != 0) {
            rt::log::warn(k_target, fmt::format("X11 connect failed ({}) — controlled-side only",
                                                x11_failure("connect", xcb_error_text(code)).text()));
            return without_display(pointer);
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
        for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem == 0 || !it.data) {
            rt::log::warn(k_target, fmt::format("X11 connect failed ({}) — controlled-side only",
                                                x11_failure("connect", "invalid screen").text()));
            return without_display(pointer);
        }
        rt::log::info(k_target, "X11 session — using the grab-based capture backend");
        auto screen = std::make_unique<X11Screen>(std::move(conn), it.data);
        ScreenRect desktop{0, 0, 1920, 1080};
        if (auto rects = screen->monitor_rects(); rects && !rects->empty()) desktop = rects->front();
        PlatformSet set;
        set.capture = std::make_unique<ThreadlessCapture>(ThreadlessCapture::x11());
        set.geometry = std::move(screen);
        set.injector = new_uinput_injector(pointer, desktop);
        return set;
    }
    return without_display(pointer);
}

}  // namespace tandemdesk::platform
