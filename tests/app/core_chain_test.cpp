// Control passing between real cores linked by in-memory sessions: taking control at a
// shared edge, where the pointer enters and comes back, handing on to a third computer,
// refusing a second controller, what the controlling computer does with the packets
// the controlled one sends back, and what a controlled computer lets go of when its
// controller falls silent.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/motion.hpp"
#include "app/transfer/send.hpp"
#include "core/packet.hpp"
#include "platform/capture_event.hpp"
#include "support/core_mesh.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;
using testing::of;
using Lines = std::vector<std::string>;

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
    // A at the origin; B's arrangement place and monitors vary (the places match the
    // desktops, as the cores' own desktop sizes keep them); A's pointer leaves at `at`.
    // B enters 12 px inside the facing side, snapped onto a monitor in a gap.
    const struct {
        const char* what;
        std::vector<platform::ScreenRect> a_monitors;
        core::Place b_place;
        std::vector<platform::ScreenRect> b_monitors;
        platform::PointerPos at;
        std::string warp;
    } cases[] = {
        {"B left of A, halfway down: B's right side", {{0, 0, 1920, 1080}}, {-1920, 0, 1920, 1080},
         {{0, 0, 1920, 1080}}, {0.5, 540}, "inject.warp 1908,540"},
        {"B below the left half of a larger A: A's middle is B's far corner",
         {{0, 0, 3840, 2160}},
         {0, 2160, 1920, 1080},
         {{0, 0, 1920, 1080}},
         {1920, 2159.5},
         "inject.warp 1920,12"},
        {"B's two monitors leave a gap on the right: snapped into the smaller one",
         {{0, 0, 1920, 1080}},
         {-3200, 0, 3200, 1080},
         {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}},
         {0.5, 972},
         "inject.warp 3188,708"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<Mesh::Node> nodes(2);
        nodes[0].options.monitors = t.a_monitors;
        nodes[1].options.monitors = t.b_monitors;
        Mesh m{nodes};
        const auto& a = t.a_monitors[0];
        m.place(0, {a.x, a.y, a.w, a.h});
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
    const std::vector<platform::ScreenRect> tiny{{0, 0, 10, 10}};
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
        {"a monitor too small for the inset: its middle", tiny, core::Edge::Right, 0.9, platform::PointerPos{5, 5}},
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

// Core `i` captures one tap of the left Ctrl key while it drives a peer.
void tap_ctrl(Mesh& m, int i) {
    for (const bool pressed : {true, false}) {
        (void)m.core(i).capture_events.try_send(
            platform::capture::Input{platform::input::Modifier{pressed, platform::ModifierKind::Ctrl}});
    }
    m.settle();
}

// One Ctrl tap on the computer control just went to, 100 ms after a tap before it went
// there, is one tap, not a way home; a second one is.
void expect_one_tap_then_home(Mesh& m, int driven) {
    m.advance(100ms);
    tap_ctrl(m, 0);
    EXPECT_EQ(m.controls(0), driven);
    EXPECT_TRUE(m.records("escape hotkey — releasing remote control").empty());
    m.advance(100ms);
    tap_ctrl(m, 0);
    EXPECT_EQ(m.controls(0), -1);
    EXPECT_EQ(m.records("escape hotkey — releasing remote control").size(), 1u);
}

TEST(CoreChain, ACtrlTapBeforeAHandOffIsNoHalfOfADoubleTapAfterIt) {
    // The user taps Ctrl while driving B and the pointer moves on to C.
    Row r;
    auto& m = r.m;
    tap_ctrl(m, 0);
    m.advance(50ms);
    m.send(1, 0, core::EdgeHandoff{0, m.id(2), core::Edge::Right, 0.5});
    ASSERT_EQ(m.controls(0), 2);
    expect_one_tap_then_home(m, 2);
}

TEST(CoreChain, ACtrlTapOnTheSharedKeyboardIsNoHalfOfADoubleTapAfterACrossing) {
    // A shares its keyboard with B: the user taps Ctrl for B, then flings the pointer
    // across to B at once.
    std::vector<Mesh::Node> nodes(2);
    nodes[0].options.config.share_keyboard = true;
    Mesh m{nodes};
    m.place(0, {0, 0, 1920, 1080});
    m.place(1, {1920, 0, 1920, 1080});
    m.link(0, 1);
    m.core(0).geometry->pointer = {960, 540};
    m.advance(600ms, 10ms);
    for (const bool pressed : {true, false}) {
        (void)m.core(0).capture_events.try_send(platform::capture::ForwardedKey{platform::input::Key{224, 0, pressed}});
    }
    m.settle();
    ASSERT_EQ(of<core::KeyDown>(m.wire(0, 1)).size(), 1u);
    m.core(0).geometry->pointer = {1919.5, 540};
    m.advance(30ms, 10ms);
    ASSERT_EQ(m.controls(0), 1);
    expect_one_tap_then_home(m, 1);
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
    EXPECT_FALSE(m.core(0).state().control.peer_local_hand.has_value());
    EXPECT_TRUE(m.injected(0).empty());
}

TEST(CoreChain, PointerHeldFromTheDrivenPeer) {
    const struct {
        const char* what;
        bool by_third;
        bool paused;
    } cases[] = {
        {"its own hand took the pointer: paused", false, true},
        {"naming a third computer: ignored", true, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Row r;
        auto& m = r.m;
        std::optional<core::DeviceId> by = t.by_third ? m.id(2) : m.id(1);
        m.send(1, 0, core::PointerHeld{0, by});
        EXPECT_EQ(m.core(0).state().control.peer_local_hand.has_value(), t.paused);
        EXPECT_EQ(m.records("PointerHeld naming a third machine — ignored").size(), t.by_third ? 1u : 0u);
    }
    // Paused, then resumed by a PointerHeld naming nobody.
    Row r;
    auto& m = r.m;
    m.send(1, 0, core::PointerHeld{0, m.id(1)});
    ASSERT_TRUE(m.core(0).state().control.peer_local_hand.has_value());
    m.send(1, 0, core::PointerHeld{0, std::nullopt});
    EXPECT_FALSE(m.core(0).state().control.peer_local_hand.has_value());
    const auto hands = m.core(0).take_ui_of<ui::PeerLocalHand>();
    ASSERT_EQ(hands.size(), 2u);
    EXPECT_TRUE(hands[0].paused);
    EXPECT_FALSE(hands[1].paused);
}

TEST(CoreChain, FocusFromPeersTracksWhoHoldsIt) {
    Mesh m{3};
    m.link(0, 1);
    m.link(0, 2);
    m.core(0).state().control.focus_held = true;
    m.wire(0, 1);
    m.wire(0, 2);

    // B takes the focus: A's own hold goes, and A tells both peers.
    m.send(1, 0, core::Focus{0, true});
    EXPECT_EQ(m.core(0).state().control.active_peer, m.id(1));
    EXPECT_FALSE(m.core(0).state().control.focus_held);
    for (int peer : {1, 2}) {
        const auto told = of<core::Focus>(m.wire(0, peer));
        ASSERT_EQ(told.size(), 1u);
        EXPECT_FALSE(told[0].held);
    }

    // C letting go does not take it from B; B letting go does.
    m.send(2, 0, core::Focus{0, false});
    EXPECT_EQ(m.core(0).state().control.active_peer, m.id(1));
    m.send(1, 0, core::Focus{0, false});
    EXPECT_FALSE(m.core(0).state().control.active_peer.has_value());
    int heard_by_a = 0;
    for (const auto& rec : m.records("peer focus")) heard_by_a += rec.get("from") != m.id(0).to_string();
    EXPECT_EQ(heard_by_a, 3);
}

TEST(CoreChain, FocusWhileControlledKeepsOurHold) {
    Row r;
    auto& m = r.m;
    // B is controlled by A and holds the focus for it; C claiming it changes who is
    // active, not B's hold.
    ASSERT_TRUE(m.core(1).state().control.focus_held);
    m.send(2, 1, core::Focus{0, true});
    EXPECT_EQ(m.core(1).state().control.active_peer, m.id(2));
    EXPECT_TRUE(m.core(1).state().control.focus_held);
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

TEST(CoreChain, ARefusedCrossingBringsThePointerHomeWhereItLeft) {
    // B sits 540 lower than A: A's height 810 is B's 270. Whatever makes B refuse, its
    // EdgeLeave carries the height in A's terms and A comes home at 810, not at 270.
    const struct {
        const char* what;
        bool controlled_by_c;  // else B's entry warp fails
        const char* log;
    } cases[] = {
        {"B is already controlled by C", true, "already in a control chain — bouncing EdgeEnter"},
        {"B's entry warp fails", false, "cannot accept control — bouncing it back"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Mesh m{3};
        m.place(0, {0, 0, 1920, 1080});
        m.place(1, {1920, 540, 1920, 1080});
        m.place(2, {3840, 540, 1920, 1080});
        m.link(0, 1);
        m.link(1, 2);
        if (t.controlled_by_c) {
            push_pointer(m, 2, 0.5, 540);
            ASSERT_EQ(m.controlled_by(1), 2);
        } else {
            m.core(1).injector->fails = platform::PlatformError::api("uinput write: No such device");
        }
        m.wire(1, 0);
        m.core(0).journal.clear();

        push_pointer(m, 0, 1919.5, 810);

        const auto enters = of<core::EdgeEnter>(m.wire(0, 1));
        ASSERT_EQ(enters.size(), 1u);
        EXPECT_DOUBLE_EQ(enters[0].position, 0.25);
        const auto wire = m.wire(1, 0);
        const auto leaves = of<core::EdgeLeave>(wire);
        ASSERT_EQ(leaves.size(), 1u);
        EXPECT_DOUBLE_EQ(leaves[0].position, 0.75);
        EXPECT_EQ(m.records(t.log).size(), 1u);
        EXPECT_EQ(m.controls(0), -1);
        EXPECT_EQ(m.controlled_by(1), t.controlled_by_c ? 2 : -1);
        EXPECT_EQ(capture_calls(m, 0, "capture.release_at"), Lines{"capture.release_at 1908,810"});
        EXPECT_EQ(warps_of(m.injected(0)), Lines{"inject.warp 1908,810"});
    }
}

// A left of B, connected; A's pointer reaches the shared edge `times` times.
struct Pair {
    explicit Pair(std::vector<Mesh::Node> nodes = std::vector<Mesh::Node>(2)) : m(std::move(nodes)) {
        m.place(0, {0, 0, 1920, 1080});
        m.place(1, {1920, 0, 1920, 1080});
        m.link(0, 1);
        m.wire(0, 1);
        m.core(0).take_ui();
        m.logs().sink().clear();
    }
    void cross() { push_pointer(m, 0, 1919.5, 540); }
    void key(std::uint32_t usage, bool pressed) {
        (void)m.core(0).capture_events.try_send(platform::capture::Input{platform::input::Key{usage, 0, pressed}});
        m.settle();
    }
    Mesh m;
};

TEST(CoreHoldGuard, AButtonOrModifierHeldForASilentControllerIsReleased) {
    // A drives B and holds a button or Shift there. When A falls silent (nothing of it
    // reaches B, as over a stalled link) B lets go: a button like a letter key, past the
    // stall guard; a modifier only once A has been silent for 2 s. While A is there and
    // only holds still, B keeps both held: A confirms them every 150 ms.
    using platform::input::Button;
    using platform::input::Key;
    const struct {
        const char* what;
        platform::InputEvent press;
        std::string down, up;  // B's injector calls
        std::chrono::milliseconds kept, released_by;
        const char* log;
    } cases[] = {
        {"left button", Button{true, core::PointerButton::left()}, "inject.button true", "inject.button false", 300ms,
         400ms, "injected button unconfirmed past the stall guard — releasing"},
        {"Shift", Key{225, 0, true}, "inject.key 225 true", "inject.key 225 false", 1900ms, 2100ms,
         "input source silent — releasing the modifiers held for it"},
    };
    for (const auto& t : cases) {
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", t.what, silent ? "A falls silent" : "A holds still"));
            Pair p;
            auto& m = p.m;
            p.cross();
            ASSERT_EQ(m.controlled_by(1), 0);
            m.injected(1);
            (void)m.core(0).capture_events.try_send(platform::capture::Input{t.press});
            m.settle();
            ASSERT_EQ(m.injected(1), Lines{t.down});
            m.wire(0, 1);
            m.logs().sink().clear();
            if (silent) m.stall(0, 1);

            m.advance(t.kept, 10ms);
            EXPECT_TRUE(m.injected(1).empty());
            m.advance(t.released_by - t.kept, 10ms);
            if (!silent) m.advance(1s, 10ms);

            EXPECT_EQ(m.injected(1), silent ? Lines{t.up} : Lines{});
            EXPECT_EQ(m.records(t.log).size(), silent ? 1u : 0u);
            EXPECT_EQ(m.controlled_by(1), 0);
            if (!silent) {
                const auto held = of<core::InputHeld>(m.wire(0, 1));
                EXPECT_GE(held.size(), 6u);
                for (const auto& h : held) EXPECT_TRUE(h.keys.empty());
            }
        }
    }
}

TEST(CoreTakeControl, TakingAndReturningTellTheUiAndThePeers) {
    Pair p;
    auto& m = p.m;
    p.cross();
    ASSERT_EQ(m.controls(0), 1);
    const auto enters = of<core::EdgeEnter>(m.wire(0, 1));
    ASSERT_EQ(enters.size(), 1u);
    EXPECT_EQ(enters[0].edge, core::Edge::Right);
    EXPECT_FALSE(m.core(0).state().control.focus_held);
    auto statuses = control_statuses(m, 0);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].target, (ui::ControlTarget{m.id(1), "B"}));

    return_control_home(m.core(0).state(), true, std::nullopt);
    m.settle();

    const auto leaves = of<core::EdgeLeave>(m.wire(0, 1));
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_DOUBLE_EQ(leaves[0].position, 0.5);
    EXPECT_EQ(m.controlled_by(1), -1);
    EXPECT_TRUE(m.core(0).state().control.focus_held);
    statuses = control_statuses(m, 0);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(statuses[0].target.has_value());
    const auto done = m.records("control returned to local");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].get("target"), m.id(1).to_string());

    // The first-control notice is shown once per run.
    p.cross();
    EXPECT_EQ(m.controls(0), 1);
    EXPECT_EQ(m.core(0).notices,
              Lines{"Controlling another computer / Double-tap Ctrl to bring your mouse back to this computer."});
}

TEST(CoreTakeControl, ReturningHomeWhileLocalDoesNothing) {
    Pair p;
    auto& m = p.m;
    m.core(0).journal.clear();
    return_control_home(m.core(0).state(), true, std::nullopt);
    m.settle();
    EXPECT_TRUE(m.wire(0, 1).empty());
    EXPECT_TRUE(m.logs()->records().empty());
    EXPECT_TRUE(m.core(0).journal.empty());
    EXPECT_TRUE(m.core(0).take_ui().empty());
}

TEST(CoreTakeControl, TheControllingSpanCountsItsKeys) {
    using Stats = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    const struct {
        const char* what;
        Stats at_take, at_return;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"a backend without hook counters", std::nullopt, std::nullopt, {{"sent", "5"}}},
        {"hook counters: the span's share", Stats{{10, 4}}, Stats{{25, 9}},
         {{"sent", "5"}, {"hook_seen", "15"}, {"hook_fwd", "5"}}},
        {"counters that went back count as none", Stats{{10, 4}}, Stats{{3, 9}},
         {{"sent", "5"}, {"hook_seen", "0"}, {"hook_fwd", "5"}}},
        {"counters only at the end: no share", std::nullopt, Stats{{25, 9}}, {{"sent", "5"}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Pair p;
        auto& m = p.m;
        m.core(0).capture->hook_stats = t.at_take;
        p.cross();
        ASSERT_EQ(m.controls(0), 1);
        m.core(0).capture->hook_stats = t.at_return;
        for (auto [usage, pressed] : {std::pair{4u, true}, {4u, false}, {5u, true}, {5u, false}, {6u, true}}) {
            p.key(usage, pressed);
        }
        return_control_home(m.core(0).state(), true, std::nullopt);
        m.settle();

        const auto lines = m.records("controlling span ended — keyboard");
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [name, value] : lines[0].fields) fields.emplace_back(name, value);
        EXPECT_EQ(fields, t.fields);
        EXPECT_EQ(m.core(0).state().control.keys_sent, 0u);
    }
}

TEST(CoreTakeControl, TheControlledSideLetsGoOfEverything) {
    // B's keyboard tally is logged only when the span saw keys.
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "keys were typed" : "no keys");
        Pair p;
        auto& m = p.m;
        p.cross();
        ASSERT_EQ(m.controlled_by(1), 0);
        if (typed) {
            p.key(4, true);
            EXPECT_FALSE(m.core(1).state().control.injected_held.empty());
        }
        m.injected(1);
        m.wire(1, 0);
        return_control_home(m.core(0).state(), true, std::nullopt);
        m.settle();

        EXPECT_EQ(m.controlled_by(1), -1);
        EXPECT_EQ(m.injected(1), Lines{"inject.release_held"});
        EXPECT_TRUE(m.core(1).state().control.injected_held.empty());
        EXPECT_EQ(m.core(1).state().control.injected_modifiers, 0);
        EXPECT_FALSE(m.core(1).state().control.focus_held);
        const auto tally = m.records("controlled span ended — keyboard tally");
        ASSERT_EQ(tally.size(), typed ? 1u : 0u);
        if (typed) {
            EXPECT_EQ(tally[0].get("downs"), "1");
        }
        // B tells A it no longer holds the focus.
        const auto focus = of<core::Focus>(m.wire(1, 0));
        ASSERT_EQ(focus.size(), 1u);
        EXPECT_FALSE(focus[0].held);
    }
}

TEST(CoreTakeControl, OnlyEdgesTowardLiveSessionsAreCrossable) {
    // A in the middle: B right, C left, D above; only B is connected at first.
    Mesh m{4};
    m.place(0, {1920, 1080, 1920, 1080});
    m.place(1, {3840, 1080, 1920, 1080});
    m.place(2, {0, 1080, 1920, 1080});
    m.place(3, {1920, 0, 1920, 1080});
    m.link(0, 1);
    using E = core::Edge;
    auto& a = m.core(0).state();
    EXPECT_EQ(crossable_edges(a), (std::vector<E>{E::Right}));
    EXPECT_EQ(placed_edges(a), (std::vector<E>{E::Right, E::Left, E::Top}));
    m.link(0, 3);
    m.link(0, 2);
    EXPECT_EQ(crossable_edges(a), (std::vector<E>{E::Right, E::Left, E::Top}));
    m.cut(0, 1);
    EXPECT_EQ(crossable_edges(a), (std::vector<E>{E::Left, E::Top}));
}

TEST(CoreTakeControl, AnEdgeTriggeredBackendIsArmedWithTheCrossableEdges) {
    std::vector<Mesh::Node> nodes(2);
    nodes[0].options.edge_triggered = true;
    Pair p(nodes);
    auto& m = p.m;
    auto& a = m.core(0).state();
    m.core(0).journal.clear();
    arm_capture_edges(a);
    a.control.input_locked = true;
    arm_capture_edges(a);
    EXPECT_EQ(capture_calls(m, 0, "capture.arm_edges"), (Lines{"capture.arm_edges 1", "capture.arm_edges 0"}));
}

TEST(CoreTakeControl, AFailingCaptureStartSendsNothingAndTellsTheUserOnce) {
    std::vector<Mesh::Node> nodes(2);
    nodes[0].options.capture_ready = false;
    Pair p(nodes);
    auto& m = p.m;
    m.core(0).capture->start_fails = true;
    m.core(0).capture->drag_files = std::vector<std::filesystem::path>{"/tmp/a.txt"};
    // The notice went out at start; failing crossings do not repeat it.
    EXPECT_TRUE(m.core(0).state().control.capture_notice_sent);
    for (int i = 0; i < 3; ++i) p.cross();

    EXPECT_EQ(m.controls(0), -1);
    EXPECT_TRUE(of<core::EdgeEnter>(m.wire(0, 1)).empty());
    EXPECT_TRUE(of<core::FileDragStart>(m.wire(0, 1)).empty());
    EXPECT_FALSE(m.core(0).state().transfer.drag_crossing.has_value());
    EXPECT_EQ(m.records("input capture failed: unsupported platform: input capture in this session type").size(), 3u);
    EXPECT_TRUE(m.core(0).take_ui_of<ui::CaptureNotice>().empty());
}

TEST(CoreTakeControl, ADragInProgressCrossesAsADrop) {
    Pair p;
    auto& m = p.m;
    m.core(0).capture->drag_files = std::vector<std::filesystem::path>{"/home/u/a.txt", "/home/u/b"};
    m.core(0).journal.clear();
    p.cross();

    const auto wire = m.wire(0, 1);
    std::vector<std::string_view> kinds;
    for (const auto& packet : wire) {
        if (std::holds_alternative<core::EdgeEnter>(packet) || std::holds_alternative<core::FileDragStart>(packet)) {
            kinds.push_back(core::packet_name(packet));
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string_view>{"EdgeEnter", "FileDragStart"}));
    EXPECT_EQ(capture_calls(m, 0, "capture.cancel_local_drag").size(), 1u);
    const auto& a = m.core(0).state();
    ASSERT_TRUE(a.transfer.drag_crossing.has_value());
    EXPECT_EQ(a.transfer.drag_crossing->peer, m.id(1));
    const auto id = a.transfer.drag_crossing->id;
    EXPECT_EQ(of<core::FileDragStart>(wire).at(0).id, id);
    // The transfer of the two dragged paths started under the marker's id.
    const auto started = m.records("starting transfer");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].get("id"), std::to_string(id));
    EXPECT_EQ(started[0].get("job"), transfer_label(TransferSource{TransferSource::Selection{{"/home/u/a.txt", "/home/u/b"}}}));
}

TEST(CoreTakeControl, NoDragNoDrop) {
    Pair p;
    auto& m = p.m;
    m.core(0).capture->drag_files = std::vector<std::filesystem::path>{};
    p.cross();
    EXPECT_EQ(m.controls(0), 1);
    EXPECT_TRUE(of<core::FileDragStart>(m.wire(0, 1)).empty());
    EXPECT_TRUE(capture_calls(m, 0, "capture.cancel_local_drag").empty());
    EXPECT_FALSE(m.core(0).state().transfer.drag_crossing.has_value());
}

TEST(CoreTakeControl, TheCaptureNoticeWaitsUntilTheBackendIsNotReady) {
    Pair p;
    auto& m = p.m;
    auto& capture = *m.core(0).capture;
    capture.start_fails = true;
    p.cross();
    EXPECT_TRUE(m.core(0).take_ui_of<ui::CaptureNotice>().empty());

    capture.ready = false;
    capture.notice = "grant input capture";
    p.cross();
    p.cross();
    const auto notices = m.core(0).take_ui_of<ui::CaptureNotice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "grant input capture");
}

}  // namespace
}  // namespace tandemdesk::app
