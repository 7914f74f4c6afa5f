// Screen extension on the control session: the receiver's answer to ExtendStart and its
// display catalog, the cursor the host sends, the host's handling of the answer, and
// the starts and ends of the one extend session.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/state/core_state.hpp"
#include "app/extend/extend_packets.hpp"
#include "app/extend/extend_session.hpp"
#include "core/packet.hpp"
#include "net/announcement.hpp"
#include "support/core_harness.hpp"
#include "controlled_fixture.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using controlled_test::Lines;
using controlled_test::Link;
using testing::CoreHarness;
using testing::of;

// Runs one of the core's operations to its end, as the core task would await it.
void run(CoreHarness& h, asio::awaitable<void> work) {
    // The operation gets an io_context of its own, so io.run() drives it on this thread and
    // returns once that context has no work left. The handler writes to `failure` through a
    // reference, which is still alive because run() has not returned by then.
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
    io.run();
    // The core is settled before the rethrow, so whatever the operation queued has been handled
    // when the caller starts its checks. An exception from the coroutine then surfaces in the test
    // that called run().
    h.settle();
    if (failure) std::rethrow_exception(failure);
}

// This computer as receiver of a peer's extended display. A streaming session has its
// video connection, so the housekeeping tick does not time it out.
void presenting(Link& link, std::size_t peer = 0, bool streaming = false) {
    // The record is written straight into the state, so no packet, log line or UI event comes from
    // this setup. It replaces any session already there. `started` is read from the harness clock,
    // which makes the session's age depend only on how far a test advances that clock.
    ExtendSession record;
    record.peer = link.peer(peer);
    record.started = link.h.clock.now();
    record.receiver = true;
    // Assigning a handle is what marks the session as streaming; no video work is started here.
    if (streaming) record.task = rt::TaskHandle();
    link.h.state().extend.session = record;
}

// This computer as host of peer 0, waiting for its answer unless streaming.
void hosting(Link& link, std::uint32_t attempt = 0, bool streaming = false) {
    // `receiver` is left at its default, and that is what makes this the host's side. The attempt
    // count is narrowed to 8 bits, so callers must stay below 256; the tests here pass at most 5.
    // The peer's entry in `extend.awaiting` is not made here, so a test that needs an awaited
    // answer inserts it itself.
    ExtendSession record;
    record.peer = link.peer();
    record.started = link.h.clock.now();
    record.attempts = static_cast<std::uint8_t>(attempt);
    if (streaming) record.task = rt::TaskHandle();
    link.h.state().extend.session = record;
}

// Builds the hook that Link applies to the core's services. The lambda copies the pointer, not the
// vector, so the vector must outlive the Link: tests declare it first. With a null pointer the
// dial service is left as it was, and with `platform` false the factory yields an empty
// PlatformSet.
std::function<void(CoreServices&)> capable_with(std::vector<DialOrder>* video_dials = nullptr, bool platform = true) {
    return [=](CoreServices& s) {
        if (video_dials) s.start_video_dial = [video_dials](DialOrder o) { video_dials->push_back(std::move(o)); };
        if (!platform) s.make_platform = [] { return platform::PlatformSet{}; };
    };
}

// The catalog offers the first monitor's size if it is at least 640 wide and 480 high, and 1920 ×
// 1080 otherwise. The first case, 800 × 400, is wide enough but too low, so the default is used
// and the larger second monitor is not considered. 639 × 1000 fails on width alone. A failed
// query, an empty monitor list and an absent platform layer all end in the same default instead of
// a refusal.
TEST(CoreExtendPackets, TheReceiverAnswersWithItsCatalogThenAccepts) {
    const struct {
        const char* name;
        std::vector<platform::ScreenRect> monitors;
        bool geometry_fails;
        bool platform;
        std::uint32_t width, height;
    } cases[] = {
        {"a first monitor of 800 × 400", {{0, 0, 800, 400}, {800, 0, 2560, 1440}}, false, true, 1920, 1080},
        {"a first monitor of 2560 × 1440", {{0, 0, 2560, 1440}}, false, true, 2560, 1440},
        {"exactly 640 × 480", {{0, 0, 640, 480}}, false, true, 640, 480},
        {"639 wide", {{0, 0, 639, 1000}}, false, true, 1920, 1080},
        {"no monitors", {}, false, true, 1920, 1080},
        {"the query fails", {{0, 0, 2560, 1440}}, true, true, 1920, 1080},
        {"no platform layer", {}, false, false, 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHarness::Options options;
        options.monitors = c.monitors;
        Link link(options, 1, capable_with(nullptr, c.platform));
        // In the case without a platform layer there may be no geometry object to set up, hence
        // the test for null.
        if (link.h.geometry) link.h.geometry->fails = c.geometry_fails;
        link.h.state().extend.capable = true;
        // Cleared after the setup, so the one save counted at the end can only come from the
        // ExtendStart.
        link.h.saved_configs.clear();
        link.send(core::ExtendStart{});

        const auto sent = link.to_peer();
        // The order is part of the contract: the catalog goes out before the acceptance, so the
        // host already has it when it reads the answer. The assertion also guards the two indexed
        // reads that follow.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(std::get<core::DisplayCatalog>(sent[0]), (core::DisplayCatalog{c.width, c.height, 1000, 60'000, {1}}));
        EXPECT_EQ(std::get<core::ExtendState>(sent[1]), (core::ExtendState{true, ""}));
        const auto& record = link.h.state().extend.session;
        ASSERT_TRUE(record);
        EXPECT_EQ(record->peer, link.peer());
        EXPECT_TRUE(record->receiver);
        // Accepting creates the record without a task; the session exists from here on but is
        // still waiting for the host's video connection.
        EXPECT_FALSE(record->task);
        EXPECT_EQ(record->attempts, 0u);
        EXPECT_EQ(link.logged("extend accepted (receiver) — awaiting the video connection"), 1);
        // The first time this computer acts as receiver is remembered.
        ASSERT_EQ(link.h.saved_configs.size(), 1u);
        EXPECT_TRUE(link.h.saved_configs[0].extend_receiver);
    }
}

// A refusal is a single ExtendState with the reason, without a catalog before it, and the same
// text goes to the log. The state stays as it was: no session is created, and a running one is not
// replaced.
TEST(CoreExtendPackets, TheReceiverRefusesWhenItCannotPresent) {
    const struct {
        const char* name;
        bool capable;
        bool active;
        std::string reason;
    } cases[] = {
        {"this build cannot present", false, false, "this build cannot present an extend session"},
        {"a session is already active", true, true, "an extend session is already active on the receiver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two peers are needed because the running session belongs to peer 1 while the request
        // comes from peer 0. The check on the session's peer then shows that the newcomer has not
        // taken it over.
        Link link({}, 2);
        link.h.state().extend.capable = c.capable;
        link.h.saved_configs.clear();
        if (c.active) presenting(link, 1);
        link.send(core::ExtendStart{});
        EXPECT_EQ(link.to_peer(), (std::vector<core::Packet>{core::ExtendState{false, c.reason}}));
        EXPECT_EQ(link.field_of("extend refused", "reason"), (Lines{c.reason}));
        EXPECT_EQ(link.h.state().extend.session.has_value(), c.active);
        if (c.active) {
            EXPECT_EQ(link.h.state().extend.session->peer, link.peer(1));
        }
        // Having acted as receiver is saved on acceptance only, so a refused request must leave
        // the configuration unsaved.
        EXPECT_TRUE(link.h.saved_configs.empty());
    }
}

// The sender's id belongs to none of the link's sessions. `capable` is set so that the missing
// session is the one reason left for doing nothing, and not even a log record is expected.
TEST(CoreExtendPackets, ExtendStartFromAComputerWithoutASessionIsIgnored) {
    Link link;
    link.h.state().extend.capable = true;
    link.send_from(testing::id_above(link.peer(), 9), core::ExtendStart{});
    EXPECT_FALSE(link.h.state().extend.session);
    EXPECT_TRUE(link.h.logs->records().empty());
}

// A sprite needs 4 bytes per pixel, exactly, sides above zero and at most 57,344 bytes. 112 × 128
// × 4 is 57,344 and passes, while 1 × 14,337 × 4 is 57,348 and does not. 32,768 × 32,768 × 4 is
// 2^32, which is 0 in 32 bits and would match an empty buffer, so the product must be taken in a
// wider type. 0 × 16 also matches an empty buffer, so the zero side needs a check of its own.
TEST(CoreExtendPackets, CursorSpritesOfTheWrongSizeAreDropped) {
    const struct {
        const char* name;
        std::uint16_t width, height;
        std::size_t bytes;
        bool shown;
    } cases[] = {
        {"64 × 64 with 16,384 bytes", 64, 64, 16'384, true},
        {"1 × 1", 1, 1, 4, true},
        {"112 × 128, at the byte cap", 112, 128, 57'344, true},
        {"1 × 14,337, one pixel over the cap", 1, 14'337, 57'348, false},
        {"128 × 128 with 65,536 bytes", 128, 128, 65'536, false},
        {"32768 × 32768 that wraps to 0 bytes in 32 bits", 32'768, 32'768, 0, false},
        {"0 × 16 and no bytes", 0, 16, 0, false},
        {"a byte short", 16, 16, 1'023, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        presenting(link);
        link.h.take_ui();
        // The two fractional fields reach the UI as whole numbers rounded to the nearest: 3.4
        // becomes 3 and 7.6 becomes 8, where truncation would give 7.
        link.send(core::CursorSprite{c.width, c.height, 3.4f, 7.6f, core::Bytes(c.bytes, 0x7f)});
        const auto shown = link.h.take_ui_of<ui::CursorSprite>();
        if (c.shown) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], (ui::CursorSprite{std::vector<std::uint8_t>(c.bytes, 0x7f), c.width, c.height, 3, 8}));
            EXPECT_EQ(link.logged("malformed cursor sprite dropped"), 0);
        } else {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(link.field_of("malformed cursor sprite dropped", "len"), (Lines{std::to_string(c.bytes)}));
        }
    }
}

// Both the sender and this computer's role are checked: the packet must come from the session's
// peer, and this side must be the receiver. A position of -1, -1 is passed on as it is, since it
// tells the UI that there is no cursor to show, while a NaN coordinate is dropped.
TEST(CoreExtendPackets, TheCursorIsTakenOnlyFromThePeerWhoseScreenIsShown) {
    const struct {
        const char* name;
        std::size_t from;
        bool receiver;
        core::CursorPos pos;
        bool shown;
    } cases[] = {
        {"the presented peer", 0, true, {100.5, 20.25}, true},
        {"no cursor on the virtual monitor", 0, true, {-1, -1}, true},
        {"another peer", 1, true, {100, 20}, false},
        {"this computer is the host", 0, false, {100, 20}, false},
        {"not a number", 0, true, {std::numeric_limits<double>::quiet_NaN(), 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 2);
        c.receiver ? presenting(link) : hosting(link);
        link.h.take_ui();
        link.send(c.pos, c.from);
        link.send(core::CursorSprite{1, 1, 0, 0, core::Bytes(4, 1)}, c.from);
        std::vector<ui::CursorPos> positions;
        int sprites = 0;
        for (const auto& e : link.h.take_ui()) {
            if (const auto* p = std::get_if<ui::CursorPos>(&e)) positions.push_back(*p);
            sprites += std::holds_alternative<ui::CursorSprite>(e) ? 1 : 0;
        }
        std::vector<ui::CursorPos> expected;
        // The packet's doubles are narrowed to float on the way to the UI. 100.5 and 20.25 are
        // exact in both types, so plain equality is enough here.
        if (c.shown) expected.push_back({static_cast<float>(c.pos.x), static_cast<float>(c.pos.y)});
        EXPECT_EQ(positions, expected);
        // The sprite is judged apart from the position. In the NaN case no position is shown, but
        // the valid sprite from the same peer still is, so this count follows from sender and role
        // and not from `shown`.
        EXPECT_EQ(sprites, c.from == 0 && c.receiver ? 1 : 0);
    }
}

TEST(CoreExtendPackets, ARefusalTellsTheUserAndClearsTheRequest) {
    Link link;
    hosting(link);
    // hosting() writes only the session record. The awaiting entry is added by hand to complete
    // the state that a real request leaves behind.
    link.h.state().extend.awaiting.insert(link.peer());
    link.h.take_ui();
    link.send(core::ExtendState{false, "no display here"});
    EXPECT_FALSE(link.h.state().extend.session);
    EXPECT_FALSE(link.h.state().extend.awaiting.contains(link.peer()));
    const auto ui = link.h.take_ui();
    std::vector<std::string> errors;
    std::vector<ui::ExtendSession> statuses;
    bool devices_after_status = false;
    for (const auto& e : ui) {
        if (const auto* err = std::get_if<ui::Error>(&e)) errors.push_back(err->text);
        if (const auto* s = std::get_if<ui::ExtendSession>(&e)) statuses.push_back(*s);
        // A Devices event counts only if a status was seen before it, so an earlier device list
        // does not satisfy the check. The list must be sent again after the session has ended.
        if (std::holds_alternative<ui::Devices>(e) && !statuses.empty()) devices_after_status = true;
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"'Studio' refused the extend session: no display here"}));
    // The peer's reason is used unchanged in the status, while the error wraps it in a sentence
    // with the device's name. The last flag is the receiver role, false here because this computer
    // was the host.
    EXPECT_EQ(statuses, (std::vector<ui::ExtendSession>{{"Studio", "no display here", link.peer(), false, false}}));
    EXPECT_TRUE(devices_after_status);
}

TEST(CoreExtendPackets, AnAcceptanceDialsTheVideoConnection) {
    const auto announced = asio::ip::make_address("10.0.0.5");
    const auto live = asio::ip::make_address("192.168.1.9");
    const struct {
        const char* name;
        std::optional<net::SessionAddress> addr;
        std::optional<asio::ip::address> live_ip;
        std::optional<std::string> dialled;  // none: no dial, the session ends
        int prefers_live_logs;
    } cases[] = {
        {"the announced address", net::SessionAddress{announced, 41000}, announced, "10.0.0.5:41000", 0},
        {"the live session's address with the announced port", net::SessionAddress{announced, 41000}, live,
         "192.168.1.9:41000", 1},
        {"no live address known", net::SessionAddress{announced, 41000}, std::nullopt, "10.0.0.5:41000", 0},
        {"an announced port of 0", net::SessionAddress{announced, 0}, live, std::nullopt, 0},
        {"nothing announced", std::nullopt, live, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DialOrder> dials;
        Link link({}, 1, capable_with(&dials));
        auto& state = link.h.state();
        state.net.devices.at(link.peer()).addr = c.addr;
        // Erased first so that the case without a live address really has none, whatever the link
        // recorded while connecting.
        state.link.peer_addrs.erase(link.peer());
        if (c.live_ip) state.link.peer_addrs[link.peer()] = *c.live_ip;
        hosting(link);
        state.extend.awaiting.insert(link.peer());
        link.send(core::ExtendState{true, ""});

        // The first answer uses up the awaiting entry whether or not a dial follows. The repeated
        // acceptance further down therefore finds no open request.
        EXPECT_FALSE(state.extend.awaiting.contains(link.peer()));
        EXPECT_EQ(link.logged("video dial prefers the live session's address"), c.prefers_live_logs);
        if (c.dialled) {
            ASSERT_EQ(dials.size(), 1u);
            const auto& d = dials[0];
            EXPECT_EQ(fmt::format("{}:{}", d.address.address().to_string(), d.address.port()), *c.dialled);
            EXPECT_EQ(d.peer, link.peer());
            EXPECT_EQ(d.intro.uuid, link.h.self());
            EXPECT_TRUE(state.extend.session);
            // While the dial is under way the session stays in place and the receiver is sent
            // nothing on the control session.
            EXPECT_TRUE(link.to_peer().empty());
            // One answer per request: a repeated acceptance dials nothing more.
            link.send(core::ExtendState{true, ""});
            EXPECT_EQ(dials.size(), 1u);
        } else {
            EXPECT_TRUE(dials.empty());
            EXPECT_FALSE(state.extend.session);
            EXPECT_EQ(link.to_peer(),
                      (std::vector<core::Packet>{core::ExtendStop{"no session address for the video connection"}}));
        }
    }
}

// The first case has the right role but the wrong sender, the second the right sender but the
// wrong role. A refusal and an acceptance are sent in each, since they would do different harm:
// the one would end the session and show an error, the other would dial.
TEST(CoreExtendPackets, AnswersAreTakenOnlyFromTheAwaitedReceiver) {
    const struct {
        const char* name;
        std::size_t from;
        bool receiver;  // this computer presents instead of hosting
    } cases[] = {
        {"another peer", 1, false},
        {"this computer is the receiver", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DialOrder> dials;
        Link link({}, 2, capable_with(&dials));
        c.receiver ? presenting(link) : hosting(link);
        link.send(core::ExtendState{false, "no"}, c.from);
        link.send(core::ExtendState{true, ""}, c.from);
        EXPECT_TRUE(link.h.state().extend.session);
        EXPECT_TRUE(dials.empty());
        EXPECT_TRUE(link.h.take_ui_of<ui::Error>().empty());
    }
}

// The peer's stop closes the session locally and its reason reaches the UI, but no ExtendStop goes
// back, to the sender or to the other peer. A stop from a peer outside the session changes nothing
// and shows no status. Neither case leaves a resume behind.
TEST(CoreExtendPackets, ExtendStopFromThePeerEndsTheSessionWithoutAnAnswer) {
    for (const bool from_peer : {true, false}) {
        SCOPED_TRACE(from_peer ? "the session's peer" : "another peer");
        Link link({}, 2);
        presenting(link);
        link.h.take_ui();
        link.send(core::ExtendStop{"host closed"}, from_peer ? 0 : 1);
        EXPECT_EQ(link.h.state().extend.session.has_value(), !from_peer);
        EXPECT_TRUE(link.to_peer(0).empty());
        EXPECT_TRUE(link.to_peer(1).empty());
        std::vector<ui::ExtendSession> expected;
        if (from_peer) expected.push_back({"Studio", "host closed", link.peer(), false, true});
        EXPECT_EQ(link.h.take_ui_of<ui::ExtendSession>(), expected);
        EXPECT_FALSE(link.h.state().extend.resume);
    }
}

// One catalog is kept per peer. The second replaces the first in all its fields, including the
// list, which becomes {1, 2} and is not merged. Both arrivals are logged, in order.
TEST(CoreExtendPackets, ThePeersCatalogIsKeptAndReplaced) {
    Link link;
    link.send(core::DisplayCatalog{2560, 1440, 1250, 144'000, {1}});
    link.send(core::DisplayCatalog{1920, 1200, 1000, 60'000, {1, 2}});
    EXPECT_EQ(link.h.state().extend.peer_catalogs.at(link.peer()), (core::DisplayCatalog{1920, 1200, 1000, 60'000, {1, 2}}));
    EXPECT_EQ(link.field_of("peer display catalog", "width_px"), (Lines{"2560", "1920"}));
}

// A resume carries the ended session's attempt count plus one, up to five: 4 becomes 5, and after
// 5 nothing is scheduled and giving up is logged. A session that lasted 60 s resets the count, so
// 5 attempts lead to attempt 1 again. The receiver's side schedules nothing even if a resume is
// asked for, and it does not log giving up.
TEST(CoreExtendSession, AnEndedHostSessionResumesAtMostFiveTimesInARow) {
    const std::string dropped = "the connection dropped";
    const struct {
        const char* name;
        bool receiver;
        bool auto_resume;
        std::uint32_t attempt;
        std::chrono::seconds lasted;
        std::optional<std::uint32_t> resume_attempt;
        std::string status;
        int gave_up_logs;
    } cases[] = {
        {"a first end", false, true, 0, 10s, 1, dropped + " — auto-resuming when the device is back", 0},
        {"the fourth resume", false, true, 4, 10s, 5, dropped + " — auto-resuming when the device is back", 0},
        {"after five attempts", false, true, 5, 10s, std::nullopt, dropped, 1},
        {"five attempts, but it lasted a minute", false, true, 5, 60s, 1,
         dropped + " — auto-resuming when the device is back", 0},
        {"the receiver never resumes", true, true, 0, 10s, std::nullopt, dropped, 0},
        {"no resume asked for", false, false, 0, 10s, std::nullopt, dropped, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        c.receiver ? presenting(link, 0, true) : hosting(link, c.attempt, true);
        // Both helpers took `started` from this clock, so the session's age at its end is
        // `lasted`. It is set up as streaming because an unanswered or unconnected session could
        // be timed out by the housekeeping tick on the way to 60 s.
        link.h.advance(c.lasted, 1s);
        link.h.take_ui();
        run(link.h, end_extend_session(link.h.state(), dropped, true, c.auto_resume));

        EXPECT_FALSE(link.h.state().extend.session);
        // The peer gets the bare reason. The note about resuming is added only to the status and
        // the log, as it concerns this computer's own plans.
        EXPECT_EQ(link.to_peer(), (std::vector<core::Packet>{core::ExtendStop{dropped}}));
        const auto& resume = link.h.state().extend.resume;
        EXPECT_EQ(resume ? std::optional(resume->attempt) : std::nullopt, c.resume_attempt);
        if (resume) {
            EXPECT_EQ(resume->peer, link.peer());
            // The deadline is counted from the end of the session, not from its start, so it is
            // two seconds ahead of the clock as advanced above.
            EXPECT_EQ(resume->deadline, link.h.clock.now() + 2s);
        }
        EXPECT_EQ(link.h.take_ui_of<ui::ExtendSession>(),
                  (std::vector<ui::ExtendSession>{{"Studio", c.status, link.peer(), false, c.receiver}}));
        EXPECT_EQ(link.field_of("extend session ended", "reason"), (Lines{c.status}));
        EXPECT_EQ(link.logged("extend auto-resume gave up after 5 consecutive attempts"), c.gave_up_logs);
    }
}

// Each failing case breaks one precondition in `before`. A failed request must show exactly one
// error and leave the session as it found it.
TEST(CoreExtendSession, RequestingAnExtendSession) {
    const struct {
        const char* name;
        std::function<void(Link&)> before;
        std::optional<std::string> error;
    } cases[] = {
        {"a connected device", [](Link&) {}, std::nullopt},
        {"while a session exists", [](Link& l) { presenting(l); },
         "an extend session with 'Studio' is already active — stop it first"},
        {"the device is not connected", [](Link& l) { l.h.state().sessions.erase(l.peer()); },
         "connect to the device before extending onto it"},
        {"its queue is full",
         [](Link& l) {
             // Fills the priority queue until try_send reports that it is full. Nothing settles
             // the core between this loop and the request, so the queue is still full when
             // ExtendStart should go in.
             while (l.h.state().sessions.at(l.peer()).priority.try_send(core::Ping{})) {
             }
         },
         "the session is busy — try again"},
        {"this build cannot host", [](Link& l) { l.h.state().services.start_extend_host = {}; },
         "this build cannot host an extend session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({}, 1, [](CoreServices& s) { s.start_extend_host = [](ExtendHostStart) { return rt::TaskHandle(); }; });
        // The pending resume has attempt 2, so the zero attempts checked below show that a request
        // by the user starts a new count and does not continue the old one.
        link.h.state().extend.resume = PendingResume{link.h.clock.now(), link.peer(), 2};
        c.before(link);
        link.h.take_ui();
        // Taken after `before`, because one case creates a session there. For the other failures
        // it is false, and the later comparison shows that no half-made record stays behind.
        const bool had_session = link.h.state().extend.session.has_value();
        run(link.h, request_extend(link.h.state(), link.peer()));

        EXPECT_FALSE(link.h.state().extend.resume);  // any pending resume is dropped first
        std::vector<ui::Error> errors;
        if (c.error) errors.push_back({*c.error});
        EXPECT_EQ(link.h.take_ui_of<ui::Error>(), errors);
        if (c.error) {
            EXPECT_EQ(link.h.state().extend.session.has_value(), had_session);
            continue;
        }
        EXPECT_EQ(of<core::ExtendStart>(link.to_peer()).size(), 1u);
        const auto& record = link.h.state().extend.session;
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->receiver);
        EXPECT_EQ(record->attempts, 0u);
        EXPECT_TRUE(link.h.state().extend.awaiting.contains(link.peer()));
        EXPECT_EQ(link.field_of("extend requested (host) — awaiting receiver's answer", "uuid"),
                  (Lines{link.peer().to_string()}));
    }
}

// A running session is ended with an ExtendStop to the peer. A pending resume has no session to
// close, so the peer hears nothing, but the user still gets a status. With neither, the call is
// silent, so stopping twice does no harm.
TEST(CoreExtendSession, TheUsersStopEndsTheSessionOrCancelsItsResume) {
    const struct {
        const char* name;
        bool session;
        bool resume;
        bool stop_sent;
        bool status;
    } cases[] = {
        {"a running session", true, false, true, true},
        {"a pending resume", false, true, false, true},
        {"neither", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        if (c.session) hosting(link);
        if (c.resume) link.h.state().extend.resume = PendingResume{link.h.clock.now(), link.peer(), 1};
        link.h.take_ui();
        run(link.h, stop_extend(link.h.state(), link.peer()));
        EXPECT_FALSE(link.h.state().extend.session);
        EXPECT_FALSE(link.h.state().extend.resume);
        std::vector<core::ExtendStop> stops;
        if (c.stop_sent) stops.push_back({"stopped"});
        EXPECT_EQ(of<core::ExtendStop>(link.to_peer()), stops);
        std::vector<ui::ExtendSession> statuses;
        if (c.status) statuses.push_back({"Studio", "stopped", link.peer(), false, false});
        EXPECT_EQ(link.h.take_ui_of<ui::ExtendSession>(), statuses);
        EXPECT_EQ(link.logged("pending extend auto-resume cancelled by user stop"), c.resume ? 1 : 0);
    }
}

}  // namespace
}  // namespace tandemdesk::app
