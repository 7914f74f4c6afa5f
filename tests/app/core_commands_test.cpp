// Command handling: connections, pairing answers, trust, UI resync, setup actions and
// their answers, settings, a transfer's cancel and the arrangement commands.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/messages/core_command.hpp"
#include "core/layout.hpp"
#include "core/packet.hpp"
#include "core/packet_helpers.hpp"
#include "net/announcement.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::of;
using testing::state_of;

// The parse result is dereferenced unchecked, so the literal must stay a well-formed UUID. Tests
// that need a second computer take testing::id_below(k_peer), which ties that id to this one.
const core::DeviceId k_peer = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");

// Builds the event that discovery would deliver for a computer announcing itself. Tests push it
// into h.discovery, so the core handles it on its normal path. The default name reappears in the
// messages that ForgetDevice is expected to produce.
net::DiscoveryEvent sighting(const core::DeviceId& id, std::string name = "Studio") {
    net::DiscoveryEvent e;
    e.announcement.uuid = id;
    e.announcement.device_name = std::move(name);
    e.announcement.os = "linux";
    e.announcement.app_version = "0.1.0";
    e.announcement.session_port = 41000;
    e.addr = asio::ip::make_address("10.214.0.2");
    return e;
}

// Covers both halves of a user's disconnect: the packets the controlled peer gets, and the block
// that stays behind until Connect lifts it.
TEST(CoreCommands, DisconnectOfTheControlledPeerSendsEdgeLeaveThenBye) {
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    auto peer = h.establish(k_peer);
    // Drains whatever the handshake queued, so the packets examined later come from the disconnect
    // alone.
    peer.take_priority();
    // Focus is planted straight into the state. Without it the peer would not count as controlled,
    // and no EdgeLeave would be due.
    h.state().control.focus = k_peer;
    h.command(cmd::Disconnect{k_peer});
    h.settle();
    const auto got = peer.take_priority();
    const auto leave = std::ranges::find_if(got, [](const auto& p) { return std::holds_alternative<core::EdgeLeave>(p); });
    const auto bye = std::ranges::find_if(got, [](const auto& p) { return std::holds_alternative<core::Bye>(p); });
    ASSERT_NE(leave, got.end());
    ASSERT_NE(bye, got.end());
    // The order matters because Bye ends the session: a peer that got it first would have no live
    // link left on which to learn that control had ended.
    EXPECT_LT(leave - got.begin(), bye - got.begin());
    EXPECT_EQ(std::get<core::Bye>(*bye).reason, core::ByeReason::UserDisconnected);
    EXPECT_TRUE(peer.closed());
    EXPECT_FALSE(h.state().control.focus);
    EXPECT_TRUE(h.state().link.user_disconnected.contains(k_peer));
    EXPECT_EQ(state_of(h, k_peer), DeviceState::Discovered);

    // Connect lifts the block and dials by hand.
    h.state().net.devices.at(k_peer).addr = net::SessionAddress{asio::ip::make_address("10.214.0.2"), 41000};
    // No sighting ever supplied an address for this peer, so one was written into its device entry
    // just before; the manual dial needs somewhere to go.
    h.command(cmd::Connect{k_peer});
    h.settle();
    EXPECT_FALSE(h.state().link.user_disconnected.contains(k_peer));
    ASSERT_EQ(h.dials.size(), 1u);
    EXPECT_EQ(h.dials[0].intent, core::DialIntent::Manual);
}

// Forgetting reports the same message whether or not the computer was trusted. Only the name
// varies: it comes from the sighting, so a computer never seen gives the empty quotes of the third
// case.
TEST(CoreCommands, ForgetDeviceRevokesTrustAndNamesTheComputer) {
    const struct {
        bool trusted;
        bool known;
        std::string message;
    } cases[] = {
        {true, true, "Forgot 'Studio'. It can no longer connect until you pair with it again."},
        {false, true, "Forgot 'Studio'. It can no longer connect until you pair with it again."},
        {false, false, "Forgot ''. It can no longer connect until you pair with it again."},
    };
    for (const auto& c : cases) {
        CoreHarness h;
        if (c.trusted) h.trust(k_peer);
        h.start();
        if (c.known) h.discovery.try_send(sighting(k_peer));
        // The sighting has to be handled before the UI events are drained, or its own events would
        // mix with those of the command.
        h.settle();
        h.take_ui();
        h.command(cmd::ForgetDevice{k_peer});
        h.settle();
        EXPECT_FALSE(h.state().pairing.trusted.is_trusted(k_peer));
        // Revoking trust leaves the file in place, while forgetting a computer that was never
        // trusted must not create one. The expectation therefore follows c.trusted, not the
        // outcome of the command.
        EXPECT_EQ(std::filesystem::exists(h.dir() / "trusted_devices.toml"), c.trusted) << c.message;
        const auto errors = h.take_ui_of<ui::Error>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, c.message);
    }
}

TEST(CoreCommands, StopDiscoveryWithoutDiscoveryLogsNothing) {
    CoreHarness h;
    h.start();
    h.command(cmd::StopDiscovery{});
    h.settle();
    // This is a check for absence on exact text. If the log message is reworded, the test keeps
    // passing without checking anything, so change both together.
    EXPECT_FALSE(h.logs->contains(rt::log::Level::Info, "discovery stopped"));
}

TEST(CoreCommands, ResyncUiSendsTheWholeStateAndOnlyTheFirstPairRequest) {
    CoreHarness h;
    h.start();
    // This id is connected second yet is the one expected in the pair request, which shows that
    // the choice does not follow the order of connection.
    const auto first = testing::id_below(k_peer);
    // Neither peer is trusted, so both sessions wait for a pairing answer and there are two
    // candidates for the single request.
    auto a = h.establish(k_peer);
    auto b = h.establish(first);
    h.take_ui();
    h.command(cmd::ResyncUi{});
    h.settle();
    const auto events = h.take_ui();
    std::vector<std::size_t> kinds;
    // Reducing each event to its variant index lets one comparison check order, completeness and
    // the absence of extra events, without looking at the contents.
    for (const auto& e : events) kinds.push_back(e.index());
    const std::vector<std::size_t> expected = {
        UiEvent(ui::Config{}).index(),  UiEvent(ui::Devices{}).index(),   UiEvent(ui::Layout{}).index(),
        UiEvent(ui::Setup{}).index(),   UiEvent(ui::WebBridge{}).index(), UiEvent(ui::InputLock{}).index(),
        UiEvent(ui::ControlStatus{}).index(), UiEvent(ui::PairRequest{}).index(),
    };
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(std::get<ui::PairRequest>(events.back()).device.uuid, first);
}

TEST(CoreCommands, ResyncUiSendsThePendingNoticeBeforeTheCrashNotice) {
    CoreHarness h;
    h.start();
    // Both notices are planted in the state, so the resync has to read them from there and cannot
    // depend on events sent earlier.
    h.state().service.notices = {FeedNotice{4, "title 4", "body", "", "", "all"}};
    h.state().service.crash_notice = CrashNoticeRecord{"0.1.0 (dev) — boom at unknown", "/l/crashes.log"};
    h.take_ui();
    h.command(cmd::ResyncUi{});
    h.settle();
    const auto events = h.take_ui();
    const auto notice =
        std::ranges::find_if(events, [](const UiEvent& e) { return std::holds_alternative<ui::Notice>(e); });
    const auto crash =
        std::ranges::find_if(events, [](const UiEvent& e) { return std::holds_alternative<ui::CrashNotice>(e); });
    // These must be ASSERTs: the iterators are dereferenced below, and an EXPECT would carry on
    // with end().
    ASSERT_NE(notice, events.end());
    ASSERT_NE(crash, events.end());
    EXPECT_EQ(std::get<ui::Notice>(*notice).id, 4u);
    EXPECT_EQ(std::get<ui::CrashNotice>(*crash),
              (ui::CrashNotice{"0.1.0 (dev) — boom at unknown", "/l/crashes.log"}));
    // Right after the control status, in this order.
    ASSERT_GE(notice - events.begin(), 1);
    // The ASSERT before this guarantees that notice is not the first event, so stepping back by
    // one stays inside the vector.
    EXPECT_TRUE(std::holds_alternative<ui::ControlStatus>(*(notice - 1)));
    EXPECT_EQ(crash - notice, 1);
}

// A uinput card that needs its commands run, and a satisfied Wi-Fi card.
CoreHarness::Options two_setup_cards() {
    platform::SetupItem needs;
    needs.key = "uinput";
    needs.title = "Let other computers control this one";
    needs.detail = "needs setup";
    needs.needs_action = true;
    // Only this card gets an action. The other one leaves it unset, which is what gives it an
    // empty button label and no commands in the rows, and nothing to copy.
    needs.action = platform::SetupItemAction{"Copy commands", "sudo modprobe uinput"};
    platform::SetupItem done;
    done.key = "wifi-powersave";
    done.title = "Smooth remote control over Wi-Fi";
    done.detail = "Done — fine";
    CoreHarness::Options o;
    o.setup = {needs, done};
    return o;
}

// Three outcomes are kept apart: a card with an action copies, a known card without one copies
// nothing and logs nothing about it, and a key that matches no card is logged as unknown.
TEST(CoreCommands, SetupActionCopiesTheCommandsOfItsItemOnly) {
    const auto o = two_setup_cards();
    const struct {
        std::string key;
        bool copies;
        bool unknown;
    } cases[] = {{"uinput", true, false}, {"wifi-powersave", false, false}, {"bluetooth", false, true}};
    for (const auto& c : cases) {
        CoreHarness h(o);
        h.start();
        h.take_ui();
        // Empties the clipboard queue after start, so the count of copied items below belongs to
        // the command.
        h.take_clipboard();
        h.command(cmd::SetupAction{c.key});
        h.settle();
        const auto copied = h.take_clipboard();
        if (c.copies) {
            ASSERT_EQ(copied.size(), 1u) << c.key;
            const auto& text = std::get<clipcmd::SetText>(copied[0]);
            EXPECT_EQ(text.text, "sudo modprobe uinput");
            EXPECT_EQ(text.hash, core::content_hash("sudo modprobe uinput"));
        } else {
            EXPECT_TRUE(copied.empty()) << c.key;
        }
        // Unchanged rows are not sent again.
        EXPECT_TRUE(h.take_ui_of<ui::Setup>().empty()) << c.key;
        EXPECT_EQ(h.logs->contains(rt::log::Level::Debug, "setup action for unknown item"), c.unknown) << c.key;
    }
}

TEST(CoreCommands, SetupRowsCarryTheCommandsTheirActionCopies) {
    CoreHarness h(two_setup_cards());
    h.start();
    // The UI queue is deliberately not drained after start, because the Setup event under test is
    // the one sent at startup.
    const auto setups = h.take_ui_of<ui::Setup>();
    ASSERT_EQ(setups.size(), 1u);
    const auto& rows = setups[0].rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].button_label, "Copy commands");
    EXPECT_EQ(rows[0].commands, "sudo modprobe uinput");
    EXPECT_EQ(rows[1].button_label, "");
    EXPECT_EQ(rows[1].commands, "");
}

// The test plays the clipboard watcher: it takes the SetText from the queue and answers, refuses
// or drops it through the answer channel inside. Each outcome must reach the UI as one
// SetupCopied, where an empty error means success.
TEST(CoreCommands, SetupActionTellsTheUiWhatTheClipboardAnswered) {
    const struct {
        const char* what;
        std::function<void(clipcmd::SetText&)> watcher;
        std::string error;
    } cases[] = {
        {"taken", [](clipcmd::SetText& c) { EXPECT_TRUE(c.answer.try_send(ClipboardAnswer{})); }, ""},
        {"refused by the clipboard",
         [](clipcmd::SetText& c) {
             EXPECT_TRUE(c.answer.try_send(std::unexpected(std::string("unsupported platform: clipboard"))));
         },
         "unsupported platform: clipboard"},
        // No watcher took it (none runs, or it stopped): the answer's channel closes.
        {"dropped unapplied", [](clipcmd::SetText&) {}, "no clipboard is available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHarness h(two_setup_cards());
        h.start();
        h.take_ui();
        h.command(cmd::SetupAction{"uinput"});
        h.settle();
        auto copied = h.take_clipboard();
        ASSERT_EQ(copied.size(), 1u);
        auto& text = std::get<clipcmd::SetText>(copied[0]);
        // The command must carry a usable answer channel; the watchers below send on it without
        // checking.
        ASSERT_TRUE(text.answer);
        c.watcher(text);
        // Destroying the command releases its end of the answer channel. For the dropped case this
        // is the step that closes the channel and triggers the error; in the other two the answer
        // has already been sent.
        copied.clear();
        h.settle();
        EXPECT_EQ(h.take_ui_of<ui::SetupCopied>(), (std::vector<ui::SetupCopied>{{"uinput", c.error}}));
        // The warning is tied to the error text: success must not log it, and both kinds of
        // failure must.
        EXPECT_EQ(h.logs->contains(rt::log::Level::Warn, "setup commands not copied"), !c.error.empty());
    }

    // A card that was set up meanwhile copies nothing and says so.
    CoreHarness h(two_setup_cards());
    h.start();
    h.take_clipboard();
    h.take_ui();
    h.command(cmd::SetupAction{"wifi-powersave"});
    h.settle();
    EXPECT_TRUE(h.take_clipboard().empty());
    EXPECT_EQ(h.take_ui_of<ui::SetupCopied>(),
              (std::vector<ui::SetupCopied>{{"wifi-powersave", "nothing to copy — this item is already set up"}}));
}

// The wait for the clipboard's answer must run beside the command loop. The test withholds the
// answer, checks that another command is still served, then lets the wait run out.
TEST(CoreCommands, SetupActionNeverWaitsForTheClipboard) {
    CoreHarness h(two_setup_cards());
    h.start();
    h.take_ui();
    h.command(cmd::SetupAction{"uinput"});
    h.settle();
    auto copied = h.take_clipboard();  // held, never answered
    ASSERT_EQ(copied.size(), 1u);
    // Kept so that the later count can show that the resync evaluated the setup items again while
    // the first action was still pending.
    const auto evaluations = h.setup_evaluations;
    // The core goes on with other commands meanwhile.
    h.command(cmd::ResyncUi{});
    h.settle();
    auto events = h.take_ui();
    EXPECT_TRUE(std::ranges::any_of(events, [](const UiEvent& e) { return std::holds_alternative<ui::Config>(e); }));
    EXPECT_FALSE(std::ranges::any_of(events, [](const UiEvent& e) { return std::holds_alternative<ui::SetupCopied>(e); }));
    EXPECT_GT(h.setup_evaluations, evaluations);  // the setup check ran again

    // Brackets the time limit: nothing is reported after 4.9 s, and the extra 200 ms, 5.1 s in
    // all, must bring the timeout report. Changing the limit means moving both steps. The command
    // stays alive in copied throughout, since dropping it would report a closed channel instead.
    h.advance(4900ms, 100ms);
    EXPECT_TRUE(h.take_ui_of<ui::SetupCopied>().empty());
    h.advance(200ms, 100ms);
    EXPECT_EQ(h.take_ui_of<ui::SetupCopied>(),
              (std::vector<ui::SetupCopied>{{"uinput", "the clipboard did not answer"}}));
    // An answer after the time is up goes nowhere.
    (void)std::get<clipcmd::SetText>(copied[0]).answer.try_send(ClipboardAnswer{});
    h.advance(1s, 100ms);
    EXPECT_TRUE(h.take_ui_of<ui::SetupCopied>().empty());
}

TEST(CoreCommands, ResyncUiRepeatsTheCaptureNoticeAndAPeersLocalHandWhileTheyLast) {
    CoreHarness::Options o;
    // Makes the fake capture unavailable from the start, so the first CaptureNotice is already out
    // before any peer connects.
    o.capture_ready = false;
    CoreHarness h(o);
    h.trust(k_peer);
    h.start();
    EXPECT_EQ(h.take_ui_of<ui::CaptureNotice>(),
              (std::vector<ui::CaptureNotice>{{"capture is not available here", false}}));
    auto peer = h.establish(k_peer);
    h.state().control.focus = k_peer;
    // The packet names the peer itself as the holder while that peer has the focus, which the core
    // reports to the UI as a local hand on the controlled machine.
    h.event(Inbound{k_peer, core::PointerHeld{1, k_peer}});
    h.settle();
    ASSERT_EQ(h.take_ui_of<ui::PeerLocalHand>().size(), 1u);

    // Drains before sending the command, so the returned list holds only what the resync produced.
    const auto resync = [&] {
        h.take_ui();
        h.command(cmd::ResyncUi{});
        h.settle();
        return h.take_ui();
    };
    // Returns the position of the first event of a kind, or -1 when there is none. The int result
    // lets positions be compared with at_control + 1 and + 2.
    const auto index_of = [](const std::vector<UiEvent>& events, std::size_t kind) {
        const auto it = std::ranges::find_if(events, [&](const UiEvent& e) { return e.index() == kind; });
        return it == events.end() ? -1 : static_cast<int>(it - events.begin());
    };
    const auto control = UiEvent(ui::ControlStatus{}).index();
    const auto notice = UiEvent(ui::CaptureNotice{}).index();
    const auto hand = UiEvent(ui::PeerLocalHand{}).index();

    auto events = resync();
    const int at_control = index_of(events, control);
    ASSERT_GE(at_control, 0);
    // After the control status, whose arm would clear what the local hand sets.
    ASSERT_EQ(index_of(events, notice), at_control + 1);
    ASSERT_EQ(index_of(events, hand), at_control + 2);
    EXPECT_EQ(std::get<ui::CaptureNotice>(events[at_control + 1]),
              (ui::CaptureNotice{"capture is not available here", false}));
    EXPECT_EQ(std::get<ui::PeerLocalHand>(events[at_control + 2]), (ui::PeerLocalHand{"Studio", k_peer, true}));

    // Both over: the resync is silent about them.
    h.event(Inbound{k_peer, core::PointerHeld{2, std::nullopt}});
    // Changing the fake sends nothing by itself; the core has to notice it while the clock is
    // advanced below. The closing notice then has an empty text and true.
    h.capture->ready = true;
    h.advance(3s, 100ms);
    EXPECT_EQ(h.take_ui_of<ui::CaptureNotice>(), (std::vector<ui::CaptureNotice>{{"", true}}));
    events = resync();
    EXPECT_EQ(index_of(events, notice), -1);
    EXPECT_EQ(index_of(events, hand), -1);
}

TEST(CoreCommands, CancelledTransferReportsKeepAll64BitsOfTheId) {
    // The largest value exposes any narrowing on the way: as a signed 64-bit integer it would
    // become -1, and as a double it would round up to 2^64.
    constexpr std::uint64_t id = std::numeric_limits<std::uint64_t>::max();
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    auto peer = h.establish(k_peer);
    peer.take_priority();
    // An incoming transfer is keyed by peer and id together. An empty record is planted here, so
    // no file offer has to be played through first.
    h.state().transfer.incoming[{k_peer, id}] = IncomingTransfer{};
    h.take_ui();
    h.command(cmd::CancelTransfer{k_peer, id});
    h.settle();
    const auto rows = h.take_ui_of<ui::Transfer>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].transfer_id, id);
    const auto cancels = of<core::TransferCancel>(peer.take_priority());
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].id, id);
}

// UpdateConfig carries a whole Config, but the core takes only some of it. The bridge port, the
// LAN restriction and the layout keep their current values, so a stale copy from the UI cannot
// overwrite them.
TEST(CoreCommands, UpdateConfigKeepsTheFieldsItDoesNotOwn) {
    CoreHarness h;
    h.start();
    auto& s = h.state();
    // A copy, not a reference: the comparisons below need the values from before the command.
    const auto before = s.config();
    Config next = before;
    next.web_bridge_port = 5000;
    next.restrict_incoming_to_lan = !before.restrict_incoming_to_lan;
    next.layout.revision = 99;
    next.hide_remote_cursor = !before.hide_remote_cursor;
    next.device_name = "Renamed";
    // Cleared so that the counts below cover this one command, with a single save expected for all
    // the changed fields together.
    h.journal.clear();
    h.command(cmd::UpdateConfig{next});
    h.settle();
    EXPECT_EQ(s.config().web_bridge_port, before.web_bridge_port);
    EXPECT_EQ(s.config().restrict_incoming_to_lan, before.restrict_incoming_to_lan);
    EXPECT_EQ(s.config().layout, before.layout);
    EXPECT_EQ(s.config().hide_remote_cursor, next.hide_remote_cursor);
    EXPECT_EQ(s.device_name_tx.get(), "Renamed");
    EXPECT_NE(std::ranges::find(h.journal, fmt::format("capture.hide_remote_cursor {}", next.hide_remote_cursor)),
              h.journal.end());
    EXPECT_EQ(std::ranges::count(h.journal, "save_config"), 1);
    // The autostart setting is the same in next and before, so the system entry must not be
    // touched.
    EXPECT_EQ(std::ranges::count_if(h.journal, [](const auto& j) { return j.starts_with("autostart"); }), 0);
    EXPECT_FALSE(s.net.discovery);  // renaming does not start discovery

    // From here on saving fails. The new device setting must still take effect in memory, and the
    // user is told that it was not written.
    h.save_fails = true;
    h.take_ui();
    h.command(cmd::SetDeviceSettings{k_peer, DeviceSettings{EdgeChoice::Left, 0.25}});
    h.settle();
    EXPECT_EQ(s.config().devices.at(k_peer.to_string()).align, 0.25);
    const auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "failed to save settings: disk full");
}

// Every arrangement change that takes effect raises the revision by exactly one, and requests that
// change nothing leave it alone. The running offset from the starting revision tracks this.
TEST(CoreCommands, ArrangementCommandsCommitAndTellEveryPeer) {
    CoreHarness h;
    h.trust(k_peer);
    h.start();
    auto peer = h.establish(k_peer);
    peer.take_second();
    // A reference into the live config, so later reads see what the core has committed. The
    // revision below is copied on purpose, as the fixed base for the offsets.
    auto& layout = h.state().config().layout;

    const auto revision = layout.revision;
    h.command(cmd::PlaceDevice{h.self(), 5000, 5000});
    h.settle();
    EXPECT_EQ(layout.revision, revision);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Debug, "ignoring a request to move this machine's own rectangle"));

    const auto other = testing::id_below(k_peer);
    // This computer never connected and so reported no screen size; its place gets the default of
    // 1920 by 1080.
    h.command(cmd::PlaceDevice{other, 1920, 0});
    h.settle();
    ASSERT_TRUE(core::place_of(layout, other));
    EXPECT_EQ(core::place_of(layout, other)->w, 1920);
    EXPECT_EQ(core::place_of(layout, other)->h, 1080);
    EXPECT_EQ(layout.revision, revision + 1);
    auto syncs = of<core::LayoutSync>(peer.take_second());
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].revision, layout.revision);

    // Two identical requests raise the revision only once, from +1 to +2.
    h.command(cmd::UnplaceDevice{other});
    h.command(cmd::UnplaceDevice{other});  // no place any more: nothing
    h.settle();
    EXPECT_FALSE(core::has_place(layout, other));
    EXPECT_EQ(layout.revision, revision + 2);

    h.command(cmd::TidyLayout{});
    h.settle();
    EXPECT_EQ(layout.revision, revision + 3);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "arrangement tidied"));
}

// Two damaged values that a saved layout could hold: a revision with no room to grow and a place
// whose x is NaN. The revision must stay at its ceiling, and the loop must still answer a resync
// afterwards.
TEST(CoreCommands, ARevisionAtTheSavedMaximumOrANanPlaceNeverStopsTheLoop) {
    CoreHarness h;
    h.start();
    auto& layout = h.state().config().layout;
    layout.revision = k_max_saved_integer;
    layout.places[k_peer] = core::Place{std::numeric_limits<double>::quiet_NaN(), 0, 1920, 1080};
    h.command(cmd::UnplaceDevice{testing::id_below(k_peer)});  // nothing to remove
    h.command(cmd::PlaceDevice{k_peer, 100, 100});
    h.settle();
    EXPECT_EQ(layout.revision, k_max_saved_integer);
    EXPECT_TRUE(h.running());
    h.command(cmd::ResyncUi{});
    h.settle();
    EXPECT_FALSE(h.take_ui_of<ui::Layout>().empty());
}

// Width and height are repaired independently. With NaN by 1200, only the width is replaced,
// giving 1920 by 1200; with 2560 by infinity, only the height is, giving 2560 by 1080. Zero and
// negative sizes count as damaged too.
TEST(CoreCommands, AMovedPlaceWithADamagedSizeTakesTheReportedSizeOrTheDefault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double w, h;
        double want_w, want_h;
    } cases[] = {
        {nan, nan, 1920, 1080},
        {nan, 1200, 1920, 1200},
        {2560, inf, 2560, 1080},
        {0, -5, 1920, 1080},
        {2560, 1440, 2560, 1440},  // a sound size is kept
    };
    for (const auto& c : cases) {
        CoreHarness h;
        h.trust(k_peer);
        h.start();
        auto peer = h.establish(k_peer);
        auto& layout = h.state().config().layout;
        ASSERT_TRUE(core::place_of(layout, k_peer));
        // Establishing the session has already given the peer a place. Its size is damaged
        // directly in the live layout, so the move command has to deal with it.
        core::place_of(layout, k_peer)->w = c.w;
        core::place_of(layout, k_peer)->h = c.h;
        peer.take_second();
        h.command(cmd::PlaceDevice{k_peer, 4000, 0});
        h.settle();
        const auto* p = core::place_of(layout, k_peer);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(p->h, c.want_h) << c.w << "x" << c.h;
        // The position is checked for being finite only, because placing may adjust the requested
        // coordinates.
        EXPECT_TRUE(std::isfinite(p->x) && std::isfinite(p->y));
        // What the peer is told carries the repaired size too.
        const auto syncs = of<core::LayoutSync>(peer.take_second());
        ASSERT_EQ(syncs.size(), 1u);
        const auto sent = std::ranges::find_if(syncs[0].places, [](const auto& q) { return q.uuid == k_peer; });
        ASSERT_NE(sent, syncs[0].places.end());
        EXPECT_EQ(sent->w, c.want_w);
        EXPECT_EQ(sent->h, c.want_h);
    }
}

// The switch is stored as on even though the bridge cannot start yet, and the user gets the reason
// through the ordinary error event.
TEST(CoreCommands, SwitchingTheWebBridgeOnWithoutANetworkSaysItWaits) {
    CoreHarness h;
    h.start();
    h.take_ui();
    h.command(cmd::SetWebBridge{true});
    h.settle();
    EXPECT_TRUE(h.state().config().web_bridge);
    const auto errors = h.take_ui_of<ui::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text,
              "the web bridge is waiting for a network connection — it starts as soon as this machine has a LAN "
              "address");
}

// A sighting leads to a dial only for a trusted computer the user has not disconnected, and then
// only with auto-connect on or a recovery under way. Recovery dials even with auto-connect off,
// under its own intent.
TEST(CoreDiscovery, SightingsDialOnlyTrustedComputersThatMayBeDialled) {
    const struct {
        const char* what;
        bool auto_connect;
        bool trusted;
        bool disconnected;
        bool recovering;
        std::optional<core::DialIntent> dial;
    } cases[] = {
        {"untrusted", true, false, false, false, std::nullopt},
        {"trusted", true, true, false, false, core::DialIntent::Auto},
        {"auto-connect off", false, true, false, false, std::nullopt},
        {"user disconnected", true, true, true, false, std::nullopt},
        {"recovering", false, true, false, true, core::DialIntent::Recover},
    };
    for (const auto& c : cases) {
        CoreHarness::Options o;
        o.config.auto_connect = c.auto_connect;
        CoreHarness h(o);
        if (c.trusted) h.trust(k_peer);
        h.start();
        // Both sets are filled before the sighting is sent, since the decision to dial is taken
        // when the sighting is handled.
        if (c.disconnected) h.state().link.user_disconnected.insert(k_peer);
        if (c.recovering) h.state().link.recover.insert(k_peer);
        h.discovery.try_send(sighting(k_peer));
        h.discovery.try_send(sighting(k_peer));  // a second sighting while dialling
        h.settle();
        // The computer is listed in every case, including those where it must not be dialled.
        ASSERT_TRUE(find_device(h.state().net.devices, k_peer)) << c.what;
        // Two sightings were sent, so a count of exactly one also proves that the second did not
        // start another dial.
        ASSERT_EQ(h.dials.size(), c.dial ? 1u : 0u) << c.what;
        if (c.dial) {
            EXPECT_EQ(h.dials[0].intent, *c.dial) << c.what;
        }
    }
}

TEST(CoreDiscovery, ABurstOfSightingsSendsOneListNowAndOneWhenThePeriodEnds) {
    CoreHarness h;
    h.start();
    h.settle();
    h.take_ui();
    // Counts by name prefix, so entries that do not come from this test's sightings cannot affect
    // the totals.
    const auto seen = [](const ui::Devices& list) {
        return std::ranges::count_if(list.items, [](const auto& item) { return item.entry.name.starts_with("Beacon "); });
    };
    // Gives each index its own valid id by writing i + 1 as twelve hex digits: 0 ends in
    // 000000000001 and 40 ends in 000000000029.
    const auto beacon_id = [](int i) { return *core::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", i + 1)); };
    std::vector<core::DeviceId> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(beacon_id(i));
        h.discovery.try_send(sighting(ids.back(), "Beacon " + std::to_string(i)));
    }
    h.settle();
    auto lists = h.take_ui_of<ui::Devices>();
    ASSERT_EQ(lists.size(), 1u);  // the first sighting's list goes out at once
    EXPECT_EQ(seen(lists[0]), 1);

    // Stops 20 ms short of the period, when the held-back list must not be out yet. The next step
    // of 40 ms passes the end by 20 ms.
    h.advance(k_device_list_period - 20ms);
    EXPECT_TRUE(h.take_ui_of<ui::Devices>().empty());
    h.advance(40ms);
    lists = h.take_ui_of<ui::Devices>();
    ASSERT_EQ(lists.size(), 1u);  // the rest, coalesced into one
    EXPECT_EQ(seen(lists[0]), 40);

    // A user's change is shown at once, and takes whatever was held back with it.
    h.discovery.try_send(sighting(beacon_id(40), "Beacon late"));
    h.settle();
    // Forgetting removes trust, not the sighting, so the first computer stays listed. That is why
    // the total is 41: the 40 of the burst plus the late one.
    h.command(cmd::ForgetDevice{ids[0]});
    h.settle();
    lists = h.take_ui_of<ui::Devices>();
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(seen(lists.back()), 41);  // the late sighting, held back, is in it
    // The list sent for the user's change already contained the late sighting, so nothing may be
    // left waiting to go out when the period ends.
    h.advance(k_device_list_period * 2);
    EXPECT_TRUE(h.take_ui_of<ui::Devices>().empty());
}

}  // namespace
}  // namespace tandemdesk::app
