// Control passing between real cores linked by in-memory sessions: taking control at a
// shared edge, where the pointer enters and comes back, handing on to a third computer,
// refusing a second controller, and what the controlling computer does with the
// packets the controlled one sends back.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/core/control.hpp"
#include "core/packet.hpp"
#include "platform/capture_event.hpp"
#include "support/core_mesh.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;
using testing::of;
using Lines = std::vector<std::string>;

constexpr core::Place k_full_hd{0, 0, 1920, 1080};

// The local pointer of core `i` rests away from every edge (which arms the crossing),
// then goes to (x, y), where the fast tick sees it.
void push_pointer(Mesh& m, int i, double x, double y) {
    m.core(i).geometry->pointer = {960, 540};
    m.advance(600ms, 10ms);
    m.core(i).geometry->pointer = {x, y};
    m.advance(600ms, 10ms);
}

// Core `i` captures a pointer motion while it controls a peer; the flush sends it.
void capture_motion(Mesh& m, int i, double dx, double dy) {
    (void)m.core(i).capture_events.try_send(platform::capture::Input{platform::input::Motion{dx, dy}});
    m.advance(20ms);
}

Lines warps_of(const Lines& injected) {
    Lines out;
    for (const auto& l : injected) {
        if (l.starts_with("inject.warp")) out.push_back(l);
    }
    return out;
}

Lines capture_calls(Mesh& m, int i, std::string_view prefix) {
    Lines out;
    for (const auto& j : m.core(i).journal) {
        if (j.starts_with(prefix)) out.push_back(j);
    }
    return out;
}

std::vector<ui::ControlStatus> control_statuses(Mesh& m, int i) { return m.core(i).take_ui_of<ui::ControlStatus>(); }

TEST(CoreChain, TheControlledComputerWarpsToTheEntryPoint) {
    // A at the origin; B's arrangement place and monitors vary; A's pointer leaves at
    // `at`. B enters 12 px inside the facing side, snapped onto a monitor in a gap.
    const struct {
        const char* what;
        core::Place b_place;
        std::vector<platform::ScreenRect> b_monitors;
        platform::PointerPos at;
        std::string warp;
    } cases[] = {
        {"B left of A, halfway down: B's right side", {-1920, 0, 1920, 1080}, {{0, 0, 1920, 1080}}, {0.5, 540},
         "inject.warp 1908,540"},
        {"B below A and half as wide: the far end, clamped", {0, 1080, 960, 540}, {{0, 0, 1920, 1080}}, {1900, 1079.5},
         "inject.warp 1920,12"},
        {"B's two monitors leave a gap on the right: snapped into the smaller one",
         {-3200, 0, 3200, 1080},
         {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}},
         {0.5, 972},
         "inject.warp 3188,708"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<Mesh::Node> nodes(2);
        nodes[1].options.monitors = t.b_monitors;
        Mesh m{nodes};
        m.place(0, k_full_hd);
        m.place(1, t.b_place);
        m.link(0, 1);
        m.injected(1);

        push_pointer(m, 0, t.at.x, t.at.y);

        EXPECT_EQ(m.controls(0), 1);
        EXPECT_EQ(m.controlled_by(1), 0);
        EXPECT_EQ(warps_of(m.injected(1)), Lines{t.warp});
    }
}

TEST(CoreChain, EntryPointOnEdge) {
    const std::vector<platform::ScreenRect> one{{0, 0, 1920, 1080}};
    const std::vector<platform::ScreenRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
    const std::vector<platform::ScreenRect> sliver{{0, 0, 1920, 1080}, {1920, 0, 10, 300}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<platform::ScreenRect> rects;
        core::Edge edge;
        double t;
        std::optional<platform::PointerPos> point;
    } cases[] = {
        {"right side, middle", one, core::Edge::Right, 0.5, platform::PointerPos{1908, 540}},
        {"top, beyond the end: on the corner, bounds inclusive", one, core::Edge::Top, 2, platform::PointerPos{1920, 12}},
        {"bottom, before the start", one, core::Edge::Bottom, -1, platform::PointerPos{0, 1068}},
        {"left side of two monitors lies in the first", two, core::Edge::Left, 0.9, platform::PointerPos{12, 972}},
        {"right side below the smaller monitor: snapped into it", two, core::Edge::Right, 0.9,
         platform::PointerPos{3188, 708}},
        {"a monitor too narrow for the inset: its middle", sliver, core::Edge::Right, 0.9,
         platform::PointerPos{1925, 288}},
        {"a position that is no number: the middle", one, core::Edge::Left, nan, platform::PointerPos{12, 540}},
        {"no monitors", {}, core::Edge::Left, 0.5, std::nullopt},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(entry_point_on_edge(t.rects, t.edge, t.t), t.point);
    }
}

// A controls B, which stands right of A, 1080 high and 540 below the top of A's 2160.
struct TallController {
    TallController() : m(nodes()) {
        m.place(0, {0, 0, 3840, 2160});
        m.place(1, {3840, 540, 1920, 1080});
        m.link(0, 1);
        push_pointer(m, 0, 3839.5, 1080);
        m.core(0).journal.clear();
        m.wire(1, 0);
    }
    static std::vector<Mesh::Node> nodes() {
        std::vector<Mesh::Node> n(2);
        n[0].options.monitors = {{0, 0, 3840, 2160}};
        return n;
    }
    Mesh m;
};

TEST(CoreChain, ControlComesBackWhereThePointerLeftThePeer) {
    // B's pointer leaves across its left side at height `y`; A's pointer comes in on
    // A's right side at the matching height. The position is converted once, by B.
    const struct {
        const char* what;
        double y;
        double sent;
        std::string warp;
    } cases[] = {
        {"halfway down B is halfway down A", 540, 0.5, "3828,1080"},
        {"B's top is a quarter down A", 0, 0.25, "3828,540"},
        {"B's bottom is three quarters down A", 1080, 0.75, "3828,1620"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        TallController c;
        auto& m = c.m;
        ASSERT_EQ(m.controls(0), 1);
        m.core(1).geometry->pointer = {12, t.y};

        capture_motion(m, 0, -40, 0);

        const auto leaves = of<core::EdgeLeave>(m.wire(1, 0));
        ASSERT_EQ(leaves.size(), 1u);
        EXPECT_DOUBLE_EQ(leaves[0].position, t.sent);
        EXPECT_EQ(m.controls(0), -1);
        EXPECT_EQ(m.controlled_by(1), -1);
        EXPECT_EQ(capture_calls(m, 0, "capture.release_at"), Lines{"capture.release_at " + t.warp});
        EXPECT_EQ(warps_of(m.injected(0)), Lines{"inject.warp " + t.warp});
        // Nothing goes back to B: it ended the span itself.
        EXPECT_TRUE(of<core::EdgeLeave>(m.wire(0, 1)).empty());
    }
}

TEST(CoreChain, EdgeLeavePositionsThatAreNoNumberComeInAtTheMiddle) {
    TallController c;
    auto& m = c.m;
    m.send(1, 0, core::EdgeLeave{0, std::numeric_limits<double>::infinity()});

    EXPECT_EQ(m.controls(0), -1);
    EXPECT_EQ(warps_of(m.injected(0)), Lines{"inject.warp 3828,1080"});
}

TEST(CoreChain, EdgeLeaveFromAPeerThatNoLongerTouchesComesHomeWithoutAWarp) {
    TallController c;
    auto& m = c.m;
    m.place(1, {9000, 0, 1920, 1080});
    m.core(0).journal.clear();

    m.send(1, 0, core::EdgeLeave{0, 0.5});

    EXPECT_EQ(m.controls(0), -1);
    EXPECT_EQ(capture_calls(m, 0, "capture.release_at"), Lines{"capture.release_at none"});
    EXPECT_TRUE(m.injected(0).empty());
}

TEST(CoreChain, EdgeLeaveWhenTheMonitorsCannotBeReadStillComesHome) {
    TallController c;
    auto& m = c.m;
    m.core(0).geometry->fails = true;

    m.send(1, 0, core::EdgeLeave{0, 0.5});

    EXPECT_EQ(m.controls(0), -1);
    EXPECT_EQ(capture_calls(m, 0, "capture.release_at"), Lines{"capture.release_at none"});
    EXPECT_TRUE(m.injected(0).empty());
}

// A, B and C side by side, all connected; A controls B.
struct Row {
    Row() : m(3) {
        m.place(0, {0, 0, 1920, 1080});
        m.place(1, {1920, 0, 1920, 1080});
        m.place(2, {3840, 0, 1920, 1080});
        m.link(0, 1);
        m.link(0, 2);
        m.link(1, 2);
        push_pointer(m, 0, 1919.5, 540);
        for (int i = 0; i < 3; ++i) {
            m.core(i).take_ui();
            m.injected(i);
            for (int j = 0; j < 3; ++j) {
                if (i != j) m.wire(i, j);
            }
        }
        m.logs().sink().clear();
    }
    Mesh m;
};

TEST(CoreChain, PointerLeavingTheControlledPeerTowardAThirdHandsControlOn) {
    Row r;
    auto& m = r.m;
    ASSERT_EQ(m.controls(0), 1);
    m.core(1).geometry->pointer = {1900, 270};

    capture_motion(m, 0, 40, 0);

    const auto handoffs = of<core::EdgeHandoff>(m.wire(1, 0));
    ASSERT_EQ(handoffs.size(), 1u);
    EXPECT_EQ(handoffs[0].to, m.id(2));
    EXPECT_EQ(handoffs[0].edge, core::Edge::Right);
    EXPECT_DOUBLE_EQ(handoffs[0].position, 0.25);
    const auto enters = of<core::EdgeEnter>(m.wire(0, 2));
    ASSERT_EQ(enters.size(), 1u);
    EXPECT_EQ(enters[0].edge, core::Edge::Right);
    EXPECT_DOUBLE_EQ(enters[0].position, 0.25);

    EXPECT_EQ(m.controls(0), 2);
    EXPECT_EQ(m.controlled_by(1), -1);
    EXPECT_EQ(m.controlled_by(2), 0);
    EXPECT_EQ(warps_of(m.injected(2)), Lines{"inject.warp 12,270"});
    EXPECT_EQ(m.injected(1), Lines{"inject.release_held"});
    // Capture stays on at A all the way.
    EXPECT_TRUE(capture_calls(m, 0, "capture.release_at").empty());
    const auto statuses = control_statuses(m, 0);
    ASSERT_FALSE(statuses.empty());
    ASSERT_TRUE(statuses.back().target.has_value());
    EXPECT_EQ(statuses.back().target->uuid, m.id(2));
    EXPECT_EQ(statuses.back().target->name, "C");

    // From C the input flows on; C's left side leads to B, not A, so when the pointer
    // crosses back there A has no side to bring it in on and only comes home.
    m.core(2).geometry->pointer = {12, 540};
    m.core(0).journal.clear();
    capture_motion(m, 0, -40, 0);
    EXPECT_EQ(of<core::EdgeLeave>(m.wire(2, 0)).size(), 1u);
    EXPECT_EQ(m.controls(0), -1);
    EXPECT_EQ(m.controlled_by(2), -1);
    EXPECT_EQ(capture_calls(m, 0, "capture.release_at"), Lines{"capture.release_at none"});
}

TEST(CoreChain, AHandOffTowardNoLiveComputerComesHome) {
    const struct {
        const char* what;
        bool to_self;
    } cases[] = {
        {"to the controlling computer itself", true},
        {"to a computer without a session", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Row r;
        auto& m = r.m;
        const auto to = t.to_self ? m.id(0) : testing::id_above(m.id(2), 7);
        m.send(1, 0, core::EdgeHandoff{0, to, core::Edge::Right, 0.5});

        EXPECT_EQ(m.controls(0), -1);
        EXPECT_EQ(m.records("handoff target unreachable — control comes home").size(), 1u);
        EXPECT_TRUE(of<core::EdgeEnter>(m.wire(0, 2)).empty());
        EXPECT_EQ(capture_calls(m, 0, "capture.release_at"), Lines{"capture.release_at none"});
    }
}

TEST(CoreChain, ControlChainPacketsFromAPeerWeDoNotDriveAreOnlyLogged) {
    Row r;
    auto& m = r.m;
    // C is not driven by A; B is.
    m.send(2, 0, core::EdgeHandoff{0, m.id(1), core::Edge::Left, 0.5});
    m.send(2, 0, core::PointerHeld{0, m.id(2)});
    m.send(2, 0, core::EdgeLeave{0, 0.5});

    EXPECT_EQ(m.controls(0), 1);
    EXPECT_EQ(m.records("stale EdgeHandoff ignored").size(), 1u);
    EXPECT_EQ(m.records("PointerHeld from a peer we don't control — ignored").size(), 1u);
    EXPECT_FALSE(m.core(0).state().peer_local_hand.has_value());
    EXPECT_TRUE(m.injected(0).empty());
}

TEST(CoreChain, PointerHeldFromTheDrivenPeer) {
    const struct {
        const char* what;
        bool by_third;
        bool by_none;
        bool paused;
    } cases[] = {
        {"its own hand took the pointer: paused", false, false, true},
        {"naming a third computer: ignored", true, false, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Row r;
        auto& m = r.m;
        std::optional<core::DeviceId> by = t.by_third ? m.id(2) : m.id(1);
        m.send(1, 0, core::PointerHeld{0, by});
        EXPECT_EQ(m.core(0).state().peer_local_hand.has_value(), t.paused);
        EXPECT_EQ(m.records("PointerHeld naming a third machine — ignored").size(), t.by_third ? 1u : 0u);
    }
    // Paused, then resumed by a PointerHeld naming nobody.
    Row r;
    auto& m = r.m;
    m.send(1, 0, core::PointerHeld{0, m.id(1)});
    ASSERT_TRUE(m.core(0).state().peer_local_hand.has_value());
    m.send(1, 0, core::PointerHeld{0, std::nullopt});
    EXPECT_FALSE(m.core(0).state().peer_local_hand.has_value());
    const auto hands = m.core(0).take_ui_of<ui::PeerLocalHand>();
    ASSERT_EQ(hands.size(), 2u);
    EXPECT_TRUE(hands[0].held);
    EXPECT_FALSE(hands[1].held);
}

TEST(CoreChain, FocusFromPeersTracksWhoHoldsIt) {
    Mesh m{3};
    m.link(0, 1);
    m.link(0, 2);
    m.core(0).state().focus_held = true;
    m.wire(0, 1);
    m.wire(0, 2);

    // B takes the focus: A's own hold goes, and A tells both peers.
    m.send(1, 0, core::Focus{0, true});
    EXPECT_EQ(m.core(0).state().active_peer, m.id(1));
    EXPECT_FALSE(m.core(0).state().focus_held);
    for (int peer : {1, 2}) {
        const auto told = of<core::Focus>(m.wire(0, peer));
        ASSERT_EQ(told.size(), 1u);
        EXPECT_FALSE(told[0].held);
    }

    // C letting go does not take it from B; B letting go does.
    m.send(2, 0, core::Focus{0, false});
    EXPECT_EQ(m.core(0).state().active_peer, m.id(1));
    m.send(1, 0, core::Focus{0, false});
    EXPECT_FALSE(m.core(0).state().active_peer.has_value());
    EXPECT_EQ(m.records("peer focus").size(), 3u);
}

TEST(CoreChain, FocusWhileControlledKeepsOurHold) {
    Row r;
    auto& m = r.m;
    // B is controlled by A and holds the focus for it; C claiming it changes who is
    // active, not B's hold.
    ASSERT_TRUE(m.core(1).state().focus_held);
    m.send(2, 1, core::Focus{0, true});
    EXPECT_EQ(m.core(1).state().active_peer, m.id(2));
    EXPECT_TRUE(m.core(1).state().focus_held);
}

TEST(CoreChain, ASecondControllerIsBouncedBack) {
    // Someone enters a computer that already takes part in a control chain: it answers
    // EdgeLeave at the same position, the entering computer comes home, and the chain
    // stays as it was.
    const struct {
        const char* what;
        int driver, driven;  // the chain already there
        int intruder, target;
        platform::PointerPos at;  // where the intruder's pointer leaves
    } cases[] = {
        {"B is controlled by A; C enters B", 0, 1, 2, 1, {0.5, 270}},
        {"B controls C; A enters B", 1, 2, 0, 1, {1919.5, 810}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Mesh m{3};
        m.place(0, {0, 0, 1920, 1080});
        m.place(1, {1920, 0, 1920, 1080});
        m.place(2, {3840, 0, 1920, 1080});
        m.link(0, 1);
        m.link(0, 2);
        m.link(1, 2);
        push_pointer(m, t.driver, t.driver < t.driven ? 1919.5 : 0.5, 540);
        ASSERT_EQ(m.controls(t.driver), t.driven);
        m.wire(t.target, t.intruder);
        m.logs().sink().clear();

        push_pointer(m, t.intruder, t.at.x, t.at.y);

        const auto enters = of<core::EdgeEnter>(m.wire(t.intruder, t.target));
        ASSERT_EQ(enters.size(), 1u);
        const auto leaves = of<core::EdgeLeave>(m.wire(t.target, t.intruder));
        ASSERT_EQ(leaves.size(), 1u);
        EXPECT_DOUBLE_EQ(leaves[0].position, enters[0].position);
        EXPECT_EQ(m.records("already in a control chain — bouncing EdgeEnter").size(), 1u);
        EXPECT_EQ(m.controls(t.intruder), -1);
        EXPECT_EQ(m.controls(t.driver), t.driven);
        EXPECT_EQ(m.controlled_by(t.driven), t.driver);
        // The intruder's pointer is put back inside its own edge, where it left.
        const auto releases = capture_calls(m, t.intruder, "capture.release_at");
        ASSERT_FALSE(releases.empty());
        EXPECT_NE(releases.back(), "capture.release_at none");
    }
}

}  // namespace
}  // namespace tandemdesk::app
