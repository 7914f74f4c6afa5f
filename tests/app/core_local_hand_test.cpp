// The person at a controlled computer: its own mouse wins over the controller's for
// 500 ms after it was seen, the takeover is named once per span, every peer hears
// PointerHeld, and the controlling side gives control back when that hand keeps the
// pointer. Detection runs in the fast tick, on the manual clock.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/state/core_state.hpp"
#include "app/control/local_hand.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "controlled_fixture.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Lines;
using controlled_test::Link;
using testing::CoreHarness;
using testing::of;

// These tests play the person at one computer and the peer at the other, then compare what the
// core injected, sent, logged, noticed and told its UI. Most of them work on the controlled side:
// the link enters, the pointer is shifted as a real mouse would shift it, and packets arrive from
// the controller. The last two take the controlling side and feed in a peer's held state directly.
// Reading injected input, peer packets or UI events empties them, so a bare read before a step
// discards older output and the next read shows only what that step caused.
constexpr const char* k_named = "local hand on a controlled machine — naming the takeover state";

// The person at this computer moves its mouse 20 px; the next fast tick sees it.
void local_hand_moves(Link& link) {
    link.h.advance(100ms, 10ms);  // past the entry warp's own motion
    // The position is changed behind the core's back, with no injection to explain it, and the
    // final 10 ms lets one fast tick notice. Shifting before the 100 ms wait could mix this motion
    // with that of the entry warp.
    auto p = link.h.geometry->pointer;
    p.x += 20;
    link.h.geometry->pointer = p;
    link.h.advance(10ms);
}

// Runs the clock until the wall clock reads `ms`.
void advance_to_wall(Link& link, std::uint64_t ms) {
    // Both values are unsigned, so a target already in the past would wrap to an enormous wait. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_GE(ms, link.h.wall_ms());
    link.h.advance(std::chrono::milliseconds(ms - link.h.wall_ms()));
}

// Drains everything queued for peer `i` and keeps only the PointerHeld packets, so packets of
// other types are lost to later reads. A second call returns just what was sent since the first.
std::vector<core::PointerHeld> pointer_held(Link& link, std::size_t i = 0) { return of<core::PointerHeld>(link.to_peer(i)); }

// Ownership includes its last millisecond: input is refused at 500 ms after the sighting and
// accepted at 501. A held left button or a pending drop lets the controller through even at 0 ms,
// when the local hand would otherwise win.
TEST(CoreLocalHand, TheLocalHandOwnsThePointerFor500Ms) {
    const auto other = testing::id_below(core::Uuid{}, 3);
    const struct {
        const char* name;
        std::uint64_t after_ms;  // since the local hand was seen
        // An empty function means the case needs no preparation; it is tested before the call
        // because calling an empty std::function throws.
        std::function<void(Link&)> arrange;
        bool local_hand_wins;
    } cases[] = {
        {"right away", 0, {}, true},
        {"at 500 ms", 500, {}, true},
        {"at 501 ms", 501, {}, false},
        {"left button held", 0, [](Link& l) { l.h.capture->left_held = true; }, false},
        {"a drop pending", 0, [&](Link& l) { l.h.state().transfer.pending_drop = PendingDrop{other, 1, l.h.clock.now()}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.enter();
        local_hand_moves(link);
        const auto stamp = link.h.state().control.local_hand_detector.stamp;
        // A stamp of zero would mean the move went unnoticed, and the times below would count from
        // nothing.
        ASSERT_NE(stamp, 0u);
        if (c.arrange) c.arrange(link);
        // Time is counted from the sighting itself. With an offset of 0 the clock must not have
        // passed the stamp yet, which holds because the sighting falls in the last tick of
        // local_hand_moves.
        advance_to_wall(link, stamp + c.after_ms);
        // Clears the traces of entering and of the local move, so the checks below count only what
        // the next five packets cause.
        link.injected();
        link.to_peer();
        link.h.logs.sink().clear();

        link.send(core::MouseMove{0, 1, 0});
        link.send(core::MouseWarp{0, 100, 100});
        link.send(core::Scroll{0, 0, 15});
        link.send(core::MouseButton{0, core::PointerButton::left(), true, 0});
        link.send(core::MouseButton{0, core::PointerButton::left(), false, 0});
        if (c.local_hand_wins) {
            // Presses are dropped; the release still goes through so nothing stays down.
            EXPECT_EQ(link.injected(), (Lines{"inject.button false"}));
            // Of the five packets only the button press is logged with this text. The motion, warp
            // and scroll are refused as well, but show up merely as missing injections.
            EXPECT_EQ(link.logged("inbound button down dropped — the local hand owns the pointer"), 1);
            const auto held = pointer_held(link);
            ASSERT_EQ(held.size(), 1u);
            // `by` names the machine whose hand has the pointer, here this one; an empty `by`
            // announces that the hand let go. Five packets arriving under one takeover still yield
            // a single announcement.
            EXPECT_EQ(held[0].by, link.h.self());
            EXPECT_TRUE(link.h.state().control.local_hand_active);
        } else {
            EXPECT_EQ(link.injected(), (Lines{"inject.move 1,0", "inject.warp 100,100", "inject.wheel 0,15",
                                              "inject.button true", "inject.button false"}));
            EXPECT_TRUE(pointer_held(link).empty());
            EXPECT_FALSE(link.h.state().control.local_hand_active);
        }
    }
}

// Motion refused during ownership is not saved up. The controller's first accepted move begins
// with a warp to the pointer's present place, so its own idea of the position cannot make the
// pointer jump.
TEST(CoreLocalHand, WhenTheLocalHandLapsesTheFirstMotionStartsWhereItLeftThePointer) {
    Link link;
    link.enter();
    local_hand_moves(link);
    const auto stamp = link.h.state().control.local_hand_detector.stamp;
    link.send(core::MouseMove{0, 4, 4});
    EXPECT_TRUE(link.injected().empty());
    EXPECT_TRUE(link.h.state().control.moves_suppressed);
    ASSERT_EQ(pointer_held(link).size(), 1u);

    // The ownership ends after 500 ms, and the extra 10 ms leaves room for a fast tick to see
    // that. No packet comes from the controller in between, so the release does not depend on one.
    advance_to_wall(link, stamp + 510);
    // The fast tick told the peers the local hand let go.
    const auto released = pointer_held(link);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].by, std::nullopt);

    link.send(core::MouseMove{0, 1, 0});
    // The warp must precede the move. 980 is the x after the 20 px local move from 960, and the
    // earlier 4,4 appears nowhere. Clearing the flag afterwards keeps later moves from warping
    // again.
    EXPECT_EQ(link.injected(), (Lines{"inject.warp 980,540", "inject.move 1,0"}));
    EXPECT_FALSE(link.h.state().control.moves_suppressed);
    EXPECT_TRUE(pointer_held(link).empty());
}

// Two limits work separately: the log line appears once per span of being controlled, the notice
// at most once in 30 s. Over the three spans the log count goes 1, 2, 3 while the notice count
// goes 1, 1, 2.
TEST(CoreLocalHand, TheTakeoverIsNamedOncePerSpanAndShownAtMostEvery30Seconds) {
    Link link;
    const auto shown = [&] { return link.h.notices.size(); };
    const std::string body =
        "Tandemdesk / Studio is controlling this screen. Your mouse wins while you move it — push through Studio's "
        "edge to take control back.";

    link.enter();
    local_hand_moves(link);
    EXPECT_EQ(link.logged(k_named), 1);
    EXPECT_EQ(link.h.notices, (std::vector<std::string>{body}));
    // Seen again in the same span: nothing new.
    link.h.advance(400ms, 10ms);
    // This sighting comes 510 ms after the first, beyond the 500 ms of ownership, yet nothing is
    // named again: the span lasts as long as the control does, not as long as one ownership.
    local_hand_moves(link);
    EXPECT_EQ(link.logged(k_named), 1);

    // A new span names it again; the notice waits for its 30 s.
    link.send(core::EdgeLeave{0, 0.5});
    // Control must really have ended here, or the next entry would not open a new span and the
    // count of 2 would prove nothing.
    ASSERT_FALSE(link.h.state().control.controlled_by);
    link.enter();
    local_hand_moves(link);
    EXPECT_EQ(link.logged(k_named), 2);
    EXPECT_EQ(shown(), 1u);

    link.send(core::EdgeLeave{0, 0.5});
    link.h.advance(30s, 100ms);
    link.enter();
    local_hand_moves(link);
    EXPECT_EQ(link.logged(k_named), 3);
    EXPECT_EQ(shown(), 2u);
}

// The lock is considered first: the second row also has a blocked edge, yet gets the unlock text.
// The hotkey setting matters only when locked, where it decides whether the shortcut or the window
// and tray are suggested.
TEST(CoreLocalHand, TheTakeoverNoticeSaysHowToTakeControlBack) {
    // An id that has no known device name, which makes the text fall back to "the other computer".
    const auto unknown = testing::id_below(core::Uuid{}, 5);
    const struct {
        const char* name;
        bool locked;
        bool hotkeys;
        bool blocked_edge;
        bool known;
        std::string body;
    } cases[] = {
        {"locked, hotkeys on", true, true, false, true, "Input is locked to this screen — press Ctrl+Alt+L to unlock."},
        {"locked, hotkeys off", true, false, true, true,
         "Input is locked to this screen — unlock from the Tandemdesk window or tray."},
        {"an edge that leads nowhere", false, true, true, true,
         "Studio is controlling this screen. That edge doesn't lead to a connected computer — push through the edge "
         "toward Studio to take control back."},
        {"an unknown controller", false, true, false, false,
         "the other computer is controlling this screen. Your mouse wins while you move it — push through the other "
         "computer's edge to take control back."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options o;
        o.config.switch_hotkeys = c.hotkeys;
        Link link(o);
        link.h.state().control.input_locked = c.locked;
        notify_local_hand_takeover(link.h.state(), c.known ? link.peer() : unknown, c.blocked_edge);
        EXPECT_EQ(link.h.notices, (std::vector<std::string>{"Tandemdesk / " + c.body}));
        // The log fields repeat both conditions as they were, even where the notice text reflects
        // only one of them.
        EXPECT_EQ(link.field_of(k_named, "blocked_edge"), (Lines{c.blocked_edge ? "true" : "false"}));
        EXPECT_EQ(link.field_of(k_named, "locked"), (Lines{c.locked ? "true" : "false"}));
    }
}

// Setting the same state twice broadcasts once. The three packets draw their numbers from one
// shared counter, so they are consecutive across peers, not equal.
TEST(CoreLocalHand, EveryPeerHearsEachChangeOnceWithItsOwnNumber) {
    Link link({}, 3);
    auto& s = link.h.state();
    set_local_hand_active(s, true);
    set_local_hand_active(s, true);
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto held = pointer_held(link, i);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].by, link.h.self());
        seqs.push_back(held[0].seq);
    }
    // Sorting keeps the test independent of the order in which the broadcast visits the peers.
    std::ranges::sort(seqs);
    EXPECT_EQ(seqs[1], seqs[0] + 1);
    EXPECT_EQ(seqs[2], seqs[1] + 1);
    EXPECT_EQ(link.field_of("local-hand arbitration transition — broadcasting PointerHeld", "held"),
              (Lines{"true"}));

    set_local_hand_active(s, false);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto held = pointer_held(link, i);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].by, std::nullopt);
    }
}

// One record serves all peers and the latest hold replaces it. When c takes over from b, a later
// release by b must leave c's record alone, and only c's own release clears it. The UI hears of
// changes to the record, not of repeats or stale releases.
TEST(CoreLocalHand, ThePeerRecordFollowsTheLastPeerThatHolds) {
    Link link({}, 2);
    auto& s = link.h.state();
    const auto b = link.peer(0);
    const auto c = link.peer(1);
    link.h.take_ui();
    const struct {
        core::DeviceId peer;
        bool held;
        std::optional<core::DeviceId> recorded;
        bool told;  // the UI heard of it
    } steps[] = {
        {b, false, std::nullopt, false}, {b, true, b, true}, {b, true, b, false},
        {c, true, c, true},              {b, false, c, false}, {c, false, std::nullopt, true},
    };
    // Remembers when c's hold was recorded. A second passes before each step, so if b's stale
    // release restarted the time, the comparison below would fail.
    std::optional<TimePoint> c_since;
    for (const auto& step : steps) {
        // Controlling the recorded peer, so the fast tick keeps the record.
        link.h.advance(1s, 100ms);
        set_peer_local_hand(s, step.peer, step.held);
        // Focus has to match before settle lets the core run, since a record about a peer that is
        // not being controlled gets dropped.
        s.control.focus = step.recorded;
        link.h.settle();
        if (step.recorded == c && step.told) c_since = link.h.clock.now();
        ASSERT_EQ(s.control.peer_local_hand.has_value(), step.recorded.has_value());
        if (step.recorded) {
            EXPECT_EQ(s.control.peer_local_hand->first, *step.recorded);
        }
        if (step.recorded == c) {
            EXPECT_EQ(s.control.peer_local_hand->second, c_since);
        }
        const auto ui = link.h.take_ui_of<ui::PeerLocalHand>();
        if (step.told) {
            EXPECT_EQ(ui, (std::vector<ui::PeerLocalHand>{{"Studio", step.peer, step.held}}));
        } else {
            EXPECT_TRUE(ui.empty());
        }
    }
}

// Release needs both 30 s of the peer's hold and 5 s without captured input here. Being 10 ms
// short of either keeps control, and losing focus drops the record without sending a leave.
TEST(CoreLocalHand, ControlComesHomeWhenThePeersHandKeepsThePointer) {
    const struct {
        const char* name;
        std::chrono::milliseconds held;
        std::chrono::milliseconds quiet;  // since the last captured input here
        bool focus_elsewhere;
        bool released;
        bool edges_reported = false;  // a backend that needs no pointer polling
    } cases[] = {
        {"29.99 s held", 29'990ms, 25s, false, false},
        {"30 s held, 4.99 s quiet", 30s, 4'990ms, false, false},
        {"30 s held, 5 s quiet", 30s, 5s, false, true},
        {"30 s held, 5 s quiet, edges reported by the backend", 30s, 5s, false, true, true},
        {"no longer controlling that peer", 1s, 1s, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options o;
        o.edge_triggered = c.edges_reported;
        Link link(o);
        auto& s = link.h.state();
        const auto t0 = link.h.clock.now();
        s.control.focus = link.peer();
        set_peer_local_hand(s, link.peer(), true);
        // Placed so that exactly `quiet` has passed when the hold reaches `held`. For 30 s and
        // 4.99 s that is t0 + 25.01 s, a time still ahead of the clock when it is set.
        s.control.last_captured_input = t0 + c.held - c.quiet;
        // Done after the hold is recorded, leaving a record for a peer that is no longer
        // controlled; the advance below is what clears it.
        if (c.focus_elsewhere) s.control.focus.reset();
        link.h.settle();
        // Discards the UI event for the hold itself, so that only the clearing can appear in the
        // final comparison.
        link.to_peer();
        link.h.take_ui();
        link.h.advance(c.held, 10ms);

        const auto left = of<core::EdgeLeave>(link.to_peer());
        if (c.released) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].position, 0.5);
            EXPECT_FALSE(s.control.focus);
            EXPECT_EQ(link.h.notices,
                      (std::vector<std::string>{"Tandemdesk / Released control of Studio — its user kept using the mouse."}));
            EXPECT_EQ(link.field_of("peer's local hand kept the pointer — auto-releasing control", "held_secs"),
                      (Lines{"30"}));
        } else {
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(s.control.focus.has_value(), !c.focus_elsewhere);
            EXPECT_TRUE(link.h.notices.empty());
        }
        // Released or no longer relevant, the record goes and the UI hears it.
        const bool cleared = c.released || c.focus_elsewhere;
        EXPECT_EQ(s.control.peer_local_hand.has_value(), !cleared);
        const auto ui = link.h.take_ui_of<ui::PeerLocalHand>();
        std::vector<ui::PeerLocalHand> told;
        if (cleared) told.push_back(ui::PeerLocalHand{"Studio", link.peer(), false});
        EXPECT_EQ(ui, told);
    }
}

}  // namespace
}  // namespace tandemdesk::app
