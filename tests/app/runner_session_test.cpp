/*
 * Checks the coroutine or task behind run_session from the outside, with channels in place of a
 * network and clocks the tests move by hand. The fixture starts the runner; tests feed packets
 * into the inbound channel, read Pings and Pongs from the priority channel, and read what the core
 * would hear from the event channel. Monotonic time drives ticks and timeouts, while a separate
 * wall clock supplies the millisecond stamps in packets, so the two can be moved apart to imitate
 * a sleeping machine. A test sets up any special channel first, then calls start, then takes the
 * first Ping, which comes without any clock movement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <variant>

#include "app/messages/core_event.hpp"
#include "app/sessions/runner.hpp"
#include "core/packet.hpp"
#include "net/counting_clock.hpp"
#include "net/session_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::app::sessions {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;

constexpr std::uint64_t k_start_wall = 1'700'000'000'000;

class SessionRunner : public ::testing::Test {
protected:
    // Hands the runner its channel ends and keeps the opposite ones, so a test that wants another
    // inbound capacity must replace the channel before this call. It can run once per test, as the
    // moved ends are not made anew.
    void start(std::size_t event_capacity = k_core_event_queue) {
        auto ev = rt::make_channel<CoreEvent>(event_capacity);
        events = std::move(ev.receiver);
        RunnerConfig config;
        config.clock = &clock;
        // The callback reads the fixture through this on every call, so the fixture's wall value
        // must outlive the runner.
        config.wall_ms = [this] { return wall.load(); };
        task = runtime.spawn(run_session(uuid, 7, std::move(inbound.receiver), std::move(priority.sender),
                                         std::move(ev.sender), config),
                             "runner under test");
    }

    // The next packet the runner queued for the peer.
    std::optional<core::Packet> sent() {
        auto r = priority.receiver.blocking_recv_for(5s);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    std::optional<CoreEvent> event(std::chrono::milliseconds limit = 5s) {
        auto r = events.blocking_recv_for(limit);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    // Takes the next outgoing packet, whatever it is, so Pongs must be drained first. The stamp is
    // compared with the wall clock as it stands now: set the wall before the tick that sends the
    // Ping, and leave it alone until this check. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void expect_ping(std::uint64_t seq) {
        auto p = sent();
        ASSERT_TRUE(p);
        ASSERT_TRUE(std::holds_alternative<core::Ping>(*p)) << core::debug_text(*p);
        EXPECT_EQ(std::get<core::Ping>(*p).seq, seq);
        EXPECT_EQ(std::get<core::Ping>(*p).sent_at_ms, wall.load());
    }
    // SessionClosed must be the very next event and also the last one, so a test reads all earlier
    // events before calling this. The generation 7 is the one passed in by start.
    void expect_closed(bool by_peer) {
        auto e = event();
        ASSERT_TRUE(e);
        ASSERT_TRUE(std::holds_alternative<SessionClosed>(*e));
        const auto& c = std::get<SessionClosed>(*e);
        EXPECT_EQ(c.uuid, uuid);
        EXPECT_EQ(c.gen, 7u);
        EXPECT_EQ(c.by_peer, by_peer);
        EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
        EXPECT_FALSE(event(50ms)) << "an event after SessionClosed";
    }
    // Moves monotonic time on once the runner waits for its next tick.
    void advance(rt::Clock::duration d) {
        ASSERT_TRUE(eventually([&] { return clock.manual.pending_timers() > 0; }));
        clock.manual.advance(d);
    }
    // The send does not wait, so a full queue fails the test. Tests that feed many packets at once
    // need an inbound capacity to match.
    void feed(core::Packet p) { ASSERT_TRUE(inbound.sender.try_send(std::move(p))); }

    net::testing::CountingClock clock;
    // Atomic because the runner reads it from its own task while a test may change it.
    std::atomic<std::uint64_t> wall{k_start_wall};
    core::DeviceId uuid = *core::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    rt::Channel<core::Packet> inbound = rt::make_channel<core::Packet>(256);
    rt::Channel<core::Packet> priority = rt::make_channel<core::Packet>(256);
    rt::Receiver<CoreEvent> events;
    rt::TaskHandle task;
    // Last, so that it goes first: a runner still running uses the clock until then.
    rt::Runtime runtime;
};

TEST_F(SessionRunner, PingsAtOnceThenEveryPeriodAndLosesASilentPeerAfterTheLivenessWindow) {
    rt::log::ScopedCapture cap;
    start();
    expect_ping(1);
    for (std::uint64_t seq = 2; seq <= 4; ++seq) {  // 5, 10 and 15 s: not yet more than 15 s
        advance(5s);
        expect_ping(seq);
    }
    // At 20 s the silence since the start exceeds the 15 s window, so this tick closes the session
    // instead of sending a fifth Ping.
    advance(5s);
    expect_closed(false);
    bool logged = false;
    for (const auto& r : cap->records()) {
        if (r.message == "session timed out — no reply within liveness window") {
            logged = true;
            EXPECT_EQ(r.target, "tandemdesk_app::sessions::runner");
            // The wall clock never leapt here, so the plain liveness window ended the session and
            // not a probe.
            EXPECT_EQ(r.get("probe_expired"), "false");
            EXPECT_EQ(r.get("uuid"), uuid.to_string());
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(SessionRunner, IgnoredPacketsStillCountAsSignsOfLife) {
    rt::log::ScopedCapture cap;
    start();
    expect_ping(1);
    advance(5s);
    expect_ping(2);
    clock.manual.advance(4s);  // t = 9 s; the tick at 10 s is still ahead
    const core::Packet ignored[] = {
        core::Hello{"x", "linux", "0.1.0", uuid, {}, core::StreamRole::Control, core::DialIntent::Manual},
        core::Welcome{"x", "linux", "0.1.0", uuid, {}, core::StreamRole::Control},
        core::VideoFrame{1, 0, 0, 1, 0, {1, 2, 3}},
        core::VideoConfig{1, 1920, 1080},
        core::VideoNack{4},
    };
    for (const auto& p : ignored) feed(p);
    // The packets must be handled while the clock still reads 9 s. Were they handled at 10 s, the
    // silence at 25 s would be exactly 15 s, which is not yet too long, and the session would
    // outlive the end of this test.
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& r : cap->records()) {
            n += r.message == "intro packet on a live session — ignored" ||
                 r.message == "video packet on the control session — ignored";
        }
        return n == std::size(ignored);
    }));
    // Last sign of life at 9 s: alive at 10, 15, 20 and 24 s (15 s after it), lost at 25 s.
    clock.manual.advance(1s);
    expect_ping(3);
    for (std::uint64_t seq = 4; seq <= 5; ++seq) {
        advance(5s);
        expect_ping(seq);
    }
    advance(5s);
    expect_closed(false);
}

TEST_F(SessionRunner, AnswersPingsAndReportsTheirAge) {
    start();
    expect_ping(1);
    struct Case {
        std::uint64_t sent_at;
        std::int64_t age;
    };
    // Age is wall time minus the sender's stamp, signed. The largest stamp would give about
    // -1.8e19, below what int64 holds, so the result is pinned to the minimum; plain unsigned
    // wrapping would give a small positive age instead.
    const Case cases[] = {
        {k_start_wall - 30, 30},
        {k_start_wall + 50, -50},  // the peer's clock runs ahead
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()},
        {0, static_cast<std::int64_t>(k_start_wall)},
    };
    std::uint64_t seq = 10;
    for (const auto& c : cases) {
        feed(core::Ping{seq, c.sent_at});
        auto pong = sent();
        ASSERT_TRUE(pong);
        // The Pong echoes both the number and the stamp of the Ping, which lets the sender work
        // out the round trip from its own clock.
        EXPECT_EQ(*pong, core::Packet(core::Pong{seq, c.sent_at}));
        auto e = event();
        ASSERT_TRUE(e && std::holds_alternative<PingAge>(*e));
        EXPECT_EQ(std::get<PingAge>(*e).age_ms, c.age);
        EXPECT_EQ(std::get<PingAge>(*e).uuid, uuid);
        ++seq;
    }
}

// A peer that floods Pings gets a few answers a second; the core hears of no more, and
// the drops are counted into one line a minute.
TEST_F(SessionRunner, AnswersAFewPingsASecondAndCountsTheRest) {
    rt::log::ScopedCapture cap;
    // Room for the 1'000 Pings and their marker even if the runner takes none of them while they
    // are fed.
    inbound = rt::make_channel<core::Packet>(1'100);
    start();
    expect_ping(1);
    std::uint64_t seq = 0;
    std::uint64_t marker = 0;
    // Feeds `n` Pings, then a marker behind them; gives the Pongs and PingAges they brought.
    const auto burst = [&](int n) {
        for (int i = 0; i < n; ++i) feed(core::Ping{++seq, k_start_wall - 20});
        // A DiagRequest is forwarded as an Inbound event, in order. Once it shows up, every Ping
        // fed before it has been answered or dropped, so the counts are final without any
        // sleeping.
        feed(core::DiagRequest{++marker});
        std::pair<int, int> answered{0, 0};
        for (;;) {
            auto e = event();
            if (!e) {
                // ASSERT macros return void and cannot be used in a lambda that returns a value,
                // hence the recorded failure and the break.
                ADD_FAILURE() << "no marker";
                break;
            }
            if (std::holds_alternative<PingAge>(*e)) {
                ++answered.second;
                EXPECT_EQ(std::get<PingAge>(*e).age_ms, 20);
            } else {
                EXPECT_TRUE(std::holds_alternative<Inbound>(*e) &&
                            std::get<Inbound>(*e).packet == core::Packet(core::DiagRequest{marker}));
                break;
            }
        }
        // The Pongs went out before the marker was handled.
        while (auto p = priority.receiver.try_recv()) answered.first += std::holds_alternative<core::Pong>(*p);
        return answered;
    };
    const auto drop_lines = [&] {
        std::vector<std::string> counts;
        for (const auto& r : cap->records()) {
            if (r.message == "peer pings too often — pings dropped") {
                EXPECT_EQ(r.level, rt::log::Level::Warn);
                EXPECT_EQ(r.get("uuid"), uuid.to_string());
                counts.push_back(std::string(r.get("dropped")));
            }
        }
        return counts;
    };

    // Four answers are available at the start, so 996 of the 1'000 Pings are dropped. The first
    // drop is logged at once with a count of 1, and the other 995 wait for the next line.
    EXPECT_EQ(burst(1'000), std::make_pair(4, 4));
    EXPECT_EQ(drop_lines(), std::vector<std::string>{"1"});
    // One answer more every 250 ms.
    clock.manual.advance(250ms);
    EXPECT_EQ(burst(3), std::make_pair(1, 1));
    // 750 ms brings three more answers. The next three single Pings use them up and the fourth is
    // dropped.
    clock.manual.advance(750ms);
    EXPECT_EQ(burst(1), std::make_pair(1, 1));
    EXPECT_EQ(burst(1), std::make_pair(1, 1));
    EXPECT_EQ(burst(1), std::make_pair(1, 1));
    EXPECT_EQ(burst(1), std::make_pair(0, 0));
    // Drops not yet logged: 995 from the flood, 2 from the burst of three and 1 from the last
    // single Ping, 998 in all.
    std::uint64_t dropped = 995 + 2 + 1;
    // Ten at each tick (none saved up beyond four in between): one line when the minute
    // since the first is up, with every drop since.
    for (std::uint64_t tick = 2; tick <= 12; ++tick) {  // 5 to 55 s
        // The clock already stands at 1 s after the two short steps, so 4 s reaches the tick at 5
        // s.
        advance(tick == 2 ? 4s : 5s);
        expect_ping(tick);
        EXPECT_EQ(burst(10), std::make_pair(4, 4)) << tick;
        dropped += 6;
        EXPECT_EQ(drop_lines().size(), 1u) << tick;
    }
    advance(5s);
    expect_ping(13);
    EXPECT_EQ(burst(10), std::make_pair(4, 4));
    // Eleven ticks with 6 drops each raise 998 to 1'064. The first drop at 60 s triggers the line
    // and is counted in it, giving 1'065; the 5 drops after it are left for a later line.
    EXPECT_EQ(drop_lines(), (std::vector<std::string>{"1", std::to_string(dropped + 1)}));
}

TEST_F(SessionRunner, PongsGiveTheRoundTripNeverBelowZero) {
    start();
    expect_ping(1);
    // A stamp 100 ms ahead of the wall clock would give a negative round trip, which is reported
    // as zero.
    const std::pair<std::uint64_t, double> cases[] = {{k_start_wall - 12, 12.0}, {k_start_wall + 100, 0.0}};
    for (const auto& [sent_at, rtt] : cases) {
        feed(core::Pong{99, sent_at});  // seq is not matched against the pings sent
        auto e = event();
        ASSERT_TRUE(e && std::holds_alternative<RoundTrip>(*e));
        EXPECT_EQ(std::get<RoundTrip>(*e).rtt_ms, rtt);
    }
}

TEST_F(SessionRunner, ForwardsEveryOtherPacketInOrder) {
    start();
    expect_ping(1);
    const core::Packet packets[] = {core::Bye{core::ByeReason::UserDisconnected}, core::Features{{"a", "b"}},
                                    core::MouseMove{3, 1.5, -2.0}, core::DiagRequest{4}};
    for (const auto& p : packets) feed(p);
    for (const auto& p : packets) {
        auto e = event();
        ASSERT_TRUE(e && std::holds_alternative<Inbound>(*e));
        EXPECT_EQ(std::get<Inbound>(*e).uuid, uuid);
        EXPECT_EQ(std::get<Inbound>(*e).packet, p);
    }
}

TEST_F(SessionRunner, ArmsOneTimerPerTickHoweverManyPacketsArrive) {
    start();
    expect_ping(1);
    // The first tick (due at once) and the next one.
    ASSERT_TRUE(eventually([&] { return clock.timers_armed() == 2; }));
    // Each round is drained before the next, so 500 packets pass without filling a queue. A timer
    // armed anew for each packet would push the count far beyond 2.
    for (std::uint64_t round = 0; round < 20; ++round) {
        for (std::uint64_t i = 0; i < 25; ++i) feed(core::DiagRequest{round * 25 + i});
        for (std::uint64_t i = 0; i < 25; ++i) {
            auto e = event();
            ASSERT_TRUE(e && std::holds_alternative<Inbound>(*e));
            EXPECT_EQ(std::get<Inbound>(*e).packet, core::Packet(core::DiagRequest{round * 25 + i}));
        }
    }
    EXPECT_EQ(clock.timers_armed(), 2u);
    EXPECT_EQ(clock.manual.pending_timers(), 1u);
    advance(5s);
    expect_ping(2);
    ASSERT_TRUE(eventually([&] { return clock.timers_armed() == 3; }));
    EXPECT_EQ(clock.manual.pending_timers(), 1u);
}

TEST_F(SessionRunner, GoodbyeEndsTheSessionAsClosedByThePeer) {
    start();
    expect_ping(1);
    // Goodbye ends the session itself, unlike Bye, which is passed on to the core as an ordinary
    // packet.
    feed(core::Goodbye{});
    // Whatever follows is not handled: the runner may already be gone.
    (void)inbound.sender.try_send(core::Bye{core::ByeReason::UserDisconnected});
    expect_closed(true);
}

TEST_F(SessionRunner, TheEndOfTheInboundQueueEndsTheSession) {
    start();
    expect_ping(1);
    // Drops the sending end, so the runner's receive comes to an end without any clock movement.
    // This is not a goodbye, so by_peer stays false.
    inbound.sender = {};
    expect_closed(false);
}

TEST_F(SessionRunner, AGoneWritePumpEndsTheSessionAtTheNextTick) {
    start();
    expect_ping(1);
    // With nothing else to send, the runner meets the closed channel only when it tries its next
    // Ping, which is why the clock must move.
    priority.receiver = {};
    advance(5s);
    expect_closed(false);
}

// The parameter says whether the peer answers the probe.
class SessionRunnerAfterSleep : public SessionRunner, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionRunnerAfterSleep, ProbesThePeerAndKeepsOnlyOneThatAnswers) {
    const bool answers = GetParam();
    rt::log::ScopedCapture cap;
    start();
    expect_ping(1);
    // The system slept for a minute: the wall clock leapt, the monotonic one barely moved.
    wall += 60'000;
    advance(5s);
    expect_ping(2);
    EXPECT_TRUE(cap->contains(rt::log::Level::Info, "wall clock jumped across ping ticks (system slept) — probing peer"));
    if (answers) {
        feed(core::Pong{2, wall.load()});
        // Waiting for the RoundTrip proves the Pong was handled before time moves on; otherwise
        // the probe could run out first.
        auto e = event();
        ASSERT_TRUE(e && std::holds_alternative<RoundTrip>(*e));
    }
    // The probe allows 4 s, so it has run out by this tick 5 s later. Only 10 s have passed in
    // all, within the 15 s window, so a silent peer is lost through the probe alone.
    advance(5s);
    if (answers) {
        expect_ping(3);
        EXPECT_FALSE(event(50ms));
    } else {
        expect_closed(false);
        bool expired = false;
        for (const auto& r : cap->records()) {
            if (r.message == "session timed out — no reply within liveness window") expired = r.get("probe_expired") == "true";
        }
        EXPECT_TRUE(expired);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, SessionRunnerAfterSleep, ::testing::Values(true, false),
                         [](const auto& p) { return std::string(p.param ? "Responsive" : "Unresponsive"); });

TEST_F(SessionRunner, AFullCoreEventChannelHoldsTheRunnerBackWithoutLosingPackets) {
    inbound = rt::make_channel<core::Packet>(2);
    start(1);
    expect_ping(1);
    // Feed until nothing more goes in: one event waits in the channel, one in the
    // runner's hands, and the inbound queue is full behind it.
    std::uint64_t fed = 0;
    // Counts five rounds in a row, 20 ms apart, in which nothing more went in; any progress starts
    // the count again, giving the runner time to take what it can.
    for (int stable = 0; stable < 5;) {
        const auto before = fed;
        while (inbound.sender.try_send(core::DiagRequest{fed})) ++fed;
        std::this_thread::sleep_for(20ms);
        stable = fed == before ? stable + 1 : 0;
    }
    // One event in the channel, one held by the runner and two packets in the inbound queue make
    // 4.
    EXPECT_EQ(fed, 4u);
    EXPECT_EQ(events.size(), 1u);
    for (std::uint64_t i = 0; i < fed; ++i) {
        auto e = event();
        ASSERT_TRUE(e && std::holds_alternative<Inbound>(*e)) << i;
        EXPECT_EQ(std::get<Inbound>(*e).packet, core::Packet(core::DiagRequest{i}));
    }
}

TEST(RunnerConfigDefaults, AreTheProtocolValues) {
    // The other tests lean on these defaults, as start sets only the two clocks; changing a period
    // here shifts their tick arithmetic.
    const RunnerConfig c;
    EXPECT_EQ(c.ping_period, 5s);
    EXPECT_EQ(c.liveness, 15s);
    EXPECT_EQ(c.wall_jump, 15s);
    EXPECT_EQ(c.probe, 4s);
    EXPECT_EQ(c.clock, &rt::system_clock());
}

}  // namespace
}  // namespace tandemdesk::app::sessions
