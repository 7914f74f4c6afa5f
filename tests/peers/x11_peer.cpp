// An independent X11 client for the capture tests, on $DISPLAY:
//
//   x11_peer grab             grabs the pointer, prints {"grab":"<status>"}, holds it until
//                             stdin closes
//   x11_peer window           maps a focused 400x300 window at 0,0, prints {"event":"ready"},
//                             then one JSON line per key, button and motion event it gets,
//                             until stdin closes
//   x11_peer xtest OP...      sends XTEST input and waits until the server has taken it:
//                             key CODE 1|0, button N 1|0, move X Y (absolute), rmove DX DY
//
// Exit status 0 on success, 1 on a usage error, 2 when the display or XTEST is missing.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

xcb_screen_t* first_screen(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data; }

// A round trip: every request sent before it has been handled by the server.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Blocks until stdin reaches end of file (the test dropped us) or the X connection breaks.
bool stdin_open(xcb_connection_t* c, int timeout_ms) {
    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buf[64];
        if (::read(0, buf, sizeof buf) <= 0) return false;
    }
    return xcb_connection_has_error(c) == 0;
}

int hold_grab(xcb_connection_t* c) {
    xcb_screen_t* s = first_screen(c);
    auto* reply = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, s->root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                         XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    if (!reply) return 2;
    print_line(std::string("{\"grab\":\"") + (reply->status == XCB_GRAB_STATUS_SUCCESS ? "Success" : "Refused") + "\"}");
    std::free(reply);
    while (stdin_open(c, -1)) {
        while (auto* e = xcb_poll_for_event(c)) std::free(e);
    }
    return 0;
}

int show_window(xcb_connection_t* c) {
    xcb_screen_t* s = first_screen(c);
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {1,  // override-redirect: no window manager decides its place
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, w);
    xcb_flush(c);
    bool mapped = false;
    while (!mapped) {
        auto* e = xcb_wait_for_event(c);
        if (!e) return 2;
        mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(e);
    }
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync(c);
    print_line("{\"event\":\"ready\",\"window\":" + std::to_string(w) + "}");
    while (stdin_open(c, -1)) {
        while (auto* e = xcb_poll_for_event(c)) {
            const auto type = e->response_type & 0x7f;
            std::string line;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                line = std::string("{\"event\":\"") + (type == XCB_KEY_PRESS ? "key_press" : "key_release") +
                       "\",\"keycode\":" + std::to_string(k->detail) + "}";
            } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                line = std::string("{\"event\":\"") + (type == XCB_BUTTON_PRESS ? "button_press" : "button_release") +
                       "\",\"button\":" + std::to_string(b->detail) + "}";
            } else if (type == XCB_MOTION_NOTIFY) {
                auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
                line = "{\"event\":\"motion\",\"x\":" + std::to_string(m->root_x) + ",\"y\":" + std::to_string(m->root_y) +
                       "}";
            }
            std::free(e);
            if (!line.empty()) print_line(line);
        }
    }
    return 0;
}

int send_xtest(xcb_connection_t* c, const std::vector<std::string_view>& ops) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) return 2;
    xcb_screen_t* s = first_screen(c);
    for (std::size_t i = 0; i < ops.size(); i += 3) {
        if (i + 2 >= ops.size()) return 1;
        const std::string_view op = ops[i];
        const int a = std::atoi(std::string(ops[i + 1]).c_str());
        const int b = std::atoi(std::string(ops[i + 2]).c_str());
        if (op == "key") {
            xcb_test_fake_input(c, b ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(a), XCB_CURRENT_TIME,
                                XCB_NONE, 0, 0, 0);
        } else if (op == "button") {
            xcb_test_fake_input(c, b ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(a),
                                XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        } else if (op == "move") {
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, s->root, static_cast<std::int16_t>(a),
                                static_cast<std::int16_t>(b), 0);
        } else if (op == "rmove") {
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, static_cast<std::int16_t>(a),
                                static_cast<std::int16_t>(b), 0);
        } else {
            return 1;
        }
    }
    sync(c);
    return xcb_connection_has_error(c) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: x11_peer grab | window | xtest OP...\n", stderr);
        return 1;
    }
    Connection c(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(c.get()) != 0) {
        std::fputs("x11_peer: cannot open the display\n", stderr);
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode == "grab") return hold_grab(c.get());
    if (mode == "window") return show_window(c.get());
    if (mode == "xtest") return send_xtest(c.get(), std::vector<std::string_view>(argv + 2, argv + argc));
    return 1;
}
