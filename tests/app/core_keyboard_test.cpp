// The controlling side's keyboard: the modifier byte, the Ctrl/Command swap, held
// keys, text against key codes, the focus flag and the follow-focus keyboard.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/keyboard.hpp"
#include "core/os.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "support/core_mesh.hpp"
#include "app/controlling_side.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::Controlling;
using testing::of;
using testing::records_of;

// Usages 224 to 231 are the eight modifier keys, and each tested one owns the bit at usage minus
// 224. In the first case 224 sets 0x01, 228 sets 0x10, and releasing 224 leaves 0x10.
TEST(CoreKeyboard, ModifierByteFollowsPressesAndReleases) {
    const struct {
        std::vector<std::pair<std::uint32_t, bool>> keys;
        // The byte expected after the last key of the case. The repeated release of 227 ends at
        // 0x00, so a release clears its bit rather than toggling or subtracting it.
        std::uint8_t byte;
    } cases[] = {
        {{{224, true}, {228, true}, {224, false}}, 0x10},
        {{{225, true}, {231, true}}, 0x82},
        {{{226, true}, {4, true}}, 0x04},  // a letter leaves the byte alone
        {{{227, true}, {227, false}, {227, false}}, 0x00},
    };
    for (const auto& t : cases) {
        Controlling c;
        std::uint8_t last = 0;
        // The byte lives in the core's state and each call builds on the one before, so the order
        // of the keys matters and each case needs its own Controlling. The return value must equal
        // the stored byte, which is why both are checked.
        for (const auto& [usage, pressed] : t.keys) last = update_modifier_state(c.h.state(), usage, pressed);
        EXPECT_EQ(last, t.byte);
        EXPECT_EQ(c.h.state().control.outbound_modifiers, t.byte);
    }
}

// The swap keeps the side: left Ctrl (224) trades with left Command (227), right Ctrl (228) with
// right Command (231). Shift, Alt and ordinary keys pass through unchanged.
TEST(CoreKeyboard, CtrlCommandSwap) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {224, 227}, {227, 224}, {228, 231}, {231, 228}, {225, 225}, {226, 226}, {4, 4}, {230, 230},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(swap_ctrl_command(in), out) << in;
}

// The byte is in the terms the peer was sent, the snapshot in those of the local keyboard. Left
// and right bits form one group, such as 0x11 for Ctrl or 0x22 for Shift, and a group survives
// when either side is held locally. With 0xff and a snapshot of 0x02 only Shift is held, so 0x22
// remains.
TEST(CoreKeyboard, ClearUnheldModifiers) {
    const struct {
        std::uint8_t byte;
        std::uint8_t snapshot;
        // With translation on, the local Ctrl group decides the peer's GUI bits and the local GUI
        // group its Ctrl bits. For 0x09 with snapshot 0x08, the held GUI key keeps 0x01 while the
        // released Ctrl takes 0x08 away.
        bool translate;
        std::uint8_t result;
    } cases[] = {
        {0x11, 0x00, false, 0x00},
        {0x11, 0x10, false, 0x11},  // right Ctrl held keeps the whole Ctrl group
        {0x09, 0x08, true, 0x01},   // local Ctrl up clears the GUI sent for it
        {0x09, 0x08, false, 0x08},
        {0x66, 0x66, false, 0x66},
        {0xff, 0x02, false, 0x22},
        {0xff, 0x01, true, 0x88},   // Ctrl held keeps the GUI bits it went as; GUI up clears the Ctrl bits
    };
    for (const auto& t : cases) {
        EXPECT_EQ(clear_unheld_modifiers(t.byte, t.snapshot, t.translate), t.result)
            << std::hex << int(t.byte) << " " << int(t.snapshot) << " " << t.translate;
    }
}

// The list of held keys has a single owner, outbound_held_source. Naming another device in
// track_held_key drops the old list and changes the owner before the key is handled, so keys of
// two devices are never mixed in it.
TEST(CoreKeyboard, HeldKeysBelongToOneDevice) {
    Controlling c;
    auto& s = c.h.state();
    const auto other = testing::id_above(c.h.self(), 5);
    // Seventeen presses, usages 4 to 20, against a limit of sixteen. The list fills with 4 to 19,
    // and 20 is turned away instead of pushing out an older key.
    for (std::uint32_t usage = 4; usage < 4 + 17; ++usage) track_held_key(s, c.peer_id, usage, true);
    ASSERT_EQ(s.control.outbound_held_keys.size(), 16u);
    EXPECT_EQ(s.control.outbound_held_keys.back(), 19u);  // the 17th is not tracked
    track_held_key(s, c.peer_id, 4, true);        // no duplicates
    EXPECT_EQ(s.control.outbound_held_keys.size(), 16u);
    track_held_key(s, c.peer_id, 7, false);
    EXPECT_EQ(s.control.outbound_held_keys.size(), 15u);
    EXPECT_EQ(std::ranges::count(s.control.outbound_held_keys, 7u), 0);
    track_held_key(s, c.peer_id, 224, true);  // modifiers are not held keys
    EXPECT_EQ(s.control.outbound_held_keys.size(), 15u);

    // The fifteen keys held for the first device vanish here, leaving just the 9 pressed for the
    // new one.
    track_held_key(s, other, 9, true);
    EXPECT_EQ(s.control.outbound_held_keys, (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(s.control.outbound_held_source, other);
    // A release from another device starts afresh too.
    track_held_key(s, c.peer_id, 9, false);
    EXPECT_TRUE(s.control.outbound_held_keys.empty());
    EXPECT_EQ(s.control.outbound_held_source, c.peer_id);
}

// Two separate questions are tested: where this computer's keyboard goes when nothing is chosen
// explicitly, and which peers may type on this computer.
TEST(CoreKeyboard, KeyboardTargetAndWhoMayDriveTheKeyboard) {
    CoreHarness h;
    const auto a = testing::id_above(h.self(), 1);
    const auto b = testing::id_above(h.self(), 2);
    h.trust(a);
    h.trust(b);
    h.start();
    auto& s = h.state();
    EXPECT_EQ(keyboard_target(s), std::nullopt);
    auto pa = h.establish(a);
    // With no active peer chosen, a lone session is the target. A second session makes the choice
    // ambiguous, so the target becomes empty again until active_peer names one.
    EXPECT_EQ(keyboard_target(s), a);
    auto pb = h.establish(b);
    EXPECT_EQ(keyboard_target(s), std::nullopt);
    s.control.active_peer = b;
    EXPECT_EQ(keyboard_target(s), b);

    const struct {
        const char* what;
        bool share;
        bool controlled_by_a;
        bool controlling;
        bool from_a;
    } cases[] = {
        {"nobody, sharing off", false, false, false, false},
        {"sharing on while local", true, false, false, true},
        {"sharing on while this one controls a peer", true, false, true, false},
        {"the controller, sharing off", false, true, false, true},
        {"the controller while controlling", false, true, true, true},
    };
    // A peer gets in by either of two ways: it is the one in controlled_by, whatever the sharing
    // setting, or sharing is on and this computer controls nobody. The same state is reused for
    // all cases, so controlled_by and focus are reset each time round.
    for (const auto& t : cases) {
        s.config().share_keyboard = t.share;
        s.control.controlled_by.reset();
        if (t.controlled_by_a) s.control.controlled_by = std::pair{a, core::Edge::Left};
        s.control.focus.reset();
        // Focus on b means this computer is controlling b. That closes the sharing way in for both
        // peers, while a still passes when it is the controller.
        if (t.controlling) s.control.focus = b;
        EXPECT_EQ(keyboard_allowed_from(s, a), t.from_a) << t.what;
        // b never controls this computer: only sharing lets it in.
        EXPECT_EQ(keyboard_allowed_from(s, b), t.share && !t.controlling) << t.what;
    }
}

TEST(CoreKeyboard, FocusHeldIsToldToEverySessionOnce) {
    CoreHarness h;
    const auto a = testing::id_above(h.self(), 1);
    const auto b = testing::id_above(h.self(), 2);
    h.trust(a);
    h.trust(b);
    h.start();
    auto pa = h.establish(a);
    auto pb = h.establish(b);
    auto& s = h.state();
    // Starting from a known false makes the first call below a real change. The queues are then
    // drained so that packets from setting up the sessions are not counted.
    s.control.focus_held = false;
    pa.take_priority();
    pb.take_priority();
    // Read after the drain and just before the change, so the two Focus packets can be checked
    // against exact numbers.
    const auto seq = s.outbound_seq;
    set_focus_held(s, true);
    // Repeating the value must send nothing: the size checks below find one packet per peer, not
    // two.
    set_focus_held(s, true);
    const auto fa = of<core::Focus>(pa.take_priority());
    const auto fb = of<core::Focus>(pb.take_priority());
    ASSERT_EQ(fa.size(), 1u);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_TRUE(fa[0].held);
    // One number each, in the order of the session table.
    EXPECT_EQ(fa[0].seq, seq + 1);
    EXPECT_EQ(fb[0].seq, seq + 2);
    // Giving the focus up is a change as well and is told in the same way. The at(0) call throws
    // if no packet came, which fails the test.
    set_focus_held(s, false);
    EXPECT_FALSE(of<core::Focus>(pa.take_priority()).at(0).held);
}

TEST(CoreKeyboard, TranslateModifiersOnlyAcrossTheMacLine) {
    // Translation depends on both ends, so the expected values hold just for a host that is not a
    // Mac. The assertion stops the test early on another system instead of letting the table fail
    // case by case.
    ASSERT_EQ(core::current_os(), core::OsKind::Linux) << "the cases below assume a Linux host";
    const struct {
        const char* what;
        std::optional<core::OsKind> peer_os;  // none: not in the device table
        bool setting;
        bool translate;
    } cases[] = {
        {"macOS peer asking for it", core::OsKind::MacOs, true, true},
        {"macOS peer not asking", core::OsKind::MacOs, false, false},
        {"Windows peer", core::OsKind::Windows, true, false},
        {"Linux peer", core::OsKind::Linux, true, false},
        {"peer of unknown kind", core::OsKind::Unknown, true, false},
        {"unknown device", std::nullopt, true, false},
    };
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        if (t.peer_os) {
            s.net.devices[c.peer_id].os = *t.peer_os;
        } else {
            s.net.devices.erase(c.peer_id);
        }
        DeviceSettings settings;
        settings.translate_modifiers = t.setting;
        // Per-device settings are keyed by the text form of the id, while net.devices uses the id
        // itself. The setting alone is not enough: the peer must also be known as macOS.
        s.config().devices[c.peer_id.to_string()] = settings;
        EXPECT_EQ(should_translate_modifiers(s, c.peer_id), t.translate) << t.what;
        // An empty peer_os compares unequal to both systems, so the expression yields false for
        // the unknown device without a separate check.
        EXPECT_EQ(peer_is_macos_or_windows(s, c.peer_id),
                  t.peer_os == core::OsKind::MacOs || t.peer_os == core::OsKind::Windows)
            << t.what;

        // Captured Ctrl+C goes to a translating peer as Command+C.
        c.key(224, true);
        c.key(6, true);
        c.key(6, false);
        c.key(224, false);
        // The key code and the modifier bit must change together. A translating peer gets 227 with
        // 0x08, others get 224 with 0x01.
        const std::uint32_t ctrl = t.translate ? 227 : 224;
        const std::uint8_t bit = t.translate ? 0x08 : 0x01;
        const auto packets = c.peer.take_priority();
        // A press carries the modifier byte after the press, a release the byte after the release.
        // So Ctrl going down already has its own bit set, both C packets carry it, and Ctrl going
        // up carries 0.
        const std::vector<core::Packet> expected = {
            core::KeyDown{0, ctrl, bit}, core::KeyDown{0, 6, bit}, core::KeyUp{0, 6, bit}, core::KeyUp{0, ctrl, 0}};
        ASSERT_EQ(packets.size(), expected.size()) << t.what;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto got = packets[i];
            // Sequence numbers are zeroed on a copy so that packets compare by content. The
            // requires check lets the visitor compile for packet types that have no seq field.
            std::visit([](auto& p) {
                if constexpr (requires { p.seq; }) p.seq = 0;
            }, got);
            EXPECT_EQ(got, expected[i]) << t.what << " #" << i;
        }
    }
}

// Text the user typed is sent as characters to peers known as macOS or Windows. Other peers,
// unknown ones included, get a press of the key code that came with the text.
TEST(CoreKeyboard, TextGoesAsTextOnlyToMacAndWindows) {
    const struct {
        std::optional<core::OsKind> os;
        bool as_text;
    } cases[] = {
        {core::OsKind::MacOs, true},   {core::OsKind::Windows, true}, {core::OsKind::Linux, false},
        {core::OsKind::Unknown, false}, {std::nullopt, false},
    };
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        if (t.os) {
            s.net.devices[c.peer_id].os = *t.os;
        } else {
            s.net.devices.erase(c.peer_id);
        }
        // Shift goes out first as a packet of its own, so the text is packets[1] and both peers'
        // queues must hold exactly two. It also gives the key-code form a modifier to carry, 0x02.
        c.key(225, true);  // Shift
        c.capture(platform::input::KeyText{"é", 8});
        const auto packets = c.peer.take_priority();
        ASSERT_EQ(packets.size(), 2u);
        if (t.as_text) {
            const auto* text = std::get_if<core::KeyText>(&packets[1]);
            ASSERT_TRUE(text);
            EXPECT_EQ(text->text, "é");
            EXPECT_EQ(text->keycode, 8u);
        } else {
            const auto* down = std::get_if<core::KeyDown>(&packets[1]);
            ASSERT_TRUE(down);
            EXPECT_EQ(down->keycode, 8u);
            EXPECT_EQ(down->modifiers, 0x02);  // with the modifiers held
        }
        // The key behind the text is tracked as held in both forms, while Shift is not, being a
        // modifier. The counter takes both presses, hence 2.
        EXPECT_EQ(s.control.outbound_held_keys, (std::vector<std::uint32_t>{8}));
        EXPECT_EQ(s.control.keys_sent, 2u);
    }
}

// A captured key can carry the modifiers the platform holds at that moment. They only take bits
// away: in the second case right Ctrl (0x10) protects the left bit already sent, giving 0x01, and
// does not add 0x10.
TEST(CoreKeyboard, ModifierSnapshotsDropWhatThePlatformNoLongerHolds) {
    const struct {
        const char* what;
        bool snapshots;
        platform::InputEvent event;
        std::uint8_t sent_modifiers;
    } cases[] = {
        {"snapshot without Ctrl clears it", true, platform::input::Key{4, 0x00, true}, 0x00},
        {"snapshot with right Ctrl keeps the group", true, platform::input::Key{4, 0x10, true}, 0x01},
        {"no snapshots from the backend: kept", false, platform::input::Key{4, 0x00, true}, 0x01},
        {"text keeps only Shift and Alt", true, platform::input::KeyText{"a", 4}, 0x00},
    };
    for (const auto& t : cases) {
        Controlling c;
        // This flag decides whether the snapshot in the event is believed. Without it a 0x00
        // snapshot means nothing, so the remembered Ctrl stays.
        c.h.capture->snapshots = t.snapshots;
        c.key(224, true);  // Ctrl, sent and remembered
        // The press of Ctrl is itself a KeyDown. It is taken off the queue here so that exactly
        // one remains to be found after the event under test.
        c.peer.take_priority();
        ASSERT_EQ(c.h.state().control.outbound_modifiers, 0x01) << t.what;
        c.capture(t.event);
        const auto downs = of<core::KeyDown>(c.peer.take_priority());
        ASSERT_EQ(downs.size(), 1u) << t.what;
        EXPECT_EQ(downs[0].modifiers, t.sent_modifiers) << t.what;
    }
}

// Forwarding is armed when sharing is on, the backend is able to, this computer controls nobody
// and the user is not working here. Each failing case breaks one condition, so a lost check shows
// up in its own row.
TEST(CoreKeyboard, FollowFocusKeyboardArmsOnlyWhenEverythingAgrees) {
    const struct {
        const char* what;
        bool share;
        bool backend_can;
        bool controlling;
        bool focus_held;
        bool fails;
        bool forwarding;  // afterwards
        const char* journal;  // the backend call, if any
    } cases[] = {
        {"all agree", true, true, false, false, false, true, "capture.keyboard_forward on"},
        {"sharing off: the backend is not asked", false, true, false, false, false, false, nullptr},
        {"the backend cannot", true, false, false, false, false, false, nullptr},
        {"this computer controls a peer", true, true, true, false, false, false, nullptr},
        {"the user works here", true, true, false, true, false, false, nullptr},
        {"the grab is refused: unchanged", true, true, false, false, true, false, "capture.keyboard_forward on"},
    };
    for (const auto& t : cases) {
        CoreHarness::Options o;
        o.config.share_keyboard = t.share;
        Controlling c(o);
        auto& s = c.h.state();
        // The fixture begins by controlling its peer, which alone would block arming. Focus is
        // cleared and set again just for the case that needs it.
        s.control.focus.reset();
        if (t.controlling) s.control.focus = c.peer_id;
        s.control.focus_held = t.focus_held;
        c.h.capture->forwards_keyboard = t.backend_can;
        c.h.capture->forward_fails = t.fails;
        // Setting up the fixture may leave calls and log records behind. Clearing both right
        // before the update makes the counts below belong to that one call.
        c.h.journal.clear();
        c.h.logs.sink().clear();
        update_follow_focus_keyboard(s);
        EXPECT_EQ(s.control.forwarding_keyboard, t.forwarding) << t.what;
        std::vector<std::string> calls;
        for (const auto& j : c.h.journal) {
            if (j.starts_with("capture.keyboard_forward")) calls.push_back(j);
        }
        EXPECT_EQ(calls, t.journal ? std::vector<std::string>{t.journal} : std::vector<std::string>{}) << t.what;
        // Success leaves one record, and a refused grab leaves the Debug message instead. In the
        // other cases neither appears.
        EXPECT_EQ(records_of(c.h, "follow-focus keyboard").size(), t.forwarding ? 1u : 0u) << t.what;
        EXPECT_EQ(c.h.logs->contains(rt::log::Level::Debug, "keyboard-forward not armed: platform api error: grab refused"),
                  t.fails)
            << t.what;
        // Asked again with nothing changed: a refused grab is tried again, nothing else is touched.
        c.h.journal.clear();
        // An armed keyboard is not armed twice, and a blocked one does not reach the backend.
        // After a refusal forwarding_keyboard is still false, so the next update makes the call
        // again.
        update_follow_focus_keyboard(s);
        EXPECT_EQ(c.h.journal.empty(), !t.fails) << t.what;
    }
}

TEST(CoreKeyboard, TheSharedKeyboardLeavesAPeerWhoseSessionDrops) {
    // A shares its keyboard with B, the active peer; B's connection drops without a
    // Disconnect. The keyboard is no longer sent to B: with no one left it is not
    // forwarded at all, with C still connected it follows C.
    const struct {
        const char* what;
        int cores;
        bool forwarding;  // afterwards
    } cases[] = {
        {"B was the only peer", 2, false},
        {"C is still connected", 3, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<testing::Mesh::Node> nodes(static_cast<std::size_t>(t.cores));
        nodes[0].options.config.share_keyboard = true;
        testing::Mesh m{nodes};
        m.link(0, 1);
        if (t.cores == 3) m.link(0, 2);
        auto& a = m.core(0).state();
        // The backend must be able to forward before the Focus packet arrives, because that packet
        // makes B the active peer and arms the forwarding at once.
        m.core(0).capture->forwards_keyboard = true;
        m.send(1, 0, core::Focus{0, true});
        ASSERT_EQ(a.control.active_peer, m.id(1));
        ASSERT_TRUE(a.control.forwarding_keyboard);
        m.core(0).journal.clear();

        // The session ends without the peer saying so, so active_peer has to be cleared by the
        // drop itself.
        m.cut(0, 1);

        EXPECT_FALSE(a.control.active_peer.has_value());
        EXPECT_EQ(a.control.forwarding_keyboard, t.forwarding);
        std::vector<std::string> calls;
        for (const auto& j : m.core(0).journal) {
            if (j.starts_with("capture.keyboard_forward")) calls.push_back(j);
        }
        // With C left as the lone session the grab simply stays on and the journal is empty: it is
        // not switched off and on again. With nobody left there is a single call to switch it off.
        EXPECT_EQ(calls, t.forwarding ? std::vector<std::string>{} : std::vector<std::string>{"capture.keyboard_forward off"});

        // A key typed afterwards (one the backend had already taken) goes to C or nowhere.
        (void)m.core(0).capture_events.try_send(platform::capture::ForwardedKey{platform::input::Key{4, 0, true}});
        m.settle();
        if (t.forwarding) {
            // No active peer is set, yet the key reaches C because a lone session is the
            // keyboard's target. The held key is then recorded under C's id, not B's.
            const auto downs = of<core::KeyDown>(m.wire(0, 2));
            ASSERT_EQ(downs.size(), 1u);
            EXPECT_EQ(downs[0].keycode, 4u);
            EXPECT_EQ(a.control.outbound_held_source, m.id(2));
        } else {
            EXPECT_TRUE(a.control.outbound_held_keys.empty());
            EXPECT_FALSE(a.control.outbound_held_source.has_value());
        }
    }
}

// Keys from the forwarded keyboard take the same swap and held-key tracking as those sent while
// controlling, but keys_sent stays at 0.
TEST(CoreKeyboard, ForwardedKeysAreMappedButNotCounted) {
    CoreHarness::Options o;
    o.config.share_keyboard = true;
    Controlling c(o);
    auto& s = c.h.state();
    // Without focus this computer is not controlling the peer, so the events below travel by the
    // shared keyboard.
    s.control.focus.reset();
    s.net.devices[c.peer_id].os = core::OsKind::MacOs;
    DeviceSettings settings;
    settings.translate_modifiers = true;
    s.config().devices[c.peer_id.to_string()] = settings;
    auto forward = [&](platform::InputEvent e) {
        (void)c.h.capture_events.try_send(platform::capture::ForwardedKey{std::move(e)});
        // Each event is handled before the next is queued, so the Ctrl press has already set the
        // modifier byte when key 6 arrives.
        c.h.settle();
    };
    forward(platform::input::Key{224, 0, true});
    forward(platform::input::Key{6, 0, true});
    forward(platform::input::KeyText{"x", 27});
    forward(platform::input::Motion{5, 5});  // not from a keyboard: ignored
    const auto packets = c.peer.take_priority();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(std::get<core::KeyDown>(packets[0]).keycode, 227u);
    // The byte holds the swapped modifier: 224 went out as 227, so key 6 carries 0x08 and not
    // 0x01.
    EXPECT_EQ(std::get<core::KeyDown>(packets[1]).modifiers, 0x08);
    EXPECT_EQ(std::get<core::KeyText>(packets[2]).text, "x");
    EXPECT_EQ(s.control.keys_sent, 0u);
    EXPECT_EQ(s.control.outbound_held_keys, (std::vector<std::uint32_t>{6, 27}));
}

// Two Ctrl presses close together bring the shared keyboard back to this computer, whichever side
// each is on. The cases place the limit at 300 ms or more and below 401 ms. Pressing something
// else in between breaks the pair, but releasing Ctrl does not.
TEST(CoreKeyboard, ACtrlDoubleTapOnTheForwardedKeyboardReclaimsIt) {
    using platform::input::Key;
    using platform::input::KeyText;
    const struct {
        const char* what;
        std::vector<std::pair<platform::InputEvent, int>> presses;  // event, at ms
        bool reclaimed;
    } cases[] = {
        {"left Ctrl twice", {{Key{224, 0, true}, 0}, {Key{224, 0, true}, 300}}, true},
        {"left then right Ctrl", {{Key{224, 0, true}, 0}, {Key{228, 0, true}, 300}}, true},
        {"too slow", {{Key{224, 0, true}, 0}, {Key{224, 0, true}, 401}}, false},
        {"Shift between", {{Key{224, 0, true}, 0}, {Key{225, 0, true}, 100}, {Key{224, 0, true}, 300}}, false},
        {"a letter between", {{Key{224, 0, true}, 0}, {Key{4, 0, true}, 100}, {Key{224, 0, true}, 300}}, false},
        {"text between", {{Key{224, 0, true}, 0}, {KeyText{"a", 4}, 100}, {Key{224, 0, true}, 300}}, false},
        {"a release between still counts", {{Key{224, 0, true}, 0}, {Key{224, 0, false}, 100}, {Key{224, 0, true}, 300}},
         true},
    };
    for (const auto& t : cases) {
        CoreHarness::Options o;
        o.config.share_keyboard = true;
        Controlling c(o);
        auto& s = c.h.state();
        s.control.focus.reset();
        const auto start = c.h.clock.now();
        for (const auto& [event, at] : t.presses) {
            // Times count from one start, not from the previous event, so the gap in the slow case
            // is exactly 401 ms. The harness clock is moved by hand, which keeps the result
            // independent of real time.
            c.h.clock.advance_to(start + std::chrono::milliseconds(at));
            (void)c.h.capture_events.try_send(platform::capture::ForwardedKey{event});
            c.h.settle();
        }
        const auto packets = c.peer.take_priority();
        // Reclaiming shows as focus_held turning true, which also tells the peer through a single
        // Focus packet.
        EXPECT_EQ(s.control.focus_held, t.reclaimed) << t.what;
        EXPECT_EQ(of<core::Focus>(packets).size(), t.reclaimed ? 1u : 0u) << t.what;
        // The reclaiming press itself is not sent; every other one is.
        const std::size_t sent = of<core::KeyDown>(packets).size() + of<core::KeyUp>(packets).size() +
                                 of<core::KeyText>(packets).size();
        // For the case with a release in between, three events give two packets: the first press
        // and the release. When nothing is reclaimed, the count equals the number of events.
        EXPECT_EQ(sent, t.presses.size() - (t.reclaimed ? 1 : 0)) << t.what;
        EXPECT_EQ(records_of(c.h, "escape double-tap on the shared keyboard — reclaiming it from the active peer").size(),
                  t.reclaimed ? 1u : 0u)
            << t.what;
    }
}

}  // namespace
}  // namespace tandemdesk::app
