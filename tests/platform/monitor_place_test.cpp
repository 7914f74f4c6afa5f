// Virtual-monitor placement against tests/peers/mock_display_config.py on a private bus: where
// the monitor goes for each edge, scale and rotation, the layout shift that keeps positions
// non-negative, the waits for a monitor that shows up late, and every failure text.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/monitor_place.hpp"
#include "runtime/log.hpp"
#include "support/mock_portal.hpp"

namespace tandemdesk::platform::video {
namespace {

using namespace std::chrono_literals;
using core::Edge;
using testing::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* k_target = "tandemdesk_platform::linux::video::place";

Json spec(const std::string& connector) { return Json::array({connector, "ACME", "Screen", "0001"}); }

Json physical(const std::string& connector, int w, int h, Json current = true) {
    Json mode{{"id", std::to_string(w) + "x" + std::to_string(h) + "@60"}, {"width", w}, {"height", h}};
    if (!current.is_null()) mode["current"] = current;
    // A mode that is not the current one comes first: the current one must be looked for.
    Json other{{"id", "640x480@60"}, {"width", 640}, {"height", 480}, {"current", false}};
    return Json{{"spec", spec(connector)}, {"modes", Json::array({other, mode})}};
}

Json logical(const std::string& connector, int x, int y, double scale = 1.0, int transform = 0, bool primary = false) {
    return Json{{"x", x},         {"y", y},
                {"scale", scale}, {"transform", transform},
                {"primary", primary}, {"monitors", Json::array({spec(connector)})}};
}

// One real monitor, primary, 2560 x 1440 at scale 2, and the virtual one (1920 x 1080)
// somewhere the compositor chose.
Json one_screen() {
    return Json{{"serial", 7},
                {"monitors", Json::array({physical("DP-1", 2560, 1440)})},
                {"logical", Json::array({logical("DP-1", 0, 0, 2.0, 0, true)})},
                {"virtual", {{"monitor", physical("Meta-0", 1920, 1080)}, {"logical", logical("Meta-0", 2560, 0)}}}};
}

class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.up()) GTEST_SKIP() << "no dbus-daemon here";
    }

    bool start(const Json& state) {
        bus.stop_mock();
        return bus.start_with({"--state", state.dump()}, {}, "mock_display_config.py");
    }
    PlaceOptions options() const {
        PlaceOptions o;
        o.bus_address = bus.address();
        return o;
    }
    // The positions ApplyMonitorsConfig was given, in order; none when it was not called.
    std::optional<std::vector<std::pair<int, int>>> applied(Json* call_out = nullptr) {
        auto call = bus.wait_call("ApplyMonitorsConfig", 1s);
        if (!call) return std::nullopt;
        if (call_out) *call_out = *call;
        std::vector<std::pair<int, int>> out;
        for (const auto& lm : (*call)["args"]["logical"]) out.emplace_back(lm[0].get<int>(), lm[1].get<int>());
        return out;
    }

    testing::MockPortal bus{false};
    rt::log::ScopedCapture logs;
};

// The virtual monitor shows up in the third query only: two waits, then one apply with the
// whole layout, temporary, on the serial of that reply, and one log line.
TEST_F(Placement, LateMonitorIsPlacedRightOfAScaledPrimary) {
    auto state = one_screen();
    state["virtual_from"] = 3;
    ASSERT_TRUE(start(state));
    const auto began = Clock::now();
    const auto placed = place_virtual_monitor(Edge::Right, 1920, 1080, options());
    const auto took = Clock::now() - began;
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2s);

    for (int n = 1; n <= 3; ++n) {
        auto q = bus.wait_call("GetCurrentState", 1s);
        ASSERT_TRUE(q);
        EXPECT_EQ((*q)["n"], n);
    }
    Json call;
    ASSERT_EQ(applied(&call), (std::vector<std::pair<int, int>>{{0, 0}, {1280, 0}}));
    const auto& args = call["args"];
    EXPECT_EQ(args["serial"], 7);
    EXPECT_EQ(args["method"], 1);
    EXPECT_EQ(args["properties"], Json::object());
    // Every monitor keeps its scale, transform, primary flag and current mode.
    EXPECT_EQ(args["logical"][0], (Json::array({0, 0, 2.0, 0, true, Json::array({Json::array({"DP-1", "2560x1440@60", Json::object()})})})));
    EXPECT_EQ(args["logical"][1],
              (Json::array({1280, 0, 1.0, 0, false, Json::array({Json::array({"Meta-0", "1920x1080@60", Json::object()})})})));
    EXPECT_EQ(bus.calls_within(300ms), std::vector<std::string>{});

    const auto records = logs.sink().records();
    const auto line = std::find_if(records.begin(), records.end(), [](const rt::log::Record& r) {
        return r.target == k_target && r.message == "virtual monitor placed at the device's edge";
    });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->level, rt::log::Level::Info);
    EXPECT_EQ(line->get("edge"), "Right");
    EXPECT_EQ(line->get("x"), "1280");
    EXPECT_EQ(line->get("y"), "0");
}

// Target positions for the edges, rotations, scales and neighbours, after the shift that
// keeps every position non-negative; the positions are listed in the compositor's order.
TEST_F(Placement, PositionsForEachLayout) {
    struct Case {
        const char* label;
        Json state;
        Edge edge;
        std::int32_t w, h;
        std::vector<std::pair<int, int>> expected;
    };
    auto rotated = one_screen();
    rotated["monitors"][0] = physical("DP-1", 1920, 1080);
    rotated["logical"][0] = logical("DP-1", 0, 0, 1.0, 1, true);
    auto flipped_rotated = rotated;
    flipped_rotated["logical"][0]["transform"] = 7;  // flipped, 270°: still odd
    auto upside_down = rotated;
    upside_down["logical"][0]["transform"] = 2;
    // 1365 / 2 is 682.5: halves go away from zero.
    auto half = one_screen();
    half["monitors"][0] = physical("DP-1", 1365, 768);
    // A second, non-primary monitor first in the list, to the right of the primary.
    auto two = one_screen();
    two["monitors"].push_back(physical("HDMI-1", 1920, 1080));
    two["logical"] = Json::array({logical("HDMI-1", 1280, 0), logical("DP-1", 0, 0, 2.0, 0, true)});
    auto offset = one_screen();
    offset["logical"][0]["x"] = 100;
    offset["logical"][0]["y"] = 50;

    const std::vector<Case> cases = {
        {"right of scale 2", one_screen(), Edge::Right, 1920, 1080, {{0, 0}, {1280, 0}}},
        {"left: everything shifts right", one_screen(), Edge::Left, 1920, 1080, {{1920, 0}, {0, 0}}},
        {"top: everything shifts down", one_screen(), Edge::Top, 1920, 1080, {{0, 1080}, {0, 0}}},
        {"bottom of scale 2", one_screen(), Edge::Bottom, 1920, 1080, {{0, 0}, {0, 720}}},
        {"right of a rotated anchor", rotated, Edge::Right, 1920, 1080, {{0, 0}, {1080, 0}}},
        {"below a rotated anchor", rotated, Edge::Bottom, 1920, 1080, {{0, 0}, {0, 1920}}},
        {"right of a flipped rotated anchor", flipped_rotated, Edge::Right, 1920, 1080, {{0, 0}, {1080, 0}}},
        {"right of an upside-down anchor", upside_down, Edge::Right, 1920, 1080, {{0, 0}, {1920, 0}}},
        {"half a pixel", half, Edge::Right, 1920, 1080, {{0, 0}, {683, 0}}},
        {"left with a neighbour", two, Edge::Left, 1280, 720, {{2560, 0}, {1280, 0}, {0, 0}}},
        {"right of an offset anchor", offset, Edge::Right, 1920, 1080, {{0, 0}, {1280, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(c.state));
        const auto placed = place_virtual_monitor(c.edge, c.w, c.h, options());
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(applied(), c.expected);
    }
}

// A monitor already where it belongs: success, nothing applied, nothing logged. The layout that
// one call applies is the one the next call finds placed.
TEST_F(Placement, AlreadyPlacedAppliesNothing) {
    auto state = one_screen();
    state["virtual"]["logical"]["x"] = 1280;
    ASSERT_TRUE(start(state));
    ASSERT_TRUE(place_virtual_monitor(Edge::Right, 1920, 1080, options()));
    EXPECT_EQ(bus.calls_within(300ms), std::vector<std::string>{"GetCurrentState"});

    ASSERT_TRUE(start(one_screen()));
    ASSERT_TRUE(place_virtual_monitor(Edge::Left, 1920, 1080, options()));
    ASSERT_TRUE(applied());
    ASSERT_TRUE(place_virtual_monitor(Edge::Left, 1920, 1080, options()));
    EXPECT_EQ(bus.calls_within(300ms), std::vector<std::string>{"GetCurrentState"});
    std::size_t lines = 0;
    for (const auto& r : logs.sink().records()) lines += r.target == k_target;
    EXPECT_EQ(lines, 1u);
}

TEST_F(Placement, FailuresLeaveTheLayoutAlone) {
    struct Case {
        const char* label;
        Json state;
        std::string text;  // a prefix
    };
    auto virtual_primary = one_screen();
    virtual_primary["logical"][0]["primary"] = false;
    virtual_primary["virtual"]["logical"]["primary"] = true;
    auto nobody_primary = one_screen();
    nobody_primary["logical"][0]["primary"] = false;
    auto no_current = one_screen();
    no_current["monitors"][0] = physical("DP-1", 2560, 1440, nullptr);
    // Only a boolean true says "current".
    auto text_current = one_screen();
    text_current["monitors"][0] = physical("DP-1", 2560, 1440, "yes");
    auto unknown_anchor = one_screen();
    unknown_anchor["logical"][0]["monitors"] = Json::array({spec("DP-9")});
    auto virtual_no_mode = one_screen();
    virtual_no_mode["virtual"]["monitor"] = physical("Meta-0", 1920, 1080, false);
    auto refusing = one_screen();
    refusing["refuse"] = true;
    // A scale of 0 makes the anchor endlessly wide: the target must not wrap around.
    auto zero_scale = one_screen();
    zero_scale["monitors"].push_back(physical("HDMI-1", 1920, 1080));
    zero_scale["logical"] = Json::array({logical("HDMI-1", 0, 0), logical("DP-1", 100, 0, 0.0, 0, true)});

    const std::vector<Case> cases = {
        {"only the virtual one is primary", virtual_primary, "no primary monitor to anchor placement"},
        {"nobody is primary", nobody_primary, "no primary monitor to anchor placement"},
        {"anchor without a current mode", no_current, "primary monitor has no current mode"},
        {"anchor's current flag is a text", text_current, "primary monitor has no current mode"},
        {"anchor's monitor is unknown", unknown_anchor, "primary monitor has no current mode"},
        {"virtual monitor without a current mode", virtual_no_mode, "Meta-0 has no current mode"},
        {"anchor of scale 0", zero_scale, "the layout does not fit"},
        {"apply refused", refusing,
         "ApplyMonitorsConfig refused: org.freedesktop.DBus.Error.AccessDenied: the configuration changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(start(c.state));
        const auto placed = place_virtual_monitor(Edge::Right, 1920, 1080, options());
        ASSERT_FALSE(placed);
        EXPECT_TRUE(placed.error().starts_with(c.text)) << placed.error();
        // One query, and no apply unless the compositor was the one to refuse.
        const auto calls = bus.calls_within(300ms);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "GetCurrentState");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetCurrentState"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyMonitorsConfig"), c.state.value("refuse", false) ? 1 : 0);
    }
    for (const auto& r : logs.sink().records()) EXPECT_NE(r.target, k_target) << r.message;
}

TEST_F(Placement, MonitorThatNeverAppearsEndsAfterTwentyQueries) {
    auto state = one_screen();
    state.erase("virtual");
    ASSERT_TRUE(start(state));
    auto o = options();
    o.retry_interval = 10ms;
    const auto placed = place_virtual_monitor(Edge::Right, 1920, 1080, o);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "the virtual monitor never appeared in the config");
    const auto calls = bus.calls_within(300ms);
    EXPECT_EQ(calls, std::vector<std::string>(20, "GetCurrentState"));
}

TEST_F(Placement, WithoutMutter) {
    // Nobody owns the name on this bus.
    const auto missing = place_virtual_monitor(Edge::Right, 1920, 1080, options());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("GetCurrentState: org.freedesktop.DBus.Error.ServiceUnknown")) << missing.error();

    PlaceOptions no_bus;
    no_bus.bus_address = "unix:path=/nonexistent/td-no-bus";
    const auto unreachable = place_virtual_monitor(Edge::Right, 1920, 1080, no_bus);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("session bus: ")) << unreachable.error();
}

TEST_F(Placement, UnansweredQueryEndsAtTheCallBound) {
    auto state = one_screen();
    state["hang"] = true;
    ASSERT_TRUE(start(state));
    auto o = options();
    o.call_timeout = 300ms;
    const auto began = Clock::now();
    const auto placed = place_virtual_monitor(Edge::Right, 1920, 1080, o);
    EXPECT_LT(Clock::now() - began, 2s);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().starts_with("GetCurrentState: ")) << placed.error();
}

}  // namespace
}  // namespace tandemdesk::platform::video
