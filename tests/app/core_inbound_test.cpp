// The inbound dispatcher: the sequence filter, the platform gate, packets from peers
// that do not control this computer, values that are not numbers, and the packets it
// handles itself (Features, Bye, diagnostics).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/state/core_state.hpp"
#include "app/core/inbound.hpp"
#include "core/packet.hpp"
#include "runtime/channel.hpp"
#include "support/core_harness.hpp"
#include "controlled_fixture.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Lines;
using controlled_test::Link;
using testing::CoreHarness;
using testing::of;

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

TEST(CoreInbound, StaleNumberedPacketsAreDroppedAndInputHeldIsNot) {
    const struct {
        const char* name;
        core::Packet packet;
        std::uint64_t seq;
        Lines injected;
        bool stale;
        std::uint64_t last_after;
    } cases[] = {
        {"the same number again", core::MouseMove{0, 3, 0}, 7, {}, true, 7},
        {"a key with a smaller number", core::KeyDown{0, 5, 0}, 5, {}, true, 7},
        {"InputHeld with an old number", core::InputHeld{0, {}}, 3, {"inject.key 4 false"}, false, 7},
        {"the next number", core::MouseMove{0, 1, 1}, 8, {"inject.move 1,1"}, false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.send_as(core::EdgeEnter{0, core::Edge::Right, 0.5}, 1);
        link.send_as(core::KeyDown{0, 4, 0}, 2);
        link.send_as(core::MouseMove{0, 2, 2}, 7);
        EXPECT_EQ(link.injected(), (Lines{"inject.warp 12,540", "inject.key 4 true", "inject.move 2,2"}));
        link.h.logs.sink().clear();

        link.send_as(c.packet, c.seq);
        EXPECT_EQ(link.injected(), c.injected);
        EXPECT_EQ(link.field_of("dropping stale/duplicate input packet", "seq"),
                  c.stale ? Lines{std::to_string(c.seq)} : Lines{});
        EXPECT_EQ(link.h.state().sessions.at(link.peer()).last_inbound_seq, c.last_after);
    }
}

TEST(CoreInbound, EveryNumberedKindSharesTheOneCounter) {
    const core::Packet kinds[] = {
        core::MouseWarp{}, core::MouseButton{}, core::Scroll{}, core::KeyUp{}, core::KeyText{0, 4, "a"},
        core::ClipboardText{}, core::ClipFilesOffer{}, core::ClipFilesOfferPart{}, core::EdgeEnter{},
        core::EdgeLeave{}, core::EdgeHandoff{}, core::InputLockToggle{}, core::Focus{}, core::PointerHeld{},
    };
    for (const auto& p : kinds) {
        SCOPED_TRACE(core::packet_name(p));
        Link link;
        link.send_as(core::MouseMove{0, 1, 0}, 10);
        link.h.logs.sink().clear();
        link.send_as(p, 10);
        EXPECT_EQ(link.logged("dropping stale/duplicate input packet"), 1);
        link.send_as(p, 11);
        EXPECT_EQ(link.logged("dropping stale/duplicate input packet"), 1);
        EXPECT_EQ(link.h.state().sessions.at(link.peer()).last_inbound_seq, 11u);
    }
}

// Motion that queued up while the core was busy is summed into one dispatch, but a
// stale or non-finite packet is never hidden in the sum: it meets the filter alone.
TEST(CoreInbound, QueuedMotionIsMergedOnlyWhenFreshAndFinite) {
    struct Move {
        std::uint64_t seq;
        double dx;
    };
    const struct {
        const char* name;
        std::vector<Move> queued;
        Lines injected;
        int stale;
        int non_finite;
        std::uint64_t last_after;
    } cases[] = {
        {"a run of fresh moves", {{8, 1}, {9, 2}, {10, 3}}, {"inject.move 6,0"}, 0, 0, 10},
        {"a duplicate inside the run", {{8, 1}, {9, 2}, {9, 2}, {10, 3}}, {"inject.move 3,0", "inject.move 3,0"}, 1, 0, 10},
        {"a stale move first", {{5, 4}, {8, 1}, {9, 2}}, {"inject.move 3,0"}, 1, 0, 9},
        {"a replay of the whole run", {{7, 9}, {6, 9}}, {}, 2, 0, 7},
        {"not a number inside the run", {{8, 1}, {9, k_nan}, {10, 3}}, {"inject.move 1,0", "inject.move 3,0"}, 0, 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.enter();
        link.clear_places();
        link.send_as(core::MouseMove{0, 1, 0}, 7);
        link.injected();
        link.h.logs.sink().clear();
        for (const auto& m : c.queued) link.h.event(Inbound{link.peer(), core::MouseMove{m.seq, m.dx, 0}});
        link.h.settle();
        EXPECT_EQ(link.injected(), c.injected);
        EXPECT_EQ(link.logged("dropping stale/duplicate input packet"), c.stale);
        EXPECT_EQ(link.logged("input packet with a non-finite value dropped"), c.non_finite);
        EXPECT_EQ(link.h.state().sessions.at(link.peer()).last_inbound_seq, c.last_after);
    }
}

TEST(CoreInbound, PacketsFromAPeerThatDoesNotControlUsOnlyLog) {
    const struct {
        const char* name;
        core::Packet packet;
        const char* message;
    } cases[] = {
        {"motion", core::MouseMove{0, 5, 5}, "input packet ignored — sender does not control us"},
        {"warp", core::MouseWarp{0, 10, 10}, "input packet ignored — sender does not control us"},
        {"button", core::MouseButton{0, core::PointerButton::left(), true, 0},
         "input packet ignored — sender does not control us"},
        {"wheel", core::Scroll{0, 0, 15}, "input packet ignored — sender does not control us"},
        {"key down", core::KeyDown{0, 4, 0x01}, "input packet ignored — sender does not control us"},
        {"key up", core::KeyUp{0, 4, 0}, "input packet ignored — sender does not control us"},
        {"text", core::KeyText{0, 4, "a"}, "input packet ignored — sender does not control us"},
        {"held keys", core::InputHeld{0, {}}, "input packet ignored — sender does not control us"},
        {"lock toggle", core::InputLockToggle{0}, "InputLockToggle ignored — sender does not control us"},
        {"edge leave", core::EdgeLeave{0, 0.5}, "input packet ignored — sender does not control us"},
    };
    for (const bool controlled : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (controlled ? " (controlled by another)" : " (not controlled)"));
            Link link({}, 2);
            if (controlled) {
                link.enter(0);
                link.send(core::KeyDown{0, 9, 0}, 0);
                link.injected();
            }
            link.h.logs.sink().clear();
            const auto keys_before = link.h.state().control.injected_held;
            link.send(c.packet, 1);
            EXPECT_TRUE(link.injected().empty());
            EXPECT_EQ(link.field_of(c.message, "from"), (Lines{link.peer(1).to_string()}));
            EXPECT_EQ(link.h.state().control.injected_held, keys_before);
            EXPECT_FALSE(link.h.state().control.input_locked);
            EXPECT_EQ(link.h.state().control.input_tally.downs, controlled ? 1u : 0u);
        }
    }
}

TEST(CoreInbound, PointerValuesThatAreNotNumbersAreDropped) {
    const struct {
        const char* name;
        core::Packet packet;
        Lines injected;
    } cases[] = {
        {"motion x", core::MouseMove{0, k_nan, 1}, {}},
        {"motion y", core::MouseMove{0, 1, -k_inf}, {}},
        {"warp", core::MouseWarp{0, 10, k_nan}, {}},
        {"wheel", core::Scroll{0, k_inf, 0}, {}},
        {"finite motion", core::MouseMove{0, 1, -1}, {"inject.move 1,-1"}},
        {"finite wheel", core::Scroll{0, 0, -15}, {"inject.wheel 0,-15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.enter();
        link.h.logs.sink().clear();
        link.send(c.packet);
        EXPECT_EQ(link.injected(), c.injected);
        EXPECT_EQ(link.logged("input packet with a non-finite value dropped"), c.injected.empty() ? 1 : 0);
        ASSERT_TRUE(link.h.state().control.pointer_estimate);
        EXPECT_TRUE(std::isfinite(link.h.state().control.pointer_estimate->x));
        EXPECT_TRUE(std::isfinite(link.h.state().control.pointer_estimate->y));
    }
}

TEST(CoreInbound, WithoutAPlatformLayerOnlyTheSessionLevelPacketsAct) {
    const auto no_platform = [](CoreServices& s) { s.make_platform = [] { return platform::PlatformSet{}; }; };
    const struct {
        const char* name;
        core::Packet packet;
        std::optional<std::string> handler;  // none: nothing is logged at all
    } cases[] = {
        {"arrangement", core::LayoutSync{9, {}, {}}, std::nullopt},
        {"desktop size", core::DesktopChanged{{2560, 1440}}, std::nullopt},
        {"motion", core::MouseMove{0, 5, 5}, std::nullopt},
        {"edge enter", core::EdgeEnter{0, core::Edge::Left, 0.5}, std::nullopt},
        {"an answer to no transfer of ours", core::TransferAccept{3}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, no_platform);
        ASSERT_FALSE(link.h.state().injector);
        const auto layout = link.h.state().config().layout;
        link.send(c.packet);
        if (c.handler) {
            EXPECT_EQ(link.field_of("inbound packet not handled yet", "handler"), (Lines{*c.handler}));
        } else {
            EXPECT_TRUE(link.h.logs->records().empty());
        }
        EXPECT_EQ(link.h.state().config().layout, layout);
        EXPECT_FALSE(link.h.state().control.controlled_by);
        EXPECT_TRUE(link.to_peer().empty());
    }
}

TEST(CoreInbound, FeaturesAndByeAreTakenWithOrWithoutAPlatformLayer) {
    const auto no_platform = [](CoreServices& s) { s.make_platform = [] { return platform::PlatformSet{}; }; };
    for (const bool platform : {true, false}) {
        SCOPED_TRACE(platform ? "platform" : "no platform");
        Link link({}, 1, platform ? std::function<void(CoreServices&)>{} : no_platform);
        link.send(core::Features{{"pref:hide-stats-overlay", "x"}});
        EXPECT_EQ(link.h.state().link.peer_features.at(link.peer()), (std::vector<std::string>{"pref:hide-stats-overlay", "x"}));
        EXPECT_EQ(link.field_of("peer features", "features"), (Lines{"pref:hide-stats-overlay,x"}));
        // Not presenting a stream from it: nothing for the UI.
        EXPECT_TRUE(link.h.take_ui_of<ui::StatsOverlay>().empty());
    }
}

TEST(CoreInbound, FeaturesTellTheUiWhileShowingThatPeersScreen) {
    for (const bool hides : {true, false}) {
        Link link;
        link.h.state().extend.session =
            ExtendSession{.started = link.h.clock.now(), .peer = link.peer(), .task = rt::TaskHandle(), .receiver = true};
        link.h.take_ui();
        std::vector<std::string> features{"other"};
        if (hides) features.emplace_back("pref:hide-stats-overlay");
        link.send(core::Features{features});
        EXPECT_EQ(link.h.take_ui_of<ui::StatsOverlay>(), (std::vector<ui::StatsOverlay>{{hides}}));
    }
}

TEST(CoreInbound, ByeStopsTheCoreFromDialingThatPeer) {
    const struct {
        core::ByeReason reason;
        const char* message;
    } cases[] = {
        {core::ByeReason::UserDisconnected, "peer disconnected us — not dialing back"},
        {core::ByeReason::AutoConnectOff, "peer does not auto-connect — not dialing it again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Link link;
        link.h.state().link.recover.insert(link.peer());
        link.send(core::Bye{c.reason});
        EXPECT_TRUE(link.h.state().link.user_disconnected.contains(link.peer()));
        EXPECT_FALSE(link.h.state().link.recover.contains(link.peer()));
        EXPECT_EQ(link.field_of(c.message, "from"), (Lines{link.peer().to_string()}));
    }
}

TEST(CoreInbound, DiagnosticsRequestsAreAnsweredAtMostOnceASecond) {
    const struct {
        std::chrono::milliseconds gap;
        std::size_t answers;
    } cases[] = {{0ms, 1}, {999ms, 1}, {1000ms, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        Link link;
        link.send(core::DiagRequest{41});
        link.h.advance(c.gap, 10ms);
        link.send(core::DiagRequest{42});
        const auto replies = of<core::DiagReply>(link.second_to_peer());
        ASSERT_EQ(replies.size(), c.answers);
        EXPECT_EQ(replies[0].id, 41u);
        EXPECT_TRUE(replies[0].report.starts_with(link.h.state().config().device_name + " (linux) v0.1.0\n"));
        if (c.answers == 2) {
            EXPECT_EQ(replies[1].id, 42u);
        }
    }
}

TEST(CoreInbound, DiagnosticsRepliesCompleteTheCombinedReport) {
    Link link({}, 2);
    auto [tx, rx] = rt::make_channel<std::string>(1);
    PendingDiag diag;
    diag.id = 9;
    diag.reply = tx;
    diag.report = "here";
    diag.waiting = {link.peer(0), link.peer(1)};
    diag.deadline = link.h.clock.now() + 2s;
    link.h.state().service.pending_diag = std::move(diag);

    link.send(core::DiagReply{8, "wrong id"}, 0);
    link.send(core::DiagReply{9, "first"}, 0);
    link.send(core::DiagReply{9, "first again"}, 0);
    ASSERT_TRUE(link.h.state().service.pending_diag);
    EXPECT_EQ(link.h.state().service.pending_diag->waiting, (std::set<core::DeviceId>{link.peer(1)}));
    EXPECT_FALSE(rx.try_recv());

    link.send(core::DiagReply{9, "second"}, 1);
    EXPECT_FALSE(link.h.state().service.pending_diag);
    const auto report = rx.try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, fmt::format("here\n== peer Studio ({}) ==\nfirst\n== peer Studio ({}) ==\nsecond",
                                   link.peer(0).to_string(), link.peer(1).to_string()));
    // A late reply, with nobody waiting, changes nothing.
    link.send(core::DiagReply{9, "late"}, 1);
    EXPECT_FALSE(link.h.state().service.pending_diag);
}

}  // namespace
}  // namespace tandemdesk::app
