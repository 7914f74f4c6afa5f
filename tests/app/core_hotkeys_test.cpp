// Steering control from the keyboard: the Ctrl double tap, the switch, lock and extend
// chords, the hand-off from one peer to another, the input lock and the arming of the
// chords in a platform tap.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/control/control.hpp"
#include "app/control/keyboard.hpp"
#include "app/control/hotkeys.hpp"
#include "core/packet.hpp"
#include "platform/desktop/notify.hpp"
#include "app/controlled_fixture.hpp"
#include "app/store_fixture.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Link;
using testing::CoreHarness;
using platform::ChordKind;
using testing::of;

// This computer covers x from 0 to 1920 and y from 0 to 1080. The shared spans and entry positions
// below are worked out against these ranges.
constexpr core::Place k_own{0, 0, 1920, 1080};

// Puts the chord into the queue that platform capture feeds, so it passes through the core's own
// event handling. The result of try_send is ignored. settle() must follow, or the caller would
// check the state before the chord has been handled.
void chord(Link& link, ChordKind kind, std::uint8_t n = 0) {
    (void)link.h.capture_events.try_send(platform::capture::HotkeyChord{kind, n});
    link.h.settle();
}

// Records of the control log target (what every chord logs under).
std::vector<std::string> control_lines(const Link& link) {
    // Keeps the order of the records and leaves out other targets, so a test can compare the whole
    // list without depending on what the rest of the core logs.
    std::vector<std::string> out;
    for (const auto& r : link.h.logs->records()) {
        if (r.target == log_target::control) out.push_back(r.message);
    }
    return out;
}

// The gap may be at most 400 ms, inclusive. With 0, 350, 700, 800 the press at 350 completes a
// pair and disarms the detector, 700 is a new first press although it is 350 ms after the last,
// and 800 completes the second pair. When the clock goes back from 1000 to 900 the gap counts as
// 0; an unsigned subtraction would give a huge one and lose the double.
TEST(CoreHotkeys, DoubleTapIsTwoPressesWithin400Ms) {
    const struct {
        const char* what;
        std::vector<std::uint64_t> presses;
        std::vector<bool> doubles;
    } cases[] = {
        {"0, 350, 700: the double disarms, so the third starts anew", {0, 350, 700}, {false, true, false}},
        {"0, 401", {0, 401}, {false, false}},
        {"exactly 400", {0, 400}, {false, true}},
        {"a fourth quick press completes the next pair", {0, 350, 700, 800}, {false, true, false, true}},
        {"a clock that went back counts as no gap", {1000, 900}, {false, true}},
    };
    for (const auto& t : cases) {
        DoubleTap detector;  // starts disarmed
        std::vector<bool> seen;
        // The offsets are added to a large base, so the detector works with big absolute times.
        // The expected results depend on the gaps alone.
        for (const auto ms : t.presses) seen.push_back(double_tap_check(detector, 1'765'000'000'000 + ms));
        EXPECT_EQ(seen, t.doubles) << t.what;
    }
    // A disarmed detector (a key came between) never reports a double.
    DoubleTap detector;
    (void)double_tap_check(detector, 0);
    // Clearing the flag by hand does what a key between the taps would do. The press at 100 is
    // within 400 ms of the one at 0 but is not a double; it arms the detector again, so 200
    // completes a pair with 100.
    detector.armed = false;
    EXPECT_FALSE(double_tap_check(detector, 100));
    EXPECT_TRUE(double_tap_check(detector, 200));
}

// Three connected computers and one placed but not connected: `far` (row 0, not
// touching this one), `left` (row 1, on this computer's left side, its lower half),
// `below` (row 1, under this computer's right half), `offline` (right, no session).
struct Arranged {
    Arranged() : link({}, 3) {
        link.place_self(k_own);
        // A gap from x = 1920 to x = 5000 separates `far` from this computer, so the two share no
        // edge.
        link.place(far(), {5000, 0, 1920, 1080});
        // Covers y from 540 to 1620, so it shares only 540 to 1080 with this computer's left side.
        link.place(left(), {-1920, 540, 1920, 1080});
        link.place(below(), {960, 1080, 1920, 1080});
        // Touches this computer's right side and would come before `far` in row 0 if computers
        // without a session were counted.
        link.place(offline, {1920, 0, 1920, 1080});
    }
    // The peer indices differ from the reading order: far, left, below are peers 2, 0, 1. A switch
    // that went by peer index would pick the wrong computer and fail the tests.
    const core::DeviceId& far() const { return link.peer(2); }
    const core::DeviceId& left() const { return link.peer(0); }
    const core::DeviceId& below() const { return link.peer(1); }
    // For an id that is not in the list this returns the list's size, which is no valid peer
    // index, so it may be asked only about connected computers.
    std::size_t index_of(const core::DeviceId& id) const {
        return static_cast<std::size_t>(std::ranges::find(link.ids, id) - link.ids.begin());
    }

    Link link;
    // Must stay declared after `link`: members are initialised in declaration order, and this id
    // is derived from the link's own.
    core::DeviceId offline = testing::id_above(link.h.self(), 9);
};

// Number 1 is this computer, so 2, 3 and 4 are far, left and below. The position is a fraction of
// the target's side, not of this computer's. For `left` the shared span is y 540 to 1080 with its
// middle at 810, and (810 - 540) / 1080 = 0.25. For `below` it is x 960 to 1920 with its middle at
// 1440, and (1440 - 960) / 1920 = 0.25. `far` shares no span, so its direction comes from the
// centres and the position is 0.5.
TEST(CoreHotkeys, SwitchChordTakesTheComputersInReadingOrder) {
    const struct {
        const char* what;
        std::uint8_t n;
        int target;  // 0 far, 1 left, 2 below
        core::Edge edge;
        double position;
    } cases[] = {
        {"2: not adjacent, by the centres", 2, 0, core::Edge::Right, 0.5},
        {"3: the middle of the shared left span", 3, 1, core::Edge::Left, 0.25},
        {"4: the middle of the shared bottom span", 4, 2, core::Edge::Bottom, 0.25},
    };
    for (const auto& t : cases) {
        Arranged a;
        const core::DeviceId targets[] = {a.far(), a.left(), a.below()};
        const auto target = targets[t.target];
        chord(a.link, ChordKind::Switch, t.n);
        auto& s = a.link.h.state();
        EXPECT_EQ(s.control.focus, target) << t.what;
        const auto enters = of<core::EdgeEnter>(a.link.to_peer(a.index_of(target)));
        ASSERT_EQ(enters.size(), 1u) << t.what;
        EXPECT_EQ(enters[0].edge, t.edge) << t.what;
        EXPECT_DOUBLE_EQ(enters[0].position, t.position) << t.what;
        // Ctrl and Alt are still down from the chord.
        EXPECT_TRUE(s.control.chord_modifiers.ctrl && s.control.chord_modifiers.alt) << t.what;
        EXPECT_FALSE(s.control.chord_modifiers.shift || s.control.chord_modifiers.meta) << t.what;
        EXPECT_EQ(a.link.field_of("switch chord — taking control", "edge"),
                  (controlled_test::Lines{std::string(core::debug_name(t.edge))}))
            << t.what;
    }
}

// Each refused chord logs its one line and leaves focus and peers alone, while 0 and 10 are
// ignored without a line. With three connected computers the numbers 2 to 4 have a target, so 5 is
// the first beyond them.
TEST(CoreHotkeys, SwitchChordsThatChangeNothing) {
    enum class Setup { None, NoOwnPlace, Controlled, CaptureFails };
    const struct {
        const char* what;
        Setup setup;
        std::uint8_t n;
        std::vector<std::string> lines;
    } cases[] = {
        {"beyond the connected computers", Setup::None, 5, {"switch chord — no such connected device"}},
        {"this computer is not placed", Setup::NoOwnPlace, 2, {"switch chord — device is not in the arrangement"}},
        {"a peer controls this computer", Setup::Controlled, 2,
         {"switch chord ignored — a peer is controlling this machine"}},
        {"1 with control already here", Setup::None, 1, {"switch chord 1 — control is already local"}},
        {"0", Setup::None, 0, {}},
        {"10", Setup::None, 10, {}},
    };
    for (const auto& t : cases) {
        Arranged a;
        auto& s = a.link.h.state();
        // Removes this computer's own place but keeps those of the peers. Without it there is no
        // edge to leave by, so even a connected and placed target is refused.
        if (t.setup == Setup::NoOwnPlace) s.config().layout.places.erase(a.link.h.self());
        if (t.setup == Setup::Controlled) s.control.controlled_by = std::pair{a.left(), core::Edge::Left};
        chord(a.link, ChordKind::Switch, t.n);
        EXPECT_EQ(control_lines(a.link), t.lines) << t.what;
        EXPECT_FALSE(s.control.focus) << t.what;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(a.link.to_peer(i).empty()) << t.what << " peer " << i;
    }
    // The count of candidates is the connected computers only.
    Arranged a;
    // `offline` is placed but has no session. If it were counted there would be four candidates,
    // and 5 would name a computer.
    chord(a.link, ChordKind::Switch, 5);
    EXPECT_EQ(a.link.field_of("switch chord — no such connected device", "candidates"), controlled_test::Lines{"3"});
}

TEST(CoreHotkeys, SwitchChordWhileControllingReturnsOrRetargets) {
    // Controlling `left` (n = 3); 3 again comes home, 4 hands control on to `below`.
    for (const std::uint8_t n : {3, 4}) {
        Arranged a;
        auto& s = a.link.h.state();
        // Focus is set directly instead of by a chord, so no EdgeEnter is sent beforehand and the
        // packets read below all come from the chord under test. The values 7 and {3, 4} are there
        // to show what is kept and what is reset.
        s.control.focus = a.left();
        s.control.keys_sent = 7;
        s.control.motion_accum = {3, 4};
        a.link.h.take_ui();
        chord(a.link, ChordKind::Switch, n);
        const auto to_left = a.link.to_peer(a.index_of(a.left()));
        const auto to_below = a.link.to_peer(a.index_of(a.below()));
        // In both cases the peer that loses control gets one EdgeLeave at the middle of the edge,
        // and the accumulated motion is zeroed so that none of it carries over to the next screen.
        ASSERT_EQ(of<core::EdgeLeave>(to_left).size(), 1u) << int(n);
        EXPECT_DOUBLE_EQ(of<core::EdgeLeave>(to_left)[0].position, 0.5) << int(n);
        EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{0, 0})) << int(n);
        const auto status = a.link.h.take_ui_of<ui::ControlStatus>();
        // A hand-off must show one status that names the new target. A second event would mean
        // that the UI saw control come home in between.
        ASSERT_EQ(status.size(), 1u) << int(n);
        if (n == 3) {
            EXPECT_FALSE(s.control.focus);
            EXPECT_TRUE(of<core::EdgeEnter>(to_below).empty());
            EXPECT_FALSE(status[0].target);
            EXPECT_EQ(a.link.logged("switch chord — already controlling that machine, returning home"), 1);
        } else {
            EXPECT_EQ(s.control.focus, a.below());
            const auto enters = of<core::EdgeEnter>(to_below);
            ASSERT_EQ(enters.size(), 1u);
            EXPECT_EQ(enters[0].edge, core::Edge::Bottom);
            EXPECT_DOUBLE_EQ(enters[0].position, 0.25);
            // The sequence number keeps rising from one peer to the next, which fixes the order
            // although the packets travel on different sessions: the leave was made before the
            // enter.
            EXPECT_GT(enters[0].seq, of<core::EdgeLeave>(to_left)[0].seq);
            EXPECT_EQ(status[0].target, (ui::ControlTarget{a.below(), "Studio"}));
            EXPECT_EQ(a.link.logged("switch chord — retargeting"), 1);
            EXPECT_EQ(a.link.logged("control chain handed off"), 1);
            // The hand-off keeps what this controlling span counted.
            EXPECT_EQ(s.control.keys_sent, 7u);
            // Capture stays on: nothing was released.
            EXPECT_EQ(std::ranges::count(a.link.h.journal, "capture.release_at none"), 0);
        }
    }
}

// `to` is taken by value, so the id lives in the coroutine frame across the suspension. `state`
// and `done` are references and must outlive the task. `done` is set only when the hand-off has
// returned, which lets the test tell a finished hand-off from one that is stuck or has thrown.
asio::awaitable<void> hand_off(CoreState& state, core::DeviceId to, bool& done) {
    co_await complete_edge_handoff(state, to, 0.75, core::Edge::Top);
    done = true;
}

// The target is in neither the sessions nor the device list. Focus still moves to it, and the
// status uses the id's text where the device's name would stand.
TEST(CoreHotkeys, HandOffNamesAnUnknownDeviceByItsId) {
    Link link;
    const auto stranger = testing::id_above(link.h.self(), 12);
    link.h.state().control.focus = link.peer();
    link.h.take_ui();
    bool done = false;
    // Runs on the core's own executor, as the core's other work does, so settle() is what carries
    // it to its end.
    rt::spawn(link.h.state().net.executor, hand_off(link.h.state(), stranger, done), "handoff");
    link.h.settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(link.h.state().control.focus, stranger);
    EXPECT_EQ(link.h.take_ui_of<ui::ControlStatus>(),
              (std::vector<ui::ControlStatus>{{ui::ControlTarget{stranger, stranger.to_string()}}}));
}

TEST(CoreHotkeys, SwitchOneReclaimsTheSharedKeyboard) {
    CoreHarness::Options o;
    o.config.share_keyboard = true;
    Link link(o, 2);
    auto& s = link.h.state();
    // Forwarding needs all three: the shared keyboard in the configuration, a capture that can
    // forward, and an active peer. They are in place before the update, which reads them, and the
    // assertion makes sure that there is something to reclaim.
    link.h.capture->forwards_keyboard = true;
    s.control.active_peer = link.peer(0);
    update_follow_focus_keyboard(s);
    ASSERT_TRUE(s.control.forwarding_keyboard);
    // Emptied after the setup, so the count of "keyboard_forward off" below covers the chord
    // alone.
    link.h.journal.clear();
    chord(link, ChordKind::Switch, 1);
    EXPECT_EQ(link.logged("switch chord 1 — reclaiming the shared keyboard"), 1);
    EXPECT_TRUE(s.control.focus_held);
    EXPECT_FALSE(s.control.forwarding_keyboard);
    EXPECT_EQ(std::ranges::count(link.h.journal, "capture.keyboard_forward off"), 1);
    // Both peers are told that focus is held here, not just the one that was receiving the keys.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto focus = of<core::Focus>(link.to_peer(i));
        ASSERT_EQ(focus.size(), 1u) << i;
        EXPECT_TRUE(focus[0].held) << i;
    }
}

// While a peer is controlled, the chord is passed on as a toggle, and this computer neither locks
// nor shows a notice. Otherwise it toggles the local lock, so the same chord pressed again
// unlocks, with one notice for each change.
TEST(CoreHotkeys, LockChordLocksHereOrIsRelayedToTheControlledPeer) {
    for (const bool controlling : {true, false}) {
        Link link;
        auto& s = link.h.state();
        if (controlling) s.control.focus = link.peer();
        chord(link, ChordKind::Lock);
        const auto packets = link.to_peer();
        if (controlling) {
            // The lock belongs to the screen the pointer is on.
            EXPECT_EQ(of<core::InputLockToggle>(packets).size(), 1u);
            EXPECT_EQ(link.field_of("input-lock toggle relayed to controlled machine", "target"),
                      controlled_test::Lines{link.peer().to_string()});
            EXPECT_FALSE(s.control.input_locked);
            EXPECT_TRUE(link.h.notices.empty());
        } else {
            EXPECT_TRUE(of<core::InputLockToggle>(packets).empty());
            EXPECT_TRUE(s.control.input_locked);
            chord(link, ChordKind::Lock);
            EXPECT_FALSE(s.control.input_locked);
            EXPECT_EQ(link.h.notices,
                      (std::vector<std::string>{"Tandemdesk / Input locked to this screen — Ctrl+Alt+L to unlock",
                                                "Tandemdesk / Input unlocked"}));
        }
    }
}

// Unlike the chord, the command names the state it wants. Of true, true, false, false only the
// first and the third change anything, so the notice, the UI event and the log line each occur
// twice.
TEST(CoreHotkeys, SettingTheLockItAlreadyHasDoesNothing) {
    Link link;
    auto& s = link.h.state();
    link.h.take_ui();
    for (const bool locked : {true, true, false, false}) {
        link.h.command(cmd::SetInputLock{locked});
        link.h.settle();
    }
    EXPECT_EQ(link.h.notices.size(), 2u);
    EXPECT_EQ(link.h.take_ui_of<ui::InputLock>(), (std::vector<ui::InputLock>{{true}, {false}}));
    EXPECT_EQ(link.field_of("input lock toggled", "locked"), (controlled_test::Lines{"true", "false"}));
    EXPECT_FALSE(s.control.input_locked);
}

// The controlled peer is the target if there is one. Otherwise there must be exactly one session,
// since with none or two the choice would be missing or ambiguous, and the user gets an error
// instead.
TEST(CoreHotkeys, ExtendChordNeedsOneTarget) {
    const struct {
        const char* what;
        int peers;
        bool controlling;
        bool error;
    } cases[] = {
        {"two sessions, nobody controlled", 2, false, true},
        {"no session", 0, false, true},
        {"one session", 1, false, false},
        {"controlling one of two: control comes home first", 2, true, false},
    };
    constexpr std::string_view k_error =
        "extend chord: press it while controlling a device, or with exactly one device connected";
    for (const auto& t : cases) {
        // The host service must be set, because without it the request fails with an error of its
        // own and the cases that should succeed could not.
        Link link({}, t.peers, [](CoreServices& c) { c.start_extend_host = [](ExtendHostStart) { return rt::TaskHandle(); }; });
        auto& s = link.h.state();
        // Peer 1 is the controlled one, so an implementation that simply took the first session
        // would start on the wrong device.
        if (t.controlling) s.control.focus = link.peer(1);
        link.h.take_ui();
        chord(link, ChordKind::Extend);
        const auto errors = link.h.take_ui_of<ui::Error>();
        const auto started = link.field_of("extend chord — starting an extend session", "target");
        if (t.error) {
            EXPECT_EQ(errors, (std::vector<ui::Error>{{std::string(k_error)}})) << t.what;
            EXPECT_TRUE(started.empty()) << t.what;
        } else {
            EXPECT_TRUE(errors.empty()) << t.what;
            EXPECT_EQ(started, controlled_test::Lines{link.peer(t.controlling ? 1 : 0).to_string()}) << t.what;
            EXPECT_FALSE(s.control.focus) << t.what;
            const auto packets = link.to_peer(t.controlling ? 1 : 0);
            EXPECT_EQ(of<core::ExtendStart>(packets).size(), 1u) << t.what;
            // When the target was being controlled, the same peer gets both an EdgeLeave and the
            // ExtendStart. With a single uncontrolled session there is no control to give back, so
            // only the request is sent.
            EXPECT_EQ(of<core::EdgeLeave>(packets).size(), t.controlling ? 1u : 0u) << t.what;
        }
    }
}

// Each chord is tried with and without a controlled peer, because the two situations take
// different paths. The switch setting must stop all of them before they reach packets, UI or log;
// even the lines that explain a refused chord must be missing.
TEST(CoreHotkeys, WithHotkeysOffNoChordDoesAnything) {
    const std::pair<ChordKind, std::uint8_t> chords[] = {
        {ChordKind::Switch, 1}, {ChordKind::Switch, 2}, {ChordKind::Lock, 0}, {ChordKind::Extend, 0}};
    for (const bool controlling : {true, false}) {
        for (const auto& [kind, n] : chords) {
            CoreHarness::Options o;
            o.config.switch_hotkeys = false;
            Link link(o, 2);
            link.place_self(k_own);
            // A connected peer right next to this computer gives chord 2 a valid target, so only
            // the setting can be what holds it back.
            link.place(link.peer(0), {1920, 0, 1920, 1080});
            auto& s = link.h.state();
            if (controlling) s.control.focus = link.peer(0);
            link.h.take_ui();
            chord(link, kind, n);
            const auto what = std::to_string(static_cast<int>(kind)) + "/" + std::to_string(n);
            EXPECT_EQ(s.control.focus, controlling ? std::optional(link.peer(0)) : std::nullopt) << what;
            EXPECT_FALSE(s.control.input_locked) << what;
            EXPECT_TRUE(link.to_peer(0).empty()) << what;
            EXPECT_TRUE(link.to_peer(1).empty()) << what;
            EXPECT_TRUE(link.h.take_ui().empty()) << what;
            EXPECT_TRUE(control_lines(link).empty()) << what;
        }
    }
}

// The first failure is logged as a warning and later ones at debug level, so that regular retries
// do not flood the log. chords_warned holds that state and is cleared by a success, after which a
// new failure would warn again.
TEST(CoreHotkeys, ChordArmingWarnsOnceAndRetries) {
    Link link;
    auto& s = link.h.state();
    ASSERT_TRUE(s.control.chords_applied);  // armed at start
    link.h.capture->chords_fail = true;
    // Done after the link has started, so the two records read below by index belong to the two
    // failed attempts.
    link.h.logs.sink().clear();
    arm_switch_hotkeys(s);
    arm_switch_hotkeys(s);
    EXPECT_FALSE(s.control.chords_applied);
    const auto lines = link.h.logs->records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, rt::log::Level::Warn);
    EXPECT_EQ(lines[0].message, "switch hotkeys not armed (will keep retrying): platform api error: tap refused");
    EXPECT_EQ(lines[1].level, rt::log::Level::Debug);
    EXPECT_EQ(lines[1].message, "switch hotkeys still not armed: platform api error: tap refused");

    // The housekeeping tick retries; success is told once and clears the warning.
    link.h.capture->chords_fail = false;
    link.h.journal.clear();
    // Three seconds in steps of 100 ms give the housekeeping tick time to retry. Exactly one
    // arming is expected in the journal, since a tick that finds the chords applied must leave the
    // tap alone; the second advance confirms this.
    link.h.advance(3s, 100ms);
    EXPECT_TRUE(s.control.chords_applied);
    EXPECT_FALSE(s.control.chords_warned);
    EXPECT_EQ(std::ranges::count(link.h.journal, "capture.arm_switch_chords on"), 1);
    EXPECT_EQ(link.logged("switch/lock chords armed in the platform tap"), 1);
    link.h.advance(3s, 100ms);
    EXPECT_EQ(std::ranges::count(link.h.journal, "capture.arm_switch_chords on"), 1);

    // Hotkeys off disarms the tap.
    s.config().switch_hotkeys = false;
    arm_switch_hotkeys(s);
    EXPECT_EQ(std::ranges::count(link.h.journal, "capture.arm_switch_chords off"), 1);
}

TEST(CoreHotkeys, FirstControlAndInputLockNoticesReachNotifySend) {
    // Declared before the stub and the link, and therefore destroyed after them, so the changed
    // environment lasts as long as anything that may still use it.
    store_test::EnvGuard env;
    store_test::NotifyStub stub(env);
    // Puts the platform's real notify function in place of the harness's recorder, so the test
    // covers the path down to the command's arguments.
    Link link({}, 1, [](CoreServices& s) { s.notify_desktop = platform::notify_desktop; });
    link.place_self(k_own);
    link.place(link.peer(), {1920, 0, 1920, 1080});
    const auto call = [](std::string title, std::string body) {
        // The "--" ends the options, so a title or body that begins with a dash would still be
        // read as text.
        return std::vector<std::string>{"-a", "Tandemdesk", "--", std::move(title), std::move(body)};
    };
    // Control taken twice in this run: told the first time only.
    chord(link, ChordKind::Switch, 2);
    ASSERT_EQ(link.h.state().control.focus, link.peer());
    ASSERT_EQ(stub.calls(1).size(), 1u);
    // Control goes home and out again. The second take must add no call, which the exact list at
    // the end confirms.
    chord(link, ChordKind::Switch, 1);
    chord(link, ChordKind::Switch, 2);
    ASSERT_EQ(link.h.state().control.focus, link.peer());
    chord(link, ChordKind::Switch, 1);
    // Locked twice, then unlocked: two notices.
    chord(link, ChordKind::Lock);
    ASSERT_EQ(stub.calls(2).size(), 2u);
    // The chord has already locked the input, so this command changes nothing and must not produce
    // a notice.
    link.h.command(cmd::SetInputLock{true});
    link.h.settle();
    link.h.command(cmd::SetInputLock{false});
    link.h.settle();
    const auto calls = stub.calls(3);
    // The whole list is compared, so an extra notice from the second switch or the repeated lock
    // would fail here, as would a wrong order.
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         call("Controlling another computer", "Double-tap Ctrl to bring your mouse back to this computer."),
                         call("Tandemdesk", "Input locked to this screen — Ctrl+Alt+L to unlock"),
                         call("Tandemdesk", "Input unlocked"),
                     }));
}

}  // namespace
}  // namespace tandemdesk::app
