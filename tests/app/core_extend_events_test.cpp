// The extend tasks' events in one core: what reaches the UI and the peer, which events
// end the session and how, the 10-s wait for the video connection, and the round trips
// kept for the host task.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/extend/extend_session.hpp"
#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"
#include "controlled_fixture.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Lines;
using controlled_test::Link;
using testing::CoreHarness;
using testing::of;

// Runs one core coroutine to its end on a private io_context. The coroutine starts inside
// io.run(), which returns once nothing is left to do there; settle() then lets the harness work
// off what the coroutine queued, so callers can check the results at once.
void run(CoreHarness& h, asio::awaitable<void> work) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
    io.run();
    h.settle();
    // co_spawn hands an exception to the completion handler instead of throwing it. Without this
    // rethrow a coroutine that threw would look like one that finished.
    if (failure) std::rethrow_exception(failure);
}

// Writes the session record straight into the core's state, with no handshake and no tasks. Any
// earlier record is overwritten, and the start time is the harness clock's now, so the session is
// zero seconds old.
void extending(Link& link, bool receiver, bool streaming, std::size_t peer = 0) {
    ExtendSession record;
    record.started = link.h.clock.now();
    record.peer = link.peer(peer);
    record.receiver = receiver;
    // A default handle is enough to mark the session as streaming: what counts is that a task is
    // set, not that one runs.
    if (streaming) record.task = rt::TaskHandle();
    link.h.state().extend.session = record;
}

// A copy of the event addressed as coming about that peer.
CoreEvent about(const CoreEvent& event, const core::DeviceId& peer) {
    // The tables below leave the uuid empty because a peer's id is known only once its Link
    // exists; this fills it in afterwards.
    return std::visit(
        [&](const auto& e) -> CoreEvent {
            using T = std::decay_t<decltype(e)>;
            // Decided per event type at compile time: it must be copyable and have a uuid that
            // takes a device id. Other types still have to compile, hence the branch below.
            if constexpr (std::is_copy_constructible_v<T> && requires(T t) { t.uuid = peer; }) {
                T copy = e;
                copy.uuid = peer;
                return copy;
            } else {
                // Fails the test without stopping it. The event returned here only satisfies the
                // return type.
                ADD_FAILURE() << "not an event about a peer";
                return DialFailed{};
            }
        },
        event);
}

// Every packet queued for the peer, Pings too.
std::vector<core::Packet> everything_to(Link& link, std::size_t peer = 0) {
    // Drains the queue, so a second call for the same peer returns only what was queued in
    // between.
    std::vector<core::Packet> out;
    while (auto p = link.far.at(link.peer(peer)).priority.try_recv()) out.push_back(std::move(*p));
    return out;
}

// Each row gets a fresh Link with two peers and a streaming session with peer 0. Rows whose event
// comes from peer 1 expect no effect at all, and no row may end the session.
TEST(CoreExtendEvents, WhatTheTasksReportReachesTheUiAndThePeer) {
    const struct {
        const char* name;
        bool receiver;
        std::size_t from;  // the event's peer
        CoreEvent event;
        std::vector<UiEvent> ui;
        std::vector<core::Packet> packets;
        // True only for the row whose serial differs from the configured 4: 9 is stored and the
        // config is saved once, while reporting 4 again saves nothing.
        bool saves = false;
    } cases[] = {
        {"the display status, passed on unread", true, 0, DisplayStatus{{}, {7, 8, 9}}, {ui::DisplayStatus{{7, 8, 9}}}, {}},
        {"stream statistics on the host ping the peer", false, 0, StreamStats{{}, 59.5, 12.25, 3},
         {ui::StreamStats{59.5, 12.25, 3}}, {core::Ping{0, CoreHarness::k_wall_base}}},
        {"stream statistics on the receiver", true, 0, StreamStats{{}, 30, 4, 0}, {ui::StreamStats{30, 4, 0}}, {}},
        {"a frame", true, 0, FrameReady{}, {ui::FrameReady{}}, {}},
        {"the host's cursor goes to the peer", false, 0, CursorMoved{{}, -1, -1}, {}, {core::CursorPos{-1, -1}}},
        {"the serial already configured", false, 0, VirtualDisplayVerified{{}, 4}, {}, {}},
        {"a new serial is kept", false, 0, VirtualDisplayVerified{{}, 9}, {}, {}, true},
        {"another peer's statistics", true, 1, StreamStats{{}, 30, 4, 0}, {}, {}},
        {"another peer's frame", true, 1, FrameReady{}, {}, {}},
        {"another peer's status", true, 1, DisplayStatus{{}, {1, 2, 3}}, {}, {}},
        {"another peer's cursor", false, 1, CursorMoved{{}, 5, 5}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 2);
        extending(link, c.receiver, true);
        // Whatever the setup produced is thrown away here, since the checks below compare complete
        // lists and counts.
        link.h.take_ui();
        link.h.saved_configs.clear();
        link.h.event(about(c.event, link.peer(c.from)));
        link.h.settle();
        EXPECT_EQ(link.h.take_ui(), c.ui);
        EXPECT_EQ(everything_to(link), c.packets);
        // Peer 1 must receive nothing, even in the rows where the event is about it.
        EXPECT_TRUE(everything_to(link, 1).empty());
        EXPECT_TRUE(link.h.state().extend.session);
        EXPECT_EQ(link.h.saved_configs.size(), c.saves ? 1u : 0u);
        if (c.saves) {
            EXPECT_EQ(link.h.state().config().extend_serial, 9u);
        }
    }
}

// Each event is sent once about the session's peer and once about another. Losing the video
// connection leaves a resume pending on the host, whereas a failure of the task itself ends the
// session for good.
TEST(CoreExtendEvents, FailuresAndEndsOfTheVideoEndTheSession) {
    const struct {
        const char* name;
        CoreEvent event;
        std::vector<ui::Error> errors;
        // The bare reason, as the peer receives it; the log may add the resume note to it.
        std::string reason;
        bool resumes;
    } cases[] = {
        {"the video dial failed", VideoDialFailed{{}, "connection refused"},
         {{"the extend video connection failed: connection refused"}}, "video connection failed", true},
        {"the video session ended", VideoSessionEnded{}, {}, "video connection closed", true},
        {"the task failed", ExtendFailed{{}, "no encoder"}, {{"extend session failed: no encoder"}}, "no encoder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool matching : {true, false}) {
            SCOPED_TRACE(matching ? "its peer" : "another peer");
            Link link({}, 2);
            extending(link, false, false);
            link.h.take_ui();
            link.h.event(about(c.event, link.peer(matching ? 0 : 1)));
            link.h.settle();
            if (!matching) {
                // An event about another peer leaves the session alone and is silent towards both
                // the UI and the session's peer.
                EXPECT_TRUE(link.h.state().extend.session);
                EXPECT_TRUE(link.h.take_ui().empty());
                EXPECT_TRUE(link.to_peer().empty());
                continue;
            }
            EXPECT_FALSE(link.h.state().extend.session);
            EXPECT_EQ(link.h.take_ui_of<ui::Error>(), c.errors);
            EXPECT_EQ(of<core::ExtendStop>(link.to_peer()), (std::vector<core::ExtendStop>{{c.reason}}));
            EXPECT_EQ(link.h.state().extend.resume.has_value(), c.resumes);
            // For example, a failed dial logs "video connection failed — auto-resuming when the
            // device is back", but a failed task logs just "no encoder".
            EXPECT_EQ(link.field_of("extend session ended", "reason"),
                      (Lines{c.resumes ? c.reason + " — auto-resuming when the device is back" : c.reason}));
        }
    }
}

// The limit is inclusive: at 9,999 ms the session lives, at 10,000 ms it ends. A streaming session
// has no such limit, whatever its age, and the role makes no difference.
TEST(CoreExtendEvents, ASessionWithoutVideoTimesOutAtTenSeconds) {
    const struct {
        const char* name;
        std::chrono::milliseconds age;
        bool streaming;
        bool ends;
    } cases[] = {
        {"9.999 s", 9'999ms, false, false},
        {"10 s", 10'000ms, false, true},
        {"a minute, but streaming", 60'000ms, true, false},
    };
    for (const bool receiver : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (receiver ? ", receiver" : ", host"));
            Link link;
            extending(link, receiver, c.streaming);
            // Moves the start back instead of the clock forward, so the age changes and nothing
            // else in the core becomes due.
            link.h.state().extend.session->started = link.h.clock.now() - c.age;
            link.h.take_ui();
            run(link.h, extend_tick(link.h.state()));
            EXPECT_EQ(link.h.state().extend.session.has_value(), !c.ends);
            const auto ui = link.h.take_ui();
            if (!c.ends) {
                EXPECT_TRUE(ui.empty());
                EXPECT_TRUE(link.to_peer().empty());
                continue;
            }
            // Stops the test here if events are missing, because the next checks index the list.
            ASSERT_GE(ui.size(), 2u);
            // The user reads why first, then the status.
            const UiEvent error = ui::Error{"the extend session timed out waiting for its video connection"};
            EXPECT_EQ(ui[0], error);
            const UiEvent status = ui::ExtendSession{"Studio", "timed out", link.peer(), false, receiver};
            EXPECT_EQ(ui[1], status);
            EXPECT_EQ(link.to_peer(), (std::vector<core::Packet>{core::ExtendStop{"timed out"}}));
            // Unlike a failed dial, a timeout leaves no resume behind, not even on the host.
            EXPECT_FALSE(link.h.state().extend.resume);
        }
    }
}

// The deadline itself is not yet due: the clock must have passed it, if only by 1 ms. A due resume
// whose peer is away stays pending instead of being dropped.
TEST(CoreExtendEvents, ADueResumeWaitsForItsPeer) {
    const struct {
        const char* name;
        std::chrono::milliseconds past_deadline;
        bool connected;
        bool asks;
    } cases[] = {
        {"due and connected", 1ms, true, true},
        {"at the deadline", 0ms, true, false},
        {"due, the peer away", 1ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host service is replaced by one that returns an empty handle, so no real stream can
        // start.
        Link link({}, 1, [](CoreServices& s) { s.start_extend_host = [](ExtendHostStart) { return rt::TaskHandle(); }; });
        auto& state = link.h.state();
        state.extend.resume = PendingResume{link.h.clock.now() - c.past_deadline, link.peer(), 3};
        if (!c.connected) state.sessions.erase(link.peer());
        run(link.h, extend_tick(state));
        EXPECT_EQ(link.logged("auto-resuming the extend session"), c.asks ? 1 : 0);
        // Starting the session uses up the pending resume; otherwise it would start again on the
        // next tick.
        EXPECT_EQ(state.extend.resume.has_value(), !c.asks);
        EXPECT_EQ(state.extend.session.has_value(), c.asks);
        if (c.asks) {
            // The attempt number moves from the pending resume into the new session, which keeps
            // the count of consecutive failures going.
            EXPECT_EQ(state.extend.session->attempts, 3);
            EXPECT_EQ(of<core::ExtendStart>(link.to_peer()).size(), 1u);
        }
    }
}

// A round trip in fractional milliseconds is stored as an unsigned whole number. Converting a
// negative, NaN or 1e30 directly would be undefined behaviour, so these must be clamped first: the
// first two to 0, the last to the largest 64-bit value.
TEST(CoreExtendEvents, RoundTripsAreKeptWholeForTheHostTask) {
    const struct {
        const char* name;
        double rtt_ms;
        std::uint64_t kept;
    } cases[] = {
        {"rounded down", 12.4, 12},
        {"a half rounds away from zero", 12.5, 13},
        {"negative", -3.0, 0},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
        {"beyond 64 bits", 1e30, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 2);
        extending(link, false, true);
        // Shares ownership of the session's health object, so the values can be read after each
        // event.
        const auto health = link.h.state().extend.session->link;
        link.h.event(RoundTrip{link.peer(1), 99});  // not the session's peer
        link.h.settle();
        EXPECT_EQ(health->samples.load(), 0u);
        link.h.event(RoundTrip{link.peer(), c.rtt_ms});
        link.h.settle();
        EXPECT_EQ(health->rtt_ms.load(), c.kept);
        // A clamped value still counts as a sample, which tells a stored 0 from nothing stored.
        EXPECT_EQ(health->samples.load(), 1u);
    }
}

}  // namespace
}  // namespace tandemdesk::app
