// The core's main loop, start-up and stop, driven through the harness.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/control/control.hpp"
#include "app/control/motion.hpp"
#include "app/messages/core_command.hpp"
#include "app/core/core_task.hpp"
#include "app/core/timers.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;

// The tests here run a whole core on a manual clock and check it from outside through its log, its
// UI events, a journal of platform calls and the packets a fake peer received. A test that needs a
// session trusts the peer, starts the core and then establishes the link, in that order. Input can
// be queued without the core running; settle lets it handle what is ready, and advance also moves
// time so that timers fall due. Some tests write control state directly to reach a situation
// without playing out the packets that lead to it.
const core::DeviceId k_peer_a = *core::Uuid::parse("7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d");
const core::DeviceId k_peer_b = *core::Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427");

// Joins the `cmd` and `packet` fields of each record whose message matches exactly. A command
// record has nothing under `packet`, so its text comes out as the command alone.
std::vector<std::string> messages(const rt::log::CaptureSink& sink, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.message == text) out.push_back(std::string(r.get("cmd")) + std::string(r.get("packet")));
    }
    return out;
}

// A variant without payload prints its bare name. Whole floating-point values keep a decimal, so
// 1920 reads as 1920.0, strings are quoted, and a reply channel prints as a fixed placeholder.
TEST(CoreCommandText, DebugTextsFollowTheVariantAndItsPayload) {
    const struct {
        CoreCommand command;
        std::string text;
    } cases[] = {
        {cmd::StartDiscovery{}, "StartDiscovery"},
        {cmd::ResyncUi{}, "ResyncUi"},
        {cmd::Connect{k_peer_a}, "Connect(7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d)"},
        {cmd::TrustDevice{k_peer_a, true}, "TrustDevice(7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d, true)"},
        {cmd::TrustDevice{k_peer_a, false}, "TrustDevice(7d2a41c0-5e6f-4a1b-9c2d-3e4f5a6b7c8d, false)"},
        {cmd::PlaceDevice{k_peer_b, 1920, -540.5}, "PlaceDevice(1b4e28ba-2fa1-41d2-883f-0016d3cca427, 1920.0, -540.5)"},
        {cmd::SetupAction{"uinput"}, "SetupAction(\"uinput\")"},
        {cmd::CancelTransfer{k_peer_b, 7}, "CancelTransfer(1b4e28ba-2fa1-41d2-883f-0016d3cca427, 7)"},
        {cmd::SetInputLock{true}, "SetInputLock(true)"},
        {cmd::DiagReport{true, {}}, "DiagReport { include_peers: true, reply: Sender { .. } }"},
        {cmd::DismissNotice{42}, "DismissNotice(42)"},
        {cmd::SetExtendCapable{false}, "SetExtendCapable(false)"},
        {cmd::Quit{}, "Quit"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.command), c.text);
    // The settings record is shown whole.
    Config config;
    config.device_name = "Desk";
    // The expected text is built from the config's own debug text, so new settings do not break
    // this case.
    EXPECT_EQ(debug_text(CoreCommand(cmd::UpdateConfig{config})), "UpdateConfig(" + debug_text(config) + ")");
}

// The entire value must be digits with at most one leading plus; a trailing space, a minus, a
// fraction or a lone plus falls back to 4 ms, as does an unset variable. Zero is a valid value and
// is kept as 0 ms.
TEST(CoreStartup, MoveIntervalFromTheEnvironment) {
    const struct {
        std::optional<std::string> value;
        rt::Clock::duration interval;
    } cases[] = {
        {"15", 15ms}, {"+15", 15ms}, {"0", 0ms},          {"abc", 4ms}, {"-5", 4ms},
        {"15 ", 4ms}, {"", 4ms},     {std::nullopt, 4ms}, {"+", 4ms},   {"1.5", 4ms},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_move_interval(c.value), c.interval) << c.value.value_or("(unset)");
}

TEST(CoreStartup, HandsOverToTheLoopWithEmptyTablesAndTheNotices) {
    CoreHarness::Options o;
    // Makes start-up produce the capture notice checked below; the login setting on the next line
    // accounts for the "autostart on" journal entry.
    o.capture_ready = false;
    o.config.launch_at_login = true;
    CoreHarness h(o);
    {
        // The inner scope closes the stream, so the text is on disk before start() looks for it.
        // The blank lines and indentation around the message test that the summary is trimmed.
        std::ofstream crash(h.dir() / "logs" / "last-crash.txt");
        crash << "\n  panicked at main\n\n";
    }
    h.start();
    ASSERT_TRUE(h.running());
    auto& s = h.state();
    EXPECT_TRUE(s.net.devices.empty());
    EXPECT_TRUE(s.sessions.empty());
    EXPECT_TRUE(s.pairing.pending.empty());
    EXPECT_FALSE(s.control.focus);
    EXPECT_EQ(s.outbound_seq, 0u);
    EXPECT_EQ(s.control.move_interval, 4ms);
    EXPECT_FALSE(s.control.move_stats);
    EXPECT_EQ(s.net.listener_port, 0);
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Info, "application core started"));
    EXPECT_TRUE(h.logs->contains(rt::log::Level::Error, "previous run ended in a crash"));
    // The record is removed once reported; left in place, it would be announced again at the next
    // start.
    EXPECT_FALSE(std::filesystem::exists(h.dir() / "logs" / "last-crash.txt"));
    EXPECT_NE(std::ranges::find(h.journal, "autostart on"), h.journal.end());

    const auto events = h.take_ui();
    std::vector<std::size_t> kinds;
    for (const auto& e : events) kinds.push_back(e.index());
    // The order of these events is part of the check: crash first, then capture, then setup. at()
    // throws if fewer arrived, where plain indexing would read past the end.
    const auto crash = std::get_if<ui::CrashNotice>(&events.at(0));
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->summary, "panicked at main");
    const auto notice = std::get_if<ui::CaptureNotice>(&events.at(1));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "capture is not available here");
    EXPECT_TRUE(std::holds_alternative<ui::Setup>(events.at(2)));
    // The first housekeeping pass runs in the first turn, not three seconds later.
    EXPECT_EQ(s.housekeeping_ticks, 1u);
}

// Whitespace alone trims to an empty summary, which is not worth a notice, but the file still
// goes.
TEST(CoreStartup, BlankCrashRecordIsDeletedWithoutANotice) {
    CoreHarness h;
    {
        std::ofstream crash(h.dir() / "logs" / "last-crash.txt");
        crash << "  \n\t\n";
    }
    h.start();
    EXPECT_FALSE(std::filesystem::exists(h.dir() / "logs" / "last-crash.txt"));
    EXPECT_TRUE(h.take_ui_of<ui::CrashNotice>().empty());
    EXPECT_FALSE(h.state().service.crash_notice);
}

// The period follows the session table: 1500 ms idle gives 3 ticks at 500 ms, and 100 ms with a
// session gives 10 ticks at 10 ms. Closing the last session brings the slow rhythm back.
TEST(CoreLoop, FastTimerRunsEvery10msWithASessionElse500ms) {
    CoreHarness h;
    h.trust(k_peer_a);
    h.start();
    auto ticks_over = [&](rt::Clock::duration span) { return h.fast_ticks_over(span); };
    h.advance(1s);  // settle onto the idle rhythm
    EXPECT_EQ(fast_timer_period(h.state()), 500ms);
    EXPECT_EQ(ticks_over(1500ms), 3);

    auto peer = h.establish(k_peer_a);
    ASSERT_EQ(h.state().sessions.size(), 1u);
    EXPECT_EQ(fast_timer_period(h.state()), 10ms);
    // Lets the timer pass into the 10 ms rhythm before counting, so the change of period does not
    // blur the number.
    h.advance(20ms);
    EXPECT_EQ(ticks_over(100ms), 10);

    // The close carries the generation of the session now in the table, so it has to be read
    // before the event removes that entry.
    h.event(SessionClosed{k_peer_a, h.state().sessions.begin()->second.gen, true});
    h.settle();
    EXPECT_TRUE(h.state().sessions.empty());
    // Longer than one idle period, so the count starts on the slow rhythm again and 1000 ms holds
    // exactly 2 ticks.
    h.advance(600ms);
    EXPECT_EQ(ticks_over(1000ms), 2);
}

// A passed deadline alone sends nothing, since a move of 0,0 would be pure traffic. Once there is
// motion, the deadline sends one packet with the total.
TEST(CoreLoop, MotionFlushNeverFiresWithZeroMotion) {
    CoreHarness h;
    h.trust(k_peer_a);
    h.start();
    auto peer = h.establish(k_peer_a);
    peer.take_priority();
    peer.take_second();
    h.state().control.focus = k_peer_a;
    h.state().control.motion_deadline = h.clock.now() - 1s;  // long past
    h.advance(50ms);
    for (const auto& p : peer.take_priority()) EXPECT_FALSE(std::holds_alternative<core::MouseMove>(p));

    // With motion accumulated the same deadline fires once, with the sum.
    h.capture_events.try_send(platform::capture::Input{platform::input::Motion{3, -1}});
    // Both motions are queued before settle, so they are ready together and go out as one packet:
    // 3 + 2 = 5 across and -1 + 4 = 3 down, or 7.5 and 4.5 after the gain.
    h.capture_events.try_send(platform::capture::Input{platform::input::Motion{2, 4}});
    h.settle();
    h.advance(10ms);
    std::vector<core::MouseMove> moves;
    for (const auto& p : peer.take_priority()) {
        if (auto* m = std::get_if<core::MouseMove>(&p)) moves.push_back(*m);
    }
    ASSERT_EQ(moves.size(), 1u);
    // Slow motion goes out with the default gain of 1.5 and no acceleration.
    EXPECT_EQ(moves[0].dx, 5 * 1.5);
    EXPECT_EQ(moves[0].dy, 3 * 1.5);
}

// Once the move interval is up, the next deadline counts from the one that passed, whether
// the timer rang late or an event came before the ring. Counted from the late wake-up, each
// delay would push every later packet later.
TEST(CoreLoop, MotionDeadlinesKeepTheirCadence) {
    const struct {
        const char* what;
        // Counted from the second motion, which comes 1 ms after the first packet. A wake of 5 ms
        // is thus 6 ms after that packet and 2 ms past its 4 ms deadline, so the next one is 4 + 4
        // = 8 ms. A wake of 10 ms lands at 11 ms, more than one interval late, and gives 11 + 4 =
        // 15 ms.
        std::chrono::milliseconds wake;        // after the second motion, when the loop next runs
        bool motion_on_waking;                 // an event comes before the timer is looked at
        std::chrono::milliseconds next_after;  // the next deadline, from the first packet
    } cases[] = {
        {"the ring 2 ms late: the next deadline stays on the 4 ms cadence", 5ms, false, 8ms},
        {"an event 2 ms past the deadline, before the ring: the same", 5ms, true, 8ms},
        {"a ring more than an interval late counts from the ring", 10ms, false, 15ms},
    };
    for (const auto& t : cases) {
        CoreHarness h;
        h.trust(k_peer_a);
        h.start();
        auto peer = h.establish(k_peer_a);
        h.state().control.focus = k_peer_a;
        // So far past that the first motion leaves at once, and its next deadline counts from now
        // instead of from the old one.
        h.state().control.motion_deadline = h.clock.now() - 1s;
        const auto motion = [&](double dx) {
            h.capture_events.try_send(platform::capture::Input{platform::input::Motion{dx, 0}});
            h.settle();
        };
        // Counting also empties the priority queue, so each call reports only the moves sent since
        // the previous call.
        const auto moves = [&] {
            std::size_t n = 0;
            for (const auto& p : peer.take_priority()) n += std::holds_alternative<core::MouseMove>(p) ? 1 : 0;
            return n;
        };
        peer.take_priority();
        const auto first = h.clock.now();
        motion(1);  // past the deadline: goes out at once
        EXPECT_EQ(moves(), 1u) << t.what;
        EXPECT_EQ(h.state().control.motion_deadline, first + 4ms) << t.what;
        h.advance(1ms);
        motion(1);  // waits for the deadline
        EXPECT_EQ(moves(), 0u) << t.what;
        if (t.motion_on_waking) {
            // Moves the clock without letting the core run, then queues the motion, so on waking
            // the core finds both a passed deadline and a new event. The held and the new motion
            // still make one packet.
            h.clock.advance_to(first + 1ms + t.wake);
            (void)h.capture_events.try_send(platform::capture::Input{platform::input::Motion{1, 0}});
            h.settle();
        } else {
            // One single step, so the loop first runs at the late time. With smaller steps the
            // timer would ring on its deadline and there would be no delay to test.
            h.advance(t.wake, t.wake);
        }
        EXPECT_EQ(moves(), 1u) << t.what;
        EXPECT_EQ(h.state().control.motion_deadline, first + t.next_after) << t.what;
    }
}

// Adjacent moves from the same sender are added up before dispatch: 1 + 2 + 3 = 6 and 0 + 5 - 1 =
// 4. Merging must stop at a change of sender, or the uncontrolling peer's 7,7 would be injected as
// well.
TEST(CoreLoop, QueuedInboundMotionOfOnePeerIsMergedIntoOneDispatch) {
    CoreHarness h;
    h.start();
    // Names peer a as the controller directly; no session is established, as the inbound events
    // are handed to the core by the test itself.
    h.state().control.controlled_by = std::pair{k_peer_a, core::Edge::Left};
    h.journal.clear();
    h.logs.sink().clear();
    // Queued before the core looks, as a burst from the session runners would be.
    h.event(Inbound{k_peer_a, core::MouseMove{10, 1, 0}});
    h.event(Inbound{k_peer_a, core::MouseMove{11, 2, 5}});
    h.event(Inbound{k_peer_a, core::MouseMove{12, 3, -1}});
    h.event(Inbound{k_peer_b, core::MouseMove{40, 7, 7}});
    h.settle();
    std::vector<std::string> moves;
    std::ranges::copy_if(h.journal, std::back_inserter(moves), [](const auto& j) { return j.starts_with("inject.move"); });
    EXPECT_EQ(moves, std::vector<std::string>{"inject.move 6,4"});
    // The other peer's move is dispatched on its own (and refused: it controls nothing).
    std::vector<std::string> refused;
    for (const auto& r : h.logs->records()) {
        if (r.message == "input packet ignored — sender does not control us") refused.emplace_back(r.get("from"));
    }
    EXPECT_EQ(refused, std::vector<std::string>{k_peer_b.to_string()});
}

TEST(CoreLoop, QuitSendsEdgeLeaveBeforeTheCoreStops) {
    // What the controlled peer had received when the stop was logged.
    struct Probe final : rt::log::Sink {
        testing::FakePeer* peer = nullptr;
        std::vector<core::Packet> at_stop;
        bool stopped = false;
        // Reads the peer's queue at the very moment the stop is logged. Looking only after the
        // core has finished could not tell a leave sent in time from one sent too late.
        void write(const rt::log::Record& r) override {
            if (r.message != "application core stopped") return;
            stopped = true;
            at_stop = peer->take_priority();
        }
    };
    // Quit can come as a command or by dropping the sending end of the command channel; both must
    // release the controlled peer first.
    for (const bool close_instead : {false, true}) {
        CoreHarness h;
        h.trust(k_peer_a);
        h.start();
        auto peer = h.establish(k_peer_a);
        peer.take_priority();
        // A leave is owed only to a peer under control, so the test needs this focus.
        h.state().control.focus = k_peer_a;
        auto probe = std::make_shared<Probe>();
        probe->peer = &peer;
        auto previous = rt::log::set_sink(probe);
        if (close_instead) {
            h.commands = {};
        } else {
            h.command(cmd::Quit{});
        }
        h.settle();
        // Restored before the ASSERTs, which return early on failure: the probe points at a local
        // peer and must not stay installed after that peer is gone.
        rt::log::set_sink(previous);
        EXPECT_TRUE(h.finished()) << close_instead;
        ASSERT_TRUE(probe->stopped) << close_instead;
        const auto leave = std::ranges::find_if(
            probe->at_stop, [](const core::Packet& p) { return std::holds_alternative<core::EdgeLeave>(p); });
        ASSERT_NE(leave, probe->at_stop.end()) << close_instead;
        EXPECT_EQ(std::get<core::EdgeLeave>(*leave).position, 0.5);
    }
}

// The channel fills before the core starts, so nothing drains it meanwhile. The 65th command is
// refused at the sender with a full error, and the 64 accepted ones are later handled in the order
// sent.
TEST(CoreLoop, ACommandBeyondSixtyFourQueuedIsDroppedSilently) {
    CoreHarness h;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(h.commands.try_send(cmd::DismissNotice{static_cast<std::uint64_t>(i)})) << i;
    }
    auto extra = h.commands.try_send(cmd::DismissNotice{64});
    ASSERT_FALSE(extra);
    EXPECT_TRUE(extra.error().is_full());
    h.start();
    const auto received = messages(h.logs.sink(), "command received");
    ASSERT_EQ(received.size(), 64u);
    // The ids run from 0 to 63, so a lost, repeated or reordered command would show at its index.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(received[i], fmt::format("DismissNotice({})", i));
}

}  // namespace
}  // namespace tandemdesk::app
