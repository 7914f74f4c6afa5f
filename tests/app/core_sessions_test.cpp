// Session events in the core: admission of trusted computers, pairing of new ones
// (with the limits a hostile network needs), duplicates, closes and failed dials.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/messages/core_command.hpp"
#include "core/layout.hpp"
#include "core/packet.hpp"
#include "net/identity.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::of;
using testing::state_of;
using testing::FakePeer;

// Drives a core through CoreHarness with session events, user commands and clock steps, then
// checks its state, UI messages, log and what the fake peer received. Events and commands are
// queued first and need settle or advance before their effect is checked. Taking UI messages also
// removes them, so tests empty the queue before the step whose messages they count. Sessions carry
// a generation number per peer, which tells a replacement from the session it replaced and ties a
// close to the right one. The later tests check that a departed peer leaves no records and compare
// PingWindow with a plain model.
const core::DeviceId k_peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

TEST(CoreSessions, ATrustedComputerIsAdmittedPlacedAndBroughtUpToDate) {
    CoreHarness h;
    // Trust is given before the core starts, so the session is admitted at once instead of waiting
    // for pairing.
    h.trust(k_peer);
    h.start();
    const auto revision = h.state().config().layout.revision;
    auto peer = h.establish(k_peer);
    // This is a reference to the live state, so the checks after the reconnection see the new
    // values through it.
    auto& s = h.state();
    ASSERT_EQ(s.sessions.size(), 1u);
    EXPECT_EQ(s.sessions.at(k_peer).gen, 1u);
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Connected);
    const auto* place = core::place_of(s.config().layout, k_peer);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->w, 1920);
    EXPECT_EQ(place->h, 1080);
    EXPECT_TRUE(core::side_of_neighbour(s.config().layout, h.self(), k_peer).has_value());
    // Placing a new computer counts as one layout change, however many fields it fills.
    EXPECT_EQ(s.config().layout.revision, revision + 1);
    ASSERT_FALSE(h.saved_configs.empty());
    EXPECT_EQ(h.saved_configs.back().layout, s.config().layout);

    const auto second = peer.take_second();
    const auto desktop = of<core::DesktopChanged>(second);
    ASSERT_EQ(desktop.size(), 1u);
    EXPECT_EQ(desktop[0].desktop.w, 1920u);
    EXPECT_EQ(desktop[0].desktop.h, 1080u);
    const auto sync = of<core::LayoutSync>(second);
    ASSERT_FALSE(sync.empty());
    // More than one LayoutSync may arrive, so the last one is what has to carry the final
    // revision.
    EXPECT_EQ(sync.back().revision, s.config().layout.revision);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "connected"));

    // A reconnection of a placed computer neither moves it nor saves the arrangement.
    h.event(SessionClosed{k_peer, 1, false});
    h.settle();
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Reconnecting);
    const auto saves = h.saved_configs.size();
    // The rectangle is copied because place_of points into the live layout, and comparing that
    // with itself later would prove nothing.
    const auto before = *core::place_of(s.config().layout, k_peer);
    auto again = h.establish(k_peer);
    EXPECT_EQ(s.sessions.at(k_peer).gen, 2u);
    EXPECT_EQ(*core::place_of(s.config().layout, k_peer), before);
    EXPECT_EQ(h.saved_configs.size(), saves);
    EXPECT_NE(std::ranges::find(h.notices, "Tandemdesk / Reconnected to Studio"), h.notices.end());
}

TEST(CoreSessions, AKeyThatDiffersFromTheTrustedOneIsRefused) {
    CoreHarness h;
    // The stored key is 64 times the letter e, which differs from the key the harness peer
    // presents.
    h.trusted[k_peer] = TrustedDevice{"Studio", std::string(64, 'e'), 1};
    h.start();
    h.take_ui();
    auto peer = h.establish(k_peer, false, "Studio");
    EXPECT_TRUE(h.state().sessions.empty());
    EXPECT_TRUE(peer.closed());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Discovered);
    const auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text,
              "'Studio' presented a different identity key than when it was trusted — possible impersonation. "
              "Connection rejected.");
    // The refused key must not replace the stored one, or the same peer would be admitted on its
    // next try.
    EXPECT_EQ(h.state().pairing.trusted.get(k_peer)->public_key, std::string(64, 'e'));
}

TEST(CoreSessions, AnUntrustedComputerWaitsForPairingWithTheSharedCode) {
    CoreHarness h;
    h.start();
    h.take_ui();
    auto [handle, peer] = h.make_session(k_peer);
    // The code is computed here because the handle is moved into the event on the next line and
    // cannot be read afterwards.
    const auto code = net::digest_fingerprint(handle.handshake_hash);
    h.event(SessionEstablished{h.intro_for(k_peer), std::move(handle), false, std::nullopt});
    h.settle();
    ASSERT_EQ(h.state().pairing.pending.size(), 1u);
    EXPECT_TRUE(h.state().sessions.empty());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Authenticating);
    const auto requests = h.take_ui_of<ui::PairRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, code);
    EXPECT_EQ(requests[0].code.size(), 29u);
    // Comparing the code with its own upper-case form shows that it holds no lower-case letter.
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    EXPECT_EQ(requests[0].code, [&] {
        std::string upper = code;
        std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
        return upper;
    }());

    // Another session from the same computer is dropped; the pairing stays.
    auto later = h.establish(k_peer);
    EXPECT_TRUE(later.closed());
    EXPECT_EQ(h.state().pairing.pending.size(), 1u);
    EXPECT_FALSE(peer.closed());
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "second session dropped — a pairing is pending"));
}

TEST(CoreSessions, AtMostSixteenPairingsWaitAndNewcomersAreRefusedWithBye) {
    CoreHarness h;
    h.start();
    std::vector<FakePeer> waiting;
    // The waiting peers have ids above this computer's and the refused ones ids below it, so no
    // newcomer can be mistaken for a second session of a waiting peer.
    for (std::uint8_t i = 0; i < 16; ++i) waiting.push_back(h.establish(testing::id_above(h.self(), i)));
    EXPECT_EQ(h.state().pairing.pending.size(), 16u);
    for (auto& p : waiting) EXPECT_FALSE(p.closed());

    auto refused = [&](std::uint8_t salt) {
        auto peer = h.establish(testing::id_below(h.self(), salt));
        const auto got = peer.take_priority();
        EXPECT_EQ(of<core::Bye>(got).size(), 1u);
        return peer.closed();
    };
    EXPECT_TRUE(refused(1));
    EXPECT_TRUE(refused(2));
    // Ten seconds let the log line appear again but stay far below the ninety after which a
    // pairing is evicted, so all sixteen places remain taken.
    h.advance(10s, 100ms);
    EXPECT_TRUE(refused(3));
    EXPECT_EQ(h.state().pairing.pending.size(), 16u);
    std::size_t logged = 0;
    for (const auto& r : h.logs.sink().records()) logged += r.message == "too many pending pairings — refusing new ones";
    EXPECT_EQ(logged, 2u);  // once for the first two, again after ten seconds
}

// A new session wins only if the smaller id dialled it and did not dial the existing one. Say this
// computer is the smaller: if the peer dialled first and this side dials next, the new session
// takes over with generation 2. Two dials from the same side keep the first, at generation 1. Both
// computers can apply the rule alone and keep the same session.
TEST(CoreSessions, DuplicateSessionsKeepTheOneTheSmallerIdDialled) {
    // existing dialled by us, new dialled by us, this computer has the smaller id.
    const struct {
        bool existing_ours;
        bool new_ours;
        bool self_lower;
        bool replaced;
    } cases[] = {
        {false, true, true, true},    {true, false, true, false}, {true, true, true, false},
        {false, false, true, false},  {true, false, false, true}, {false, true, false, false},
        {true, true, false, false},   {false, false, false, false},
    };
    for (const auto& c : cases) {
        CoreHarness h;
        const auto peer_id = c.self_lower ? testing::id_above(h.self()) : testing::id_below(h.self());
        h.trust(peer_id);
        h.start();
        auto first = h.establish(peer_id, c.existing_ours);
        auto second = h.establish(peer_id, c.new_ours);
        const auto what = fmt::format("existing {} new {} lower {}", c.existing_ours, c.new_ours, c.self_lower);
        ASSERT_EQ(h.state().sessions.size(), 1u) << what;
        EXPECT_EQ(h.state().sessions.at(peer_id).gen, c.replaced ? 2u : 1u) << what;
        // The loser is the newcomer here, so its end is closed exactly when the existing session
        // was kept.
        EXPECT_EQ(second.closed(), !c.replaced) << what;
        EXPECT_EQ(h.logs->contains(rt::log::Level::Info, "duplicate session dropped"), !c.replaced) << what;
    }
    // Fifteen seconds on, a new session replaces the old one whoever dialled.
    for (const auto age : {14s, 15s}) {
        CoreHarness h;
        const auto peer_id = testing::id_above(h.self());
        h.trust(peer_id);
        h.start();
        auto first = h.establish(peer_id, true);
        h.advance(age, 500ms);
        auto second = h.establish(peer_id, false);
        // The existing session was dialled by this computer, which has the smaller id, so the
        // dialling rule alone would keep it. At 14 s it does and the generation stays 1; at 15 s
        // age overrides the rule and it becomes 2.
        EXPECT_EQ(h.state().sessions.at(peer_id).gen, age == 15s ? 2u : 1u);
    }
}

TEST(CoreSessions, AnAutomaticDialIsRefusedWhileConnectAutomaticallyIsOff) {
    const struct {
        bool auto_connect;
        core::DialIntent intent;
        bool admitted;
    } cases[] = {
        {false, core::DialIntent::Auto, false},
        {false, core::DialIntent::Manual, true},
        {false, core::DialIntent::Recover, true},
        {true, core::DialIntent::Auto, true},
    };
    for (const auto& c : cases) {
        CoreHarness::Options o;
        o.config.auto_connect = c.auto_connect;
        CoreHarness h(o);
        // The peer is trusted in every case, so a refusal can only come from the setting together
        // with the dial's intent.
        h.trust(k_peer);
        h.start();
        auto peer = h.establish(k_peer, false, "Studio", c.intent);
        EXPECT_EQ(h.state().sessions.size(), c.admitted ? 1u : 0u);
        if (!c.admitted) {
            const auto byes = of<core::Bye>(peer.take_priority());
            ASSERT_EQ(byes.size(), 1u);
            // The reason in the Bye lets the dialling side tell this refusal from an ordinary
            // disconnect.
            EXPECT_EQ(byes[0].reason, core::ByeReason::AutoConnectOff);
            EXPECT_TRUE(peer.closed());
        }
    }
}

TEST(CoreSessions, AcceptedPairingIsTrustedWithItsKeyAndAdmittedOnce) {
    CoreHarness h;
    h.start();
    auto peer = h.establish(k_peer);
    h.command(cmd::TrustDevice{k_peer, true});
    h.settle();
    const auto trusted = h.state().pairing.trusted.get(k_peer);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->public_key, net::hex_encode(peer.key));
    // A key of 32 bytes gives 64 hex digits. Together with the lower-case check below, this leaves
    // one spelling for each key, so stored keys can be compared as text.
    EXPECT_EQ(trusted->public_key.size(), 64u);
    EXPECT_TRUE(std::ranges::none_of(trusted->public_key, [](char c) { return c >= 'A' && c <= 'F'; }));
    // The exact comparison holds because the test does not advance the clock between the answer
    // and this line.
    EXPECT_EQ(trusted->added_at_ms, h.wall_ms());
    EXPECT_EQ(h.state().sessions.size(), 1u);
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Connected);
    EXPECT_TRUE(std::filesystem::exists(h.dir() / "trusted_devices.toml"));

    h.command(cmd::TrustDevice{k_peer, true});
    h.settle();
    // The second acceptance finds no pairing left to accept. A repeated admission would have
    // raised the generation to 2.
    EXPECT_EQ(h.state().sessions.at(k_peer).gen, 1u);
}

TEST(CoreSessions, ADeclinedPairingSaysByeBeforeItsSessionCloses) {
    CoreHarness h;
    h.start();
    auto peer = h.establish(k_peer);
    h.command(cmd::TrustDevice{k_peer, false});
    h.settle();
    EXPECT_TRUE(h.state().pairing.pending.empty());
    const auto got = peer.take_priority();
    // The Bye must be the only priority message, and it must still be readable although the
    // session is closed.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<core::Bye>(got[0]));
    EXPECT_EQ(std::get<core::Bye>(got[0]).reason, core::ByeReason::UserDisconnected);
    EXPECT_TRUE(peer.closed());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Discovered);
    EXPECT_FALSE(h.state().pairing.trusted.is_trusted(k_peer));
}

TEST(CoreSessions, UnansweredPairingIsEvictedAfterNinetySecondsAndALateAnswerIsTold) {
    CoreHarness h;
    h.start();
    auto peer = h.establish(k_peer);
    // The start time is read from the pairing itself, so the step below reaches an age of exactly
    // 90 s however much time setting up took.
    const auto since = h.state().pairing.pending.at(k_peer).since;
    // Ticks come every 3 s; 90 s old is not yet "more than 90 s".
    h.advance(since + 90s - h.clock.now(), 500ms);
    EXPECT_EQ(h.state().pairing.pending.size(), 1u);
    // Three more seconds are sure to contain one tick, and at that tick the pairing is older than
    // 90 s.
    h.advance(3s, 500ms);
    EXPECT_TRUE(h.state().pairing.pending.empty());
    EXPECT_TRUE(peer.closed());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Discovered);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "evicting unanswered pending pairing"));
    // Whatever the eviction itself showed is dropped, so the single error counted below comes from
    // the late answers.
    h.take_ui();

    const auto other = testing::id_below(k_peer);
    h.command(cmd::TrustDevice{other, true});  // never asked: silent
    h.command(cmd::TrustDevice{k_peer, true});  // evicted: told
    h.command(cmd::TrustDevice{k_peer, true});  // told once
    h.settle();
    const auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "the pairing request timed out — connect again to pair");
    EXPECT_TRUE(h.state().sessions.empty());
}

TEST(CoreSessions, APairingRequestThatGoesAwayIsWithdrawnOncePerSession) {
    CoreHarness h;
    h.start();
    const auto closing = testing::id_below(k_peer, 1);
    const auto answered = testing::id_above(k_peer, 1);
    auto waits = h.establish(k_peer);
    // The optional lets the test destroy this peer in the middle, which closes its ends as a real
    // departure would.
    std::optional<FakePeer> leaves = h.establish(closing);
    auto accepted = h.establish(answered);
    h.take_ui();

    // The user's answer is no withdrawal.
    h.command(cmd::TrustDevice{answered, true});
    h.settle();
    // The peer gives up: its ends go, the next tick sees the closed session.
    leaves.reset();
    h.advance(3s, 100ms);
    // Only the peer that left is reported: the answered one was settled by the user, and k_peer is
    // still waiting.
    EXPECT_EQ(h.take_ui_of<ui::PairingWithdrawn>(), (std::vector<ui::PairingWithdrawn>{{closing}}));
    EXPECT_FALSE(h.state().pairing.pending.contains(closing));
    EXPECT_EQ(state_of(h, closing), DeviceState::Discovered);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "pending pairing closed by the peer"));
    // Not an eviction: a late answer for it is not told it timed out.
    EXPECT_EQ(std::ranges::count(h.state().pairing.evicted, closing), 0);

    const auto since = h.state().pairing.pending.at(k_peer).since;
    // Eviction needs an age above 90 s and happens on a 3 s tick, so 93 s is the latest age at
    // which it can occur.
    h.advance(since + 93s - h.clock.now(), 500ms);
    EXPECT_TRUE(h.state().pairing.pending.empty());
    EXPECT_TRUE(waits.closed());
    EXPECT_EQ(h.take_ui_of<ui::PairingWithdrawn>(), (std::vector<ui::PairingWithdrawn>{{k_peer}}));
    // Each went once: later ticks find nothing more.
    h.advance(9s, 500ms);
    EXPECT_TRUE(h.take_ui_of<ui::PairingWithdrawn>().empty());
    EXPECT_TRUE(h.state().sessions.contains(answered));
}

TEST(CoreSessions, ClosesDecideReconnectionAndIgnoreReplacedSessions) {
    const struct {
        bool auto_connect;
        bool by_peer;
        bool trusted;
        DeviceState after;
    } cases[] = {
        {false, false, true, DeviceState::Reconnecting},
        {false, true, true, DeviceState::Discovered},
        {true, true, true, DeviceState::Reconnecting},
        {true, false, false, DeviceState::Discovered},
    };
    for (const auto& c : cases) {
        CoreHarness::Options o;
        o.config.auto_connect = c.auto_connect;
        CoreHarness h(o);
        h.trust(k_peer);
        h.start();
        auto peer = h.establish(k_peer);
        // The store is swapped for an empty one only after the session is up, since an untrusted
        // peer would not have been admitted in the first place.
        if (!c.trusted) h.state().pairing.trusted = TrustStore(h.dir() / "t.toml");
        h.event(SessionClosed{k_peer, 7, false});  // an older generation
        h.settle();
        // The live session has generation 1, so a close that names 7 does not match it and must
        // leave it in place.
        ASSERT_EQ(h.state().sessions.size(), 1u);
        h.event(SessionClosed{k_peer, 1, c.by_peer});
        h.settle();
        EXPECT_TRUE(h.state().sessions.empty());
        // A lost session of a trusted peer leads to reconnecting even with auto_connect off. After
        // the peer's own goodbye that takes auto_connect, and without trust the device goes back
        // to Discovered.
        EXPECT_EQ(state_of(h, k_peer), c.after);
        // The recover entry depends on by_peer alone, so the untrusted peer has one too although
        // its state is Discovered.
        EXPECT_EQ(h.state().link.recover.contains(k_peer), !c.by_peer);
    }
}

TEST(CoreSessions, AFailedDialIsToldUnlessASessionCameUpMeanwhile) {
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    h.take_ui();
    h.event(DialFailed{k_peer, "connection refused"});
    h.settle();
    auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "connection failed: connection refused");

    auto peer = h.establish(k_peer);
    h.take_ui();
    // One dial can fail after another has already connected the same two computers; an error then
    // would contradict what the user sees.
    h.event(DialFailed{k_peer, "timed out"});
    h.settle();
    EXPECT_TRUE(h.take_ui_of<ui::Error>().empty());
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Debug, "stale dial failed — a session is already up"));
}

TEST(CoreSessions, ManyPairDeclineAndEvictCyclesLeaveNothingBehind) {
    CoreHarness h;
    h.start();
    for (int i = 0; i < 500; ++i) {
        // The cast wraps at 256, so cycle 257 uses the same id as cycle 1. The later cycles thus
        // also show that a declined or evicted computer can ask again.
        const auto id = testing::id_above(h.self(), static_cast<std::uint8_t>(i));
        auto peer = h.establish(id);
        if (i % 2 == 0) {
            h.command(cmd::TrustDevice{id, false});
            h.settle();
        } else {
            // This exceeds the 93 s by which an unanswered pairing has been evicted, so every odd
            // cycle ends in an eviction.
            h.advance(94s, 3s);
        }
        ASSERT_TRUE(peer.closed()) << i;
        ASSERT_TRUE(h.state().pairing.pending.empty()) << i;
    }
    EXPECT_TRUE(h.state().sessions.empty());
    // There are 250 evictions in this run, and the list that remembers them for late answers must
    // stay within its limit.
    EXPECT_LE(h.state().pairing.evicted.size(), k_evicted_pairings_kept);
}

}  // namespace

// The window keeps 90 s of Ping ages; its minimum is over what remains.
TEST(CorePingWindow, KeepsNinetySecondsAndTheirMinimum) {
    struct Step {
        std::uint64_t at_ms;
        std::int64_t age_ms;
        std::size_t samples;
        std::int64_t min;
    };
    // One window runs through all steps, so a row depends on those before it. At 92,001 the
    // samples from 1,000 and 2,000 are 91,001 and 90,001 ms old and both go. That leaves ages 55
    // and 60, with a minimum of 55.
    const Step steps[] = {
        {1'000, 40, 1, 40},
        {2'000, -7, 2, -7},       // the peer's clock runs ahead
        {91'000, 55, 3, -7},      // 90,000 ms old exactly: still inside
        {92'001, 60, 2, 55},      // the first two fall out together
        {91'500, 30, 3, 30},      // stamped before the last one: nothing is dropped
        {500'000, 80, 1, 80},
    };
    PingWindow w;
    for (const auto& st : steps) {
        w.record(st.at_ms, st.age_ms);
        SCOPED_TRACE(st.at_ms);
        EXPECT_EQ(w.samples.size(), st.samples);
        ASSERT_TRUE(w.min_age_ms);
        EXPECT_EQ(*w.min_age_ms, st.min);
    }
}

TEST(CorePingWindow, EachPeerGetsItsWindowFromItsPingAges) {
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    auto peer = h.establish(k_peer);
    h.event(PingAge{k_peer, 12});
    h.settle();
    h.event(PingAge{k_peer, 9});
    h.settle();
    auto& windows = h.state().link.ping_windows;
    ASSERT_EQ(windows.count(k_peer), 1u);
    // The window has its own mutex, and holding it over both reads keeps the sample count and the
    // minimum from the same moment.
    std::lock_guard lock(windows.at(k_peer)->mutex);
    EXPECT_EQ(windows.at(k_peer)->samples.size(), 2u);
    EXPECT_EQ(windows.at(k_peer)->min_age_ms, std::optional<std::int64_t>(9));
}

}  // namespace tandemdesk::app

namespace tandemdesk::app {
namespace {

// Every part's records of one peer, seeded while its session is up.
void seed_peer_records(CoreHarness& h, const core::DeviceId& peer) {
    auto& s = h.state();
    s.transfer.outgoing[{peer, 1}] = OutgoingTransfer{};
    s.transfer.incoming[{peer, 2}] = IncomingTransfer{};
    s.transfer.pending_drop = PendingDrop{peer, 3};
    s.transfer.drag_crossing = DragCrossing{peer, 1};
    s.clipboard.pending_paste = PendingPaste{peer, 4, h.clock.now()};
    s.extend.session = ExtendSession{.started = h.clock.now(), .peer = peer, .task = rt::TaskHandle()};
    s.extend.awaiting.insert(peer);
    s.extend.peer_catalogs[peer] = core::DisplayCatalog{};
    s.control.active_peer = peer;
    s.control.kbd_owner = std::pair{peer, h.clock.now()};
    // The ping window is not written directly: the core makes it when it handles a PingAge, so
    // this one goes through the event queue.
    h.event(PingAge{peer, 5});
    h.settle();
}

// What is left of the peer anywhere in the core, by name, for a readable failure.
std::vector<std::string> peer_records_left(CoreHarness& h, const core::DeviceId& peer) {
    const auto& s = h.state();
    // Transfers are keyed by peer and number, so the first half of the key is enough to find one
    // of this peer under whatever number.
    const auto involves = [&](const auto& kv) { return kv.first.first == peer; };
    std::vector<std::string> left;
    const auto note = [&](bool present, const char* what) {
        if (present) left.emplace_back(what);
    };
    // A new kind of record kept per peer needs a line here, a seed above and a higher count in the
    // test that follows, or its leftovers go unnoticed.
    note(s.sessions.contains(peer), "session");
    note(std::ranges::any_of(s.transfer.outgoing, involves), "outgoing transfer");
    note(std::ranges::any_of(s.transfer.incoming, involves), "incoming transfer");
    note(s.transfer.pending_drop && s.transfer.pending_drop->from == peer, "pending drop");
    note(s.transfer.drag_crossing && s.transfer.drag_crossing->peer == peer, "drag crossing");
    note(s.clipboard.pending_paste && s.clipboard.pending_paste->peer == peer, "pending paste");
    note(s.extend.session && s.extend.session->peer == peer, "extend session");
    note(s.extend.awaiting.contains(peer), "extend request");
    note(s.extend.peer_catalogs.contains(peer), "display catalog");
    note(s.link.peer_features.contains(peer), "features");
    note(s.link.ping_windows.contains(peer), "ping window");
    note(s.control.active_peer == peer, "keyboard target");
    note(s.control.kbd_owner && s.control.kbd_owner->first == peer, "keyboard owner");
    return left;
}

TEST(CorePeerGone, DisconnectAndClosedSessionLeaveNoRecordOfThePeer) {
    struct Case {
        const char* what;
        // The generation is passed in because a close is ignored unless it names the live session;
        // the user's Disconnect has no use for it.
        std::function<void(CoreHarness&, std::uint64_t gen)> end;
        std::string extend_reason;
    };
    const std::vector<Case> cases = {
        {"the user's Disconnect", [](CoreHarness& h, std::uint64_t) { h.command(cmd::Disconnect{k_peer}); },
         "disconnected"},
        {"a lost session", [](CoreHarness& h, std::uint64_t gen) { h.event(SessionClosed{k_peer, gen, false}); },
         "the connection dropped — auto-resuming when the device is back"},
        {"the peer's Goodbye", [](CoreHarness& h, std::uint64_t gen) { h.event(SessionClosed{k_peer, gen, true}); },
         "the connection dropped — auto-resuming when the device is back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h;
        h.trust(k_peer);
        h.start();
        auto peer = h.establish(k_peer);
        seed_peer_records(h, k_peer);
        // Ten records are seeded directly and the ping window through its event, while the session
        // and the features come from establishing it. Without this check, an unseeded record would
        // pass as cleaned up.
        ASSERT_EQ(peer_records_left(h, k_peer).size(), 13u) << "every record seeded";
        h.take_ui();
        c.end(h, h.state().sessions.at(k_peer).gen);
        h.settle();
        // Comparing with an empty list, rather than testing for emptiness, makes a failure print
        // the names of what was left.
        EXPECT_EQ(peer_records_left(h, k_peer), std::vector<std::string>{});
        const auto statuses = h.take_ui_of<ui::ExtendSession>();
        // The extend session must be reported as ended once, even though several of the cleared
        // records belong to it.
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].reason, c.extend_reason);
        EXPECT_FALSE(statuses[0].active);
    }
}

TEST(CorePeerGone, TheUsersDisconnectCancelsAPendingExtendResumeAndTellsThePeer) {
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    auto peer = h.establish(k_peer);
    // The resume is due in two seconds and the test never advances the clock, so it cannot have
    // run; only the Disconnect can clear it.
    h.state().extend.resume = PendingResume{h.clock.now() + 2s, k_peer, 1};
    h.command(cmd::Disconnect{k_peer});
    h.settle();
    EXPECT_FALSE(h.state().extend.resume.has_value());
    EXPECT_EQ(of<core::Bye>(peer.take_priority()).size(), 1u);
}

}  // namespace
}  // namespace tandemdesk::app

namespace tandemdesk::app {
namespace {

// The window against the plain rescan it replaced: arrival order decides what falls out,
// from the front only, and a sample stamped after now counts as fresh.
struct RescannedWindow {
    std::deque<std::pair<std::uint64_t, std::int64_t>> samples;
    std::int64_t record(std::uint64_t now_ms, std::int64_t age_ms) {
        samples.emplace_back(now_ms, age_ms);
        // The first test guards the unsigned subtraction, which would wrap to a huge age for a
        // front sample stamped after now. The loop cannot empty the deque, because the sample just
        // added is stamped now and ends it.
        while (now_ms > samples.front().first && now_ms - samples.front().first > PingWindow::k_span_ms) {
            samples.pop_front();
        }
        std::int64_t min = samples.front().second;
        for (const auto& s : samples) min = std::min(min, s.second);
        return min;
    }
};

TEST(CorePingWindow, KeepsTheRescannedMinimumOnRandomSequences) {
    // Steps of up to 2 s (some far, some back in time) and ages from a small range, so
    // that ties, rising and falling runs and whole windows falling out all occur.
    std::mt19937_64 rng(20261216);
    for (int round = 0; round < 200; ++round) {
        PingWindow w;
        RescannedWindow plain;
        std::uint64_t now = 1'000'000;
        // A spread of 5 gives ages from -5 to 4, so equal ages are frequent; 1,000 gives -1,000 to
        // 999, where they are rare.
        const std::int64_t spread = round % 2 == 0 ? 5 : 1'000;
        for (int i = 0; i < 400; ++i) {
            const auto pick = rng() % 100;
            if (pick < 3) {
                // The jump is longer than the 90 s span, so samples stamped at or before the old
                // time are too old after it.
                now += 95'000;
            } else if (pick < 8) {
                // The step back is capped at now itself, since the unsigned time would otherwise
                // wrap below zero.
                now -= std::min<std::uint64_t>(now, rng() % 3'000);
            } else {
                now += rng() % 2'000;
            }
            const auto age = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * spread)) - spread;
            const auto expected = plain.record(now, age);
            w.record(now, age);
            ASSERT_EQ(w.min_age_ms, std::optional<std::int64_t>(expected)) << "round " << round << " sample " << i;
            // Comparing the samples too catches a window that drops the wrong one while its
            // minimum happens to stay right.
            ASSERT_EQ(w.samples, plain.samples) << "round " << round << " sample " << i;
            // Each entry in minima stands for a sample still in the window, so there can never be
            // more of them than samples.
            ASSERT_LE(w.minima.size(), w.samples.size());
        }
    }
}

// A flood of 3,000 Pings a second for 200 s, ages rising so that every sample in the
// window stays a candidate: a rescan of the window at each sample would not end in time.
TEST(CorePingWindow, AFloodCostsConstantTimeASample) {
    PingWindow w;
    constexpr std::uint64_t n = 600'000;
    // Integer division gives three samples the same millisecond: 0, 1 and 2 are taken at 1,000 and
    // 3 at 1,001. That makes 3,000 a second, and 600,000 samples span 200 s.
    const auto taken_at = [](std::uint64_t i) { return 1'000 + i / 3; };
    for (std::uint64_t i = 0; i < n; ++i) w.record(taken_at(i), static_cast<std::int64_t>(i));
    // The oldest kept is the first one taken at most 90 s before the last.
    const std::uint64_t first_kept = 3 * (taken_at(n - 1) - PingWindow::k_span_ms - 1'000);
    EXPECT_EQ(w.samples.size(), n - first_kept);
    EXPECT_EQ(w.min_age_ms, std::optional<std::int64_t>(static_cast<std::int64_t>(first_kept)));
    // With rising ages an older sample is always lower than a newer one, so none can be ruled out
    // and the candidate list is as long as it can get.
    EXPECT_EQ(w.minima.size(), w.samples.size());
    // A lower age makes every candidate before it useless.
    w.record(taken_at(n), -1);
    // The new sample is lower than all the others and will outlast them, so none of them can
    // become the minimum again.
    EXPECT_EQ(w.minima.size(), 1u);
    EXPECT_EQ(w.min_age_ms, std::optional<std::int64_t>(-1));
}

}  // namespace
}  // namespace tandemdesk::app
