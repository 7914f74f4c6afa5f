// Captured input on the controlling side: the capture channel's drain, the chords
// seen on the captured keyboard, the Ctrl double tap, buttons, scrolling and what is
// dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/control/captured_input.hpp"
#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/motion.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "app/controlling_side.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using platform::ModifierKind;
using testing::CoreHarness;
using testing::Controlling;
using testing::of;
using testing::records_of;

// What the chord handler logs for each chord while this computer drives its one peer.
constexpr std::string_view k_no_such_device = "switch chord — no such connected device";
constexpr std::string_view k_switched_home = "switch chord — control back to local";
constexpr std::string_view k_lock_relayed = "input-lock toggle relayed to controlled machine";
constexpr std::string_view k_extend_started = "extend chord — starting an extend session";

// Usages of the keys sent to the peer, presses and releases apart.
struct KeysSeen {
    std::vector<std::uint32_t> down;
    std::vector<std::uint32_t> up;
};
// Splits the packets by direction and keeps arrival order within each list, but the order between
// a press and a release is lost. Only KeyDown and KeyUp packets are looked at.
KeysSeen keys_seen(const std::vector<core::Packet>& packets) {
    KeysSeen k;
    for (const auto& d : of<core::KeyDown>(packets)) k.down.push_back(d.keycode);
    for (const auto& u : of<core::KeyUp>(packets)) k.up.push_back(u.keycode);
    return k;
}

// The chord lines the handler logged, with their chord number where they name one.
std::vector<std::string> chord_lines(const CoreHarness& h) {
    std::vector<std::string> out;
    for (const auto& r : h.logs->records()) {
        if (r.message == k_no_such_device) {
            // The text has to match what no_such builds, message, one space, number, because the
            // tests compare whole strings.
            out.push_back(std::string(r.message) + " " + std::string(r.get("n")));
        } else if (r.message == k_switched_home || r.message == k_lock_relayed || r.message == k_extend_started) {
            // These three lines are kept bare. Every other record is skipped, so unrelated logging
            // does not disturb the comparisons.
            out.push_back(std::string(r.message));
        }
    }
    return out;
}

// The expected form of a chord_lines entry for a switch to computer n: no_such(3) gives the
// message followed by " 3".
std::string no_such(int n) { return std::string(k_no_such_device) + " " + std::to_string(n); }

// Each case holds the modifiers on a fresh controlling core, presses and releases one key, and
// then checks three views of it: the handler's log, the key packets at the peer and the keys_sent
// counter. A chord has to swallow its key; a near miss has to pass it on untouched.
TEST(CoreCapture, ChordsAreTakenFromTheCapturedKeyboard) {
    // Whether the chord key comes up while the modifiers are still down or only after Ctrl has
    // gone up. The second order decides if the peer sees a release without a press.
    enum class Release { WhileHeld, AfterCtrl };
    const struct {
        const char* what;
        bool hotkeys;
        std::vector<ModifierKind> held;
        // USB HID usage of the key: the digits 1 to 9 are 30 to 38 and 0 comes after them as 39,
        // so Ctrl+Alt+0 sits right beside the chord range.
        std::uint32_t usage;
        Release release;
        std::optional<std::string> chord;  // the handler's line; none: the key is forwarded
    } cases[] = {
        {"Ctrl+Alt+3", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 32, Release::WhileHeld, no_such(3)},
        {"Ctrl+Alt+1", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 30, Release::WhileHeld,
         std::string(k_switched_home)},
        {"Ctrl+Alt+9", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 38, Release::WhileHeld, no_such(9)},
        {"Ctrl+Alt+keypad 5", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 93, Release::WhileHeld, no_such(5)},
        {"Ctrl+Alt+L", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 15, Release::WhileHeld,
         std::string(k_lock_relayed)},
        {"Ctrl+Alt+M", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 16, Release::WhileHeld,
         std::string(k_extend_started)},
        {"3 let go after Ctrl: its release is forwarded", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 32,
         Release::AfterCtrl, no_such(3)},
        {"Ctrl+Alt+Shift+3", true, {ModifierKind::Ctrl, ModifierKind::Alt, ModifierKind::Shift}, 32, Release::WhileHeld,
         std::nullopt},
        {"Ctrl+Alt+Meta+3", true, {ModifierKind::Ctrl, ModifierKind::Alt, ModifierKind::Meta}, 32, Release::WhileHeld,
         std::nullopt},
        {"Ctrl+Alt+0", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 39, Release::WhileHeld, std::nullopt},
        {"Ctrl+Alt+K", true, {ModifierKind::Ctrl, ModifierKind::Alt}, 14, Release::WhileHeld, std::nullopt},
        {"Ctrl+3", true, {ModifierKind::Ctrl}, 32, Release::WhileHeld, std::nullopt},
        {"Alt+3", true, {ModifierKind::Alt}, 32, Release::WhileHeld, std::nullopt},
        {"hotkeys off: Ctrl+Alt+L", false, {ModifierKind::Ctrl, ModifierKind::Alt}, 15, Release::WhileHeld,
         std::nullopt},
    };
    for (const auto& t : cases) {
        CoreHarness::Options o;
        o.config.switch_hotkeys = t.hotkeys;
        Controlling c(o);
        for (auto m : t.held) c.modifier(m, true);
        // Read after the modifiers are down, so the difference taken at the end covers only what
        // follows. With AfterCtrl the Ctrl release falls into that stretch too, and the expected
        // difference is still 1: modifiers do not add to keys_sent.
        const auto sent_before = c.h.state().control.keys_sent;
        c.key(t.usage, true);
        if (t.release == Release::AfterCtrl) c.modifier(ModifierKind::Ctrl, false);
        c.key(t.usage, false);
        // Drains everything since the start of the case, the modifiers' packets included.
        const auto packets = c.peer.take_priority();
        const auto keys = keys_seen(packets);
        if (t.chord) {
            // Comparing the whole list also proves that the chord fired once, on the press, and
            // not again on the release.
            EXPECT_EQ(chord_lines(c.h), std::vector<std::string>{*t.chord}) << t.what;
            EXPECT_EQ(std::ranges::count(keys.down, t.usage), 0) << t.what;
            // A release under the held chord is swallowed like its press. Once Ctrl is up the
            // chord no longer matches, so the release goes out alone.
            EXPECT_EQ(std::ranges::count(keys.up, t.usage), t.release == Release::AfterCtrl ? 1 : 0) << t.what;
        } else {
            EXPECT_TRUE(chord_lines(c.h).empty()) << t.what;
            EXPECT_TRUE(of<core::InputLockToggle>(packets).empty()) << t.what;
            // Some chords move control home, so an unchanged focus shows that none of those ran.
            EXPECT_EQ(c.h.state().control.focus, c.peer_id) << t.what;
            // An exact match, not a count: the held modifiers must not turn up as KeyDown packets
            // either.
            EXPECT_EQ(keys.down, std::vector<std::uint32_t>{t.usage}) << t.what;
            EXPECT_EQ(keys.up, std::vector<std::uint32_t>{t.usage}) << t.what;
        }
        // Only forwarded keys count.
        const std::uint32_t forwarded = t.chord ? (t.release == Release::AfterCtrl ? 1 : 0) : 2;
        // Press and release make 2 for a forwarded key, a swallowed chord makes 0, and a chord
        // whose release escapes makes 1.
        EXPECT_EQ(c.h.state().control.keys_sent - sent_before, forwarded) << t.what;
    }
}

// The event arrives as a finished chord, with no key or modifier events before it, and must still
// reach the same switch handler as a chord recognised from captured keys.
TEST(CoreCapture, AChordFromAPlatformTapTakesTheSameRoute) {
    Controlling c;
    (void)c.h.capture_events.try_send(platform::capture::HotkeyChord{platform::ChordKind::Switch, 2});
    // try_send only queues the event; settle lets the core work through the queue.
    c.h.settle();
    // Ctrl+Alt+2 names the one connected peer, which this computer already drives.
    EXPECT_EQ(records_of(c.h, "switch chord — already controlling that machine, returning home").size(), 1u);
    EXPECT_FALSE(c.h.state().control.focus);
    // Exactly one EdgeLeave tells the peer that its span is over.
    EXPECT_EQ(of<core::EdgeLeave>(c.peer.take_priority()).size(), 1u);
}

TEST(CoreCapture, AChordIsHandledBeforeWhatWasQueuedBehindIt) {
    Controlling c;
    c.modifier(ModifierKind::Ctrl, true);
    c.modifier(ModifierKind::Alt, true);
    // Drops what the setup and the modifiers logged, so the records below come from the two queued
    // events.
    c.h.logs.sink().clear();
    // Queued together: the chord, then the OS ending capture.
    (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Key{31, 0, true}});
    (void)c.h.capture_events.try_send(platform::capture::Deactivated{});
    c.h.settle();
    std::vector<std::string> order;
    const std::string_view returning = "switch chord — already controlling that machine, returning home";
    for (const auto& r : c.h.logs->records()) {
        if (r.message == returning || r.message == "capture deactivated by the OS — releasing remote control") {
            order.push_back(r.message);
        }
    }
    // The chord brought control home first, so the deactivation found nothing to release.
    EXPECT_EQ(order, (std::vector<std::string>{std::string(returning)}));
    EXPECT_FALSE(c.h.state().control.focus);
    // The deactivation must not send a second EdgeLeave after the chord's own.
    EXPECT_EQ(of<core::EdgeLeave>(c.peer.take_priority()).size(), 1u);
}

// The gap is measured from press to press and 400 ms still counts. A press that comes too late is
// not wasted but starts a new pair: with presses at 0, 401 and 600 ms the second misses by 1 ms,
// and the third, 199 ms after it, brings control home.
TEST(CoreCapture, CtrlDoubleTapBringsControlHome) {
    using Step = std::pair<std::uint32_t, int>;  // 0: a Ctrl press, else that key; at ms
    const struct {
        const char* what;
        std::vector<Step> steps;
        int home_at;  // index of the step that returns home, -1: none
    } cases[] = {
        {"two presses 300 ms apart", {{0, 0}, {0, 300}}, 1},
        {"a key in between", {{0, 0}, {4, 100}, {0, 300}}, -1},
        {"a modifier in between does not count", {{0, 0}, {225, 100}, {0, 300}}, 2},
        {"exactly 400 ms", {{0, 0}, {0, 400}}, 1},
        {"401 ms", {{0, 0}, {0, 401}}, -1},
        {"401 ms, then quick", {{0, 0}, {0, 401}, {0, 600}}, 2},
    };
    for (const auto& t : cases) {
        Controlling c;
        const auto start = c.h.clock.now();
        int home = -1;
        for (std::size_t i = 0; i < t.steps.size(); ++i) {
            const auto [usage, at] = t.steps[i];
            // Step times count from the start of the case, not from the step before, hence
            // advance_to with an absolute time.
            c.h.clock.advance_to(start + std::chrono::milliseconds(at));
            if (usage == 0) {
                c.modifier(ModifierKind::Ctrl, true);
                c.modifier(ModifierKind::Ctrl, false);
            } else {
                // Usage 225 (left Shift) also takes this path as a plain key event, so the core
                // has to tell modifiers from other keys by usage to let the double tap survive it.
                c.key(usage, true);
                c.key(usage, false);
            }
            // Keeps the first step after which the focus is gone; later steps cannot overwrite it.
            if (home < 0 && !c.h.state().control.focus) home = static_cast<int>(i);
        }
        EXPECT_EQ(home, t.home_at) << t.what;
        EXPECT_EQ(records_of(c.h, "escape hotkey — releasing remote control").size(), t.home_at >= 0 ? 1u : 0u)
            << t.what;
        EXPECT_EQ(of<core::EdgeLeave>(c.peer.take_priority()).size(), t.home_at >= 0 ? 1u : 0u) << t.what;
    }
}

// A button must not overtake motion that still waits for the send interval, or the peer would
// click at the old position. The same release also ends a drag that crossed over, but only for the
// left button and only if the drag went to the peer being driven.
TEST(CoreCapture, ButtonsFollowTheirMotionAndEndACrossedDrag) {
    const struct {
        const char* what;
        core::PointerButton button;
        bool drag_on_this_peer;
        bool drag_left;
    } cases[] = {
        {"left release on the peer", core::PointerButton::left(), true, false},
        {"right release keeps the drag", core::PointerButton::right(), true, true},
        {"left release for another peer's drag", core::PointerButton::left(), false, true},
    };
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        const auto other = testing::id_above(c.h.self(), 8);
        s.transfer.drag_crossing = DragCrossing{t.drag_on_this_peer ? c.peer_id : other, 1};
        DeviceSettings linear;
        // With this setting the expected gain is a constant 1.5, which keeps the sums below exact.
        linear.pointer_accel = 1.0;
        s.config().devices[c.peer_id.to_string()] = linear;
        c.key(225, true);  // Shift: buttons carry the modifiers
        c.h.advance(100ms);
        c.capture(platform::input::Motion{1, 1});  // sent at once; what follows waits for the interval
        // Discards the Shift press and the first move, so that only the three events queued next
        // are counted.
        c.peer.take_priority();
        (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{3, 4}});
        (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{3, 4}});
        (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Button{false, t.button}});
        c.h.settle();
        const auto packets = c.peer.take_priority();
        // Two packets for three events: both motions are merged into one move, and the button
        // flushes it without the clock advancing.
        ASSERT_EQ(packets.size(), 2u) << t.what;
        const auto* move = std::get_if<core::MouseMove>(&packets[0]);
        ASSERT_TRUE(move) << t.what;
        // The two motions add up before the gain: (3 + 3) * 1.5 = 9 across and (4 + 4) * 1.5 = 12
        // down.
        EXPECT_DOUBLE_EQ(move->dx, 6 * 1.5) << t.what;
        EXPECT_DOUBLE_EQ(move->dy, 8 * 1.5) << t.what;
        const auto* button = std::get_if<core::MouseButton>(&packets[1]);
        ASSERT_TRUE(button) << t.what;
        EXPECT_EQ(button->button, t.button) << t.what;
        EXPECT_FALSE(button->pressed) << t.what;
        // The bit for the Shift that was pressed as key 225 above.
        EXPECT_EQ(button->modifiers, 0x02) << t.what;
        // The move takes its sequence number first, so numbering agrees with the sending order.
        EXPECT_GT(button->seq, move->seq) << t.what;
        EXPECT_EQ(s.transfer.drag_crossing.has_value(), t.drag_left) << t.what;
    }
}

TEST(CoreCapture, HeldMotionGoesOutBeforeAnyOtherInput) {
    const platform::InputEvent cases[] = {
        platform::input::Button{true, core::PointerButton::middle()},
        platform::input::Scroll{0, 15},
        platform::input::Key{4, 0, true},
        platform::input::KeyText{"a", 4},
    };
    for (const auto& event : cases) {
        Controlling c;
        c.h.advance(100ms);
        c.capture(platform::input::Motion{1, 1});  // sent at once; the next waits for the interval
        c.capture(platform::input::Motion{2, 0});
        c.peer.take_priority();
        // The accumulator holds raw motion, before any gain. This also makes sure that something
        // is waiting when the event arrives.
        ASSERT_EQ(c.h.state().control.motion_accum, (std::pair<double, double>{2, 0})) << event.index();
        c.capture(event);
        const auto packets = c.peer.take_priority();
        ASSERT_EQ(packets.size(), 2u) << event.index();
        EXPECT_TRUE(std::holds_alternative<core::MouseMove>(packets[0])) << event.index();
        EXPECT_FALSE(std::holds_alternative<core::MouseMove>(packets[1])) << event.index();
        // The flush has to empty the accumulator, or the same motion would go out again with the
        // next interval.
        EXPECT_EQ(c.h.state().control.motion_accum, (std::pair<double, double>{0, 0})) << event.index();
    }
}

// The sent amount is the captured one times the speed, with the sign turned for natural scrolling:
// 15 * 2 becomes 30, or -30 when natural.
TEST(CoreCapture, ScrollBySpeedAndDirection) {
    const struct {
        double speed;
        bool natural;
        double dy;
        double sent;
    } cases[] = {{1, false, 15, 15}, {2, false, 15, 30}, {2, true, 15, -30}, {1, true, -15, 15}, {0.5, false, -30, -15}};
    for (const auto& t : cases) {
        Controlling c;
        DeviceSettings settings;
        settings.scroll_speed = t.speed;
        settings.scroll_natural = t.natural;
        c.h.state().config().devices[c.peer_id.to_string()] = settings;
        // The horizontal part is a third of the vertical, so one expected value checks both axes:
        // 5 in with speed 2 and natural gives -10, which is -30 / 3.
        c.capture(platform::input::Scroll{t.dy / 3, t.dy});
        const auto scrolls = of<core::Scroll>(c.peer.take_priority());
        ASSERT_EQ(scrolls.size(), 1u);
        EXPECT_DOUBLE_EQ(scrolls[0].dy, t.sent) << t.speed << " " << t.natural;
        EXPECT_DOUBLE_EQ(scrolls[0].dx, t.sent / 3) << t.speed << " " << t.natural;
    }
}

// A NaN or infinity added to the motion accumulator would stay in every later sum. The bad event
// is therefore queued between two good motions, and both of those must still arrive in full.
TEST(CoreCapture, NonFiniteMotionAndScrollAreDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        platform::InputEvent bad;
        const char* line;
    } cases[] = {
        {platform::input::Motion{nan, 1}, "non-finite captured motion dropped"},
        {platform::input::Motion{1, -inf}, "non-finite captured motion dropped"},
        {platform::input::Scroll{0, nan}, "non-finite captured scroll dropped"},
        {platform::input::Scroll{inf, 0}, "non-finite captured scroll dropped"},
    };
    for (const auto& t : cases) {
        Controlling c;
        c.h.advance(100ms);
        (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{2, 2}});
        (void)c.h.capture_events.try_send(platform::capture::Input{t.bad});
        (void)c.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{1, 2}});
        c.h.settle();
        // Lets the interval pass so that motion still held back is sent as well.
        c.h.advance(10ms);
        const auto packets = c.peer.take_priority();
        EXPECT_TRUE(of<core::Scroll>(packets).empty()) << t.line;
        double dx = 0;
        double dy = 0;
        // The good motion may arrive in one move or several, so the total is compared: (2 + 1) *
        // 1.5 = 4.5 and (2 + 2) * 1.5 = 6.
        for (const auto& m : of<core::MouseMove>(packets)) {
            EXPECT_TRUE(std::isfinite(m.dx) && std::isfinite(m.dy)) << t.line;
            dx += m.dx;
            dy += m.dy;
        }
        EXPECT_DOUBLE_EQ(dx, 3 * 1.5) << t.line;
        EXPECT_DOUBLE_EQ(dy, 4 * 1.5) << t.line;
        const auto lines = records_of(c.h, t.line);
        ASSERT_EQ(lines.size(), 1u) << t.line;
        EXPECT_EQ(lines[0].level, rt::log::Level::Debug);
    }
}

TEST(CoreCapture, InputAfterControlReturnedIsDropped) {
    Controlling c;
    auto& s = c.h.state();
    return_control_home(s, true, std::nullopt);
    // Throws away what the return itself sent, so any packet found later comes from the late
    // input.
    c.peer.take_priority();
    // Dropped input must not use up a sequence number either.
    const auto seq = s.outbound_seq;
    const platform::InputEvent late[] = {
        platform::input::Motion{5, 5}, platform::input::Button{true, core::PointerButton::left()},
        platform::input::Scroll{0, 15}, platform::input::Key{4, 0, true}, platform::input::KeyText{"a", 4},
        platform::input::Modifier{true, ModifierKind::Ctrl},
    };
    for (const auto& e : late) c.capture(e);
    // Gives motion that was wrongly kept the time to be flushed, so it would show up in the next
    // check.
    c.h.advance(20ms);
    EXPECT_TRUE(c.peer.take_priority().empty());
    EXPECT_EQ(s.outbound_seq, seq);
    EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{0, 0}));
    EXPECT_EQ(s.control.keys_sent, 0u);
    // A Ctrl remembered here could later count as half of a chord.
    EXPECT_FALSE(s.control.chord_modifiers.ctrl);
}

// The focus names a computer without a session, so nothing can be sent. The key is still counted
// and recorded as held for that computer, while the sequence number stays where it was.
TEST(CoreCapture, WithoutASessionKeysStillCountAndAreHeld) {
    Controlling c;
    auto& s = c.h.state();
    const auto gone = testing::id_above(c.h.self(), 6);
    s.control.focus = gone;
    const auto seq = s.outbound_seq;
    c.key(4, true);
    EXPECT_EQ(s.control.keys_sent, 1u);
    EXPECT_EQ(s.control.outbound_held_keys, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(s.control.outbound_held_source, gone);
    EXPECT_EQ(s.outbound_seq, seq);
}

TEST(CoreCapture, DeactivatedByTheOsReleasesOnlyWhileControlling) {
    for (const bool controlling : {true, false}) {
        Controlling c;
        // Clearing the focus directly sends the peer nothing, so an EdgeLeave seen below could
        // only come from the deactivation.
        if (!controlling) c.h.state().control.focus.reset();
        (void)c.h.capture_events.try_send(platform::capture::Deactivated{});
        c.h.settle();
        EXPECT_FALSE(c.h.state().control.focus) << controlling;
        EXPECT_EQ(of<core::EdgeLeave>(c.peer.take_priority()).size(), controlling ? 1u : 0u) << controlling;
        EXPECT_EQ(records_of(c.h, "capture deactivated by the OS — releasing remote control").size(),
                  controlling ? 1u : 0u)
            << controlling;
    }
}

}  // namespace
}  // namespace tandemdesk::app
