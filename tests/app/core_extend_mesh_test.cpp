// Screen extension between two real cores: the handshake, the video connection, the
// stream the host chooses, the endings on both sides, the auto-resume, the cursor, and
// what is left of a peer once it is gone. The extend tasks are fakes that hold their
// video session until aborted.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "app/extend/extend_session.hpp"
#include "app/extend/receiver.hpp"
#include "core/packet.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "support/core_mesh.hpp"

namespace tandemdesk::app {
namespace {

using namespace std::chrono_literals;
using testing::Mesh;

constexpr int A = 0;  // the host
constexpr int B = 1;  // the receiver

// Picks the packets of one type in their original order and ignores the rest, so a check with it
// says nothing about other packets on the wire.
template <typename T>
std::vector<T> of(const std::vector<core::Packet>& packets) {
    std::vector<T> out;
    for (const auto& p : packets) {
        if (const auto* v = std::get_if<T>(&p)) out.push_back(*v);
    }
    return out;
}

// Holds the video session until aborted; says so in the log as it unwinds.
asio::awaitable<void> hold_video(net::SessionHandle session, std::string who) {
    // The record is written by a destructor so that it appears both when the coroutine returns and
    // when an abort destroys its frame. The tests count these records to prove that no task is
    // left running.
    struct Unwind {
        std::string who;
        ~Unwind() { rt::log::info("test", "fake extend task unwound", {rt::log::field("task", who)}); }
    } guard{std::move(who)};
    for (;;) {
        auto next = session.inbound.recv();
        auto packet = co_await std::move(next);
        // An empty result means the inbound channel has ended. Packets that do arrive are
        // discarded.
        if (!packet) co_return;
    }
}

// What A's core passed to its host service, kept for the checks. The session handle is not here:
// it moved into the fake task.
struct HostStarted {
    core::DeviceId peer;
    StreamMode mode;
    std::uint32_t serial = 0;
    std::optional<core::Edge> side;
    std::shared_ptr<LinkHealth> link;
    // A copy of the handle the core received, so a test can ask whether the core has ended the
    // task.
    rt::TaskHandle task;
};

struct ReceiverStarted {
    core::DeviceId peer;
    // Shared with the core, which goes on updating it while the receiver streams.
    std::shared_ptr<const PeerClock> clock;
    rt::TaskHandle task;
};

// A and B linked, A can host, B can present; A's video dials are recorded.
struct Extending {
    Mesh m{2};
    std::vector<HostStarted> hosts;
    std::vector<ReceiverStarted> receivers;
    // No dial is carried out. The test supplies the outcome itself, with video_up() or a
    // VideoDialFailed event.
    std::vector<DialOrder> video_dials;
    std::vector<testing::FakePeer> far_ends;  // the video sessions' other ends

    // Links the cores first, then swaps in the fakes, and lets B offer its display last. The
    // services capture this, so the fixture must stay at the address where it was built.
    Extending() {
        m.place(A, {0, 0, 1920, 1080});
        // B starts at x = 1920, exactly where A's display ends, which is why the host is later
        // told that B lies on its right.
        m.place(B, {1920, 0, 1920, 1080});
        m.link(A, B);
        auto& a = m.core(A).state();
        // The device entry must exist already, so this has to follow link(). The address is the
        // one the video dial is expected to use.
        a.net.devices.at(m.id(B)).addr = net::SessionAddress{asio::ip::make_address("10.0.0.2"), 41000};
        a.services.start_video_dial = [this](DialOrder o) { video_dials.push_back(std::move(o)); };
        a.services.start_extend_host = [this, ex = a.net.executor](ExtendHostStart s) {
            auto task = rt::spawn(ex, hold_video(std::move(s.session), "host"), "fake host");
            hosts.push_back({s.peer, s.mode, s.serial, s.side, s.link, task});
            return task;
        };
        auto& b = m.core(B).state();
        b.services.start_extend_receiver = [this, ex = b.net.executor](ReceiverStart s) {
            auto task = rt::spawn(ex, hold_video(std::move(s.session), "receiver"), "fake receiver");
            receivers.push_back({s.peer, s.peer_clock, task});
            return task;
        };
        m.core(B).command(cmd::SetExtendCapable{true});
        m.settle();
        // Reading a wire empties it. After these two reads a test sees only the packets it causes
        // itself.
        m.wire(A, B);
        m.wire(B, A);
    }

    // A asks B; B accepts; A dials the video connection.
    void request() {
        m.core(A).command(cmd::ExtendStart{m.id(B)});
        m.settle();
    }
    // The video session reaches A as dialled and B as accepted, unless told otherwise.
    void video_up(bool a_dialled = true) {
        // Each core gets its own fake session. The two are not joined, so the pair stands for one
        // video connection only in the events the cores see.
        auto [ha, fa] = m.core(A).make_session(m.id(B));
        auto [hb, fb] = m.core(B).make_session(m.id(A));
        // Exactly one side is told that it dialled; passing false swaps the roles.
        m.core(A).event(VideoSessionUp{m.id(B), std::move(ha), a_dialled});
        m.core(B).event(VideoSessionUp{m.id(A), std::move(hb), !a_dialled});
        // Each call adds two entries, A's far end and then B's, an order the tests index by.
        far_ends.push_back(std::move(fa));
        far_ends.push_back(std::move(fb));
        m.settle();
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void streaming() {
        request();
        video_up();
        ASSERT_EQ(hosts.size(), 1u);
        ASSERT_EQ(receivers.size(), 1u);
    }
    void chord(int core) {
        (void)m.core(core).capture_events.try_send(platform::capture::HotkeyChord{platform::ChordKind::Extend, 0});
        m.settle();
    }
    // Log records are not consumed by reading, so this lists every unwinding since the fixture was
    // built, on both cores.
    std::vector<std::string> unwound() {
        std::vector<std::string> out;
        for (const auto& r : m.records("fake extend task unwound")) out.emplace_back(r.get("task"));
        return out;
    }
    // Refers to the live state: the result changes as the core runs, so a value needed later must
    // be copied out.
    const std::optional<ExtendSession>& session(int core) { return m.core(core).state().extend.session; }
};

// Follows one session from request to end in each row, starting and stopping it by chord or by
// command. Whoever ends it, both sides must finish their task and report the same reason.
TEST(CoreExtendMesh, AHandshakeStreamsUntilEitherSideEndsIt) {
    const struct {
        const char* name;
        bool start_by_chord;
        int ender;
        bool by_chord;  // else the display window's stop: ExtendStop from the UI
    } cases[] = {
        {"a request, Esc in the display window", false, B, false},
        {"the chord starts it, the chord on the host ends it", true, A, true},
        {"a request, the chord on the receiver ends it", false, B, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extending x;
        auto& m = x.m;
        if (c.start_by_chord) {
            x.chord(A);
        } else {
            x.request();
        }
        EXPECT_EQ(of<core::ExtendStart>(m.wire(A, B)).size(), 1u);
        // Comparing the whole list also fixes the order: B describes its display before it
        // accepts, so A knows the size by the time the video connection is up.
        EXPECT_EQ(m.wire(B, A), (std::vector<core::Packet>{core::DisplayCatalog{1920, 1080, 1000, 60'000, {1}},
                                                           core::ExtendState{true, ""}}));
        ASSERT_EQ(x.video_dials.size(), 1u);
        EXPECT_EQ(x.video_dials[0].address.address().to_string(), "10.0.0.2");
        EXPECT_EQ(x.video_dials[0].address.port(), 41000);
        EXPECT_EQ(x.video_dials[0].peer, m.id(B));
        m.core(A).take_ui();
        m.core(B).take_ui();

        x.video_up();
        ASSERT_EQ(x.hosts.size(), 1u);
        EXPECT_EQ(x.hosts[0].peer, m.id(B));
        // StreamMode has the 60'000 before the 1000, the reverse of DisplayCatalog, so copying one
        // to the other by position would mix them up.
        EXPECT_EQ(x.hosts[0].mode, (StreamMode{1920, 1080, 60'000, 1000, 1}));
        EXPECT_EQ(x.hosts[0].serial, 4u);
        EXPECT_EQ(x.hosts[0].side, core::Edge::Right);
        // It must be the same object, not an equal one: the round trips the core stores are read
        // by the host task through it.
        EXPECT_EQ(x.hosts[0].link, x.session(A)->link);
        ASSERT_EQ(x.receivers.size(), 1u);
        EXPECT_EQ(x.receivers[0].peer, m.id(A));
        ASSERT_TRUE(x.receivers[0].clock);
        EXPECT_EQ(m.core(A).take_ui_of<ui::ExtendSession>(),
                  (std::vector<ui::ExtendSession>{{"B", "", m.id(B), true, false}}));
        const auto b_ui = m.core(B).take_ui();
        std::vector<UiEvent> extend_ui;
        // Keeps the two kinds together in one list to check their order: the stats setting has to
        // reach B's UI before the session is shown as running.
        for (const auto& e : b_ui) {
            if (std::holds_alternative<ui::StatsOverlay>(e) || std::holds_alternative<ui::ExtendSession>(e)) {
                extend_ui.push_back(e);
            }
        }
        EXPECT_EQ(extend_ui, (std::vector<UiEvent>{ui::StatsOverlay{false}, ui::ExtendSession{"A", "", m.id(A), true, true}}));
        // The log is shared by the mesh, so there is one record from each core.
        EXPECT_EQ(m.records("extend session streaming").size(), 2u);

        if (c.by_chord) {
            x.chord(c.ender);
        } else {
            // Names A as the peer, which suits only B as the ender. A row in which A ends the
            // session by command would need B's id here.
            m.core(c.ender).command(cmd::ExtendStop{m.id(A)});
            m.settle();
        }
        const int other = c.ender == A ? B : A;
        EXPECT_FALSE(x.session(A));
        EXPECT_FALSE(x.session(B));
        EXPECT_EQ(of<core::ExtendStop>(m.wire(c.ender, other)), (std::vector<core::ExtendStop>{{"stopped"}}));
        // The side that is told to stop ends its session without answering with a stop of its own.
        EXPECT_TRUE(of<core::ExtendStop>(m.wire(other, c.ender)).empty());
        EXPECT_EQ(m.core(A).take_ui_of<ui::ExtendSession>(),
                  (std::vector<ui::ExtendSession>{{"B", "stopped", m.id(B), false, false}}));
        EXPECT_EQ(m.core(B).take_ui_of<ui::ExtendSession>(),
                  (std::vector<ui::ExtendSession>{{"A", "stopped", m.id(A), false, true}}));
        EXPECT_TRUE(x.hosts[0].task.is_finished());
        EXPECT_TRUE(x.receivers[0].task.is_finished());
        EXPECT_EQ(x.unwound().size(), 2u);
        // A stop by the user is final; only a lost connection is worth resuming.
        EXPECT_FALSE(m.core(A).state().extend.resume);
        // Nothing comes back later either.
        m.advance(10s, 100ms);
        EXPECT_TRUE(of<core::ExtendStart>(m.wire(A, B)).empty());
    }
}

// The host's wish travels as a feature string, and its absence means the line is shown. B applies
// it when the video starts, so the string has to arrive before video_up().
TEST(CoreExtendMesh, TheReceiverShowsTheStatsLineAsTheHostPrefers) {
    for (const bool hides : {true, false}) {
        SCOPED_TRACE(hides ? "the host hides it" : "the host shows it");
        Extending x;
        std::vector<std::string> features;
        if (hides) features.push_back("pref:hide-stats-overlay");
        x.m.send_raw(A, B, core::Features{features});
        x.request();
        x.m.core(B).take_ui();
        x.video_up();
        EXPECT_EQ(x.m.core(B).take_ui_of<ui::StatsOverlay>(), (std::vector<ui::StatsOverlay>{{hides}}));
    }
}

// The size is first divided by the scale, so 3840 × 2160 at 1,500 becomes 2560 × 1440. Too large
// an area then shrinks in proportion: 3840 × 2160 at 1,000 becomes 2564 × 1442. Odd sides are
// rounded down to even ones. The strip of 8000 × 2 has a small area, yet its width is still cut to
// 4096.
TEST(CoreExtendMesh, TheHostStreamsTheReceiversLogicalSizeWithinTheCaps) {
    // The extreme rows guard the arithmetic: this value times 1,000 no longer fits in 32 bits.
    // With both size and scale at the maximum, the division must still give exactly 1000.
    constexpr std::uint32_t k_max = std::numeric_limits<std::uint32_t>::max();
    const struct {
        const char* name;
        std::optional<core::DisplayCatalog> catalog;  // none: B's catalog is forgotten
        StreamMode mode;
    } cases[] = {
        {"3840 × 2160 is scaled by area", core::DisplayCatalog{3840, 2160, 1000, 60'000, {1}}, {2564, 1442, 60'000}},
        {"2560 × 1440 stays", core::DisplayCatalog{2560, 1440, 1000, 144'000, {1}}, {2560, 1440, 144'000}},
        {"2560 × 1600", core::DisplayCatalog{2560, 1600, 1000, 60'000, {1}}, {2432, 1520, 60'000}},
        {"5120 × 1440", core::DisplayCatalog{5120, 1440, 1000, 60'000, {1}}, {3626, 1020, 60'000}},
        {"5120 × 2880", core::DisplayCatalog{5120, 2880, 1000, 60'000, {1}}, {2564, 1442, 60'000}},
        {"scale 2,000 halves", core::DisplayCatalog{2560, 1440, 2000, 60'000, {1}}, {1280, 720, 60'000}},
        {"scale 1,500", core::DisplayCatalog{3840, 2160, 1500, 60'000, {1}}, {2560, 1440, 60'000}},
        {"scale 1,000 divides nothing", core::DisplayCatalog{1920, 1200, 1000, 60'000, {1}}, {1920, 1200, 60'000}},
        {"an odd size is made even", core::DisplayCatalog{1365, 767, 1000, 60'000, {1}}, {1364, 766, 60'000}},
        {"no catalog", std::nullopt, {1920, 1080, 60'000}},
        {"0 × 5000 has no area to scale", core::DisplayCatalog{0, 5000, 1000, 60'000, {1}}, {0, 5000, 60'000}},
        {"the largest size", core::DisplayCatalog{k_max, k_max, 1000, 60'000, {1}}, {1922, 1922, 60'000}},
        {"the largest scale", core::DisplayCatalog{3840, 2160, k_max, 60'000, {1}}, {0, 0, 60'000}},
        {"both largest", core::DisplayCatalog{k_max, k_max, k_max, 60'000, {1}}, {1000, 1000, 60'000}},
        {"a narrow strip", core::DisplayCatalog{8000, 2, 1000, 60'000, {1}}, {4096, 2, 60'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extending x;
        x.request();
        if (c.catalog) {
            // Replaces the catalog B sent during the handshake. It must come before video_up(),
            // because the mode is chosen when the video connection arrives.
            x.m.send_raw(B, A, *c.catalog);
        } else {
            // With no catalog to go by, the host falls back to 1920 × 1080.
            x.m.core(A).state().extend.peer_catalogs.clear();
        }
        x.video_up();
        ASSERT_EQ(x.hosts.size(), 1u);
        EXPECT_EQ(x.hosts[0].mode, c.mode);
        const auto negotiated = x.m.records("extend stream negotiated");
        ASSERT_EQ(negotiated.size(), 1u);
        EXPECT_EQ(negotiated[0].get("width_px"), std::to_string(c.mode.width_px));
        EXPECT_EQ(negotiated[0].get("height_px"), std::to_string(c.mode.height_px));
        // The scale has already been divided out of the size, so the stream itself is at 1,000
        // whatever the receiver's scale.
        EXPECT_EQ(negotiated[0].get("scale_milli"), "1000");
        EXPECT_EQ(negotiated[0].get("codec"), "1");
    }
}

// A video connection is taken only by a session that still waits for one, and only if the host
// dialled it. In the other cases both cores drop theirs and keep whatever session they had.
TEST(CoreExtendMesh, AVideoConnectionNobodyWaitsForIsClosed) {
    const struct {
        const char* name;
        bool request;
        bool streaming;
        bool a_dialled;
    } cases[] = {
        {"no extend session", false, false, true},
        {"dialled by the receiver", true, false, false},
        {"a second one for a streaming session", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extending x;
        auto& m = x.m;
        if (c.request) x.request();
        if (c.streaming) x.video_up();
        // The third row already has running tasks, so the checks compare with these counts instead
        // of with zero.
        const auto hosts_before = x.hosts.size();
        const auto receivers_before = x.receivers.size();
        const bool a_had = x.session(A).has_value();
        const bool b_had = x.session(B).has_value();
        // Index of the first far end that the next video_up() adds; the earlier ones belong to the
        // stream already running.
        const auto first = x.far_ends.size();
        x.video_up(c.a_dialled);

        EXPECT_EQ(x.hosts.size(), hosts_before);
        EXPECT_EQ(x.receivers.size(), receivers_before);
        // Both cores dropped theirs: the far ends see them closed.
        ASSERT_EQ(x.far_ends.size(), first + 2);
        EXPECT_TRUE(x.far_ends[first].closed());
        EXPECT_TRUE(x.far_ends[first + 1].closed());
        EXPECT_EQ(m.records("unexpected video connection — dropping").size(), 2u);
        // A session still waiting for its video goes on waiting; the refused connection does not
        // end it.
        EXPECT_EQ(x.session(A).has_value(), a_had);
        EXPECT_EQ(x.session(B).has_value(), b_had);
        if (c.streaming) {
            // The running stream wins: the newcomer is refused and does not take its place.
            EXPECT_FALSE(x.hosts[0].task.is_finished());
            EXPECT_FALSE(x.receivers[0].task.is_finished());
        }
    }
}

// The first try and five resumes make six dials. No video ever arrives, so the count of attempts
// is never reset and the sixth failure is the last.
TEST(CoreExtendMesh, AHostSessionThatKeepsFailingResumesFiveTimesThenGivesUp) {
    Extending x;
    auto& m = x.m;
    x.request();
    for (int attempt = 0; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(x.session(A));
        // The first session has 0 attempts; each resume starts one with the number its pending
        // record carried.
        EXPECT_EQ(x.session(A)->attempts, attempt);
        ASSERT_EQ(x.video_dials.size(), static_cast<std::size_t>(attempt + 1));
        m.core(A).take_ui();
        m.core(A).event(VideoDialFailed{m.id(B), "refused"});
        m.settle();
        EXPECT_FALSE(x.session(A));
        EXPECT_FALSE(x.session(B));  // told, the receiver ends too
        // Reading the wire here also clears it, so every round sees just its own stop.
        EXPECT_EQ(of<core::ExtendStop>(m.wire(A, B)), (std::vector<core::ExtendStop>{{"video connection failed"}}));
        const auto errors = m.core(A).take_ui_of<ui::Error>();
        EXPECT_EQ(errors, (std::vector<ui::Error>{{"the extend video connection failed: refused"}}));
        const auto& resume = m.core(A).state().extend.resume;
        if (attempt < 5) {
            ASSERT_TRUE(resume);
            EXPECT_EQ(resume->attempt, attempt + 1);
            // The core must not announce that it gives up while a resume is still pending.
            EXPECT_TRUE(m.records("extend auto-resume gave up after 5 consecutive attempts").empty());
            m.advance(5s + 10ms, 10ms);  // a housekeeping tick after the 2-s delay
            EXPECT_EQ(m.records("auto-resuming the extend session").size(), static_cast<std::size_t>(attempt + 1));
        } else {
            EXPECT_FALSE(resume);
            EXPECT_EQ(m.records("extend auto-resume gave up after 5 consecutive attempts").size(), 1u);
        }
    }
    m.advance(10s, 100ms);
    // Ten more seconds bring no seventh dial.
    EXPECT_EQ(x.video_dials.size(), 6u);
}

// After a dropped connection only the host remembers the session. It waits as long as the peer is
// away and then repeats the whole request, from ExtendStart to the video dial.
TEST(CoreExtendMesh, ADroppedHostSessionResumesWhenThePeerIsBack) {
    Extending x;
    auto& m = x.m;
    x.streaming();
    m.core(A).take_ui();
    m.core(B).take_ui();
    m.cut(A, B);

    EXPECT_FALSE(x.session(A));
    EXPECT_FALSE(x.session(B));
    // The host's user is told that the session will come back; the receiver's user gets the bare
    // reason, since B has nothing to resume.
    EXPECT_EQ(m.core(A).take_ui_of<ui::ExtendSession>(),
              (std::vector<ui::ExtendSession>{
                  {"B", "the connection dropped — auto-resuming when the device is back", m.id(B), false, false}}));
    EXPECT_EQ(m.core(B).take_ui_of<ui::ExtendSession>(),
              (std::vector<ui::ExtendSession>{{"A", "the connection dropped", m.id(A), false, true}}));
    EXPECT_FALSE(m.core(B).state().extend.resume);  // a receiver never resumes
    EXPECT_EQ(x.unwound().size(), 2u);

    // Away for a while: the resume waits.
    m.advance(20s, 100ms);
    // Twenty seconds is well past the resume delay, so it is B's absence alone that holds the
    // resume back.
    ASSERT_TRUE(m.core(A).state().extend.resume);
    EXPECT_TRUE(m.records("auto-resuming the extend session").empty());

    m.link(A, B);
    m.advance(3s + 10ms, 10ms);
    EXPECT_EQ(m.records("auto-resuming the extend session").size(), 1u);
    EXPECT_EQ(of<core::ExtendStart>(m.wire(A, B)).size(), 1u);
    ASSERT_TRUE(x.session(A));
    // The resume counts as the first attempt, although the session before it had streamed.
    EXPECT_EQ(x.session(A)->attempts, 1);
    ASSERT_TRUE(x.session(B));
    EXPECT_TRUE(x.session(B)->receiver);
    // One dial came from streaming(), the other from the resume.
    EXPECT_EQ(x.video_dials.size(), 2u);
}

// A sprite can be stopped at two points. The host looks only at the byte count and skips what
// exceeds 57,344; the receiver checks the bytes against the size. 64 × 224 × 4 is exactly 57,344
// and passes both, while 32 × 32 needs 4,096, so 4,095 bytes are sent but then dropped.
TEST(CoreExtendMesh, TheHostsCursorReachesTheReceiversDisplay) {
    const struct {
        const char* name;
        std::uint16_t width, height;
        std::size_t bytes;
        bool sent;
        bool shown;
    } cases[] = {
        {"64 × 224, exactly at the wire cap", 64, 224, 57'344, true, true},
        {"one byte over the cap", 1, 14'337, 57'345, false, false},
        {"32 × 32 with 4,095 bytes", 32, 32, 4'095, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extending x;
        auto& m = x.m;
        x.streaming();
        m.core(B).take_ui();
        m.core(A).event(CursorShape{m.id(B), c.width, c.height, 3, 4, std::vector<std::uint8_t>(c.bytes, 9)});
        // The position is an event of its own: it must arrive even when the sprite before it was
        // skipped or dropped.
        m.core(A).event(CursorMoved{m.id(B), 100.5f, 20.25f});
        m.settle();
        const auto wire = m.wire(A, B);
        EXPECT_EQ(of<core::CursorSprite>(wire).size(), c.sent ? 1u : 0u);
        // 100.5 and 20.25 are exact in binary, so they compare equal whether held as float or
        // double.
        EXPECT_EQ(of<core::CursorPos>(wire), (std::vector<core::CursorPos>{{100.5, 20.25}}));
        EXPECT_EQ(m.records("cursor sprite over the wire cap — skipped").size(), c.sent ? 0u : 1u);
        // Only a sprite that was sent can be found malformed; one over the cap never reaches this
        // check.
        EXPECT_EQ(m.records("malformed cursor sprite dropped").size(), c.sent && !c.shown ? 1u : 0u);
        const auto ui = m.core(B).take_ui();
        std::vector<ui::CursorSprite> sprites;
        std::vector<ui::CursorPos> positions;
        // Taking the UI events empties the queue, so both kinds are sorted out of a single take.
        for (const auto& e : ui) {
            if (const auto* s = std::get_if<ui::CursorSprite>(&e)) sprites.push_back(*s);
            if (const auto* p = std::get_if<ui::CursorPos>(&e)) positions.push_back(*p);
        }
        std::vector<ui::CursorSprite> expected;
        if (c.shown) expected.push_back({std::vector<std::uint8_t>(c.bytes, 9), c.width, c.height, 3, 4});
        EXPECT_EQ(sprites, expected);
        EXPECT_EQ(positions, (std::vector<ui::CursorPos>{{100.5f, 20.25f}}));
    }
}

// Whichever way the peer goes, neither core may keep a session, a catalog, a ping window or an
// awaiting entry under its id.
TEST(CoreExtendMesh, NoExtendRecordOfAGonePeerIsLeft) {
    const struct {
        const char* name;
        bool disconnect;  // else the connection drops
    } cases[] = {{"the user's Disconnect", true}, {"a closed session", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extending x;
        auto& m = x.m;
        x.streaming();
        // Gives each core a ping window for the other, so there is something to clean up.
        m.core(A).event(PingAge{m.id(B), 12});
        m.core(B).event(PingAge{m.id(A), 15});
        m.settle();
        // Without these two checks the test would also pass if the records had never existed.
        ASSERT_TRUE(m.core(A).state().extend.peer_catalogs.contains(m.id(B)));
        ASSERT_TRUE(m.core(B).state().link.ping_windows.contains(m.id(A)));
        if (c.disconnect) {
            m.core(A).command(cmd::Disconnect{m.id(B)});
            m.settle();
            // A deliberate disconnect still has a connection to send the reason over; a cut one
            // has not.
            EXPECT_EQ(of<core::ExtendStop>(m.wire(A, B)), (std::vector<core::ExtendStop>{{"disconnected"}}));
        } else {
            m.cut(A, B);
        }
        for (int core : {A, B}) {
            SCOPED_TRACE(core);
            const auto& s = m.core(core).state();
            // Each core is checked for the id of the other one.
            const auto& peer = m.id(core == A ? B : A);
            EXPECT_FALSE(s.extend.session);
            EXPECT_FALSE(s.extend.awaiting.contains(peer));
            EXPECT_FALSE(s.extend.peer_catalogs.contains(peer));
            EXPECT_FALSE(s.link.ping_windows.contains(peer));
        }
        // Only a dropped host session is remembered, to resume it.
        EXPECT_EQ(m.core(A).state().extend.resume.has_value(), !c.disconnect);
        EXPECT_FALSE(m.core(B).state().extend.resume);
        EXPECT_EQ(x.unwound().size(), 2u);
    }
}

// Quitting ends the session on both sides. The peer learns the reason first and treats it as
// final, and the core reports that it stopped only after its own task has unwound.
TEST(CoreExtendMesh, QuittingTellsThePeerAndWaitsForTheTask) {
    for (const int quitter : {A, B}) {
        SCOPED_TRACE(quitter == A ? "the host quits" : "the receiver quits");
        Extending x;
        auto& m = x.m;
        x.streaming();
        const int other = quitter == A ? B : A;
        m.core(other).take_ui();
        // Drops the packets left from the setup, so that front() below is the first one sent
        // because of the quit.
        m.wire(quitter, other);
        m.core(quitter).command(cmd::Quit{});
        m.settle();
        ASSERT_TRUE(m.core(quitter).finished());
        // The reason comes before the session's end.
        const auto wire = m.wire(quitter, other);
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire.front(), core::Packet{core::ExtendStop{"quit"}});
        EXPECT_FALSE(x.session(other));
        EXPECT_EQ(m.core(other).take_ui_of<ui::ExtendSession>().at(0).reason, "quit");
        // This matters when B quits: A is a host that lost its stream, yet a quit must not leave a
        // resume pending.
        EXPECT_FALSE(m.core(other).state().extend.resume);
        // The quitter's own task had ended before its core said it stopped.
        std::vector<std::string> order;
        for (const auto& r : m.logs()->records()) {
            if (r.message == "application core stopped" || r.message == "fake extend task unwound") order.push_back(r.message);
        }
        // The log is shared and the other core's task unwinds too, so more than two records are
        // possible; the first two decide.
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[0], "fake extend task unwound");
        EXPECT_EQ(order[1], "application core stopped");
        m.advance(10s, 100ms);
        EXPECT_FALSE(x.session(other));
    }
}

// The receiver's clock holds the smallest ping age in a sliding window. Of -40, -25 and -60 it
// takes -60, then -70 when that arrives, and it rises again only as old samples expire.
TEST(CoreExtendMesh, TheReceiverAgesFramesByThePeersSmallestPingAge) {
    Extending x;
    auto& m = x.m;
    x.request();
    // Below the first Ping's age of 0 (the mesh's clocks agree): a peer clock behind ours.
    for (const std::int64_t age : {-40, -25, -60}) m.core(B).event(PingAge{m.id(A), age});
    m.settle();
    x.video_up();
    ASSERT_EQ(x.receivers.size(), 1u);
    // Keeps hold of the one clock object the task was given; the later values must appear in it,
    // not in a new one.
    const auto clock = x.receivers[0].clock;
    // The ages came in before the video did, so the clock has to start with their minimum rather
    // than empty.
    EXPECT_EQ(clock->smallest_age_ms(), -60);
    m.core(B).event(PingAge{m.id(A), -70});
    m.advance(600ms);  // a fast tick, however idle the link
    EXPECT_EQ(clock->smallest_age_ms(), -70);
    // The older samples leave the window after 90 s; the newest is then the minimum.
    m.advance(91s, 100ms);
    // -5 is larger than -70, so it can be the minimum only if the old samples are gone. It is also
    // below the 0 that the mesh's own Pings give.
    m.core(B).event(PingAge{m.id(A), -5});
    m.advance(600ms);
    EXPECT_EQ(clock->smallest_age_ms(), -5);
}

}  // namespace
}  // namespace tandemdesk::app
