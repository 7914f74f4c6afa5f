// The session-type choice on a real X server: the core gets the X11 objects, and the
// injector covers every monitor.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/session_backends.hpp"
#include "platform/uinput/uinput_injector.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_screen.hpp"
#include "runtime/log.hpp"
#include "support/xvfb.hpp"

namespace tandemdesk::platform {
namespace {

TEST(X11Session, DisplayOnAnXServerGivesTheX11Backends) {
    using Monitor = std::vector<std::string>;  // name, geometry, output
    // extra goes to the server's command line and set to xrandr. monitors is what the geometry
    // object must report, in that order, and desktop is the rectangle the injector must be built
    // with. A setmonitor geometry reads width/mm x height/mm + x + y, so
    // "1024/100x600/100+1024+168" becomes {1024, 168, 1024, 600}. Together with the left monitor
    // this spans x 0 to 2048 and y 0 to 168 + 600 = 768.
    const struct {
        const char* what;
        std::vector<std::string> extra;
        std::vector<Monitor> set;
        std::vector<ScreenRect> monitors;
        ScreenRect desktop;
    } cases[] = {
        {"the server's one monitor", {}, {}, {{0, 0, 2048, 768}}, {0, 0, 2048, 768}},
        {"without RandR: the root", {"-extension", "RANDR"}, {}, {{0, 0, 2048, 768}}, {0, 0, 2048, 768}},
        // X maps the absolute pointer onto the whole root: the box of all monitors, not the first.
        {"two monitors",
         {},
         {{"right", "1024/100x600/100+1024+168", "none"}, {"left", "1024/100x768/100+0+0", "screen"}},
         {{1024, 168, 1024, 600}, {0, 0, 1024, 768}},
         {0, 0, 2048, 768}},
        {"one monitor off the origin", {}, {{"only", "800/100x600/100+100+50", "screen"}}, {{100, 50, 800, 600}},
         {100, 50, 800, 600}},
    };
    for (const auto& c : cases) {
        testing::Xvfb xvfb(2048, 768, c.extra);
        // Has to come before the backends are chosen, because the desktop rectangle is handed to
        // the injector during that call. Monitors set this way live in the server, so each case
        // starts one of its own.
        for (const auto& m : c.set) ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", m[0], m[1], m[2]}), 0) << c.what;
        rt::log::ScopedCapture logs;
        // A list and not a single value: the comparison below then also proves that the injector
        // was built exactly once.
        std::vector<ScreenRect> desktops;
        auto set = choose_session_backends(SessionEnv{std::nullopt, xvfb.display()},
                                           [&](std::shared_ptr<PointerState> pointer, ScreenRect desktop) {
                                               desktops.push_back(desktop);
                                               return new_uinput_injector(std::move(pointer), desktop);
                                           });
        ASSERT_TRUE(set.capture && set.geometry && set.injector) << c.what;
        auto* capture = dynamic_cast<X11Capture*>(set.capture.get());
        auto* screen = dynamic_cast<X11Screen*>(set.geometry.get());
        ASSERT_NE(capture, nullptr) << c.what;
        ASSERT_NE(screen, nullptr) << c.what;
        // Drag and drop must be the capture object itself, seen through another base. The cast
        // adjusts the pointer to that base so the two can be compared.
        EXPECT_EQ(set.drag_drop, static_cast<DragDrop*>(capture)) << c.what;
        EXPECT_TRUE(logs->contains(rt::log::Level::Info, "X11 session — using the grab-based capture backend")) << c.what;
        EXPECT_FALSE(logs->contains(rt::log::Level::Warn, "X11 connect failed")) << c.what;
        EXPECT_EQ(*screen->monitor_rects(), c.monitors) << c.what;
        EXPECT_EQ(desktops, std::vector<ScreenRect>{c.desktop}) << c.what;
        // The capture thread connects to the same display on its own.
        EXPECT_TRUE(testing::wait_until([&] { return capture->is_ready(); })) << c.what;
    }
}

TEST(X11Session, ADisplayThatDoesNotOpenLeavesTheMachineControlledOnly) {
    rt::log::ScopedCapture logs;
    // Shows only that an injector was still asked for, with whatever rectangle was chosen. The
    // machine can be controlled even though nothing can be captured from it.
    std::optional<ScreenRect> desktop;
    auto set = choose_session_backends(SessionEnv{std::nullopt, ":4711"},
                                       [&](std::shared_ptr<PointerState> pointer, ScreenRect rect) {
                                           desktop = rect;
                                           return new_uinput_injector(std::move(pointer), rect);
                                       });
    EXPECT_EQ(dynamic_cast<X11Capture*>(set.capture.get()), nullptr);
    EXPECT_EQ(dynamic_cast<X11Screen*>(set.geometry.get()), nullptr);
    EXPECT_EQ(set.drag_drop, nullptr);
    EXPECT_TRUE(desktop.has_value());
    EXPECT_TRUE(logs->contains(rt::log::Level::Warn,
                               "X11 connect failed (platform api error: X11 connect: connection error) — controlled-side only"));
    // A capture object exists here as well, so callers need no null check, but it does not report
    // ready.
    EXPECT_FALSE(set.capture->is_ready());
}

}  // namespace
}  // namespace tandemdesk::platform
