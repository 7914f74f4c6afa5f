// The outbound packet queues: every input and control packet leaves through one
// non-waiting offer, parks in order behind a full queue, and sheds only what the peer
// can do without.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/state/outbound.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "app/controlling_side.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::Controlling;
using testing::of;
using testing::records_of;
using testing::seq_of;

// Logged when parking begins, not for each packet parked. The tests count it to tell one stretch
// of parking from several.
constexpr std::string_view k_parking = "outbound input queue full — parking key/control packets";
// Logged once per packet shed, so its count equals the number of packets lost.
constexpr std::string_view k_shed = "deferred input overflow — oldest packet shed";

// Follows keys from a full first queue into the session's deferred queue and back out on a tick.
// The order of a press and its release matters: swapped, the key would stay down on the peer.
TEST(CoreOutbound, AFullFirstQueueParksKeysInOrderUntilTheTickMovesThem) {
    Controlling c;
    auto& s = c.h.state();
    c.fill_first_queue();
    // Read after the filling, so the packets parked below are numbered from seq + 1 whatever the
    // filling used.
    const auto seq = s.outbound_seq;
    send_control_packet(s, c.peer_id, core::KeyDown{0, 4, 0});
    send_control_packet(s, c.peer_id, core::KeyUp{0, 4, 0});
    auto& deferred = s.sessions.at(c.peer_id).deferred;
    ASSERT_EQ(deferred.size(), 2u);
    EXPECT_EQ(records_of(c.h, k_parking).size(), 1u);

    // Room again, but parked packets go first: a new one queues behind them.
    c.peer.take_priority();
    send_control_packet(s, c.peer_id, core::KeyDown{0, 5, 0});
    EXPECT_EQ(deferred.size(), 3u);
    // The queue has room, yet nothing may go out: the new key would overtake the two parked before
    // it.
    EXPECT_TRUE(c.peer.take_priority().empty());

    c.h.advance(10ms);  // one fast tick
    EXPECT_TRUE(deferred.empty());
    const auto packets = c.peer.take_priority();
    ASSERT_EQ(packets.size(), 3u);
    // The zero given by the caller is replaced by a real number when the packet is sent to the
    // queue, not when it leaves. Parked packets therefore keep the numbers of their original
    // order.
    EXPECT_EQ(packets[0], core::Packet(core::KeyDown{seq + 1, 4, 0}));
    EXPECT_EQ(packets[1], core::Packet(core::KeyUp{seq + 2, 4, 0}));
    EXPECT_EQ(packets[2], core::Packet(core::KeyDown{seq + 3, 5, 0}));
    // The third key joined a queue that was already parking, so it brought no second warning.
    EXPECT_EQ(records_of(c.h, k_parking).size(), 1u);
}

// These packets change state on the peer, so losing one would leave the two sides disagreeing.
// That sets them apart from pointer motion, which is dropped when the queue is full.
TEST(CoreOutbound, FocusAndPointerHeldAreParkedNotDropped) {
    Controlling c;
    auto& s = c.h.state();
    c.fill_first_queue();
    const core::Packet cases[] = {core::Focus{0, true}, core::PointerHeld{0, c.h.self()}, core::InputLockToggle{0},
                                  core::EdgeLeave{0, 0.5}, core::InputHeld{0, {4, 5}}};
    for (const auto& p : cases) send_control_packet(s, c.peer_id, p);
    const auto& deferred = s.sessions.at(c.peer_id).deferred;
    ASSERT_EQ(deferred.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Only the packet type is compared, because the parked copies have been given sequence
        // numbers and the originals still hold 0.
        EXPECT_EQ(deferred[i].index(), cases[i].index()) << core::debug_text(cases[i]);
    }
}

// The limit drops from the front, so what survives is an unbroken run of the latest packets. With
// 1,027 sent, numbers 1 to 3 are shed, the front is 4 and the back is 1,027, counted from seq.
TEST(CoreOutbound, ParkingBeyond1024KeepsTheNewestWithOneWarningPerShed) {
    const struct {
        const char* what;
        std::size_t packets;
        std::size_t sheds;
    } cases[] = {{"exactly full", 1024, 0}, {"one over", 1025, 1}, {"three over", 1027, 3}};
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        c.fill_first_queue();
        const auto seq = s.outbound_seq;
        for (std::size_t i = 0; i < t.packets; ++i) send_control_packet(s, c.peer_id, core::KeyDown{0, 4, 0});
        const auto& deferred = s.sessions.at(c.peer_id).deferred;
        ASSERT_EQ(deferred.size(), 1024u) << t.what;
        EXPECT_EQ(seq_of(deferred.front()), seq + 1 + t.sheds) << t.what;
        EXPECT_EQ(seq_of(deferred.back()), seq + t.packets) << t.what;
        EXPECT_EQ(records_of(c.h, k_shed).size(), t.sheds) << t.what;
        // However many are shed, the queue has been parking without a break, so that warning stays
        // at one.
        EXPECT_EQ(records_of(c.h, k_parking).size(), 1u) << t.what;
    }
}

// A lost press costs one keystroke, but a lost release leaves a key or button stuck down. The shed
// therefore takes the oldest parked packet that is not a release. If there is none, a newcomer
// that is not a release goes instead, and failing that the oldest release.
TEST(CoreOutbound, SheddingSparesKeyAndButtonReleases) {
    const auto release = core::Packet(core::KeyUp{0, 4, 0});
    const auto button_up = core::Packet(core::MouseButton{0, core::PointerButton::left(), false, 0});
    const auto press = core::Packet(core::KeyDown{0, 5, 0});
    const auto button_down = core::Packet(core::MouseButton{0, core::PointerButton::left(), true, 0});
    const struct {
        const char* what;
        std::vector<core::Packet> head;  // parked first, then fillers up to 1,024
        core::Packet filler;
        core::Packet newcomer;
        // The seq (offset from the first parked one) that the shed removed; 0: the newcomer.
        std::uint64_t shed;
    } cases[] = {
        {"a press behind two releases goes", {release, button_up}, press, press, 3},
        {"a button press goes before a later key press", {button_up, button_down}, press, release, 2},
        {"all releases: a pressing newcomer is the one shed", {}, release, press, 0},
        {"all releases and a release comes: the oldest goes, the bound holds", {}, release, release, 1},
    };
    for (const auto& t : cases) {
        Controlling c;
        auto& s = c.h.state();
        c.fill_first_queue();
        // Subtracted from the sequence numbers below, so that the first parked packet counts as 1.
        const auto base = s.outbound_seq;
        for (const auto& p : t.head) send_control_packet(s, c.peer_id, p);
        while (s.sessions.at(c.peer_id).deferred.size() < 1024) send_control_packet(s, c.peer_id, t.filler);
        send_control_packet(s, c.peer_id, t.newcomer);
        const auto& deferred = s.sessions.at(c.peer_id).deferred;
        ASSERT_EQ(deferred.size(), 1024u) << t.what;
        std::vector<std::uint64_t> seqs;
        for (const auto& p : deferred) seqs.push_back(seq_of(p) - base);
        // 1,024 packets were parked before it, so the newcomer has the next number whether or not
        // it survives.
        const std::uint64_t newcomer = 1025;
        const auto shed = t.shed == 0 ? newcomer : t.shed;
        EXPECT_EQ(std::ranges::count(seqs, shed), 0) << t.what;
        // Checks that exactly one packet is missing and none is doubled, so a shed from the middle
        // leaves its neighbours alone.
        for (std::uint64_t n = 1; n <= newcomer; ++n) {
            if (n != shed) {
                EXPECT_EQ(std::ranges::count(seqs, n), 1) << t.what << " seq " << n;
            }
        }
        // Order is kept.
        EXPECT_TRUE(std::ranges::is_sorted(seqs)) << t.what;
        EXPECT_EQ(records_of(c.h, k_shed).size(), 1u) << t.what;
    }
}

// Sends the same keys to two peers, one of which stops reading, to show that a full queue belongs
// to one session and neither blocks nor sheds for the other.
TEST(CoreOutbound, APeerThatNeverReadsDoesNotHoldUpTheOthers) {
    CoreHarness h;
    const auto stalled_id = testing::id_above(h.self(), 1);
    const auto reading_id = testing::id_above(h.self(), 2);
    h.trust(stalled_id);
    h.trust(reading_id);
    h.start();
    auto stalled = h.establish(stalled_id);
    auto reading = h.establish(reading_id);
    // Takes away whatever was queued while the sessions were set up, so both first queues start
    // empty and the counts below are exact.
    stalled.take_priority();
    reading.take_priority();
    auto& s = h.state();
    for (int i = 0; i < 2000; ++i) {
        send_control_packet(s, stalled_id, core::KeyDown{0, 4, 0});
        send_control_packet(s, reading_id, core::KeyDown{0, 4, 0});
        // The reading peer empties its queue after each batch of 100. Getting exactly 100 every
        // time means that nothing was lost or held over while the other queue was full.
        if (i % 100 == 99) {
            h.advance(10ms);
            EXPECT_EQ(of<core::KeyDown>(reading.take_priority()).size(), 100u) << i;
        }
    }
    EXPECT_EQ(s.sessions.at(stalled_id).deferred.size(), 1024u);
    EXPECT_TRUE(s.sessions.at(reading_id).deferred.empty());
    // The stalled peer got what fit in its first queue, then the newest 1,024 once it reads.
    std::size_t first = 0;
    for (const auto& p : stalled.take_priority()) first += std::holds_alternative<core::KeyDown>(p);
    // The first queue was empty at the start and took no more once full, so it holds exactly its
    // capacity in keys. The parked packets have not moved yet, as no tick has run since it was
    // emptied.
    EXPECT_EQ(first, net::k_priority_queue);
    std::vector<core::KeyDown> rest;
    // A tick can move no more than the first queue has room for, so the parked packets may need
    // several. The bound of eight makes a drain that gets stuck fail at the size check instead of
    // looping for ever.
    for (int tick = 0; tick < 8 && !s.sessions.at(stalled_id).deferred.empty(); ++tick) {
        h.advance(10ms);
        for (const auto& k : of<core::KeyDown>(stalled.take_priority())) rest.push_back(k);
    }
    ASSERT_EQ(rest.size(), 1024u);
    EXPECT_EQ(rest.back().seq, s.outbound_seq - 1);  // the reading peer took the last number
}

// Numbers are shared by all sessions and used only for packets that were queued or parked. A
// failed send must leave the counter where it was, or the series would have a gap.
TEST(CoreOutbound, SequenceNumbersAcrossSessionsAndFailures) {
    Controlling c;
    auto& s = c.h.state();
    const auto stranger = testing::id_above(c.h.self(), 9);
    const auto before = s.outbound_seq;

    // No session: nothing sent, no number used, but the attempt is stamped.
    c.h.clock.advance(5ms);
    send_control_packet(s, stranger, core::KeyDown{0, 4, 0});
    EXPECT_EQ(s.outbound_seq, before);
    EXPECT_EQ(s.last_outbound_input, c.h.clock.now());

    send_control_packet(s, c.peer_id, core::KeyDown{0, 4, 0});
    EXPECT_EQ(s.outbound_seq, before + 1);

    // A closed queue drops the packet and gives its number back.
    c.peer.priority.close();
    send_control_packet(s, c.peer_id, core::KeyUp{0, 4, 0});
    // Equal to the value after the first key, so the number tried for the release is free for the
    // next packet.
    EXPECT_EQ(s.outbound_seq, before + 1);
    EXPECT_TRUE(s.sessions.at(c.peer_id).deferred.empty());
    const auto dropped = records_of(c.h, "coalescible input packet dropped: channel closed");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, rt::log::Level::Debug);
    EXPECT_EQ(dropped[0].get("target"), c.peer_id.to_string());
    // Closing the queue stops new packets but leaves those already in it, so the key sent before
    // the close can still be read.
    const auto seen = c.peer.take_priority();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seq_of(seen[0]), before + 1);
}

// Packets waiting for a closed queue can never be delivered. The drain has to discard them rather
// than keep them for another try.
TEST(CoreOutbound, PacketsParkedForAQueueThatClosesAreDropped) {
    Controlling c;
    auto& s = c.h.state();
    c.fill_first_queue();
    for (int i = 0; i < 3; ++i) send_control_packet(s, c.peer_id, core::KeyDown{0, 4, 0});
    c.peer.priority.close();
    // Called directly, so the result does not depend on a tick of the core or on what else happens
    // in one.
    drain_deferred_queues(s);
    EXPECT_TRUE(s.sessions.at(c.peer_id).deferred.empty());
}

// Checks the box by itself and then the desktop size a running core derives from the same
// rectangles. With no rectangles there is no box, and the size falls back to 1920 by 1080.
TEST(CoreOutbound, BoundingBoxAndDesktopSize) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<platform::ScreenRect> rects;
        // A monitor at {1920, -200} measuring 1280 by 1024 reaches x = 3200 but only y = 824, so
        // the other monitor's 1080 stays the maximum. The height is 1080 + 200 = 1280. In the NaN
        // case both x edges of the first rectangle are unusable, so x runs from 10 to 110 while
        // its y values still count.
        std::optional<Bounds> box;
        std::pair<double, double> size;
    } cases[] = {
        {"none", {}, std::nullopt, {1920, 1080}},
        {"one", {{0, 0, 1920, 1080}}, Bounds{0, 0, 1920, 1080}, {1920, 1080}},
        {"two, one above", {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}, Bounds{0, -200, 3200, 1080}, {3200, 1280}},
        {"a NaN corner keeps the numbers", {{nan, 0, 100, 100}, {10, 20, 100, 100}}, Bounds{10, 0, 110, 120}, {100, 120}},
    };
    for (const auto& t : cases) {
        const auto box = bounding_box(t.rects);
        // Must stop the test on a mismatch, since the comparison below reads both boxes.
        ASSERT_EQ(box.has_value(), t.box.has_value()) << t.what;
        if (box) {
            EXPECT_EQ(std::tuple(box->min_x, box->min_y, box->max_x, box->max_y),
                      std::tuple(t.box->min_x, t.box->min_y, t.box->max_x, t.box->max_y))
                << t.what;
        }
        CoreHarness::Options o;
        o.monitors = t.rects;
        CoreHarness h(o);
        h.start();
        EXPECT_EQ(local_desktop_size(h.state()), t.size) << t.what;
    }
    // Without a platform layer.
    CoreHarness h;
    h.start();
    // Without geometry there is nothing to measure, and the size is the same fallback as for an
    // empty list of monitors.
    h.state().geometry.reset();
    EXPECT_EQ(local_desktop_size(h.state()), (std::pair<double, double>{1920, 1080}));
}

// Having the ids in a list of their own lets a caller send to each peer without walking the
// sessions themselves at the same time.
TEST(CoreOutbound, SessionIdsAreCollectedBeforeSending) {
    CoreHarness h;
    const auto a = testing::id_above(h.self(), 1);
    const auto b = testing::id_above(h.self(), 2);
    h.trust(a);
    h.trust(b);
    h.start();
    EXPECT_TRUE(collect_session_ids(h.state()).empty());
    auto pa = h.establish(a);
    auto pb = h.establish(b);
    // The comparison includes order: the id one above this core's comes before the one two above.
    EXPECT_EQ(collect_session_ids(h.state()), (std::vector<core::DeviceId>{a, b}));
}

}  // namespace
}  // namespace tandemdesk::app
