// X11Screen against a private Xvfb (with and without RandR), and its monitor choice and
// bounding box on synthetic monitor lists.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/x11/x11_screen.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

using testing::Xvfb;
using namespace std::chrono_literals;

// Compares X11Screen with what a real X server was told to show, and its list helpers with
// hand-made monitors. open_screen() connects to the given Xvfb and moves the connection into the
// screen; a failed connect is recorded as a test failure and an empty display is passed on. Plain
// looks report the state at the time of the call. Lagged looks return the answer to the question
// the previous lagged look left out and send the next one, so in those tests the number and order
// of calls decide the expected values.
X11Screen open_screen(const Xvfb& xvfb) {
    auto display = open_x11_display(xvfb.display());
    EXPECT_TRUE(display) << (display ? "" : display.error().text());
    return X11Screen(display ? std::move(*display) : X11Display{});
}

TEST(X11Screen, MonitorsComeFromRandrElseTheRoot) {
    const ScreenRect root{0, 0, 1280, 1024};
    const struct {
        const char* what;
        // nullopt stands for a server without RandR, an empty list for RandR naming no monitor;
        // both fall back to the root rectangle.
        std::optional<std::vector<ScreenRect>> randr;
        std::vector<ScreenRect> want;
    } cases[] = {
        {"no RandR", std::nullopt, {root}},
        {"RandR lists none", std::vector<ScreenRect>{}, {root}},
        {"one monitor", std::vector<ScreenRect>{{0, 0, 1920, 1080}}, {{0, 0, 1920, 1080}}},
        {"server order kept", std::vector<ScreenRect>{{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}},
         {{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}}},
    };
    for (const auto& c : cases) EXPECT_EQ(monitors_or_root(c.randr, root), c.want) << c.what;
}

TEST(X11Screen, BoundingBoxHoldsEveryMonitor) {
    const struct {
        const char* what;
        std::vector<ScreenRect> monitors;
        // The box runs from the smallest left and top to the largest right and bottom. For "left
        // of the origin" that is x from -1280 to 1920, so 3200 wide, and the taller height of
        // 1080. With no monitors it is 1920 x 1080 at the origin, not an empty box.
        ScreenRect want;
    } cases[] = {
        {"none", {}, {0, 0, 1920, 1080}},
        {"one", {{0, 0, 2560, 1440}}, {0, 0, 2560, 1440}},
        {"side by side, second taller", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1440}}, {0, 0, 3200, 1440}},
        {"stacked, listed bottom first", {{0, 1080, 1920, 1080}, {0, 0, 1920, 1080}}, {0, 0, 1920, 2160}},
        {"offset origin", {{100, 50, 800, 600}, {900, 50, 800, 600}}, {100, 50, 1600, 600}},
        {"left of the origin", {{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}}, {-1280, 0, 3200, 1080}},
    };
    for (const auto& c : cases) EXPECT_EQ(bounding_box(c.monitors), c.want) << c.what;
}

TEST(X11Screen, ReportsTheDisplayOfTheServer) {
    const struct {
        const char* what;
        int width;
        int height;
        // Passed on to Xvfb; switching RANDR off forces the fall back to the root window.
        std::vector<std::string> extra;
    } cases[] = {
        {"RandR monitor", 1024, 768, {}},
        {"root window without RandR", 800, 600, {"-extension", "RANDR"}},
    };
    for (const auto& c : cases) {
        Xvfb xvfb(c.width, c.height, c.extra);
        auto screen = open_screen(xvfb);
        auto rects = screen.monitor_rects();
        ASSERT_TRUE(rects) << c.what;
        // The casts are needed because an int variable does not convert to double inside braces.
        EXPECT_EQ(*rects, (std::vector<ScreenRect>{{0, 0, static_cast<double>(c.width), static_cast<double>(c.height)}}))
            << c.what;
    }
}

TEST(X11Screen, MonitorsSetWithXrandrComeInTheServersOrder) {
    using Monitor = std::vector<std::string>;  // name, geometry, output
    const struct {
        const char* what;
        // The geometry reads width/mm x height/mm + x + y: "640/100x1024/100+640+0" is 640 x 1024
        // pixels at x = 640. With "none" the monitor names no output, so the output's own monitor
        // of 1280 x 1024 stays in the list.
        std::vector<Monitor> set;
        std::vector<ScreenRect> want;
    } cases[] = {
        // A monitor that names the output takes the place of the output's own one.
        {"two halves, right one set first",
         {{"right", "640/100x1024/100+640+0", "none"}, {"left", "640/100x1024/100+0+0", "screen"}},
         {{640, 0, 640, 1024}, {0, 0, 640, 1024}}},
        {"two without the output, then the output's own",
         {{"top", "1280/100x512/100+0+0", "none"}, {"bottom", "1280/100x512/100+0+512", "none"}},
         {{0, 0, 1280, 512}, {0, 512, 1280, 512}, {0, 0, 1280, 1024}}},
        {"one in place of the output", {{"only", "800/100x600/100+100+50", "screen"}}, {{100, 50, 800, 600}}},
    };
    for (const auto& c : cases) {
        // A server for each case, since monitors set with xrandr stay on the server and would show
        // up in the next one.
        Xvfb xvfb;
        for (const auto& m : c.set) ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", m[0], m[1], m[2]}), 0) << c.what;
        auto screen = open_screen(xvfb);
        auto rects = screen.monitor_rects();
        ASSERT_TRUE(rects) << c.what;
        EXPECT_EQ(*rects, c.want) << c.what;
    }
}

TEST(X11Screen, PointerPositionFollowsTheServer) {
    Xvfb xvfb;
    auto screen = open_screen(xvfb);
    // Includes both extremes of the 1280 x 1024 screen: the last pixel is (1279, 1023).
    const PointerPos moves[] = {{10, 20}, {640, 512}, {1279, 1023}, {0, 0}};
    for (const auto& m : moves) {
        // The cast to int matters: std::to_string of a double would give "10.000000".
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", std::to_string(static_cast<int>(m.x)),
                            std::to_string(static_cast<int>(m.y))}),
                  0);
        auto pos = screen.pointer_position();
        ASSERT_TRUE(pos);
        EXPECT_EQ(*pos, m);
    }
}

// The lagged look answers with what the server said when the previous look asked.
TEST(X11Screen, LaggedPointerLookAnswersOneLookLate) {
    Xvfb xvfb;
    auto screen = open_screen(xvfb);
    const auto move = [&](int x, int y) {
        // A failed ASSERT here leaves only the lambda; the test goes on with the pointer where it
        // was.
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
    };
    move(10, 20);
    auto now = screen.pointer_position_lagged();  // nothing asked yet: answered at once
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, (PointerPos{10, 20}));
    move(300, 400);
    auto late = screen.pointer_position_lagged();
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, (PointerPos{10, 20})) << "asked before the move, so answered from before it";
    // The question behind this answer went out with the look before, after the move to (300, 400).
    auto next = screen.pointer_position_lagged();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (PointerPos{300, 400}));
    // A plain look between two lagged ones changes neither.
    move(5, 6);
    EXPECT_EQ(screen.pointer_position().value_or(PointerPos{}), (PointerPos{5, 6}));
    // This question was sent before the move to (5, 6); the one this look sends is answered on the
    // next line.
    EXPECT_EQ(screen.pointer_position_lagged().value_or(PointerPos{}), (PointerPos{300, 400}));
    EXPECT_EQ(screen.pointer_position_lagged().value_or(PointerPos{}), (PointerPos{5, 6}));
}

TEST(X11Screen, LaggedMonitorLookAnswersOneLookLate) {
    Xvfb xvfb;
    auto screen = open_screen(xvfb);
    const std::vector<ScreenRect> whole{{0, 0, 1280, 1024}};
    // A failed look turns into an empty list, which matches none of the expected ones, so it fails
    // the comparison without being dereferenced.
    EXPECT_EQ(screen.monitor_rects_lagged().value_or(std::vector<ScreenRect>{}), whole);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "left", "640/100x1024/100+0+0", "screen"}), 0);
    EXPECT_EQ(screen.monitor_rects_lagged().value_or(std::vector<ScreenRect>{}), whole) << "asked before the change";
    // Asked by the previous look, which already ran after xrandr, so the left half replaces the
    // whole screen.
    EXPECT_EQ(screen.monitor_rects_lagged().value_or(std::vector<ScreenRect>{}),
              (std::vector<ScreenRect>{{0, 0, 640, 1024}}));
    EXPECT_EQ(screen.monitor_rects().value_or(std::vector<ScreenRect>{}), (std::vector<ScreenRect>{{0, 0, 640, 1024}}));

    // Without RandR the root's geometry answers at once, every time.
    Xvfb plain(800, 600, {"-extension", "RANDR"});
    auto root = open_screen(plain);
    // Twice, because only the second look could be waiting for an earlier question.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(root.monitor_rects_lagged().value_or(std::vector<ScreenRect>{}), (std::vector<ScreenRect>{{0, 0, 800, 600}}));
    }
}

TEST(X11Screen, ALostServerFailsWithTheStepName) {
    Xvfb xvfb;
    auto screen = open_screen(xvfb);
    // One good look first, so the failures below come from losing the server and not from
    // connecting.
    ASSERT_TRUE(screen.monitor_rects());
    xvfb.kill();
    auto pos = screen.pointer_position();
    ASSERT_FALSE(pos);
    EXPECT_EQ(pos.error().text(), "platform api error: X11 query_pointer reply: connection error");
    auto rects = screen.monitor_rects();
    ASSERT_FALSE(rects);
    // A lost connection is an error here, not a reason to fall back to the root, and the text
    // names the request whose reply failed.
    EXPECT_EQ(rects.error().text(), "platform api error: X11 get_geometry reply: connection error");
    // A lagged look with its question out reports the loss as well.
    Xvfb again;
    auto lagged = open_screen(again);
    // These first looks succeed and each leaves a question out, so the server dies with both
    // unanswered.
    ASSERT_TRUE(lagged.monitor_rects_lagged());
    ASSERT_TRUE(lagged.pointer_position_lagged());
    again.kill();
    EXPECT_FALSE(lagged.monitor_rects_lagged());
    EXPECT_FALSE(lagged.pointer_position_lagged());
}

TEST(X11Connection, FailureTexts) {
    EXPECT_EQ(x11_failure_text("connect", "connection error").text(), "platform api error: X11 connect: connection error");
    EXPECT_EQ(x11_reply_failure_text("poll_for_event", "connection error").text(),
              "platform api error: X11 poll_for_event reply: connection error");
    xcb_generic_error_t bad_window{};
    // 3 is BadWindow in the X11 core protocol. With a server error at hand its name ends the text,
    // and the connection may be null.
    bad_window.error_code = 3;
    EXPECT_EQ(x11_reply_failure("query_pointer", nullptr, &bad_window).text(),
              "platform api error: X11 query_pointer reply: BadWindow");
    // A code without a known name is shown as its number.
    EXPECT_EQ(x11_error_name(200), "X error 200");
    auto none = open_x11_display(":4711");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "platform api error: X11 connect: connection error");
}

}  // namespace
}  // namespace tandemdesk::platform
