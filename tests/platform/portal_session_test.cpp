// The portal backend against tests/peers/mock_portal.py on a private bus: connecting, the
// unavailable path, barrier arming, activation and release, EIS input, and losing the
// session. Every portal call and EIS request is read from the mock's journal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_event.hpp"
#include "platform/key_table.hpp"
#include "platform/portal/portal_capture.hpp"
#include "runtime/log.hpp"
#include "support/mock_portal.hpp"

namespace tandemdesk::platform {
namespace {

using namespace std::chrono_literals;
using core::Edge;
using testing::Json;
using testing::wait_until;
using Level = rt::log::Level;

// The window in which a test expects nothing to happen. Absence can only be checked by waiting, so
// a longer value slows passing tests and a shorter one can miss a call that arrives late.
constexpr auto k_quiet = 300ms;

// Matches the level exactly and the text as a substring, so callers can pass just the fixed start
// of a message and leave out the reason that follows it.
std::size_t count_logs(const rt::log::CaptureSink& sink, Level level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) {
        if (r.level == level && r.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

// Base fixture. The capture is created by start() and not by SetUp, so a test can first script
// failures, zones or timeouts into the mock. TearDown goes through the same stop() that tests may
// call themselves.
class PortalSession : public ::testing::Test {
protected:
    explicit PortalSession(bool with_mock = true) : mock(with_mock) {}

    void SetUp() override {
        if (!mock.up()) GTEST_SKIP() << "no dbus-daemon here";
    }
    void TearDown() override { stop(); }

    void start(PortalOptions options) {
        // The callback holds its own reference to the flag instead of the fixture, so a thread
        // that ends after the fixture is gone still writes to live memory. It replaces any
        // on_thread_end the caller put into the options.
        options.on_thread_end = [e = ended] { e->store(true); };
        capture = std::make_unique<PortalCapture>(std::move(options));
    }
    void start() { start(mock.options()); }
    // Drops the backend and waits for its thread to finish.
    void stop() {
        // Makes stop() repeatable: a test that stopped the backend itself, or was skipped before
        // start(), passes through here again from TearDown and finds nothing to do.
        if (!capture) return;
        capture.reset();
        // Giving up the handle is not taken as proof that the thread ended. The flag set from
        // on_thread_end is, and the 15 s are only an upper limit for the poll.
        EXPECT_TRUE(wait_until([&] { return ended->load(); }, 15s)) << "the portal thread did not end";
    }
    // A session with `edges` armed and the fake EIS handshake done.
    void connect(std::vector<Edge> edges) {
        // Arms right after start(), without waiting for the session, so the edges are already
        // stored while the backend is still connecting. A failed ASSERT in here returns from this
        // helper only, not from the calling test.
        start();
        ASSERT_TRUE(capture->arm_edges(std::move(edges), events.sink()));
        // Enable is the last call of an arming. Waiting for it reads the journal past the first
        // arming, so the portal calls a test sees afterwards belong to its own commands.
        ASSERT_TRUE(mock.wait_call("Enable"));
        ASSERT_TRUE(wait_until([&] { return capture->is_ready(); }));
    }
    // EIS requests are answered in order: a pong means the client read what came before.
    void sync_eis() {
        mock.eis(Json::array({{"ping"}}));
        ASSERT_TRUE(mock.wait_eis("pong"));
        // The pong shows that the requests were read. The short sleep leaves time for an event
        // they caused to reach the sink, since callers go on to check that there was none.
        std::this_thread::sleep_for(50ms);
    }
    // Sends no cursor, which is why tests using this helper expect position 0.5. The default
    // activation id 7 is the one a test looks for in the options of the matching Release.
    void activate(int barrier, int activation = 7) {
        mock.control(Json{{"op", "activated"}, {"barrier_id", barrier}, {"activation_id", activation}}.dump());
    }

    // Members are destroyed in reverse order, so the capture goes first and the mock last. The
    // sinks and the log capture that the portal thread writes to therefore outlive the handle.
    testing::MockPortal mock;
    testing::CaptureLog events;
    rt::log::ScopedCapture logs;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<PortalCapture> capture;
};

// Builds the mock without its portal service, so each connection attempt fails until a test calls
// mock.start() itself. SetUp still skips the test when there is no bus.
class PortalWithoutService : public PortalSession {
protected:
    PortalWithoutService() : PortalSession(false) {}
};

TEST_F(PortalSession, ConnectsStepByStepAndHandshakesAsAReceiver) {
    start();
    EXPECT_FALSE(capture->is_ready());
    auto created = mock.wait_call("CreateSession");
    ASSERT_TRUE(created);
    const auto& options = (*created)["args"]["options"];
    EXPECT_EQ((*created)["args"]["parent"], "");
    // The same mask must come back as the text "3" in the "capabilities" field of the log record
    // checked at the end of this test.
    EXPECT_EQ(options["capabilities"], 3);
    EXPECT_TRUE(options.contains("handle_token"));
    EXPECT_TRUE(options.contains("session_handle_token"));
    auto eis = mock.wait_call("ConnectToEIS");
    ASSERT_TRUE(eis);
    EXPECT_NE((*eis)["args"]["session"].get<std::string>().find("/org/freedesktop/portal/desktop/session/"),
              std::string::npos);
    EXPECT_EQ((*mock.wait_eis("handshake_version"))["value"], 1);
    // Context type 1 is the receiver role named in the test: the client takes input events from
    // the server and does not send its own.
    EXPECT_EQ((*mock.wait_eis("context_type"))["value"], 1);
    EXPECT_EQ((*mock.wait_eis("name"))["value"], "tandemdesk");
    ASSERT_TRUE(mock.wait_eis("finish"));
    ASSERT_TRUE(wait_until([&] { return capture->is_ready(); }));
    // No edges stored yet: nothing is armed.
    EXPECT_TRUE(mock.calls_within(k_quiet).empty());
    std::vector<std::string> steps;
    for (const auto& r : logs->records()) {
        // Filtering on the target keeps unrelated records out, so the whole list can be compared.
        // A missing, repeated or reordered step then fails the test, not just a wrong text.
        if (r.target == "tandemdesk_platform::linux::portal") steps.push_back(r.message);
    }
    const std::vector<std::string> expected{"portal: connecting to InputCapture", "portal: creating session",
                                            "portal: session created, connecting to EIS",
                                            "portal: EIS connected, handshaking", "InputCapture portal session established"};
    EXPECT_EQ(steps, expected);
    for (const auto& r : logs->records()) {
        if (r.message == "portal: session created, connecting to EIS") {
            EXPECT_EQ(r.get("capabilities"), "3");
        }
    }
}

TEST_F(PortalWithoutService, EachCommandMakesOneAttemptAndAnArmWaitsForTheRetry) {
    start();
    // A failed attempt logs this line once, so the count of lines stands for the count of
    // attempts.
    ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: ") == 1; }));
    std::this_thread::sleep_for(k_quiet);
    // Still one after the quiet window: the backend has no retry timer here and stays idle until a
    // command arrives.
    EXPECT_EQ(count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: "), 1u);
    EXPECT_FALSE(capture->is_ready());
    // With no session there is nothing to release. The command is accepted all the same and its
    // effect is a second connection attempt, seen as the second log line.
    ASSERT_TRUE(capture->release());
    ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: ") == 2; }));

    // The portal appears; nothing notices until the next command, an Arm, which is kept.
    ASSERT_TRUE(mock.start());
    EXPECT_FALSE(mock.wait_call("CreateSession", k_quiet));
    ASSERT_TRUE(capture->arm_edges({Edge::Right}, events.sink()));
    ASSERT_TRUE(mock.wait_call("CreateSession"));
    auto barriers = mock.wait_call("SetPointerBarriers");
    ASSERT_TRUE(barriers);
    // One barrier for the one edge: the Arm that set off the attempt was carried over into the new
    // session and not used up by it.
    EXPECT_EQ((*barriers)["args"]["barriers"].size(), 1u);
    ASSERT_TRUE(mock.wait_call("Enable"));
    EXPECT_TRUE(wait_until([&] { return capture->is_ready(); }));
    // The third attempt succeeded, so the count stays at the two failures from before the portal
    // appeared.
    EXPECT_EQ(count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: "), 2u);
}

TEST_F(PortalWithoutService, ClosingTheQueueWhileUnavailableEndsTheThread) {
    start();
    ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: ") == 1; }));
    stop();
    EXPECT_TRUE(ended->load());
    // Closing the queue wakes the waiting thread without counting as a command. One more line here
    // would mean the thread tried to connect once more on its way out.
    EXPECT_EQ(count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: "), 1u);
}

TEST_F(PortalSession, FailedOrMistypedSetUpCallsLeaveThePortalUnavailable) {
    // Each command scripts one failure and `text` is the part of the log line that must name it.
    // The last case gets as far as ConnectToEIS only because the CreateSession failures scripted
    // before it are used up by then.
    const struct {
        const char* command;
        const char* text;
    } cases[] = {
        {R"({"op": "fail", "method": "CreateSession", "mode": "response"})", "CreateSession failed (response 2)"},
        {R"({"op": "fail", "method": "CreateSession", "mode": "wrong_type"})", "`capabilities` of type s, not u"},
        {R"({"op": "fail", "method": "CreateSession", "mode": "error"})", "CreateSession refused"},
        {R"({"op": "fail", "method": "ConnectToEIS", "mode": "error"})", "ConnectToEIS refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // One fixture serves all the cases, so the state of the previous one must go. Old records
        // would spoil the counts of exactly one, and an `ended` left true would let stop() return
        // before the new thread has finished.
        logs.sink().clear();
        ended->store(false);
        mock.control(c.command);
        start();
        ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: ") == 1; }));
        EXPECT_EQ(count_logs(logs.sink(), Level::Info, c.text), 1u);
        EXPECT_FALSE(capture->is_ready());
        stop();
    }
}

TEST_F(PortalSession, ASilentEisServerTimesTheHandshakeOut) {
    mock.control(R"({"op": "eis_silent"})");
    auto options = mock.options();
    // Shortened so that the test need not sit through the regular handshake limit. The server
    // accepts the connection but stays silent, so this limit is what ends the attempt.
    options.handshake_timeout = 200ms;
    start(std::move(options));
    ASSERT_TRUE(wait_until([&] {
        return count_logs(logs.sink(), Level::Info, "InputCapture portal unavailable: ei handshake: timed out") == 1;
    }));
    EXPECT_FALSE(capture->is_ready());
}

TEST_F(PortalSession, AnEmptyEdgeListOnlyDisables) {
    connect({Edge::Left});
    ASSERT_TRUE(capture->arm_edges({}, events.sink()));
    // After connect() the journal is past the first arming, so this Disable comes from the empty
    // list. The quiet window then shows that no GetZones, SetPointerBarriers or Enable follows it.
    ASSERT_TRUE(mock.wait_call("Disable"));
    EXPECT_TRUE(mock.calls_within(k_quiet).empty());
    EXPECT_EQ(count_logs(logs.sink(), Level::Info, "capture barriers disarmed"), 1u);
}

TEST_F(PortalSession, FourEdgesOfOneZone) {
    start();
    ASSERT_TRUE(capture->arm_edges({Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}, events.sink()));
    // The full sequence of a first arming. Barriers are taken down before new ones are set, and
    // the zones must be known before the barrier positions can be worked out from them.
    const std::vector<std::string> order{"Disable", "GetZones", "SetPointerBarriers", "Enable"};
    std::vector<Json> seen;
    for (const auto& name : order) {
        auto c = mock.wait_call(name);
        ASSERT_TRUE(c) << name;
        seen.push_back(*c);
    }
    const auto& args = seen[2]["args"];
    EXPECT_EQ(args["zone_set"], 1);
    // Ids count from 1 in the order the edges were given. For a 1920x1080 zone at the origin, the
    // right and bottom barriers lie at 1920 and 1080, one past the last pixel, while the spans end
    // at the last pixel itself, 1919 or 1079.
    const Json expected = Json::parse(R"([
        {"barrier_id": 1, "position": [0, 0, 0, 1079]},
        {"barrier_id": 2, "position": [1920, 0, 1920, 1079]},
        {"barrier_id": 3, "position": [0, 0, 1919, 0]},
        {"barrier_id": 4, "position": [0, 1080, 1919, 1080]}])");
    EXPECT_EQ(args["barriers"], expected);
    ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Info, "capture barriers armed") == 1; }));
    for (const auto& r : logs->records()) {
        if (r.message != "capture barriers armed") continue;
        EXPECT_EQ(r.get("edges"), "[Left, Right, Top, Bottom]");
        EXPECT_EQ(r.get("armed"), "4");
    }
}

TEST_F(PortalSession, ARejectedInnerBarrierIsDroppedAndCannotActivate) {
    // Zones are width, height, x, y, so these two stand side by side. The right edge of the first,
    // x = 1920, touches the second and is an inner edge. Only the second zone's right edge at x =
    // 3840 is an outer one.
    mock.control(R"({"op": "zones", "zones": [[1920, 1080, 0, 0], [1920, 1080, 1920, 0]]})");
    mock.control(R"({"op": "reject", "ids": [1]})");
    connect({Edge::Right});
    ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Info, "capture barriers armed") == 1; }));
    for (const auto& r : logs->records()) {
        if (r.message == "capture barriers armed") {
            // Two barriers were requested and one was refused, so one remains.
            EXPECT_EQ(r.get("armed"), "1");
        }
        if (r.message == "barrier rejected (inner edge?)") {
            EXPECT_EQ(r.get("id"), "1");
        }
    }
    EXPECT_EQ(count_logs(logs.sink(), Level::Debug, "barrier rejected (inner edge?)"), 1u);
    // A rejected id is treated like an unknown one: the activation is handed back at once with a
    // Release carrying its own id, and no event is reported.
    activate(1);
    auto release = mock.wait_call("Release");
    ASSERT_TRUE(release);
    EXPECT_EQ((*release)["args"]["options"], Json::parse(R"({"activation_id": 7})"));
    // Id 2 still stands for the right edge. Surviving barriers keep the ids they were requested
    // with and are not renumbered after a rejection.
    activate(2, 8);
    const auto got = events.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], CaptureEvent(capture::EdgeActivated{Edge::Right, 0.5}));
}

TEST_F(PortalSession, ZonesAreReusedUntilTheCompositorChangesThem) {
    connect({Edge::Left});
    // Two quick Arms: both run, the second's edges stay in force.
    ASSERT_TRUE(capture->arm_edges({Edge::Top}, events.sink()));
    ASSERT_TRUE(capture->arm_edges({Edge::Right}, events.sink()));
    std::vector<std::string> calls;
    Json last;
    // Two Arms of three calls each. GetZones is missing from both because the zones fetched during
    // connect() are still valid.
    for (int i = 0; i < 6; ++i) {
        auto c = mock.wait_for([](const Json& j) { return j.contains("call"); });
        ASSERT_TRUE(c);
        calls.push_back((*c)["call"]);
        // Overwritten by the second Arm, so `last` ends up holding the barriers that stay in
        // force: the right edge at x = 1920, not the top edge.
        if ((*c)["call"] == "SetPointerBarriers") last = *c;
    }
    const std::vector<std::string> expected{"Disable", "SetPointerBarriers", "Enable",
                                            "Disable", "SetPointerBarriers", "Enable"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(last["args"]["barriers"][0]["position"], Json::parse("[1920, 0, 1920, 1079]"));

    // The new zone is 2560x1440, so the stored right edge moves to x = 2560 and spans 0 to 1439.
    // The barriers must also carry the new zone set number, 2, without the test sending another
    // Arm.
    mock.control(R"({"op": "zones_changed", "zones": [[2560, 1440, 0, 0]]})");
    ASSERT_TRUE(mock.wait_call("GetZones"));
    auto rearmed = mock.wait_call("SetPointerBarriers");
    ASSERT_TRUE(rearmed);
    EXPECT_EQ((*rearmed)["args"]["zone_set"], 2);
    EXPECT_EQ((*rearmed)["args"]["barriers"][0]["position"], Json::parse("[2560, 0, 2560, 1439]"));
    EXPECT_EQ(count_logs(logs.sink(), Level::Info, "zones changed — re-arming barriers"), 1u);
}

TEST_F(PortalSession, ActivationReportsTheEdgeAndWhereAlongIt) {
    connect({Edge::Left});
    activate(1);
    // The position is the share of the zone's height: 540 / 1080 = 0.5. The activation before it
    // has no cursor and falls back to the middle, and the next one, with y = 2000, lies beyond the
    // zone and is clamped to 1.0.
    mock.control(R"({"op": "activated", "barrier_id": 1, "activation_id": 8, "cursor": [0, 540]})");
    mock.control(R"({"op": "activated", "barrier_id": 1, "activation_id": 9, "cursor": [0, 2000]})");
    const auto got = events.wait(3);
    const std::vector<CaptureEvent> expected{capture::EdgeActivated{Edge::Left, 0.5}, capture::EdgeActivated{Edge::Left, 0.5},
                                             capture::EdgeActivated{Edge::Left, 1.0}};
    EXPECT_EQ(got, expected);
    std::vector<std::string> fields;
    for (const auto& r : logs->records()) {
        if (r.message == "capture activated by compositor") fields.push_back(fmt::format("{} {}", r.get("edge"), r.get("position")));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"Left 0.5", "Left 0.5", "Left 1"}));
}

TEST_F(PortalSession, AnActivationWithoutAKnownBarrierIsReleasedAtOnce) {
    connect({Edge::Left});
    // An unknown id, id 0, no id at all, and a known id under another session's handle. The first
    // three must each be released. The last one must have no effect.
    const char* commands[] = {
        R"({"op": "activated", "barrier_id": 99, "activation_id": 3})",
        R"({"op": "activated", "barrier_id": 0, "activation_id": 4})",
        R"({"op": "activated", "activation_id": 5})",
        R"({"op": "activated", "barrier_id": 1, "activation_id": 6, "session": "other"})",
    };
    for (const auto* c : commands) mock.control(c);
    // The Releases come in the order of the activations and each names its own activation id. No
    // cursor position is sent because nobody asked for one.
    for (const int id : {3, 4, 5}) {
        auto release = mock.wait_call("Release");
        ASSERT_TRUE(release);
        EXPECT_EQ((*release)["args"]["options"]["activation_id"], id);
        EXPECT_FALSE((*release)["args"]["options"].contains("cursor_position"));
    }
    // Another session's signal is not ours: no Release, no warning.
    EXPECT_TRUE(mock.calls_within(k_quiet).empty());
    EXPECT_EQ(count_logs(logs.sink(), Level::Warn, "activation without a known barrier — ignoring"), 3u);
    // The released activation's Deactivated is swallowed.
    mock.control(R"({"op": "deactivated"})");
    sync_eis();
    EXPECT_TRUE(events.events().empty());
}

TEST_F(PortalSession, OurReleaseSwallowsOneDeactivatedAndIdleSignalsAreIgnored) {
    connect({Edge::Right});
    ASSERT_TRUE(capture->release_at(PointerPos{5, 5}));  // not captured: no portal call
    mock.control(R"({"op": "deactivated"})");             // idle: ignored
    EXPECT_TRUE(mock.calls_within(k_quiet).empty());

    activate(1, 11);
    // The release must not be sent before the activation has arrived: a release while not captured
    // makes no portal call, and the wait below would then find nothing.
    events.wait(1);
    ASSERT_TRUE(capture->release());
    auto plain = mock.wait_call("Release");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["args"]["options"], Json::parse(R"({"activation_id": 11})"));
    mock.control(R"({"op": "deactivated"})");  // the answer to ours

    activate(1, 12);
    // The log of events is not cleared in this test, so these waits count from its start: 2 means
    // the second activation has been reported and nothing came from the Deactivated in between.
    events.wait(2);
    ASSERT_TRUE(capture->release_at(PointerPos{1900.5, 300}));
    auto at = mock.wait_call("Release");
    ASSERT_TRUE(at);
    EXPECT_EQ((*at)["args"]["options"], Json::parse(R"({"activation_id": 12, "cursor_position": [1900.5, 300.0]})"));

    activate(1, 13);
    events.wait(3);
    mock.control(R"({"op": "deactivated"})");  // the compositor's own
    const auto got = events.wait(4);
    // Three activations but a single Deactivated. The two that answered our own Releases were
    // swallowed, one for each Release, and only the one the compositor started by itself is
    // reported.
    const std::vector<CaptureEvent> expected{capture::EdgeActivated{Edge::Right, 0.5}, capture::EdgeActivated{Edge::Right, 0.5},
                                             capture::EdgeActivated{Edge::Right, 0.5}, capture::Deactivated{}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(count_logs(logs.sink(), Level::Info, "compositor deactivated capture"), 1u);
}

TEST_F(PortalSession, EisInputFlowsOnlyWhileCaptured) {
    connect({Edge::Right});
    // This seat offers only absolute pointer and touch, neither of which the client uses, so it
    // binds with an empty mask. The default seat sent next gets the full one.
    mock.eis(Json::parse(R"([["seat", {"ei_pointer_absolute": 4, "ei_touchscreen": 32}, 20]])"));
    EXPECT_EQ((*mock.wait_eis("bind"))["capabilities"], 0);
    // The motion and the key arrive before any activation. The device is set up all the same, but
    // the input itself is dropped.
    mock.eis(Json::parse(R"([["seat"], ["device"], ["keymap"], ["motion", 1, 1], ["key", 30, 1]])"));
    EXPECT_EQ((*mock.wait_eis("bind"))["capabilities"], 2 | 4 | 8 | 16);
    sync_eis();
    EXPECT_TRUE(events.events().empty());

    activate(1);
    events.wait(1);
    // Ten requests give six input events: frame, stop, absolute and modifiers yield none.
    // Scrolling changes sign, and a discrete step of 120 becomes 15, so 120 is reported as -15.0
    // and 4.5 as -4.5. Key 29 is reported as a modifier and key 140 as an ordinary key.
    mock.eis(Json::parse(R"([["motion", 3.5, -2.0], ["frame"], ["discrete", 0, 120], ["scroll", 0, 4.5],
        ["stop"], ["absolute", 10, 10], ["modifiers"], ["button", 275, 1], ["key", 29, 1], ["key", 140, 1]])"));
    const auto got = events.wait(7);
    const std::vector<CaptureEvent> expected{
        capture::EdgeActivated{Edge::Right, 0.5},
        capture::Input{input::Motion{3.5, -2.0}},
        capture::Input{input::Scroll{0, -15.0}},
        capture::Input{input::Scroll{0, -4.5}},
        capture::Input{input::Button{true, core::PointerButton::back()}},
        capture::Input{input::Modifier{true, ModifierKind::Ctrl}},
        capture::Input{input::Key{224, 0, true}},
    };
    EXPECT_EQ(got, expected);

    mock.control(R"({"op": "deactivated"})");
    events.wait(8);
    // Input after the Deactivated is dropped again, so the count stays at eight: the activation,
    // the six inputs and the Deactivated.
    mock.eis(Json::parse(R"([["motion", 9, 9]])"));
    sync_eis();
    EXPECT_EQ(events.events().size(), 8u);
}

TEST_F(PortalSession, ALostSessionDeactivatesFirstAndComesBackWithTheSameEdges) {
    // Three ways for the EIS stream to end. `reason` must appear word for word in the warning, so
    // each kind of loss stays distinguishable in the log.
    const struct {
        const char* what;
        Json steps;
        std::string reason;
    } cases[] = {
        {"server disconnect", Json::parse(R"([["disconnect", 1]])"), "ei server disconnected"},
        {"garbage", Json::parse(R"([["raw", "01000000000000ff0800000000000000"]])"), "ei stream: message length 8 below 16"},
        {"closed socket", Json::parse(R"([["close"]])"), "ei stream ended"},
    };
    connect({Edge::Bottom});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so that the waits for one and two events, and the count of one
        // warning, start from zero.
        events.clear();
        logs.sink().clear();
        activate(1);
        events.wait(1);
        // Taken before the loss is triggered, so the time until the next CreateSession includes
        // the whole pause. The check below at 900 ms fails if the backend reconnects at once.
        const auto lost_at = std::chrono::steady_clock::now();
        mock.eis(c.steps);
        const auto got = events.wait(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], CaptureEvent(capture::Deactivated{}));
        ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Warn, "portal session lost: ") == 1; }));
        EXPECT_EQ(count_logs(logs.sink(), Level::Warn, "portal session lost: " + c.reason + " — will reconnect"), 1u);
        ASSERT_TRUE(mock.wait_call("CreateSession"));
        EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 900ms);
        auto barriers = mock.wait_call("SetPointerBarriers");
        ASSERT_TRUE(barriers);
        // The bottom edge at y = 1080 again, although no new Arm was sent: the stored edges
        // outlive the session they were armed in.
        EXPECT_EQ((*barriers)["args"]["barriers"][0]["position"], Json::parse("[0, 1080, 1919, 1080]"));
        ASSERT_TRUE(mock.wait_call("Enable"));
        // The next case activates a barrier right away, so the new session has to be complete
        // before the loop goes round.
        ASSERT_TRUE(wait_until([&] { return capture->is_ready(); }));
    }
}

TEST_F(PortalSession, AFailedArmingIsALostSession) {
    connect({Edge::Left});
    // A refused Enable does not leave a half-armed session behind. The session is dropped and
    // built anew, with the failed step named in the warning.
    mock.control(R"({"op": "fail", "method": "Enable"})");
    ASSERT_TRUE(capture->arm_edges({Edge::Top}, events.sink()));
    ASSERT_TRUE(wait_until([&] { return count_logs(logs.sink(), Level::Warn, "portal session lost: arming barriers: ") == 1; }));
    EXPECT_EQ(count_logs(logs.sink(), Level::Warn, "Enable refused — will reconnect"), 1u);
    ASSERT_TRUE(mock.wait_call("CreateSession"));
    auto rearmed = mock.wait_call("SetPointerBarriers");
    ASSERT_TRUE(rearmed);
    // This is the top edge from the Arm that failed, not the left edge armed before it. The new
    // edges are stored even though arming them did not work the first time.
    EXPECT_EQ((*rearmed)["args"]["barriers"][0]["position"], Json::parse("[0, 0, 1919, 0]"));
    // The same rule for an arming that no command asked for: the changed zones force a new
    // GetZones, its badly typed answer fails it, and the warning says "re-arming" instead of
    // "arming".
    mock.control(R"({"op": "fail", "method": "GetZones", "mode": "wrong_type"})");
    mock.control(R"({"op": "zones_changed"})");
    ASSERT_TRUE(wait_until([&] {
        return count_logs(logs.sink(), Level::Warn, "re-arming barriers: GetZones: `zones` of type s") == 1;
    }));
}

TEST_F(PortalSession, ClosingTheQueueWhileCapturedDeactivatesWithoutAWarning) {
    connect({Edge::Left});
    activate(1);
    events.wait(1);
    stop();
    // Can be read without waiting, because stop() has already seen the thread end. The Deactivated
    // tells the receiver of the events that the capture is over even when the backend is shut down
    // in the middle of one.
    const auto got = events.events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], CaptureEvent(capture::Deactivated{}));
    EXPECT_EQ(count_logs(logs.sink(), Level::Warn, "portal session lost"), 0u);
}

TEST(PortalCaptureHandle, FixedAnswersAndAThreadThatNeverRan) {
    rt::log::ScopedCapture logs;
    testing::CaptureLog events;
    PortalOptions options;
    // The exception must not leave the constructor. The handle is still created, the failure goes
    // to the log, and later commands report it as an error.
    options.spawn = [](std::string, std::function<void()>) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads left");
    };
    PortalCapture c(std::move(options));
    EXPECT_TRUE(logs->contains(Level::Error, "cannot spawn portal thread: no threads left"));
    EXPECT_FALSE(c.is_ready());
    EXPECT_EQ(c.start(events.sink()).error().text(), "unsupported platform: start() on the edge-triggered portal backend");
    // Each command that needs the thread gives the same error instead of waiting for an answer
    // that cannot come.
    for (auto r : {c.arm_edges({Edge::Left}, events.sink()), c.release(), c.release_at(PointerPos{1, 2})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "platform api error: portal thread is gone");
    }
    EXPECT_TRUE(c.edge_triggered());
    EXPECT_FALSE(c.can_forward_keyboard());
    EXPECT_FALSE(c.modifier_snapshot_events());
    // Succeeds without a thread, unlike the commands above, and reports no event.
    EXPECT_TRUE(c.arm_switch_chords(events.sink()));
    EXPECT_EQ(c.unavailable_notice(),
              "controlling other computers from Wayland needs the InputCapture desktop portal (a desktop release that "
              "provides it). If this notice stays: update the desktop, or log into an X11 session at the login screen");
    EXPECT_TRUE(events.events().empty());

    // A spawner that drops the body without running it leaves the queue closed as well.
    PortalOptions idle;
    // Returns an empty thread and destroys the body unrun. The queue must close when the body is
    // destroyed, not only when it runs to its end, or release() below would be accepted with
    // nobody to carry it out.
    idle.spawn = [](std::string, std::function<void()>) { return std::jthread(); };
    PortalCapture d(std::move(idle));
    EXPECT_EQ(d.release().error().text(), "platform api error: portal thread is gone");
}

}  // namespace
}  // namespace tandemdesk::platform
