// The fast tick (deferred queues, pointer polling, held keys, the stall guard) and the
// housekeeping tick (arrangement upkeep, expiry, setup cadence, session rotation), on
// the manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/messages/core_command.hpp"
#include "app/core/timers.hpp"
#include "core/layout.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::of;

// Runs the clock up to the next housekeeping tick.
void to_next_tick(CoreHarness& h) {
    // The deadline is copied before the clock moves, since the tick that runs on the way sets the
    // following one. Calling this helper again therefore reaches the next tick, which the 30-tick
    // loop below depends on.
    const auto next = h.state().next_housekeeping;
    // The distance is taken from the manual clock, so the advance ends on the deadline itself.
    // Tests that set an age relative to `next_housekeeping` need that exact landing, because their
    // limits are one millisecond wide.
    h.advance(next - h.clock.now(), 500ms);
}

// The limit is strict: a device last seen exactly 10,000 ms before the tick stays Discovered, and
// one at 10,001 ms goes Offline.
TEST(CoreHousekeeping, DevicesSilentForMoreThanTenSecondsGoOffline) {
    for (const std::uint64_t age : {10'000u, 10'001u}) {
        CoreHarness h;
        h.start();
        const auto id = testing::id_above(h.self());
        DeviceEntry e;
        e.uuid = id;
        e.name = "Studio";
        // The age has to be right at the tick, not now, so the wait until the tick is added to the
        // wall time. With the tick 3,000 ms away and wall time W, age 10,001 gives W + 3,000 -
        // 10,001, which is 10,001 ms old once the clock reads W + 3,000.
        const auto tick_in = h.state().next_housekeeping - h.clock.now();
        e.last_seen_ms = h.wall_ms() + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tick_in).count()) - age;
        h.state().net.devices.emplace(id, e);
        to_next_tick(h);
        EXPECT_EQ(h.state().net.devices.at(id).state, age == 10'001 ? DeviceState::Offline : DeviceState::Discovered)
            << age;
    }
}

// With nothing to do the setup check runs at ticks 10, 20 and 30; with one item that needs action
// it runs at all 30 ticks.
TEST(CoreHousekeeping, SetupCheckRunsEveryTenthTickUnlessSomethingNeedsAction) {
    for (const bool needs : {false, true}) {
        CoreHarness::Options o;
        if (needs) {
            platform::SetupItem item;
            item.key = "uinput";
            item.needs_action = true;
            item.action = platform::SetupItemAction{"Copy commands", "x"};
            o.setup = {item};
        }
        CoreHarness h(o);
        h.start();
        std::vector<std::uint32_t> checked;
        for (int i = 0; i < 30; ++i) {
            // The count is compared with the one just before the tick, so evaluations made while
            // the core starts don't enter the result. What is recorded is the core's own tick
            // number, which also pins that the rhythm is counted from the start.
            const int before = h.setup_evaluations;
            to_next_tick(h);
            if (h.setup_evaluations != before) checked.push_back(h.state().housekeeping_ticks);
        }
        if (needs) {
            EXPECT_EQ(checked.size(), 30u);
        } else {
            EXPECT_EQ(checked, (std::vector<std::uint32_t>{10, 20, 30}));
        }
    }
}

// The first row meets all the conditions and the others change one each: the age, the order of the
// ids, the port, the address or the control focus. An age of 3600 s + 1 ms rotates; 3598 s
// doesn't.
TEST(CoreHousekeeping, AgedSessionsAreRotatedOnlyFromTheSmallerIdAndOnlyWhenRedialable) {
    const struct {
        const char* what;
        bool self_lower;
        std::optional<std::uint16_t> port;  // none: no announced address
        rt::Clock::duration age;
        bool controlling;
        bool rotated;
    } cases[] = {
        {"aged, smaller id", true, 41000, 3600s + 1ms, false, true},
        {"exactly an hour", true, 41000, 3600s - 2s, false, false},
        {"larger id", false, 41000, 3600s + 1ms, false, false},
        {"port 0", true, 0, 3600s + 1ms, false, false},
        {"no address", true, std::nullopt, 3600s + 1ms, false, false},
        {"controlling it", true, 41000, 3600s + 1ms, true, false},
    };
    for (const auto& c : cases) {
        CoreHarness h;
        // Both ends of a session see it age, so the order of the ids picks the one end that acts.
        // Without it both could close and redial at the same moment.
        const auto id = c.self_lower ? testing::id_above(h.self()) : testing::id_below(h.self());
        h.trust(id);
        h.start();
        auto peer = h.establish(id);
        auto& s = h.state();
        // A row without a port leaves the device entry as `establish` made it. That is a different
        // case from port 0, where an address is known but can't be dialed.
        if (c.port) s.net.devices.at(id).addr = net::SessionAddress{asio::ip::make_address("10.214.0.2"), *c.port};
        if (c.controlling) s.control.focus = id;
        // Registered so that at the next tick it is `age` old (ages are measured at the tick).
        s.sessions.at(id).registered = s.next_housekeeping - c.age;
        to_next_tick(h);
        // Rotation is a dial and a close in the same tick, so both are checked against the one
        // flag. The dial carries the Recover intent.
        EXPECT_EQ(h.dials.size(), c.rotated ? 1u : 0u) << c.what;
        EXPECT_EQ(peer.closed(), c.rotated) << c.what;
        if (c.rotated) {
            EXPECT_EQ(h.dials[0].intent, core::DialIntent::Recover);
        } else {
            // In the rows that don't rotate, the session must also remain registered; a missing
            // dial alone would not show that.
            EXPECT_EQ(s.sessions.size(), 1u) << c.what;
        }
    }
}

// Counts Info records whose text matches exactly, so a change of the wording or the level in the
// core makes the migration test fail.
std::size_t migration_lines(CoreHarness& h) {
    const auto records = h.logs->records();
    return static_cast<std::size_t>(std::ranges::count_if(records, [](const auto& r) {
        return r.level == rt::log::Level::Info && r.message == "migrated the old edge pins into the arrangement";
    }));
}

// A pin becomes a place of 1920x1080 touching the given edge of the own 2560x1440 screen, shifted
// along it by `align` times that edge's length. Right at 0.5 gives x = 2560 and y = 0.5 * 1440 =
// 720; top at 0.5 gives x = 0.5 * 2560 = 1280 and y = -1080. A NaN or infinite `align` counts as
// 0.
TEST(CoreHousekeeping, OldEdgePinsMigrateIntoTheArrangement) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        EdgeChoice edge;
        double align;
        core::Place place;
    } cases[] = {
        {"right at half height", EdgeChoice::Right, 0.5, {2560, 720, 1920, 1080}},
        {"top at half width", EdgeChoice::Top, 0.5, {1280, -1080, 1920, 1080}},
        {"left, no offset", EdgeChoice::Left, 0.0, {-1920, 0, 1920, 1080}},
        {"bottom with a NaN align", EdgeChoice::Bottom, nan, {0, 1440, 1920, 1080}},
        {"right with an infinite align", EdgeChoice::Right, std::numeric_limits<double>::infinity(), {2560, 0, 1920, 1080}},
    };
    const core::DeviceId pinned = *core::Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    for (const auto& c : cases) {
        CoreHarness::Options o;
        o.monitors = {{0, 0, 2560, 1440}};
        o.config.devices[pinned.to_string()] = DeviceSettings{c.edge, c.align};
        // This key doesn't parse as a device id, so it must be skipped without stopping the
        // migration of the valid one. The place count of 2 below (own screen and pinned device)
        // shows that it was.
        o.config.devices["not-a-uuid"] = DeviceSettings{EdgeChoice::Left, 0.5};
        CoreHarness h(o);
        h.start();
        const auto& layout = h.state().config().layout;
        // The revision is 2 with a migration and, as the second loop shows, without one too, so it
        // can't serve to tell whether pins were carried over. The log line does that.
        EXPECT_EQ(layout.revision, 2u) << c.what;
        ASSERT_TRUE(core::place_of(layout, pinned)) << c.what;
        EXPECT_EQ(*core::place_of(layout, pinned), c.place) << c.what;
        EXPECT_EQ(layout.places.size(), 2u) << c.what;
        EXPECT_EQ(*core::place_of(layout, h.self()), (core::Place{0, 0, 2560, 1440})) << c.what;
        ASSERT_FALSE(h.saved_configs.empty());
        // The migrated layout must be in the last saved config as well, or the next start would
        // begin from the old pins again.
        EXPECT_EQ(h.saved_configs.back().layout, layout);
        EXPECT_EQ(migration_lines(h), 1u) << c.what;
    }
    // Nothing to carry over (a first start, or only entries that name no other computer):
    // the own place alone, and no word of a migration.
    for (const bool leftovers : {false, true}) {
        CoreHarness::Options o;
        if (leftovers) o.config.devices["not-a-uuid"] = DeviceSettings{EdgeChoice::Left, 0.5};
        CoreHarness h(o);
        h.start();
        EXPECT_EQ(h.state().config().layout.revision, 2u) << leftovers;
        EXPECT_EQ(h.state().config().layout.places.size(), 1u) << leftovers;
        EXPECT_EQ(migration_lines(h), 0u) << leftovers;
    }
}

TEST(CoreHousekeeping, ADesktopResizeTellsEveryPeerTheNewSize) {
    CoreHarness h;
    h.trust(testing::id_above(h.self()));
    h.start();
    auto peer = h.establish(testing::id_above(h.self()));
    // Empties the queue of what the new session sent, so that the packets read after the tick are
    // answers to the resize.
    peer.take_second();
    // The geometry changes without an event to the core, so the housekeeping tick has to notice
    // the new size by itself.
    h.geometry->monitors = {{0, 0, 2560, 1440}};
    to_next_tick(h);
    const auto second = peer.take_second();
    const auto sizes = of<core::DesktopChanged>(second);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].desktop.w, 2560u);
    EXPECT_EQ(sizes[0].desktop.h, 1440u);
    // The own place in the arrangement follows the monitor, and the changed arrangement goes to
    // the peer as a LayoutSync beside the DesktopChanged.
    EXPECT_EQ(core::place_of(h.state().config().layout, h.self())->w, 2560);
    EXPECT_FALSE(of<core::LayoutSync>(second).empty());
}

TEST(CoreFastTick, DeferredPacketsLeaveInOrderAsRoomAppears) {
    CoreHarness h;
    const auto id = testing::id_above(h.self());
    h.trust(id);
    h.start();
    auto peer = h.establish(id);
    auto& session = h.state().sessions.at(id);
    // Fill the first queue to one short of full.
    peer.take_priority();
    // Goodbye is mere filler here. `try_send` refuses once the queue is full, which ends the loop
    // without the test knowing the capacity; taking one packet out then leaves a single free slot.
    while (session.priority.try_send(core::Goodbye{})) {
    }
    (void)peer.priority.try_recv();
    // Three keys are put straight into the deferred list. One free slot lets one of them out per
    // tick, so the list goes from 3 to 2 and then to 1.
    session.deferred = {core::KeyDown{1, 4, 0}, core::KeyDown{2, 5, 0}, core::KeyDown{3, 6, 0}};
    h.advance(10ms);
    EXPECT_EQ(session.deferred.size(), 2u);
    (void)peer.priority.try_recv();
    h.advance(10ms);
    EXPECT_EQ(session.deferred.size(), 1u);
    // Takes out the filler and the two keys that have left, which must carry seq 1 and 2 in that
    // order. With the queue empty, the next tick can send the last key.
    const auto rest = peer.take_priority();
    const auto keys = of<core::KeyDown>(rest);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].seq, 1u);
    EXPECT_EQ(keys[1].seq, 2u);
    h.advance(10ms);
    EXPECT_TRUE(session.deferred.empty());
}

// One second holds 6.67 intervals of 150 ms, so 6 or 7 reports arrive depending on where the first
// one falls.
TEST(CoreFastTick, HeldKeysAreReportedEvery150ms) {
    CoreHarness h;
    const auto id = testing::id_above(h.self());
    h.trust(id);
    h.start();
    auto peer = h.establish(id);
    peer.take_priority();
    auto& s = h.state();
    s.control.focus = id;
    s.control.outbound_held_keys = {4};
    s.control.outbound_held_source = id;
    h.advance(1s);
    const auto held = of<core::InputHeld>(peer.take_priority());
    EXPECT_GE(held.size(), 6u);
    EXPECT_LE(held.size(), 7u);
    // The sequence numbers must rise strictly, so a repeated report of the same key can still be
    // told from the one before it.
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_GT(held[i].seq, held[i - 1].seq);

    // Control back home with keyboard sharing off: the list empties without a send.
    s.control.focus.reset();
    // 200 ms is longer than one 150 ms interval, so a report would have been due within it. The
    // list must be empty and nothing sent.
    h.advance(200ms);
    EXPECT_TRUE(s.control.outbound_held_keys.empty());
    EXPECT_TRUE(of<core::InputHeld>(peer.take_priority()).empty());
}

TEST(CoreFastTick, AnInjectedKeyUnconfirmedPast340msIsReleasedOnce) {
    CoreHarness h;
    h.start();
    auto& s = h.state();
    // The key is entered as confirmed now, and no peer is there to confirm it again, so its age
    // grows with the clock.
    s.control.injected_held[30] = h.clock.now();
    h.command(cmd::SetExtendCapable{false});  // a pass, so the 10 ms rhythm applies at once
    h.settle();
    h.journal.clear();
    // 10 ms ticks while a key is unconfirmed: the tick at 340 ms keeps it, 350 ms releases it.
    h.advance(340ms);
    EXPECT_TRUE(s.control.injected_held.contains(30));
    // Goes past the tick at 350 ms, where the key is released. It moves to `stall_released`, and
    // the further 100 ms below show that the release isn't injected a second time.
    h.advance(20ms);
    EXPECT_FALSE(s.control.injected_held.contains(30));
    EXPECT_TRUE(s.control.stall_released.contains(30));
    EXPECT_EQ(std::ranges::count(h.journal, "inject.key 30 false"), 1);
    h.advance(100ms);
    EXPECT_EQ(std::ranges::count(h.journal, "inject.key 30 false"), 1);
}

// A screen with a connected neighbour on each side, armed for crossing.
struct Crossing {
    // The harness has to stay the first member: `left` and `right` are initialized from
    // `h.self()`, and members are initialized in the order of their declaration.
    CoreHarness h;
    core::DeviceId left;
    core::DeviceId right;
    testing::FakePeer left_peer;
    testing::FakePeer right_peer;

    Crossing() : left(testing::id_above(h.self(), 1)), right(testing::id_above(h.self(), 2)) {
        h.trust(left);
        h.trust(right);
        h.start();
        left_peer = h.establish(left);
        right_peer = h.establish(right);
        auto& layout = h.state().config().layout;
        // Three 1920x1080 screens in a row with the own one in the middle, so x = 0 borders on
        // `left` and x = 1920 on `right`. The top and bottom edges have no neighbour.
        layout.places = {{h.self(), {0, 0, 1920, 1080}}, {left, {-1920, 0, 1920, 1080}}, {right, {1920, 0, 1920, 1080}}};
        h.state().control.edge_armed = true;
        h.state().control.focus_held = true;  // no focus claim in the way
        // Both queues are emptied at the end of the set-up, so that an EdgeEnter found later comes
        // from the pointer the test placed.
        left_peer.take_priority();
        right_peer.take_priority();
        h.journal.clear();
    }
    // Takes all waiting packets from the peer's priority queue and gives back the last EdgeEnter
    // among them. A second call sees only what was sent after the first.
    std::optional<core::EdgeEnter> entered(testing::FakePeer& peer) {
        auto e = of<core::EdgeEnter>(peer.take_priority());
        if (e.empty()) return std::nullopt;
        return e.back();
    }
};

// On a desktop 1920 wide, x = 1 crosses left and x = 1919 crosses right, while 2 and 1918 stay.
// The corner (0, 0) goes left, since no neighbour lies above.
TEST(CorePointerPolling, EdgesAreWithinOnePixelOfTheDesktop) {
    const struct {
        double x;
        double y;
        int crosses;  // -1 left, 0 none, 1 right
    } cases[] = {{1, 540, -1}, {2, 540, 0}, {1919, 540, 1}, {1918, 540, 0}, {0, 0, -1}, {960, 540, 0}};
    for (const auto& c : cases) {
        Crossing t;
        t.h.geometry->pointer = {c.x, c.y};
        // One 10 ms advance is one look at the pointer. As the edge is already armed, that is
        // enough to cross.
        t.h.advance(10ms);
        const auto l = t.entered(t.left_peer);
        const auto r = t.entered(t.right_peer);
        EXPECT_EQ(l.has_value(), c.crosses == -1) << c.x;
        EXPECT_EQ(r.has_value(), c.crosses == 1) << c.x;
        if (c.crosses != 0) {
            EXPECT_EQ(t.h.state().control.focus, c.crosses < 0 ? t.left : t.right);
            EXPECT_NE(std::ranges::find(t.h.journal, "capture.start"), t.h.journal.end());
        }
        if (l) {
            // The packet names the edge of the sending screen that was crossed, not the side on
            // which the pointer arrives at the peer.
            EXPECT_EQ(l->edge, core::Edge::Left);
        }
    }
}

TEST(CorePointerPolling, APointerRestingOnTheEdgeCrossesOnlyAfterLeavingIt) {
    Crossing t;
    // Disarmed, the pointer may rest at the edge over several polls without crossing. Moving to x
    // = 9 arms it, and the arming lasts until the pointer comes back to x = 1.
    t.h.state().control.edge_armed = false;
    t.h.geometry->pointer = {1, 540};
    t.h.advance(30ms);
    EXPECT_FALSE(t.entered(t.left_peer));
    t.h.geometry->pointer = {8, 540};  // 8 px away is not enough
    t.h.advance(10ms);
    EXPECT_FALSE(t.h.state().control.edge_armed);
    t.h.geometry->pointer = {9, 540};
    t.h.advance(10ms);
    EXPECT_TRUE(t.h.state().control.edge_armed);
    t.h.geometry->pointer = {1, 540};
    t.h.advance(10ms);
    EXPECT_TRUE(t.entered(t.left_peer));
}

TEST(CorePointerPolling, PushingATrustedNeighbourWithoutASessionRedialsOnce) {
    CoreHarness h;
    const auto away = testing::id_above(h.self(), 3);
    const auto there = testing::id_above(h.self(), 4);
    h.trust(away);
    h.trust(there);
    h.start();
    auto peer = h.establish(there);  // some session, so the pointer is polled
    auto& s = h.state();
    s.config().layout.places = {{h.self(), {0, 0, 1920, 1080}}, {away, {1920, 0, 1920, 1080}}, {there, {-1920, 0, 1920, 1080}}};
    // The entry gives the absent neighbour an address with a usable port, without which there
    // would be nothing to dial. The values are positional and follow the order of the fields in
    // DeviceEntry.
    s.net.devices[away] = DeviceEntry{"Away", "", "0.1.0", net::SessionAddress{asio::ip::make_address("10.214.0.3"), 41000},
                                      away, h.wall_ms(), true, core::OsKind::Linux, DeviceState::Discovered};
    s.control.edge_armed = true;
    s.control.focus_held = true;
    h.geometry->pointer = {1919, 300};
    // The pointer pushes at the edge for 3 s, about 300 polls, and yet one dial is expected: a
    // blocked push must not dial again at each poll.
    h.advance(3s, 10ms);
    EXPECT_EQ(h.dials.size(), 1u);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "travel blocked on a trusted peer — redialing"));
    EXPECT_TRUE(of<core::EdgeEnter>(peer.take_priority()).empty());
}

TEST(CoreCaptureEvents, QueuedMotionIsSummedBeforeTheInputThatEndsIt) {
    Crossing t;
    auto& s = t.h.state();
    s.control.focus = t.right;
    s.control.edge_armed = false;
    // All ten motions are queued before the core runs, so it finds them together. They sum to (10,
    // 20), and the factor 1.5 * 3 = 4.5 makes that (45, 90).
    for (int i = 0; i < 10; ++i) t.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{1, 2}});
    t.h.capture_events.try_send(
        platform::capture::Input{platform::input::Button{true, core::PointerButton::left()}});
    t.h.settle();
    // One move with the sum, flushed before the button (fast, right after the start:
    // gain 1.5 times full acceleration 3).
    const auto packets = t.right_peer.take_priority();
    // Exactly two packets, the move first. If the button overtook the pending motion, the click
    // would land where the pointer was before it.
    ASSERT_EQ(packets.size(), 2u);
    const auto* move = std::get_if<core::MouseMove>(&packets[0]);
    ASSERT_TRUE(move);
    EXPECT_EQ(std::pair(move->dx, move->dy), (std::pair<double, double>{45, 90}));
    const auto* button = std::get_if<core::MouseButton>(&packets[1]);
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->pressed);

    // Captured input while not controlling is dropped.
    s.control.focus.reset();
    s.control.motion_accum = {0, 0};
    t.h.capture_events.try_send(platform::capture::Input{platform::input::Motion{5, 5}});
    t.h.settle();
    EXPECT_EQ(s.control.motion_accum, (std::pair<double, double>{0, 0}));
}

// The position is a fraction along the own edge, 0.5 being y = 540 of 1080. A neighbour from -540
// to 540 still owns that point and is entered at (540 + 540) / 1080 = 1.0; 0.500002 is y =
// 540.00216 and past its end. One that begins at 540 is entered at 0.0.
TEST(CoreCaptureEvents, BarrierHitsCrossOnlyWhereAConnectedNeighbourOwnsTheStretch) {
    const struct {
        const char* what;
        double position;
        core::Place neighbour;
        bool extending;
        bool crosses;
        double entry;
    } cases[] = {
        {"inside the shared stretch", 0.5, {1920, -540, 1920, 1080}, false, true, 1.0},
        {"just past it", 0.500002, {1920, -540, 1920, 1080}, false, false, 0},
        {"shifted down by 540", 0.5, {1920, 540, 1920, 1080}, false, true, 0.0},
        {"towards the extend peer", 0.5, {1920, 0, 1920, 1080}, true, false, 0},
    };
    for (const auto& c : cases) {
        CoreHarness::Options o;
        o.edge_triggered = true;
        CoreHarness h(o);
        const auto id = testing::id_above(h.self());
        h.trust(id);
        h.start();
        auto peer = h.establish(id);
        peer.take_priority();
        auto& s = h.state();
        s.config().layout.places = {{h.self(), {0, 0, 1920, 1080}}, {id, c.neighbour}};
        if (c.extending) s.extend.session = ExtendSession{.peer = id};
        h.journal.clear();
        h.capture_events.try_send(platform::capture::EdgeActivated{core::Edge::Right, c.position});
        h.settle();
        const auto enter = of<core::EdgeEnter>(peer.take_priority());
        ASSERT_EQ(enter.size(), c.crosses ? 1u : 0u) << c.what;
        if (c.crosses) {
            EXPECT_DOUBLE_EQ(enter[0].position, c.entry) << c.what;
        } else {
            ASSERT_FALSE(h.journal.empty()) << c.what;
            // A hit that doesn't cross releases the pointer 12 px inside the edge, at x = 1920 -
            // 12 = 1908 and at the height of the hit. Towards the extend peer it is released
            // without a position.
            const auto warp = fmt::format("capture.release_at 1908,{}", c.position * 1080);
            EXPECT_EQ(h.journal.back(), c.extending ? "capture.release_at none" : warp) << c.what;
        }
    }
}

TEST(CoreCaptureEvents, WhileControlledAndLockedABarrierHitKeepsTheController) {
    CoreHarness::Options o;
    o.edge_triggered = true;
    CoreHarness h(o);
    const auto id = testing::id_above(h.self());
    h.trust(id);
    h.start();
    auto peer = h.establish(id);
    peer.take_priority();
    auto& s = h.state();
    s.control.controlled_by = std::pair{id, core::Edge::Left};
    // The lock is what holds the controller here. The hit is on the same edge by which the peer
    // came in, yet control stays and no EdgeLeave is sent.
    s.control.input_locked = true;
    h.capture_events.try_send(platform::capture::EdgeActivated{core::Edge::Left, 0.5});
    h.settle();
    EXPECT_TRUE(s.control.controlled_by);
    EXPECT_TRUE(of<core::EdgeLeave>(peer.take_priority()).empty());
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Debug,
                                 "local barrier hit while controlled, but nothing reachable owns that stretch"));
}

TEST(CoreCaptureEvents, ForwardedKeysAndTheEscapeDoubleTap) {
    CoreHarness::Options o;
    o.config.share_keyboard = true;
    CoreHarness h(o);
    const auto id = testing::id_above(h.self());
    h.trust(id);
    h.start();
    auto peer = h.establish(id);
    peer.take_priority();
    // Settling after each event makes the core handle the keys one by one, in the order given.
    auto key = [&](std::uint32_t usage, bool pressed) {
        h.capture_events.try_send(platform::capture::ForwardedKey{platform::input::Key{usage, 0, pressed}});
        h.settle();
    };
    // Text to a Linux peer goes as the key, not the text.
    h.capture_events.try_send(platform::capture::ForwardedKey{platform::input::KeyText{"a", 4}});
    h.settle();
    auto downs = of<core::KeyDown>(peer.take_priority());
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].keycode, 4u);

    // Another key between the two taps prevents the reclaim.
    key(228, true);
    key(228, false);
    key(5, true);
    // This press follows key 5, so it doesn't complete a double tap, but it does count as the
    // first tap of a new one. The next press of key 228, 100 ms later with nothing between,
    // completes it and sets `focus_held`.
    key(228, true);
    EXPECT_FALSE(h.state().control.focus_held);
    key(228, false);
    h.advance(100ms);
    key(228, true);
    EXPECT_TRUE(h.state().control.focus_held);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info,
                                 "escape double-tap on the shared keyboard — reclaiming it from the active peer"));
}

}  // namespace
}  // namespace tandemdesk::app
