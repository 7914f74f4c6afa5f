// The XDND edge strips against a private Xvfb. The drag source is played here on a
// connection of its own (enter, positions, the selection request, drop), the left button
// is pressed through xdotool, and what exists is asked of the X server.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/xdnd_harvest.hpp"
#include "platform/x11/xdnd_strips.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using rt::log::Level;
using testing::wait_until;
using testing::Xvfb;
using Paths = std::vector<std::filesystem::path>;

constexpr std::string_view k_ready = "XDND strip thread ready (X11 drag source — experimental)";

std::size_t count_logged(const rt::log::ScopedCapture& logs, Level level, std::string_view exact) {
    std::size_t n = 0;
    for (const auto& r : logs->records()) n += r.level == level && r.message == exact;
    return n;
}

// What the slot holds, left in place.
std::optional<XdndHarvest> peek_harvest() {
    auto lock = lock_xdnd_harvest();
    auto harvest = lock.take();
    if (harvest) lock.store(*harvest);
    return harvest;
}

struct Rect {
    int x, y, w, h;
    auto operator<=>(const Rect&) const = default;
};

// The strip thread on the test's display, stopped through its descriptor.
class Strips {
public:
    Strips(const std::string& display, bool use_xinput)
        : stop_(::eventfd(0, EFD_CLOEXEC)), options_{display, use_xinput, stop_} {
        thread_ = std::jthread([this] { result_ = run_xdnd_strips(options_); });
    }
    ~Strips() { stop(); }
    Strips(const Strips&) = delete;
    Strips& operator=(const Strips&) = delete;

    // The body's result once it returned.
    std::optional<PlatformError> stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(std::exchange(stop_, -1));
        return result_;
    }

private:
    int stop_;
    XdndStripsOptions options_;
    std::optional<PlatformError> result_;
    std::jthread thread_;
};

// A drag source on its own connection: a window that owns XdndSelection and talks XDND to a
// target. It answers the target's selection requests with `answer` (none: refuses them).
class Source {
public:
    explicit Source(const std::string& display) {
        auto opened = open_x11_display(display);
        if (!opened) {
            ADD_FAILURE() << opened.error().text();
            return;
        }
        d_ = std::move(*opened);
        c_ = d_->conn.get();
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, d_->root, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c_, window_, atom("XdndSelection"), XCB_CURRENT_TIME);
        xcb_flush(c_);
    }

    xcb_window_t window() const { return window_; }
    xcb_connection_t* conn() const { return c_; }
    xcb_window_t root() const { return d_->root; }

    xcb_atom_t atom(const std::string& name) {
        if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
        XcbPtr<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                  nullptr));
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        atoms_[name] = a;
        return a;
    }

    // The windows on the root that declare XDND version 5, with where they are.
    std::map<xcb_window_t, Rect> strips() {
        std::map<xcb_window_t, Rect> found;
        XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, d_->root), nullptr));
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            XcbPtr<xcb_get_property_reply_t> aware(xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], atom("XdndAware"), XCB_ATOM_ATOM, 0, 1), nullptr));
            if (!aware || xcb_get_property_value_length(aware.get()) != 4) continue;
            if (*static_cast<const std::uint32_t*>(xcb_get_property_value(aware.get())) != 5) continue;
            XcbPtr<xcb_get_geometry_reply_t> g(
                xcb_get_geometry_reply(c_, xcb_get_geometry(c_, children[i]), nullptr));
            if (!g) continue;
            found[children[i]] = Rect{g->x, g->y, g->width, g->height};
        }
        return found;
    }

    // The strip along the right edge of a `width`-wide screen.
    std::optional<xcb_window_t> right_strip(int width) {
        for (const auto& [id, r] : strips()) {
            if (r.x == width - 1 && r.w == 1) return id;
        }
        return std::nullopt;
    }

    // XdndEnter; more than three types go to XdndTypeList, as a source does.
    void enter(xcb_window_t target, const std::vector<std::string>& types) {
        std::vector<xcb_atom_t> atoms;
        for (const auto& t : types) atoms.push_back(atom(t));
        const bool more = atoms.size() > 3;
        if (more) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("XdndTypeList"), XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(atoms.size()), atoms.data());
        }
        std::uint32_t words[5] = {window_, (5u << 24) | (more ? 1u : 0u), 0, 0, 0};
        for (std::size_t i = 0; i < 3 && i < atoms.size(); ++i) words[2 + i] = atoms[i];
        send(target, "XdndEnter", words);
    }
    void position(xcb_window_t target, int x, int y) {
        std::uint32_t words[5] = {window_, 0, static_cast<std::uint32_t>((x << 16) | y), XCB_CURRENT_TIME,
                                  atom("XdndActionCopy")};
        send(target, "XdndPosition", words);
    }
    void leave(xcb_window_t target) {
        std::uint32_t words[5] = {window_, 0, 0, 0, 0};
        send(target, "XdndLeave", words);
    }
    void drop(xcb_window_t target) {
        std::uint32_t words[5] = {window_, 0, XCB_CURRENT_TIME, 0, 0};
        send(target, "XdndDrop", words);
    }

    // The next client message of this type to the source, answering selection requests
    // (counted in `conversions`) on the way.
    std::optional<xcb_client_message_event_t> next_message(const std::string& type, std::chrono::milliseconds timeout = 5s) {
        return next_message_of(atom(type), timeout);
    }
    // Handles what comes within `timeout`.
    void pump(std::chrono::milliseconds timeout) { next_message_of(std::nullopt, timeout); }

    std::optional<xcb_client_message_event_t> next_message_of(std::optional<xcb_atom_t> want,
                                                              std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
                const auto kind = event->response_type & 0x7f;
                if (kind == XCB_SELECTION_REQUEST) {
                    const auto& request = *reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
                    if (hold_requests) {
                        held.push_back(request);
                    } else {
                        answer_request(request);
                    }
                } else if (kind == XCB_CLIENT_MESSAGE) {
                    const auto& m = *reinterpret_cast<const xcb_client_message_event_t*>(event.get());
                    if (m.type == want) return m;
                    others.push_back(m);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || xcb_connection_has_error(c_) != 0) return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Everything the strip thread got has been handled: a request it made before the first
    // answer was answered on the way, and the second position comes after that answer.
    bool sync(xcb_window_t target) {
        for (int i = 0; i < 2; ++i) {
            position(target, 0, 0);
            if (!next_message("XdndStatus")) return false;
        }
        return true;
    }

    // Answers the requests held back so far.
    void answer_held() {
        for (const auto& request : std::exchange(held, {})) answer_request(request);
    }

    std::optional<std::string> answer;
    int conversions = 0;
    bool hold_requests = false;
    std::vector<xcb_selection_request_event_t> held;
    std::vector<xcb_client_message_event_t> others;

private:
    void send(xcb_window_t target, const std::string& type, const std::uint32_t (&words)[5]) {
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = target;
        m.type = atom(type);
        std::memcpy(m.data.data32, words, sizeof words);
        xcb_send_event(c_, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
        xcb_flush(c_);
    }

    void answer_request(const xcb_selection_request_event_t& request) {
        ++conversions;
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_NONE;
        if (answer && request.target == atom("text/uri-list")) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, request.target, 8,
                                static_cast<std::uint32_t>(answer->size()), answer->data());
            notify.property = request.property;
        }
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    std::optional<X11Display> d_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    std::map<std::string, xcb_atom_t> atoms_;
};

class XdndStripsTest : public ::testing::Test {
protected:
    void SetUp() override { lock_xdnd_harvest().take(); }
    void TearDown() override {
        xvfb.run({"xdotool", "mouseup", "1"});
        lock_xdnd_harvest().take();
    }

    bool ready() {
        return wait_until([&] { return count_logged(logs, Level::Info, k_ready) > 0; });
    }
    bool button(bool down) { return xvfb.run({"xdotool", down ? "mousedown" : "mouseup", "1"}) == 0; }

    rt::log::ScopedCapture logs;
    Xvfb xvfb{1280, 1024};
};

TEST_F(XdndStripsTest, StripsLineTheEdgesWhileTheLeftButtonIsHeld) {
    const std::set<Rect> edges{{0, 0, 1280, 1}, {0, 1023, 1280, 1}, {0, 0, 1, 1024}, {1279, 0, 1, 1024}};
    for (const bool xinput : {true, false}) {
        SCOPED_TRACE(xinput ? "XInput 2 raw buttons" : "polled pointer");
        Source source(xvfb.display());
        // A button already down when the thread starts counts too.
        ASSERT_TRUE(button(true));
        Strips strips(xvfb.display(), xinput);
        ASSERT_TRUE(ready());
        std::set<Rect> seen;
        ASSERT_TRUE(wait_until([&] {
            seen.clear();
            for (const auto& [id, r] : source.strips()) seen.insert(r);
            return seen == edges;
        })) << seen.size() << " strips";

        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(button(false));
            // How soon they go is measured in the benchmarks; here only that they do.
            ASSERT_TRUE(wait_until([&] { return source.strips().empty(); }, 2s));
            // Only the left button raises them.
            ASSERT_EQ(xvfb.run({"xdotool", "mousedown", "3"}), 0);
            std::this_thread::sleep_for(250ms);
            EXPECT_TRUE(source.strips().empty());
            ASSERT_EQ(xvfb.run({"xdotool", "mouseup", "3"}), 0);
            ASSERT_TRUE(button(true));
            ASSERT_TRUE(wait_until([&] { return source.strips().size() == 4; }, 2s));
        }
        ASSERT_TRUE(button(false));
        EXPECT_EQ(strips.stop(), std::nullopt);
        EXPECT_EQ(count_logged(logs, Level::Info,
                               "X11 server has no XInput 2 raw button events — the pointer is polled every 100 ms"),
                  xinput ? 0u : 1u);
        logs.sink().clear();
    }
}

// The source sends the positions of one hover; the strip answers each with a refusal,
// and asks for the uri list (once) only when the source offers one.
TEST_F(XdndStripsTest, AHoverOverAStripHarvestsTheOfferedFilesOnce) {
    const std::string uris = "file:///tmp/a%20b.txt\r\n# a comment\r\nfile://localhost/tmp/c\r\n";
    const Paths both{"/tmp/a b.txt", "/tmp/c"};
    const struct {
        const char* what;
        std::vector<std::string> types;
        std::optional<std::string> answer;
        int conversions;
        std::optional<Paths> harvest;
    } cases[] = {
        {"uri list among three types", {"text/plain", "text/uri-list"}, uris, 1, both},
        {"uri list only in the type list", {"text/plain", "UTF8_STRING", "STRING", "text/uri-list"}, uris, 1, both},
        {"no uri list", {"text/plain", "UTF8_STRING", "STRING", "TEXT"}, uris, 0, std::nullopt},
        {"the source refuses the conversion", {"text/uri-list"}, std::nullopt, 1, std::nullopt},
        {"no file among the uris", {"text/uri-list"}, std::string("http://example.org/a\r\nfile://host/b\r\n"), 1,
         std::nullopt},
    };
    Strips strips(xvfb.display(), true);
    ASSERT_TRUE(ready());
    Source source(xvfb.display());
    ASSERT_TRUE(button(true));
    std::optional<xcb_window_t> strip;
    ASSERT_TRUE(wait_until([&] { return (strip = source.right_strip(1280)).has_value(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lock_xdnd_harvest().take();
        source.answer = c.answer;
        source.conversions = 0;
        source.enter(*strip, c.types);
        for (int y = 100; y < 400; y += 100) {
            source.position(*strip, 1279, y);
            auto status = source.next_message("XdndStatus");
            ASSERT_TRUE(status);
            EXPECT_EQ(status->data.data32[0], *strip);
            EXPECT_EQ(status->data.data32[1] & 1u, 0u) << "the strip accepted the drop";
            EXPECT_EQ(status->data.data32[4], static_cast<std::uint32_t>(XCB_NONE)) << "an action was chosen";
        }
        ASSERT_TRUE(source.sync(*strip));
        EXPECT_EQ(source.conversions, c.conversions);
        auto harvest = peek_harvest();
        EXPECT_EQ(harvest ? std::optional(harvest->files) : std::nullopt, c.harvest);
        if (harvest) {
            EXPECT_LT(std::chrono::steady_clock::now() - harvest->at, 5s);
        }
        source.leave(*strip);
    }
    EXPECT_EQ(count_logged(logs, Level::Info, "XDND harvest at an edge strip"), 2u);
    EXPECT_EQ(count_logged(logs, Level::Debug, "XDND source refused the mid-hover conversion"), 1u);
    // A new hover after a leave asks again.
    lock_xdnd_harvest().take();
    source.answer = uris;
    source.conversions = 0;
    source.enter(*strip, {"text/uri-list"});
    source.position(*strip, 1279, 5);
    ASSERT_TRUE(source.next_message("XdndStatus"));
    ASSERT_TRUE(source.sync(*strip));
    EXPECT_EQ(source.conversions, 1);
    EXPECT_TRUE(peek_harvest().has_value());
}

TEST_F(XdndStripsTest, ADropOnAStripIsRefusedAndHarvestsNothing) {
    Strips strips(xvfb.display(), true);
    ASSERT_TRUE(ready());
    Source source(xvfb.display());
    source.answer = "file:///tmp/dropped\r\n";
    ASSERT_TRUE(button(true));
    std::optional<xcb_window_t> strip;
    ASSERT_TRUE(wait_until([&] { return (strip = source.right_strip(1280)).has_value(); }));
    source.enter(*strip, {"text/uri-list"});
    source.drop(*strip);
    auto finished = source.next_message("XdndFinished");
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->data.data32[0], *strip);
    EXPECT_EQ(finished->data.data32[1] & 1u, 0u) << "the strip took the drop";
    // After the drop the conversation is over: a late position converts nothing.
    ASSERT_TRUE(source.sync(*strip));
    EXPECT_EQ(source.conversions, 0);
    EXPECT_FALSE(peek_harvest().has_value());
}

// A drag that ended on a strip (its files harvested) leaves nothing for a crossing made
// after the release: the strips coming down empty the slot, and the backend serves a
// harvest only while the button is not known to be up.
TEST_F(XdndStripsTest, AHarvestDoesNotOutliveTheDrag) {
    X11Capture capture(X11CaptureOptions{xvfb.display(), {}});
    {
        Strips strips(xvfb.display(), true);
        ASSERT_TRUE(ready());
        Source source(xvfb.display());
        source.answer = "file:///tmp/one\r\nfile:///tmp/two\r\n";
        ASSERT_TRUE(button(true));
        std::optional<xcb_window_t> strip;
        ASSERT_TRUE(wait_until([&] { return (strip = source.right_strip(1280)).has_value(); }));
        source.enter(*strip, {"text/uri-list"});
        source.position(*strip, 1279, 500);
        ASSERT_TRUE(source.next_message("XdndStatus"));
        ASSERT_TRUE(source.sync(*strip));
        ASSERT_TRUE(peek_harvest().has_value());
        source.drop(*strip);
        ASSERT_TRUE(source.next_message("XdndFinished"));
        ASSERT_TRUE(button(false));
        ASSERT_TRUE(wait_until([&] { return source.strips().empty(); }));
        EXPECT_FALSE(peek_harvest().has_value());
        EXPECT_EQ(capture.drag_files_at_crossing(), std::nullopt);
    }
    // A fresh harvest whose drag ended with no strips thread to see it: the button decides.
    lock_xdnd_harvest().store(XdndHarvest{std::chrono::steady_clock::now(), {"/tmp/one"}});
    EXPECT_EQ(capture.drag_files_at_crossing(), std::nullopt);
    EXPECT_FALSE(peek_harvest().has_value()) << "a refused harvest stays for the next crossing";
    lock_xdnd_harvest().store(XdndHarvest{std::chrono::steady_clock::now(), {"/tmp/one"}});
    ASSERT_TRUE(button(true));
    EXPECT_EQ(capture.drag_files_at_crossing(), (Paths{"/tmp/one"}));
}

// The motion that reaches the edge meets the strip and the crossing at once: a crossing
// made while the source has yet to hand over its list waits for it, one with the strips up
// and no drag over them does not wait for long.
TEST_F(XdndStripsTest, ACrossingWaitsForAListOnItsWay) {
    X11Capture capture(X11CaptureOptions{xvfb.display(), {}});
    Strips strips(xvfb.display(), true);
    ASSERT_TRUE(ready());
    Source source(xvfb.display());
    source.answer = "file:///tmp/late\r\n";
    source.hold_requests = true;
    ASSERT_TRUE(button(true));
    std::optional<xcb_window_t> strip;
    ASSERT_TRUE(wait_until([&] { return (strip = source.right_strip(1280)).has_value(); }));
    // Strips up, no drag: nothing, and soon.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.drag_files_at_crossing(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    source.enter(*strip, {"text/uri-list"});
    source.position(*strip, 1279, 300);
    ASSERT_TRUE(source.next_message("XdndStatus"));
    ASSERT_TRUE(wait_until([&] {
        source.pump(10ms);
        return !source.held.empty();
    }));
    auto crossing = std::async(std::launch::async, [&] { return capture.drag_files_at_crossing(); });
    // Longer than a drag may take to reach a strip, well within the wait for its list.
    std::this_thread::sleep_for(100ms);
    source.answer_held();
    EXPECT_EQ(crossing.get(), (Paths{"/tmp/late"}));
}

// A drag source holds the pointer (and keyboard) grab until it sees Escape, as GTK does;
// the capture's grab right after cancel_local_drag must find the pointer free.
TEST_F(XdndStripsTest, CancellingTheLocalDragFreesThePointerForTheCapture) {
    auto display = open_x11_display(xvfb.display());
    ASSERT_TRUE(display);
    xcb_connection_t* c = display->conn.get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t override_redirect = 1;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, display->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
    xcb_map_window(c, window);
    ASSERT_TRUE(button(true));
    XcbPtr<xcb_grab_pointer_reply_t> pointer(xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, window, XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr));
    ASSERT_TRUE(pointer);
    ASSERT_EQ(pointer->status, XCB_GRAB_STATUS_SUCCESS);
    XcbPtr<xcb_grab_keyboard_reply_t> keyboard(xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
    ASSERT_TRUE(keyboard);
    ASSERT_EQ(keyboard->status, XCB_GRAB_STATUS_SUCCESS);
    // The drag source: gives both grabs back on Escape, a little later, as a toolkit would.
    std::jthread drag_source([c](std::stop_token stop) {
        while (!stop.stop_requested()) {
            XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(c));
            if (!event) {
                pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
                ::poll(&fd, 1, 20);
                continue;
            }
            const auto& key = *reinterpret_cast<const xcb_key_press_event_t*>(event.get());
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS && key.detail == 9) {
                // Longer than the capture's own grab retries last.
                std::this_thread::sleep_for(200ms);
                xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
                xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
                xcb_flush(c);
                return;
            }
        }
    });

    X11Capture capture(X11CaptureOptions{xvfb.display(), {}});
    auto [tx, rx] = rt::make_unbounded_channel<CaptureEvent>();
    capture.cancel_local_drag();
    ASSERT_TRUE(capture.start(CaptureSink(std::move(tx))));
    ASSERT_TRUE(wait_until([&] { return count_logged(logs, Level::Info, "X11 pointer + keyboard grabbed") > 0; }))
        << "the grab did not succeed";
    for (const auto& r : logs->records()) {
        EXPECT_FALSE(r.message.starts_with("X11 grab failed")) << r.message;
    }
    drag_source.join();
    ASSERT_TRUE(capture.release());
}

TEST(UriListPaths, KeepsLocalFilesOnly) {
    const struct {
        const char* what;
        std::string bytes;
        Paths want;
    } cases[] = {
        {"CR LF lines", "file:///a/b\r\nfile:///c\r\n", {"/a/b", "/c"}},
        {"LF lines, no final line end", "file:///a\nfile:///c", {"/a", "/c"}},
        {"localhost", "file://localhost/srv/x", {"/srv/x"}},
        {"another host", "file://elsewhere/srv/x", {}},
        {"comments and blank lines", "# x\r\n\r\nfile:///k\r\n", {"/k"}},
        {"trailing white space", "file:///k  \t\r\n", {"/k"}},
        {"leading white space", " file:///k\r\n", {}},
        {"other schemes", "http://a/b\r\nsmb://a/b\r\n", {}},
        {"percent escapes in either case", "file:///a%20b/%c3%A9", {"/a b/\xc3\xa9"}},
        {"a raw byte through an escape", "file:///x%FF", {"/x\xff"}},
        {"a bad escape drops the line", "file:///x%2\r\nfile:///x%zz\r\nfile:///x%\r\nfile:///y", {"/y"}},
        {"an escaped NUL", "file:///a%00b\r\nfile:///ok", {"/ok"}},
        {"relative after the host", "file://localhost", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_list_paths(c.bytes), c.want) << c.what;
}

}  // namespace
}  // namespace tandemdesk::platform
