// The controlled side: becoming controlled at an EdgeEnter, the controller's motion
// leaving the screen (home, on to a third computer, or nowhere), the keyboard gate,
// InputHeld confirmations and the small geometry helpers, through the real core.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/clipboard/clipboard_state.hpp"
#include "app/control/controlled.hpp"
#include "app/state/core_state.hpp"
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
using E = core::Edge;

// Stands for a position that is not a number. The core is expected to treat it as the middle of
// the side, so both the warp and the bounce come out at 0.5. NaN never compares equal to itself,
// so letting it through would fail the checks.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
const std::vector<platform::ScreenRect> k_one{{0, 0, 1920, 1080}};
// The shorter second monitor makes the bounding box 3200 by 1080 and leaves a gap below it, from y
// 720 to 1080 for x beyond 1920. Cases that need a point inside the box but on no monitor use this
// pair.
const std::vector<platform::ScreenRect> k_two{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};

// Changes the monitors alone; the other harness options keep their defaults.
CoreHarness::Options with_monitors(std::vector<platform::ScreenRect> monitors) {
    CoreHarness::Options o;
    o.monitors = std::move(monitors);
    return o;
}

// Sets the sequence number of each packet to 0, so that what was sent can be compared whole with
// literals written with a leading 0.
std::vector<core::Packet> without_seq(std::vector<core::Packet> packets) {
    for (auto& p : packets) p = controlled_test::with_seq(std::move(p), 0);
    return packets;
}

// The edge in the packet is the controller's, so the pointer comes in on our opposite side, 12
// pixels inside it. For Left at 0.25 that is x = 1920 - 12 = 1908 and y = 0.25 * 1080 = 270. A
// position of 7.0 is held to the end of the side, y 1080. With the two monitors, 0.75 gives y 810,
// which lies in the gap, so the pointer lands 12 pixels above the shorter monitor's bottom, at
// 708.
TEST(CoreControlled, EdgeEnterWarpsToTheEntryPointOnThisComputersMonitors) {
    const struct {
        const char* name;
        std::vector<platform::ScreenRect> monitors;
        E edge;  // the controller's edge the pointer crossed
        double position;
        E local;
        platform::PointerPos at;
    } cases[] = {
        {"middle of our right side", k_one, E::Left, 0.5, E::Right, {1908, 540}},
        {"a quarter down our right side", k_one, E::Left, 0.25, E::Right, {1908, 270}},
        {"end of our top side", k_one, E::Bottom, 1.0, E::Top, {1920, 12}},
        {"start of our bottom side", k_one, E::Top, 0.0, E::Bottom, {0, 1068}},
        {"our left side, position beyond the end", k_one, E::Right, 7.0, E::Left, {12, 1080}},
        {"a position that is not a number is the middle", k_one, E::Left, k_nan, E::Right, {1908, 540}},
        {"into the gap below a shorter monitor", k_two, E::Left, 0.75, E::Right, {3188, 708}},
        {"beside the shorter monitor", k_two, E::Left, 0.5, E::Right, {3188, 540}},
    };
    // A new Link for each case keeps one case's controller from turning the next EdgeEnter into a
    // repeated one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(with_monitors(c.monitors));
        link.send(core::EdgeEnter{0, c.edge, c.position});
        EXPECT_EQ(link.injected(), (Lines{fmt::format("inject.warp {},{}", c.at.x, c.at.y)}));
        const auto& s = link.h.state();
        // An ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(s.control.controlled_by);
        EXPECT_EQ(s.control.controlled_by->first, link.peer());
        EXPECT_EQ(s.control.controlled_by->second, c.local);
        // The estimate starts at the warp target itself, so it agrees with the pointer before any
        // motion arrives.
        ASSERT_TRUE(s.control.pointer_estimate);
        EXPECT_EQ(s.control.pointer_estimate->x, c.at.x);
        EXPECT_EQ(s.control.pointer_estimate->y, c.at.y);
        EXPECT_EQ(link.field_of("now controlled by remote", "local_edge"), (Lines{std::string(core::debug_name(c.local))}));
        EXPECT_TRUE(s.control.focus_held);
        // An EdgeLeave here would mean that control had been bounced although the warp succeeded.
        EXPECT_TRUE(of<core::EdgeLeave>(link.to_peer()).empty());
    }
}

// A refused EdgeEnter is answered with an EdgeLeave carrying the same position, so the controller
// can take the pointer back where it left. The refusal must leave our own state alone and inject
// nothing.
TEST(CoreControlled, EdgeEnterThatCannotBeTakenIsBouncedWithItsPosition) {
    const auto other = testing::id_below(core::Uuid{});
    const struct {
        const char* name;
        std::function<void(Link&)> arrange;
        double position;
        // Equals the position sent, except for a position that is not a number, which goes back as
        // 0.5.
        double bounced;
        bool warned;  // "cannot accept control" (not the chain refusal)
    } cases[] = {
        {"controlled by another computer",
         [&](Link& l) { l.h.state().control.controlled_by = std::pair{other, E::Left}; }, 0.3, 0.3, false},
        {"controlling another computer", [&](Link& l) { l.h.state().control.focus = other; }, 0.3, 0.3, false},
        {"controlling, position not a number", [&](Link& l) { l.h.state().control.focus = other; }, k_nan, 0.5, false},
        {"the monitors cannot be read", [](Link& l) { l.h.geometry->fails = true; }, 0.3, 0.3, true},
        {"no monitors at all", [](Link& l) { l.h.geometry->monitors.clear(); }, 0.8, 0.8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        c.arrange(link);
        // Read after arrange, since the first case has already set another controller, and the
        // refused packet must not replace or clear it.
        const auto before = link.h.state().control.controlled_by;
        link.send(core::EdgeEnter{0, E::Left, c.position});
        const auto sent = of<core::EdgeLeave>(link.to_peer());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].position, c.bounced);
        EXPECT_EQ(link.h.state().control.controlled_by, before);
        EXPECT_TRUE(link.injected().empty());
        // The two refusals are told apart by their log line: being in a chain already gives the
        // first message, unreadable or absent monitors give the second, and a case must never log
        // both.
        EXPECT_EQ(link.logged("already in a control chain — bouncing EdgeEnter"), c.warned ? 0 : 1);
        EXPECT_EQ(link.logged("cannot accept control — bouncing it back"), c.warned ? 1 : 0);
    }
}

TEST(CoreControlled, RepeatedEdgeEnterFromTheControllerWarpsAgain) {
    Link link;
    link.enter();
    link.send(core::EdgeEnter{0, E::Right, 0.25});
    EXPECT_EQ(link.injected(), (Lines{"inject.warp 12,270"}));
    EXPECT_TRUE(of<core::EdgeLeave>(link.to_peer()).empty());
    EXPECT_EQ(link.h.state().control.controlled_by->first, link.peer());
}

// When the repeated EdgeEnter is refused, the answer is the same EdgeLeave as for a first one, but
// here a span is already running and has to be closed as well.
TEST(CoreControlled, ARepeatedEdgeEnterThatCannotBeTakenEndsTheSpan) {
    Link link;
    link.enter();
    // Leaves a key down, so the end of the span has something to release.
    link.send(core::KeyDown{0, 4, 0});
    // Reading the injected calls also consumes them. This drops the key press, so the later check
    // sees just what the second EdgeEnter causes.
    link.injected();
    link.h.geometry->fails = true;
    link.send(core::EdgeEnter{0, E::Right, 0.4});
    const auto sent = of<core::EdgeLeave>(link.to_peer());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].position, 0.4);
    // The controller goes home on that EdgeLeave, so nothing of its span may stay here.
    EXPECT_FALSE(link.h.state().control.controlled_by);
    EXPECT_EQ(link.injected(), (Lines{"inject.release_held"}));
    // With the geometry readable again, the motion that follows can be ignored for one reason
    // alone: nobody controls this computer any more.
    link.h.geometry->fails = false;
    link.send(core::MouseMove{0, 1, 1});
    EXPECT_TRUE(link.injected().empty());
}

// A left release from the controller is taken as the drop itself when the pending drop came from
// that controller and waits for a remote release. Otherwise it is an ordinary button release and
// must be injected, or the button would stay down.
TEST(CoreControlled, ALeftReleaseLandsAPendingDropOnlyWhenItIsTheDropsTrigger) {
    // The two facts that decide whether a native drag is really under way. With the press fired
    // and no longer awaited, the release goes to the drag. With no press fired, or one still
    // awaited, the native drop is cancelled and the drop folder is used.
    struct Native {
        bool press_fired;
        bool awaiting_press;
    };
    // In the last case the press has fired but is still awaited, so both steps are expected:
    // cancel the native drop, then inject the release that pairs with the press. In the case
    // before it no press fired, so there is no release to inject.
    const struct {
        const char* name;
        bool from_controller;
        DropTrigger trigger;
        core::PointerButton button;
        std::optional<Native> native;
        Lines journal;
        bool to_drop_folder;
    } cases[] = {
        {"the controller's left release", true, DropTrigger::RemoteRelease, core::PointerButton::left(), std::nullopt,
         {}, true},
        {"a drop that this computer's own release lands", true, DropTrigger::LocalRelease,
         core::PointerButton::left(), std::nullopt, {"inject.button false"}, false},
        {"a drop from another computer", false, DropTrigger::RemoteRelease, core::PointerButton::left(), std::nullopt,
         {"inject.button false"}, false},
        {"the right button", true, DropTrigger::RemoteRelease, core::PointerButton::right(), std::nullopt,
         {"inject.button false"}, false},
        {"a native drag under way gets its release", true, DropTrigger::RemoteRelease, core::PointerButton::left(),
         Native{true, false}, {"inject.button false"}, false},
        {"a native drag that never got its press", true, DropTrigger::RemoteRelease, core::PointerButton::left(),
         Native{false, false}, {"capture.cancel_native_drop"}, true},
        {"a native drag still waiting for its press", true, DropTrigger::RemoteRelease, core::PointerButton::left(),
         Native{true, true}, {"capture.cancel_native_drop", "inject.button false"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two peers, because the drop from another computer is given peer 1 as its source while
        // peer 0 is the controller.
        Link link({}, 2);
        link.enter();
        auto& s = link.h.state();
        s.transfer.pending_drop = PendingDrop{c.from_controller ? link.peer(0) : link.peer(1), 1, s.now(), c.trigger};
        // Made for every case but attached to the drop in the native ones alone. In the others
        // nothing can settle it, so it has to stay Armed.
        auto promise = new_clipboard_promise({}, link.peer(0), 1);
        if (c.native) {
            s.transfer.pending_drop->native = true;
            s.transfer.pending_drop->native_promise = promise;
            s.transfer.pending_drop->press_fired = c.native->press_fired;
            s.transfer.pending_drop->released_at = s.now();
            link.h.capture->awaiting_press = c.native->awaiting_press;
        }
        // Clears what entering logged, so the counts below belong to the button packet.
        link.h.logs.sink().clear();
        link.send(core::MouseButton{0, c.button, false, 0});
        Lines journal;
        // Cancel and inject calls are gathered in one list, so their order is checked along with
        // their presence.
        for (const auto& j : link.h.journal) {
            if (j.starts_with("inject.") || j.starts_with("capture.cancel")) journal.push_back(j);
        }
        EXPECT_EQ(journal, c.journal);
        EXPECT_EQ(link.logged("drop released — landing when the transfer completes"), c.to_drop_folder ? 1 : 0);
        // True for the two native cases whose drag had not engaged. They end as ordinary drops, so
        // the native flag, the promise and the release time must all be gone from the pending
        // drop.
        const bool fell_back = c.native && c.to_drop_folder;
        EXPECT_EQ(link.logged("release with the native session not engaged — using the drop folder"), fell_back ? 1 : 0);
        ASSERT_TRUE(s.transfer.pending_drop);
        EXPECT_EQ(s.transfer.pending_drop->native, c.native && !fell_back);
        // The promise is kept in a local variable because the fallback clears the drop's own
        // pointer to it; its outcome can still be checked here.
        const auto settled = promise->state();
        if (fell_back) {
            // The fallback has to settle the promise as failed and not merely drop it, so that its
            // holder can learn that no data will come by this route.
            ASSERT_TRUE(std::holds_alternative<PastePromise::PullFailed>(settled));
            EXPECT_EQ(std::get<PastePromise::PullFailed>(settled).reason, "the native drag never started");
            EXPECT_FALSE(s.transfer.pending_drop->native_promise);
            EXPECT_FALSE(s.transfer.pending_drop->released_at);
        } else {
            EXPECT_TRUE(std::holds_alternative<PastePromise::Armed>(settled));
        }
    }
}

// Ours is (0, 0, 1920, 1080); the controller came in across our left side.
TEST(CoreControlled, MotionOffTheScreenGoesHomeOnOrStays) {
    // Has the same origin and size as the single default monitor, so pointer coordinates and
    // layout coordinates are the same numbers in this test.
    const core::Place own{0, 0, 1920, 1080};
    const auto unconnected = testing::id_below(core::Uuid{}, 7);
    struct Case {
        const char* name;
        std::vector<std::pair<int, core::Place>> places;  // peer index (-1: unconnected) and place
        platform::PointerPos pointer;
        double dx, dy;
        std::vector<core::Packet> to_controller;
        Lines injected;
        bool still_controlled;
        // The placed neighbour the pointer ran into although it has no session; nullopt when there
        // was no such neighbour.
        std::optional<core::DeviceId> blocked;
        std::function<void(CoreState&)> arrange = {};
    };
    // A pointer at x 5 moved by -10 reaches -5, beyond our left side. Going home, the position is
    // measured along the controller's side if it is placed there: y 810 against a place starting
    // at 540 gives 270 / 1080 = 0.25. If a third computer stands at the entry side, control still
    // goes home, with the position along our own side. Beyond the right side, a third computer
    // gets control through an EdgeHandoff sent to the controller.
    const std::vector<Case> cases = {
        {"across the entry side, a third computer there: our own position",
         {{1, {-1920, 0, 1920, 1080}}, {0, {0, -1080, 1920, 1080}}},
         {5, 270}, -10, 0, {core::EdgeLeave{0, 0.25}}, {"inject.release_held"}, false, std::nullopt},
        {"across the entry side to the controller: its position",
         {{0, {-1920, 540, 1920, 1080}}},
         {5, 810}, -10, 0, {core::EdgeLeave{0, 0.25}}, {"inject.release_held"}, false, std::nullopt},
        {"across another side to the controller",
         {{0, {1920, 0, 1920, 1080}}},
         {1915, 270}, 10, 0, {core::EdgeLeave{0, 0.25}}, {"inject.release_held"}, false, std::nullopt},
        {"on to a third computer",
         {{0, {-1920, 0, 1920, 1080}}, {1, {1920, 540, 1920, 1080}}},
         {1915, 810}, 10, 0, {core::EdgeHandoff{0, {}, E::Right, 0.25}}, {"inject.release_held"}, false, std::nullopt},
        {"a drop in progress stays here",
         {{0, {-1920, 0, 1920, 1080}}, {1, {1920, 0, 1920, 1080}}},
         {1915, 540}, 10, 0, {}, {"inject.move 10,0"}, true, std::nullopt,
         [](CoreState& s) { s.transfer.pending_drop = PendingDrop{s.control.controlled_by->first, 1, s.now()}; }},
        {"input locked: no side is crossed",
         {{0, {-1920, 0, 1920, 1080}}, {1, {1920, 0, 1920, 1080}}},
         {5, 540}, -10, 0, {}, {"inject.move -10,0"}, true, std::nullopt,
         [](CoreState& s) { s.control.input_locked = true; }},
        {"a placed computer without a session is recorded",
         {{0, {-1920, 0, 1920, 1080}}, {-1, {0, -1080, 1920, 1080}}},
         {960, 5}, 0, -10, {}, {"inject.move 0,-10"}, true, unconnected},
        {"nobody across",
         {{0, {-1920, 0, 1920, 1080}}},
         {1915, 540}, 10, 0, {}, {"inject.move 10,0"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 2);
        link.enter();
        // Drops the places the fixture set up, so the layout consists of our own place and the
        // rows of the case.
        link.clear_places();
        link.place_self(own);
        for (const auto& [who, place] : c.places) link.place(who < 0 ? unconnected : link.peer(who), place);
        if (c.arrange) c.arrange(link.h.state());
        link.h.geometry->pointer = c.pointer;
        link.send(core::MouseMove{0, c.dx, c.dy});

        // The ids of the peers are known once the Link exists, so the table leaves the target of a
        // handoff empty and it is filled in here with peer 1.
        auto expected = c.to_controller;
        for (auto& p : expected) {
            if (auto* h = std::get_if<core::EdgeHandoff>(&p)) h->to = link.peer(1);
        }
        auto sent = without_seq(link.to_peer(0));
        // Focus packets are not what this test is about, so they are taken out before the exact
        // comparison.
        std::erase_if(sent, [](const core::Packet& p) { return std::holds_alternative<core::Focus>(p); });
        EXPECT_EQ(sent, expected);
        // The third computer is not told to leave; the handoff is a matter between us and the
        // controller.
        EXPECT_TRUE(of<core::EdgeLeave>(link.to_peer(1)).empty());
        EXPECT_EQ(link.injected(), c.injected);
        EXPECT_EQ(link.h.state().control.controlled_by.has_value(), c.still_controlled);
        EXPECT_EQ(link.h.state().control.unreachable_neighbour, c.blocked);
    }
}

// The motion is injected as received, while the estimate is kept on a monitor. From 3195, a step
// of 10 reaches 3205 and is held at 3200. From 3000,700, a step of 100 down reaches y 800, which
// is inside the bounding box but in the gap, so it is drawn back to 720.
TEST(CoreControlled, InjectedMotionKeepsAnEstimateOnTheMonitors) {
    const struct {
        platform::PointerPos pointer;
        double dx, dy;
        platform::PointerPos estimate;
    } cases[] = {
        {{960, 540}, 5, -3, {965, 537}},
        {{3195, 540}, 10, 0, {3200, 540}},  // nobody across: held at the side
        {{3000, 700}, 0, 100, {3000, 720}},  // below the shorter monitor: onto it
    };
    for (const auto& c : cases) {
        Link link(with_monitors(k_two));
        link.enter();
        // Without neighbours, crossing the right side cannot end the span, which leaves the
        // clamping to be seen.
        link.clear_places();
        link.h.geometry->pointer = c.pointer;
        link.send(core::MouseMove{0, c.dx, c.dy});
        ASSERT_TRUE(link.h.state().control.pointer_estimate);
        EXPECT_EQ(link.h.state().control.pointer_estimate->x, c.estimate.x);
        EXPECT_EQ(link.h.state().control.pointer_estimate->y, c.estimate.y);
        EXPECT_EQ(link.injected(), (Lines{fmt::format("inject.move {},{}", c.dx, c.dy)}));
    }
}

// An unreadable pointer refuses a new EdgeEnter but does not end a running span. The motion still
// goes out as a relative step, and the estimate is cleared, since keeping the old one would report
// a place the pointer has left.
TEST(CoreControlled, MotionIsInjectedRelativeWhenThePointerCannotBeRead) {
    Link link;
    link.enter();
    link.h.geometry->fails = true;
    link.send(core::MouseMove{0, 3, 4});
    EXPECT_EQ(link.injected(), (Lines{"inject.move 3,4"}));
    EXPECT_FALSE(link.h.state().control.pointer_estimate);
    EXPECT_TRUE(link.h.state().control.controlled_by);
}

// A second source may take the keyboard once the owner's last key and the last local key are both
// at least 800 ms old. The limit itself counts as old enough: 799 ms is refused and 800 ms is
// accepted.
TEST(CoreControlled, KeyboardGoesToOneSourceAtATime) {
    struct Case {
        const char* name;
        std::chrono::milliseconds owner_age;   // since the controller's last key
        std::optional<std::chrono::milliseconds> local_idle;
        bool taken;
    };
    // The first two rows vary the owner's age with no local key use reported. The last two set the
    // owner's age to 5 s, well past the limit, so the local keyboard decides alone.
    const Case cases[] = {
        {"second source 799 ms after the owner", 799ms, std::nullopt, false},
        {"second source 800 ms after the owner", 800ms, std::nullopt, true},
        {"local keyboard used 799 ms ago", 5s, 799ms, false},
        {"local keyboard used 800 ms ago", 5s, 800ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options o;
        // Peer 1 never enters and so does not control this computer; with the shared keyboard on,
        // its keys still reach the gate.
        o.config.share_keyboard = true;
        Link link(o, 2);
        link.enter(0);
        link.send(core::KeyDown{0, 4, 0}, 0);
        ASSERT_EQ(link.injected(), (Lines{"inject.key 4 true"}));
        // Moves the owner's time stamp back instead of advancing the clock. Advancing it could
        // bring in the stall guard, which would release key 4 and add calls to the list.
        link.h.state().control.kbd_owner->second = link.h.clock.now() - c.owner_age;
        link.h.capture->keys_idle = c.local_idle;

        link.send(core::KeyDown{0, 5, 0}, 1);
        link.send(core::KeyUp{0, 5, 0}, 1);
        const auto& t = link.h.state().control.input_tally;
        // The release goes through either way, so nothing stays down.
        if (c.taken) {
            EXPECT_EQ(link.injected(), (Lines{"inject.key 5 true", "inject.key 5 false"}));
            EXPECT_EQ(link.h.state().control.kbd_owner->first, link.peer(1));
            // Key 4 from the owner and key 5 from the second source make two presses.
            EXPECT_EQ(t.downs, 2u);
            EXPECT_EQ(t.dropped, 0u);
            EXPECT_EQ(t.bare_ups, 0u);
        } else {
            // The press was dropped, yet the release is injected and counted as a bare one,
            // because it has no accepted press before it.
            EXPECT_EQ(link.injected(), (Lines{"inject.key 5 false"}));
            EXPECT_EQ(link.logged("keyboard stream owned by another source — key dropped"), 1);
            EXPECT_EQ(t.downs, 1u);
            EXPECT_EQ(t.dropped, 1u);
            EXPECT_EQ(t.bare_ups, 1u);
        }
        EXPECT_FALSE(link.h.state().control.injected_held.contains(5));
    }
}

// Accepted text is 1 to 32 bytes of valid UTF-8 without control characters. The limit counts
// bytes, not letters. A C1 control is refused although its two bytes are valid UTF-8, and a
// sequence cut after its first byte is refused as well.
TEST(CoreControlled, KeyTextMustBeShortPrintableText) {
    const struct {
        const char* name;
        std::string text;
        bool typed;
    } cases[] = {
        {"one letter", "a", true},
        {"32 bytes", std::string(32, 'x'), true},
        {"two-byte letters", "\xc3\xa9\xc3\xa8", true},
        {"33 bytes", std::string(33, 'x'), false},
        {"empty", "", false},
        {"a tab", "a\tb", false},
        {"DEL", "a\x7f", false},
        {"a C1 control", "\xc2\x85", false},
        {"not UTF-8", "\xff", false},
        {"cut UTF-8", "\xc3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.enter();
        link.send(core::KeyText{0, 9, c.text});
        // This injector cannot type text, so the key itself goes down.
        EXPECT_EQ(link.injected(), c.typed ? Lines{"inject.key 9 true"} : Lines{});
        EXPECT_EQ(link.logged("malformed KeyText dropped"), c.typed ? 0 : 1);
        EXPECT_EQ(link.h.state().control.input_tally.text, c.typed ? 1u : 0u);
        // A key that went down in place of its text is recorded as held like any other, so the
        // later release and the guards cover it.
        EXPECT_EQ(link.h.state().control.injected_held.contains(9), c.typed);
    }
}

// Bit n of the modifier mask stands for key 224 + n: 0x03 gives 224 and 225, and 0x40 gives 230.
// Before a key or button is injected, the modifiers held here are brought in line with the packet,
// so what is expected depends on the packets before it.
TEST(CoreControlled, ModifiersFollowThePacketAndTextKeepsOnlyShiftAndAlt) {
    Link link;
    link.enter();
    link.send(core::KeyDown{0, 4, 0x03});  // left Ctrl + left Shift
    EXPECT_EQ(link.injected(), (Lines{"inject.key 224 true", "inject.key 225 true", "inject.key 4 true"}));
    // KeyText carries no mask of its own. Ctrl is let go, since it would turn the typed letter
    // into a shortcut, and Shift stays down, leaving 0x02.
    link.send(core::KeyText{0, 5, "A"});
    EXPECT_EQ(link.injected(), (Lines{"inject.key 224 false", "inject.key 5 true"}));
    EXPECT_EQ(link.h.state().control.injected_modifiers, 0x02);
    link.send(core::MouseButton{0, core::PointerButton::left(), true, 0x40});  // right Alt only
    // Button packets reconcile too: the Shift left over from the text is released before right Alt
    // goes down, and the button comes last, so the click sees the right modifiers.
    EXPECT_EQ(link.injected(), (Lines{"inject.key 225 false", "inject.key 230 true", "inject.button true"}));
    // A modifier key packet is done by the reconcile alone.
    link.send(core::KeyUp{0, 230, 0});
    EXPECT_EQ(link.injected(), (Lines{"inject.key 230 false"}));
    EXPECT_EQ(link.h.state().control.injected_modifiers, 0);
}

// InputHeld is the sender's full list of held keys. Held keys it names get a new time stamp, and
// held keys it leaves out are released. Naming a key that was not held here does not press it, as
// the 16-key case shows with keys 30 and up.
TEST(CoreControlled, InputHeldConfirmsTheKeysItNamesAndReleasesTheRest) {
    // Keys 4 and 5 plus 30 to 43 make exactly 16, the longest list accepted; one more key makes
    // the whole packet be ignored. Both lists name 4 and 5, so a release could not come from their
    // absence.
    std::vector<std::uint32_t> sixteen{4, 5};
    for (std::uint32_t k = 30; sixteen.size() < 16; ++k) sixteen.push_back(k);
    auto seventeen = sixteen;
    seventeen.push_back(60);
    const struct {
        const char* name;
        std::vector<std::uint32_t> keys;
        Lines released;
        bool oversized;
    } cases[] = {
        {"empty list", {}, {"inject.key 4 false", "inject.key 5 false"}, false},
        {"one of them", {5}, {"inject.key 4 false"}, false},
        {"modifiers only", {224, 225}, {"inject.key 4 false", "inject.key 5 false"}, false},
        {"16 keys", sixteen, {}, false},
        {"17 keys", seventeen, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.enter();
        link.send(core::KeyDown{0, 4, 0});
        link.send(core::KeyDown{0, 5, 0});
        link.injected();
        auto& s = link.h.state();
        // Long enough to tell a refreshed time stamp from an old one, and short enough that the
        // stall guard has not released the keys.
        link.h.advance(200ms, 10ms);
        link.send(core::InputHeld{0, c.keys});
        EXPECT_EQ(link.injected(), c.released);
        EXPECT_EQ(link.logged("oversized InputHeld ignored"), c.oversized ? 1 : 0);
        EXPECT_EQ(link.logged("source no longer holds key — releasing"), static_cast<int>(c.released.size()));
        for (const std::uint32_t k : {4u, 5u}) {
            const bool named = std::ranges::find(c.keys, k) != c.keys.end();
            if (c.oversized) {
                // Ignored: still held, not refreshed.
                ASSERT_TRUE(s.control.injected_held.contains(k));
                // The stamp is still that of the key press, 200 ms back, so an oversized list
                // cannot keep a key down.
                EXPECT_EQ(s.control.injected_held.at(k), link.h.clock.now() - 200ms);
            } else if (named) {
                ASSERT_TRUE(s.control.injected_held.contains(k));
                EXPECT_EQ(s.control.injected_held.at(k), link.h.clock.now());
            } else {
                EXPECT_FALSE(s.control.injected_held.contains(k));
            }
        }
    }
}

// A held key that goes unconfirmed is released, but remembered in stall_released. When a later
// InputHeld names it, the source has held it all along, so it is pressed again and moves back to
// injected_held. A key not remembered there would not be pressed.
TEST(CoreControlled, AKeyReleasedByTheStallGuardIsPressedAgainWhenConfirmed) {
    Link link;
    link.enter();
    link.send(core::KeyDown{0, 7, 0});
    link.injected();
    // No InputHeld arrives during these 350 ms, which is enough for the guard to act.
    link.h.advance(350ms, 10ms);
    EXPECT_EQ(link.injected(), (Lines{"inject.key 7 false"}));
    ASSERT_TRUE(link.h.state().control.stall_released.contains(7));
    link.send(core::InputHeld{0, {7}});
    EXPECT_EQ(link.injected(), (Lines{"inject.key 7 true"}));
    EXPECT_EQ(link.logged("held key re-confirmed after a stall — re-pressing"), 1);
    EXPECT_TRUE(link.h.state().control.injected_held.contains(7));
    EXPECT_FALSE(link.h.state().control.stall_released.contains(7));
}

// A peer that does not control this computer can neither end the span nor lock the input; its
// packet is logged and changes nothing.
TEST(CoreControlled, EdgeLeaveAndInputLockToggleOnlyFromTheController) {
    const struct {
        const char* name;
        core::Packet packet;
        std::size_t from;
        bool still_controlled;
        bool locked;
        // Null where no log line is checked.
        const char* message;
    } cases[] = {
        {"EdgeLeave from the controller", core::EdgeLeave{0, 0.5}, 0, false, false, "controller released control"},
        {"EdgeLeave from another peer", core::EdgeLeave{0, 0.5}, 1, true, false,
         "input packet ignored — sender does not control us"},
        {"InputLockToggle from the controller", core::InputLockToggle{0}, 0, true, true, nullptr},
        {"InputLockToggle from another peer", core::InputLockToggle{0}, 1, true, false,
         "InputLockToggle ignored — sender does not control us"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 2);
        link.enter(0);
        // Discards the messages that entering sent to the UI, so the count below is that of the
        // toggle.
        link.h.take_ui();
        link.send(c.packet, c.from);
        EXPECT_EQ(link.h.state().control.controlled_by.has_value(), c.still_controlled);
        EXPECT_EQ(link.h.state().control.input_locked, c.locked);
        EXPECT_EQ(link.h.take_ui_of<ui::InputLock>().size(), c.locked ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(link.logged(c.message), 1);
        }
    }
}

// Unlike motion, a warp names an absolute point and is passed on unchanged even when it lies
// outside the monitors. The estimate is clamped: 5000 becomes 1920 and -20 becomes 0.
TEST(CoreControlled, WarpWheelAndButtonsAreInjected) {
    Link link;
    link.enter();
    link.send(core::MouseWarp{0, 5000, -20});
    link.send(core::Scroll{0, 0, 15});
    link.send(core::MouseButton{0, core::PointerButton::right(), true, 0});
    link.send(core::MouseButton{0, core::PointerButton::right(), false, 0});
    // The warp goes where asked; the estimate stays on the monitors.
    EXPECT_EQ(link.injected(), (Lines{"inject.warp 5000,-20", "inject.wheel 0,15", "inject.button true", "inject.button false"}));
    EXPECT_EQ(link.h.state().control.pointer_estimate->x, 1920);
    EXPECT_EQ(link.h.state().control.pointer_estimate->y, 0);
}

// Within a span, a failed injection costs one warning per failed step and nothing more. A key with
// a modifier gives two, because the key is still tried after the modifier reconcile has failed.
TEST(CoreControlled, InjectorFailuresAreWarnedAndTheSpanGoesOn) {
    const auto broken = platform::PlatformError::api("uinput write: No such device");
    const std::string why = broken.text();
    const struct {
        const char* name;
        core::Packet packet;
        std::vector<std::string> warnings;  // each once
    } cases[] = {
        {"motion", core::MouseMove{0, 3, 4}, {"input injection failed: " + why}},
        {"warp", core::MouseWarp{0, 100, 100}, {"input injection failed: " + why}},
        {"button", core::MouseButton{0, core::PointerButton::left(), true, 0}, {"input injection failed: " + why}},
        {"wheel", core::Scroll{0, 0, 15}, {"input injection failed: " + why}},
        {"key with a modifier", core::KeyDown{0, 4, 0x01},
         {"modifier reconcile failed: " + why, "input injection failed: " + why}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.enter();
        link.h.injector->fails = broken;
        link.send(c.packet);
        // The test injector records a call even when it is set to fail, so this shows that the
        // core did attempt the injection.
        EXPECT_FALSE(link.injected().empty());
        for (const auto& w : c.warnings) EXPECT_EQ(link.logged(w), 1) << w;
        EXPECT_TRUE(link.h.state().control.controlled_by.has_value());
        // Once the injector works again, input flows as before.
        link.h.injector->fails.reset();
        link.send(core::Scroll{0, 0, 1});
        // Just the new wheel step is expected: what failed earlier is not queued and sent again.
        EXPECT_EQ(link.injected(), (Lines{"inject.wheel 0,1"}));
    }
}

// The warp comes before control is accepted. If it fails, the controller gets its position back at
// once and no span begins, whereas a failed warp inside a span is merely logged.
TEST(CoreControlled, AFailedWarpOnEdgeEnterBouncesControlBack) {
    Link link;
    link.h.injector->fails = platform::PlatformError::api("uinput write: No such device");
    link.send(core::EdgeEnter{0, E::Right, 0.25});
    EXPECT_EQ(link.logged("warp on EdgeEnter failed: " + link.h.injector->fails->text()), 1);
    const auto sent = of<core::EdgeLeave>(link.to_peer());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].position, 0.25);
    EXPECT_FALSE(link.h.state().control.controlled_by.has_value());
}

// Both the end of the span and the hold guard could release the key. The first has to take it off
// the held list, or the guard would release it a second time.
TEST(CoreControlled, AKeyHeldWhenTheSpanEndsIsReleasedExactlyOnce) {
    Link link;
    link.enter();
    link.send(core::KeyDown{0, 7, 0});
    link.injected();
    link.send(core::EdgeLeave{0, 0.5});
    ASSERT_FALSE(link.h.state().control.controlled_by.has_value());
    // The end of the span and the hold guard after it, well past the guard's limit.
    link.h.advance(1000ms, 10ms);
    const auto calls = link.injected();
    const auto ups = std::ranges::count(calls, std::string{"inject.key 7 false"});
    const auto all_released = std::ranges::count(calls, std::string{"inject.release_held"});
    // Either kind of release will do, a single key up or the release of everything held. A sum of
    // 1 rules out a key left down as well as a double release. The calls are printed on failure,
    // because the sum alone does not show which kind occurred.
    EXPECT_EQ(ups + all_released, 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::ranges::count(calls, std::string{"inject.key 7 true"}), 0);
}

// Moves are fed 10 ms apart with two exceptions: one gap of 30 ms, and one step of 3,4, whose
// length is the square root of 9 + 16, or 5.0. These supply the expected gap count, longest gap
// and largest step.
TEST(CoreControlled, MoveCadenceIsLoggedOncePerSecondWhenAsked) {
    Link link;
    link.enter();
    // Giving move_stats a value turns the counting on and starts the one-second window now.
    link.h.state().control.move_stats = MoveStats{link.h.clock.now()};
    int sent = 0;
    // Runs until the line appears and compares with the number actually sent, so the test need not
    // know which move closes the window. The longer gap makes it a little under 100.
    while (link.logged("inbound move cadence") == 0) {
        link.h.advance(sent == 40 ? 30ms : 10ms, 10ms);
        if (sent == 10) {
            link.send(core::MouseMove{0, 3, 4});
        } else {
            link.send(core::MouseMove{0, 1, 0});
        }
        ++sent;
        // Stops the loop if the line never comes.
        ASSERT_LT(sent, 200);
    }
    EXPECT_EQ(link.field_of("inbound move cadence", "moves_per_s"), (Lines{std::to_string(sent)}));
    EXPECT_EQ(link.field_of("inbound move cadence", "gaps_over_20ms"), (Lines{"1"}));
    EXPECT_EQ(link.field_of("inbound move cadence", "max_gap_ms"), (Lines{"30.0"}));
    EXPECT_EQ(link.field_of("inbound move cadence", "max_step_px"), (Lines{"5.0"}));
    // The counter starts again from zero after the report, so moves are not carried into the next
    // window.
    EXPECT_EQ(link.h.state().control.move_stats->moves, 0u);
}

// A point exactly on the side has not crossed: x 1920 gives nothing and 1921 does. The result is
// the fraction along that side of the box around all monitors, held within 0 to 1. For example,
// 480 / 1920 = 0.25, while y 2000 on a height of 1080 gives 1.0.
TEST(ControlledGeometry, EdgeCrossingIsStrictlyBeyondTheBoundingBox) {
    // A box with no height has no length to divide by along its left side; the position is then
    // 0.0, not the result of a division by zero.
    const std::vector<platform::ScreenRect> flat{{0, 0, 1920, 0}};
    const struct {
        std::vector<platform::ScreenRect> rects;
        E edge;
        double x, y;
        std::optional<double> at;
    } cases[] = {
        {k_one, E::Left, -1, 270, 0.25},
        {k_one, E::Left, 0, 270, std::nullopt},
        {k_one, E::Right, 1921, 2000, 1.0},
        {k_one, E::Right, 1920, 10, std::nullopt},
        {k_one, E::Top, 480, -0.5, 0.25},
        {k_one, E::Bottom, -100, 1081, 0.0},
        {k_two, E::Right, 3201, 540, 0.5},
        {flat, E::Left, -1, 0, 0.0},
        {{}, E::Left, -1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edge_crossing(c.rects, c.edge, c.x, c.y), c.at) << core::debug_name(c.edge) << " " << c.x << "," << c.y;
    }
}

// A point on a monitor stays where it is, far edges included, so 1920,1080 is unchanged. Otherwise
// it moves to the closest point of the closest monitor: 3000,900 is 180 below the second monitor
// and 1080 beside the first, so it becomes 3000,720. With no monitors the point comes back as
// given.
TEST(ControlledGeometry, ClampToMonitorsPicksTheNearestMonitor) {
    // The gap is 100 wide, so x 150 is 50 from either monitor, and the order in the list has to
    // settle it.
    const std::vector<platform::ScreenRect> apart{{0, 0, 100, 100}, {200, 0, 100, 100}};
    const struct {
        std::vector<platform::ScreenRect> rects;
        double x, y;
        std::pair<double, double> at;
    } cases[] = {
        {k_one, 100, 100, {100, 100}},
        {k_one, -50, 500, {0, 500}},
        {k_one, 5000, -5, {1920, 0}},
        {k_two, 3000, 900, {3000, 720}},
        {k_two, 1920, 1080, {1920, 1080}},
        {apart, 150, 50, {100, 50}},  // a tie: the first monitor
        {{}, -7, 9, {-7, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_to_monitors(c.rects, c.x, c.y), c.at) << c.x << "," << c.y;
}

}  // namespace
}  // namespace tandemdesk::app
