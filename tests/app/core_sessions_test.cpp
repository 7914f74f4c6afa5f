// Session events in the core: admission of trusted computers, pairing of new ones
// (with the limits a hostile network needs), duplicates, closes and failed dials.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/core_command.hpp"
#include "core/layout.hpp"
#include "core/packet.hpp"
#include "net/identity.hpp"
#include "support/core_harness.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::of;
using testing::state_of;
using testing::FakePeer;

const core::DeviceId k_peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

TEST(CoreSessions, ATrustedComputerIsAdmittedPlacedAndBroughtUpToDate) {
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    const auto revision = h.state().config().layout.revision;
    auto peer = h.establish(k_peer);
    auto& s = h.state();
    ASSERT_EQ(s.sessions.size(), 1u);
    EXPECT_EQ(s.sessions.at(k_peer).gen, 1u);
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Connected);
    const auto* place = core::place_of(s.config().layout, k_peer);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->w, 1920);
    EXPECT_EQ(place->h, 1080);
    EXPECT_TRUE(core::side_of_neighbour(s.config().layout, h.self(), k_peer).has_value());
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
    EXPECT_EQ(sync.back().revision, s.config().layout.revision);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "connected"));

    // A reconnection of a placed computer neither moves it nor saves the arrangement.
    h.event(SessionClosed{k_peer, 1, false});
    h.settle();
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Reconnecting);
    const auto saves = h.saved_configs.size();
    const auto before = *core::place_of(s.config().layout, k_peer);
    auto again = h.establish(k_peer);
    EXPECT_EQ(s.sessions.at(k_peer).gen, 2u);
    EXPECT_EQ(*core::place_of(s.config().layout, k_peer), before);
    EXPECT_EQ(h.saved_configs.size(), saves);
    EXPECT_NE(std::ranges::find(h.notices, "Tandemdesk / Reconnected to Studio"), h.notices.end());
}

TEST(CoreSessions, AKeyThatDiffersFromTheTrustedOneIsRefused) {
    CoreHarness h;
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
    EXPECT_EQ(h.state().trusted_devices.get(k_peer)->public_key, std::string(64, 'e'));
}

TEST(CoreSessions, AnUntrustedComputerWaitsForPairingWithTheSharedCode) {
    CoreHarness h;
    h.start();
    h.take_ui();
    auto [handle, peer] = h.make_session(k_peer);
    const auto code = net::digest_fingerprint(handle.handshake_hash);
    h.event(SessionEstablished{h.intro_for(k_peer), std::move(handle), false, std::nullopt});
    h.settle();
    ASSERT_EQ(h.state().pending_pairings.size(), 1u);
    EXPECT_TRUE(h.state().sessions.empty());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Authenticating);
    const auto requests = h.take_ui_of<ui::PairRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, code);
    EXPECT_EQ(requests[0].code.size(), 29u);
    EXPECT_EQ(requests[0].code, [&] {
        std::string upper = code;
        std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
        return upper;
    }());

    // Another session from the same computer is dropped; the pairing stays.
    auto later = h.establish(k_peer);
    EXPECT_TRUE(later.closed());
    EXPECT_EQ(h.state().pending_pairings.size(), 1u);
    EXPECT_FALSE(peer.closed());
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "second session dropped — a pairing is pending"));
}

TEST(CoreSessions, AtMostSixteenPairingsWaitAndNewcomersAreRefusedWithBye) {
    CoreHarness h;
    h.start();
    std::vector<FakePeer> waiting;
    for (std::uint8_t i = 0; i < 16; ++i) waiting.push_back(h.establish(testing::id_above(h.self(), i)));
    EXPECT_EQ(h.state().pending_pairings.size(), 16u);
    for (auto& p : waiting) EXPECT_FALSE(p.closed());

    auto refused = [&](std::uint8_t salt) {
        auto peer = h.establish(testing::id_below(h.self(), salt));
        const auto got = peer.take_priority();
        EXPECT_EQ(of<core::Bye>(got).size(), 1u);
        return peer.closed();
    };
    EXPECT_TRUE(refused(1));
    EXPECT_TRUE(refused(2));
    h.advance(10s, 100ms);
    EXPECT_TRUE(refused(3));
    EXPECT_EQ(h.state().pending_pairings.size(), 16u);
    std::size_t logged = 0;
    for (const auto& r : h.logs.sink().records()) logged += r.message == "too many pending pairings — refusing new ones";
    EXPECT_EQ(logged, 2u);  // once for the first two, again after ten seconds
}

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
        h.trust(k_peer);
        h.start();
        auto peer = h.establish(k_peer, false, "Studio", c.intent);
        EXPECT_EQ(h.state().sessions.size(), c.admitted ? 1u : 0u);
        if (!c.admitted) {
            const auto byes = of<core::Bye>(peer.take_priority());
            ASSERT_EQ(byes.size(), 1u);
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
    const auto trusted = h.state().trusted_devices.get(k_peer);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->public_key, net::hex_encode(peer.key));
    EXPECT_EQ(trusted->public_key.size(), 64u);
    EXPECT_TRUE(std::ranges::none_of(trusted->public_key, [](char c) { return c >= 'A' && c <= 'F'; }));
    EXPECT_EQ(trusted->added_at_ms, h.wall_ms());
    EXPECT_EQ(h.state().sessions.size(), 1u);
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Connected);
    EXPECT_TRUE(std::filesystem::exists(h.dir() / "trusted_devices.toml"));

    h.command(cmd::TrustDevice{k_peer, true});
    h.settle();
    EXPECT_EQ(h.state().sessions.at(k_peer).gen, 1u);
}

TEST(CoreSessions, ADeclinedPairingSaysByeBeforeItsSessionCloses) {
    CoreHarness h;
    h.start();
    auto peer = h.establish(k_peer);
    h.command(cmd::TrustDevice{k_peer, false});
    h.settle();
    EXPECT_TRUE(h.state().pending_pairings.empty());
    const auto got = peer.take_priority();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<core::Bye>(got[0]));
    EXPECT_EQ(std::get<core::Bye>(got[0]).reason, core::ByeReason::UserDisconnected);
    EXPECT_TRUE(peer.closed());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Discovered);
    EXPECT_FALSE(h.state().trusted_devices.is_trusted(k_peer));
}

TEST(CoreSessions, UnansweredPairingIsEvictedAfterNinetySecondsAndALateAnswerIsTold) {
    CoreHarness h;
    h.start();
    auto peer = h.establish(k_peer);
    const auto since = h.state().pending_pairings.at(k_peer).since;
    // Ticks come every 3 s; 90 s old is not yet "more than 90 s".
    h.advance(since + 90s - h.clock.now(), 500ms);
    EXPECT_EQ(h.state().pending_pairings.size(), 1u);
    h.advance(3s, 500ms);
    EXPECT_TRUE(h.state().pending_pairings.empty());
    EXPECT_TRUE(peer.closed());
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Discovered);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "evicting unanswered pending pairing"));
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
        if (!c.trusted) h.state().trusted_devices = TrustStore(h.dir() / "t.toml");
        h.event(SessionClosed{k_peer, 7, false});  // an older generation
        h.settle();
        ASSERT_EQ(h.state().sessions.size(), 1u);
        h.event(SessionClosed{k_peer, 1, c.by_peer});
        h.settle();
        EXPECT_TRUE(h.state().sessions.empty());
        EXPECT_EQ(state_of(h, k_peer), c.after);
        EXPECT_EQ(h.state().recover.contains(k_peer), !c.by_peer);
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
    h.event(DialFailed{k_peer, "timed out"});
    h.settle();
    EXPECT_TRUE(h.take_ui_of<ui::Error>().empty());
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Debug, "stale dial failed — a session is already up"));
}

TEST(CoreSessions, ManyPairDeclineAndEvictCyclesLeaveNothingBehind) {
    CoreHarness h;
    h.start();
    for (int i = 0; i < 500; ++i) {
        const auto id = testing::id_above(h.self(), static_cast<std::uint8_t>(i));
        auto peer = h.establish(id);
        if (i % 2 == 0) {
            h.command(cmd::TrustDevice{id, false});
            h.settle();
        } else {
            h.advance(94s, 3s);
        }
        ASSERT_TRUE(peer.closed()) << i;
        ASSERT_TRUE(h.state().pending_pairings.empty()) << i;
    }
    EXPECT_TRUE(h.state().sessions.empty());
    EXPECT_LE(h.state().evicted_pairings.size(), k_evicted_pairings_kept);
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
    auto& windows = h.state().ping_windows;
    ASSERT_EQ(windows.count(k_peer), 1u);
    std::lock_guard lock(windows.at(k_peer)->mutex);
    EXPECT_EQ(windows.at(k_peer)->samples.size(), 2u);
    EXPECT_EQ(windows.at(k_peer)->min_age_ms, std::optional<std::int64_t>(9));
}

}  // namespace tandemdesk::app
