/*
 * Runs the session listener and the dialling code over real loopback sockets and judges them by
 * what comes out: core events, connections closed or kept open, log lines and open descriptors.
 * The fixture starts the listener on a free port; what it admits arrives on listener_events, while
 * dials report on dialler_events. Well-behaved peers use the real dial, and the others are plain
 * sockets or a RawPeer that stop or misbehave at a chosen step. A test shapes the limits and
 * deadlines in a ListenerConfig and must call listen before it connects, because the port is known
 * only then. Rate windows and log periods follow a manual clock where a test sets one; the other
 * waits take real time.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "app/messages/core_event.hpp"
#include "app/sessions/dial.hpp"
#include "app/sessions/listen_guard.hpp"
#include "app/sessions/listener.hpp"
#include "app/sessions/runner.hpp"
#include "runtime/waiting_send.hpp"
#include "core/packet.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "net/noise.hpp"
#include "net/session_fixture.hpp"
#include "net/session_pumps.hpp"
#include "net/transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::app::sessions {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;
using tcp = asio::ip::tcp;

// True when the other end closes (or resets) the connection within `limit`.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a peer that keeps sending cannot stretch the wait: with a
    // limit of 5 s and data after 2 s, the next poll gets the remaining 3 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 2048> sink{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{s.native_handle(), POLLIN, 0};
        // The remaining time is checked before the poll because a negative timeout would make poll
        // wait without end. A timeout and a failed poll both count as "not closed".
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        std::error_code ec;
        // End of stream reads as zero bytes and a reset as an error. Real data, such as the rest
        // of a handshake answer, is thrown away and the wait goes on.
        if (s.read_some(asio::buffer(sink), ec) == 0 || ec) return true;
    }
}

// True when the other end has closed (or reset) the connection by now; reads nothing
// that is still on its way.
bool hung_up(tcp::socket& s) {
    // The zero timeout makes this a look and not a wait. If unread data precedes the end, this
    // call consumes up to 256 bytes of it and returns false; a later call then finds the end.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    std::array<std::uint8_t, 256> sink{};
    std::error_code ec;
    return s.read_some(asio::buffer(sink), ec) == 0 || ec;
}

// Writes without throwing: the listener may have hung up already, and the test judges that
// by what it sees next.
bool write_all(tcp::socket& s, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

// Puts the tag byte and a 32-bit length, lowest byte first, before the body. A body of 1,025 bytes
// gets the length bytes 01 04 00 00, and a 32-byte handshake message becomes a frame of 37 bytes.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame{net::k_frame_tag};
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Needs a peer whose handshake is complete: sealing uses its transport keys, and without a
// handshake the tests give it a default TransportState.
void send_sealed(net::testing::RawPeer& peer, const core::Packet& packet) {
    (void)write_all(peer.socket(), framed(peer.seal(packet)));
}

// Sends the bytes as they are, with neither seal nor frame, for peers that break the format
// itself.
void send_raw(net::testing::RawPeer& peer, std::span<const std::uint8_t> bytes) {
    (void)write_all(peer.socket(), bytes);
}

// Sends a real first handshake message and waits for the listener's answer, then stalls:
// true once the listener has heard this peer and is waiting for the last message.
bool speak_first(tcp::socket& s, const net::DeviceIdentity& id) {
    // The handshake state is local and gone on return, so this peer can never send the last
    // message; the listener stays in the middle of the handshake until a deadline, an eviction or
    // a hang-up.
    auto state = net::HandshakeState::create(net::NoiseRole::Initiator, id.private_key().bytes());
    if (!state) return false;
    std::array<std::uint8_t, net::k_handshake_buffer_size> message{};
    auto n = state->write_message({}, message);
    if (!n || !write_all(s, framed(std::span(message.data(), *n)))) return false;
    pollfd p{s.native_handle(), POLLIN, 0};
    // A listener that refuses the connection closes it instead of answering. The poll then wakes
    // and the read below fails, so a refusal shows as false well before the 10 s are over.
    if (::poll(&p, 1, 10'000) <= 0) return false;
    std::array<std::uint8_t, net::k_frame_header_size> header{};
    std::error_code ec;
    // Reads the frame header and leaves the body in the socket, which is why closed_within must be
    // able to skip data before it sees the end.
    asio::read(s, asio::buffer(header), ec);
    return !ec && header[0] == net::k_frame_tag;
}

// Matches a part of the message, so a text may stop before a port number that the test cannot
// know. The count covers what has been logged up to this call.
std::size_t count_messages(const rt::log::CaptureSink& sink, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos;
    return n;
}

// The pointer leads into e and is good only while e lives and keeps that event. Null means that
// nothing came in time or that another kind of event did.
template <typename T>
T* event_as(std::optional<CoreEvent>& e) {
    return e ? std::get_if<T>(&*e) : nullptr;
}

// Both ends share one runtime but have separate event channels, so a test can tell which side
// reported what. The listener task is declared last and therefore destroyed first, while the
// runtime, the identities and the channels are still there.
class Sessions : public ::testing::Test {
protected:
    // Starts the listener on 127.0.0.1 with its own core event channel.
    std::uint16_t listen(ListenerConfig config = quick_listener(), bool restrict_to_lan = false) {
        // Port 0 lets the system choose a free port. The acceptor is already listening before the
        // task is spawned, so a client may connect as soon as this returns, even if the loop has
        // not run yet.
        tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        const auto port = acceptor.local_endpoint().port();
        ListenerInputs inputs{std::move(acceptor), alice->device_id(), alice, name, features,
                              listener_events.sender, restrict_to_lan};
        // A second call in the same test replaces the earlier listener, and listen_port then leads
        // to the new one.
        listener = rt::ScopedTask(runtime.spawn(listen_loop(std::move(inputs), config), "listener"));
        listen_port = port;
        return port;
    }
    tcp::endpoint listen_address() const { return {asio::ip::address_v4::loopback(), listen_port}; }

    static ListenerConfig quick_listener() {
        ListenerConfig c;
        c.timeouts.handshake = 5s;
        c.timeouts.intro = 5s;
        return c;
    }

    void dial(core::DeviceId expected, core::DialIntent intent = core::DialIntent::Manual) {
        // The control character in the name is there to be removed: the listener's event must show
        // plain "Bob". The dial runs on its own, and its outcome is seen only as an event on
        // dialler_events.
        net::IntroInfo info{"Bob\x01", bob->device_id(), {}};
        runtime.spawn(dial_session(info, listen_address(), bob, dialler_events.sender, expected, intent), "dial");
    }

    // Nullopt means that no event came within the limit, so a short limit also serves to check
    // that nothing is reported.
    static std::optional<CoreEvent> next(rt::Channel<CoreEvent>& ch, std::chrono::milliseconds limit = 5s) {
        auto r = ch.receiver.blocking_recv_for(limit);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // A plain client socket from `source` (any 127.x.y.z) to the listener.
    tcp::socket connect_from(const std::string& source = "127.0.0.1") {
        tcp::socket s(runtime.executor());
        std::error_code ec;
        // Each step runs only if the one before it worked. A failure marks the test as failed but
        // still returns the socket, so the caller goes on.
        s.open(tcp::v4(), ec);
        if (!ec) s.bind({asio::ip::make_address(source), 0}, ec);
        // The system completes the connection before the listener has accepted it. A refusal
        // therefore shows as a later close and not as an error here.
        if (!ec) s.connect(listen_address(), ec);
        if (ec) ADD_FAILURE() << "connect from " << source << ": " << ec.message();
        return s;
    }

    // For the listener's rate windows and log periods when a test sets config.clock;
    // declared first so that it outlives the runtime and every timer armed on it.
    rt::ManualClock manual_clock;
    rt::Runtime runtime;
    std::shared_ptr<const net::DeviceIdentity> alice =
        std::make_shared<const net::DeviceIdentity>(net::DeviceIdentity::generate());
    std::shared_ptr<const net::DeviceIdentity> bob =
        std::make_shared<const net::DeviceIdentity>(net::DeviceIdentity::generate());
    // The two spaces are deliberate: the peer must see the name with one.
    rt::Watch<std::string> name{"Alice  Desk"};
    rt::Watch<std::vector<std::string>> features{{"pref:hide-stats-overlay"}};
    // Bounded like the queue of the real core, so it can be filled to make the listener wait when
    // it hands over a session.
    rt::Channel<CoreEvent> listener_events = rt::make_channel<CoreEvent>(k_core_event_queue);
    rt::Channel<CoreEvent> dialler_events = rt::make_channel<CoreEvent>(k_core_event_queue);
    std::uint16_t listen_port = 0;
    rt::ScopedTask listener;
};

TEST_F(Sessions, DialAndAcceptIdentifyBothEndsAndThenKeepTheSessionAliveWithPings) {
    listen();
    name.set("Alice\u202E  Desk");  // read when the connection is accepted
    dial(alice->device_id(), core::DialIntent::Auto);

    auto at_dialler = next(dialler_events);
    auto at_listener = next(listener_events);
    // d and l point into at_dialler and at_listener, so both optionals must stay in place while
    // the sessions are in use.
    auto* d = event_as<SessionEstablished>(at_dialler);
    auto* l = event_as<SessionEstablished>(at_listener);
    ASSERT_TRUE(d && l);

    // The right-to-left override and the doubled space set above are both gone from the name that
    // the dialler gets.
    EXPECT_EQ(d->intro.name, "Alice Desk");
    EXPECT_EQ(d->intro.uuid, alice->device_id());
    EXPECT_EQ(d->intro.features, std::vector<std::string>{"pref:hide-stats-overlay"});
    // The dial was made with Auto, and that reaches the listener in the Hello, as checked below.
    // The Welcome that comes back carries Manual whatever the dial said.
    EXPECT_EQ(d->intro.intent, core::DialIntent::Manual);
    EXPECT_EQ(d->intro.os, core::OsKind::Linux);
    EXPECT_TRUE(d->initiated_by_us);
    EXPECT_EQ(d->peer_ip, asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(d->session.peer_static, alice->public_key());

    EXPECT_EQ(l->intro.name, "Bob");
    EXPECT_EQ(l->intro.uuid, bob->device_id());
    EXPECT_EQ(l->intro.intent, core::DialIntent::Auto);
    EXPECT_EQ(l->intro.role, core::StreamRole::Control);
    EXPECT_FALSE(l->initiated_by_us);
    EXPECT_EQ(l->peer_ip, asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(l->session.peer_static, bob->public_key());
    // Equal hashes show that both events belong to the same Noise handshake and not to two
    // different connections.
    EXPECT_EQ(d->session.handshake_hash, l->session.handshake_hash);

    // Both cores start their runners: pings flow both ways.
    RunnerConfig fast;
    fast.ping_period = 50ms;
    // The runner takes the inbound end, while the rest of the session stays in d. That is why the
    // dialler's side is let go in two steps later: first the runner, then the event that still
    // holds the session.
    rt::ScopedTask dialler_runner(runtime.spawn(run_session(alice->device_id(), 1, std::move(d->session.inbound),
                                                            d->session.priority, dialler_events.sender, fast)));
    rt::ScopedTask listener_runner(runtime.spawn(run_session(bob->device_id(), 1, std::move(l->session.inbound),
                                                             l->session.priority, listener_events.sender, fast)));
    for (auto* ch : {&dialler_events, &listener_events}) {
        bool round_trip = false;
        bool ping_age = false;
        // The two kinds of event come in no fixed order, so up to 20 are read until both have been
        // seen once.
        for (int i = 0; i < 20 && !(round_trip && ping_age); ++i) {
            auto e = next(*ch);
            ASSERT_TRUE(e);
            round_trip |= std::holds_alternative<RoundTrip>(*e);
            ping_age |= std::holds_alternative<PingAge>(*e);
            EXPECT_FALSE(std::holds_alternative<SessionClosed>(*e));
        }
        EXPECT_TRUE(round_trip && ping_age);
    }

    // The dialler's core lets go of the session: the listener's runner sees Goodbye.
    dialler_runner = rt::ScopedTask();
    *d = SessionEstablished{};
    bool closed_by_peer = false;
    // Pings that were reported before the goodbye are still in the queue and are read first. A
    // close that is not marked as the peer's would not end the loop.
    for (int i = 0; i < 200 && !closed_by_peer; ++i) {
        auto e = next(listener_events);
        ASSERT_TRUE(e);
        if (auto* c = event_as<SessionClosed>(e)) closed_by_peer = c->by_peer;
    }
    EXPECT_TRUE(closed_by_peer);
}

TEST_F(Sessions, ADialAnsweredByAnotherComputerFailsAndClosesThatSession) {
    listen();
    // Nobody listens as carol. Her id is just what the dial expects, while alice's listener
    // answers with alice's key.
    const auto carol = net::DeviceIdentity::generate();
    dial(carol.device_id());

    auto failed = next(dialler_events);
    auto* f = event_as<DialFailed>(failed);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->uuid, carol.device_id());
    EXPECT_EQ(f->error, fmt::format("127.0.0.1:{} answered as a different device ({})", listen_port,
                                    alice->device_id().to_string()));

    // The listener cannot know whom the dialler wanted, so it reports an ordinary session. The
    // dialler has to end that session, which is seen here as a Goodbye and not as a bare
    // disconnect.
    auto accepted = next(listener_events);
    auto* a = event_as<SessionEstablished>(accepted);
    ASSERT_TRUE(a);
    auto goodbye = net::testing::next_packet(a->session);
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(std::holds_alternative<core::Goodbye>(*goodbye));
}

TEST_F(Sessions, FailedDialsReportTheTextOfTheFailure) {
    tcp::endpoint nobody;
    {
        // Borrows a free port and gives it back at the end of the block, so that the dial finds
        // nobody there and is refused.
        tcp::acceptor probe(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        nobody = probe.local_endpoint();
    }
    // Listens but never accepts. The system still completes the TCP connection, so a dial gets as
    // far as the handshake and then waits for an answer until its 200 ms are over.
    tcp::acceptor mute(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    net::SessionTimeouts quick;
    quick.handshake = 200ms;
    const auto target = alice->device_id();
    net::IntroInfo info{"Bob", bob->device_id(), {}};

    runtime.spawn(dial_session(info, nobody, bob, dialler_events.sender, target, core::DialIntent::Manual, quick));
    // Each dial is awaited before the next starts, since they share one channel and the first two
    // report the same kind of event.
    auto refused = next(dialler_events);
    ASSERT_TRUE(event_as<DialFailed>(refused));
    EXPECT_EQ(std::get<DialFailed>(*refused).uuid, target);
    EXPECT_EQ(std::get<DialFailed>(*refused).error, "io error: Connection refused");

    runtime.spawn(dial_session(info, mute.local_endpoint(), bob, dialler_events.sender, target,
                               core::DialIntent::Manual, quick));
    auto silent = next(dialler_events);
    ASSERT_TRUE(event_as<DialFailed>(silent));
    EXPECT_EQ(std::get<DialFailed>(*silent).error, "timed out: noise handshake");

    // The same silent listener and the same text, but a video dial reports its failure with an
    // event type of its own.
    runtime.spawn(dial_video_session(info, mute.local_endpoint(), bob, dialler_events.sender, target, quick));
    auto video = next(dialler_events);
    ASSERT_TRUE(event_as<VideoDialFailed>(video));
    EXPECT_EQ(std::get<VideoDialFailed>(*video).error, "timed out: noise handshake");
}

TEST_F(Sessions, AVideoDialBecomesAVideoSessionOnBothEnds) {
    listen();
    net::IntroInfo info{"Bob", bob->device_id(), {}};
    runtime.spawn(dial_video_session(info, listen_address(), bob, dialler_events.sender, alice->device_id()));

    auto up = next(dialler_events);
    auto* d = event_as<VideoSessionUp>(up);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->uuid, alice->device_id());
    EXPECT_TRUE(d->initiated_by_us);
    auto accepted = next(listener_events);
    auto* l = event_as<VideoSessionUp>(accepted);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->uuid, bob->device_id());
    EXPECT_FALSE(l->initiated_by_us);
    EXPECT_EQ(l->session.handshake_hash, d->session.handshake_hash);
    // Nothing may follow: a video connection must not be reported as a control session as well.
    EXPECT_FALSE(next(listener_events, 100ms));
}

// Accepts one connection and answers its Hello with a Welcome of the given role.
asio::awaitable<void> answer_with_role(tcp::acceptor& acceptor, const net::DeviceIdentity& id, core::StreamRole role,
                                       std::optional<net::SessionHandle>& kept) {
    // The coroutine holds references to the acceptor, the identity and kept, so the caller must
    // keep them alive until it has finished. If a step fails it returns early and kept stays
    // empty.
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto noise = co_await net::handshake_responder(socket, id.private_key().bytes());
    if (!noise) co_return;
    auto session = net::start_session(std::move(socket), std::move(*noise));
    auto intro = co_await net::intro_exchange(session, net::IntroKind::Hello);
    if (!intro) co_return;
    auto welcome = net::build_intro({"Liar", id.device_id(), {}}, net::IntroKind::Welcome, role);
    co_await rt::send_waiting(session.priority, welcome);
    // Keeps the session open after the Welcome, so that the dial fails because of the role and not
    // because the connection ended.
    kept = std::move(session);
}

TEST_F(Sessions, AVideoDialAnsweredWithTheControlRoleFails) {
    tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    std::optional<net::SessionHandle> kept;
    // Answers with alice's real identity, so the check of the expected device passes and the role
    // is the one thing that is wrong.
    auto peer = runtime.spawn(answer_with_role(acceptor, *alice, core::StreamRole::Control, kept));
    net::IntroInfo info{"Bob", bob->device_id(), {}};
    runtime.spawn(dial_video_session(info, acceptor.local_endpoint(), bob, dialler_events.sender, alice->device_id()));
    auto failed = next(dialler_events);
    ASSERT_TRUE(event_as<VideoDialFailed>(failed));
    EXPECT_EQ(std::get<VideoDialFailed>(*failed).uuid, alice->device_id());
    EXPECT_EQ(std::get<VideoDialFailed>(*failed).error, "noise error: peer did not accept the video role");
    // The answering task uses acceptor and kept by reference, so it must be done before they go
    // out of scope.
    peer.blocking_join();
}

// What a misbehaving peer does once connected; `handshake` says whether it completes
// the Noise handshake first.
struct Misbehaviour {
    // Becomes part of the gtest name, so it has to be unique and made of letters and digits.
    const char* name;
    // When false, the RawPeer has no session keys, and act can only send raw bytes or nothing.
    bool handshake;
    std::function<void(net::testing::RawPeer&, const net::DeviceIdentity& self)> act;
    const char* error;  // the display text in the accept warning
    // The listener's deadlines: generous, but for the one a case is about.
    std::chrono::milliseconds handshake_timeout = 10s;
    std::chrono::milliseconds intro_timeout = 10s;
    std::chrono::milliseconds first_message_timeout = 10s;
    // How long the connection must stay open after the act (0: not checked).
    std::chrono::milliseconds stays_open = 0ms;
};

// gtest finds this by argument lookup and uses it to show the parameter; without it a failure
// would print the bytes of the struct.
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class SessionsRefuse : public Sessions, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(SessionsRefuse, EndTheConnectionWithTheTextAndNoCoreEvent) {
    // Capturing starts before the listener does, so no line of the refusal can be missed.
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.timeouts.handshake = GetParam().handshake_timeout;
    config.timeouts.intro = GetParam().intro_timeout;
    config.first_message_timeout = GetParam().first_message_timeout;
    config.timeouts.session.linger = 200ms;
    listen(config);

    auto socket = connect_from();
    // Taken before the socket moves into the RawPeer: its port identifies this connection in the
    // listener's warning.
    const auto local = socket.local_endpoint();
    const auto mallory = net::DeviceIdentity::generate();
    std::optional<net::NoiseSession> noise;
    if (GetParam().handshake) {
        // The client's half of the handshake runs to its end here, so act starts with working
        // transport keys and the listener is waiting for the intro.
        auto r = runtime.block_on(net::handshake_initiator(socket, mallory.private_key().bytes()));
        ASSERT_TRUE(r) << r.error().text();
        noise = std::move(*r);
    }
    net::testing::RawPeer peer(std::move(socket), noise ? std::move(noise->transport) : net::TransportState{});
    GetParam().act(peer, mallory);
    // Comes before the wait for the warning, which would otherwise use up the time in which the
    // connection must be seen to stay open.
    if (GetParam().stays_open > 0ms) {
        EXPECT_FALSE(peer.sees_end(GetParam().stays_open));
    }

    const std::string expected =
        fmt::format("incoming connection from 127.0.0.1:{} failed: {}", local.port(), GetParam().error);
    // The listener logs from the runtime's own threads, so the line may come a little after the
    // act.
    EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, expected); })) << expected;
    EXPECT_TRUE(peer.sees_end(10s));
    EXPECT_FALSE(next(listener_events, 100ms));
    for (const auto& r : cap->records()) {
        if (r.message == expected) {
            EXPECT_EQ(r.target, "tandemdesk_app::sessions");
        }
    }
}

// The claimed id is independent of the key used in the handshake, so a peer can claim to be
// someone else.
core::Packet hello_claiming(core::DeviceId claimed) {
    return net::build_intro({"Mallory", claimed, {}}, net::IntroKind::Hello, core::StreamRole::Control);
}

// The values after the error text go by position: handshake, intro and first-message timeout, then
// the time the connection must stay open. The last case reads 4 s, 10 s, 500 ms and 1.5 s: after
// one byte the peer must outlive the 500 ms, be open at 1.5 s and be ended by the 4 s.
INSTANTIATE_TEST_SUITE_P(
    Peers, SessionsRefuse,
    ::testing::Values(
        Misbehaviour{"WelcomeFirst", true,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity& self) {
                         // The id and the role are right, and only the kind is wrong: a dialler
                         // has to open with a Hello.
                         send_sealed(p, net::build_intro({"Mallory", self.device_id(), {}}, net::IntroKind::Welcome,
                                                         core::StreamRole::Control));
                     },
                     "noise error: intro packet mismatch"},
        Misbehaviour{"ClaimsAnotherUuid", true,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity& self) {
                         (void)self;
                         // A fresh identity's id is well formed but cannot belong to the key that
                         // was proved in the handshake.
                         send_sealed(p, hello_claiming(net::DeviceIdentity::generate().device_id()));
                     },
                     "noise error: peer's claimed UUID does not match its key"},
        Misbehaviour{"NoIntro", true,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) { send_sealed(p, core::Ping{1, 2}); },
                     "noise error: expected intro packet, got Ping { seq: 1, sent_at_ms: 2 }"},
        Misbehaviour{"SilentAfterHandshake", true, [](net::testing::RawPeer&, const net::DeviceIdentity&) {},
                     "timed out: intro exchange", 10s, 300ms},
        Misbehaviour{"WrongVersionByte", false,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) {
                         // The first byte of a frame also tells the protocol version: 0x14 is 20,
                         // the v20 of the expected text. The length of 32 is within the limit, so
                         // only the version can be the reason.
                         const std::vector<std::uint8_t> bytes{0x14, 32, 0, 0, 0};
                         send_raw(p, bytes);
                     },
                     "protocol version mismatch (peer speaks v20) — update Tandemdesk on both machines"},
        Misbehaviour{"OversizedHandshakeFrame", false,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) {
                         // The length is one byte over the limit of 1,024. No body follows, so the
                         // listener must refuse on the header alone.
                         const std::vector<std::uint8_t> bytes{0x15, 0x01, 0x04, 0, 0};  // 1,025
                         send_raw(p, bytes);
                     },
                     "frame too large: 1025 bytes (max 1024)"},
        Misbehaviour{"StallsTheHandshake", false, [](net::testing::RawPeer&, const net::DeviceIdentity&) {},
                     "timed out: noise handshake", 300ms},
        // The short deadline for the first bytes, well inside the handshake's own.
        Misbehaviour{"SilentPastTheFirstMessageDeadline", false,
                     [](net::testing::RawPeer&, const net::DeviceIdentity&) {}, "timed out: noise handshake", 60s,
                     10s, 300ms},
        // Once it has spoken, the handshake's deadline is the one that counts.
        Misbehaviour{"StallsAfterItsFirstByte", false,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) {
                         // A single valid tag byte is enough to count as having spoken, though the
                         // frame header is still incomplete.
                         const std::vector<std::uint8_t> bytes{0x15};
                         send_raw(p, bytes);
                     },
                     "timed out: noise handshake", 4s, 10s, 500ms, 1500ms}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Sessions, TheEleventhConnectionFromOneAddressInAWindowIsRefused) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.clock = &manual_clock;
    // With room for 100 handshakes in all and from one address, the default of 10 connections per
    // window is the only limit this test can meet.
    config.max_handshakes = 100;
    config.max_handshakes_per_address = 100;
    config.first_message_timeout = 60s;  // the counted ones stall throughout
    config.timeouts.handshake = 60s;
    config.admission_timeout = 60s;
    listen(config);

    std::vector<tcp::socket> held;
    for (int i = 0; i < 10; ++i) held.push_back(connect_from("127.0.0.2"));  // ten ports, one window
    for (int i = 0; i < 2; ++i) {
        // Refused ones are not counted: the window stays where it was.
        auto refused = connect_from("127.0.0.2");
        EXPECT_TRUE(closed_within(refused, 5s));
    }
    EXPECT_EQ(count_messages(cap.sink(), "handshake rate limit hit for 127.0.0.2 — dropping connection"), 2u);
    // The refusals must not cost the counted connections their place, so each of the ten is
    // checked to be still open.
    for (auto& s : held) EXPECT_FALSE(closed_within(s, 10ms));

    auto other_address = connect_from("127.0.0.3");
    EXPECT_TRUE(speak_first(other_address, *bob));

    // Exactly 60 s after the window opened it is still the same window.
    manual_clock.advance(60s);
    // The window includes its last instant, so the ten connections still count and this one is the
    // eleventh again.
    auto at_the_edge = connect_from("127.0.0.2");
    EXPECT_TRUE(closed_within(at_the_edge, 5s));

    // A new window opens once the old one is over.
    manual_clock.advance(1ms);
    // Removes the refusals logged so far, so that the check at the end sees just what this last
    // connection causes.
    cap.sink().clear();
    auto later = connect_from("127.0.0.2");
    EXPECT_TRUE(speak_first(later, *bob));
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "handshake rate limit hit"));
}

TEST_F(Sessions, WhenEverySlotIsTakenTheOldestOfThoseThatSentTheLeastGivesWay) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    // Lifts the rate limit out of the way and gives each eviction a line of its own. The default
    // room for 16 handshakes, two from one address, stays in force.
    config.rate_limit = 1000;
    config.drop_log_burst = 100;
    listen(config);

    // Sixteen peers, two per address, that have sent their first message (37 bytes) and stall.
    std::vector<tcp::socket> stalled;
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(connect_from(fmt::format("127.0.0.{}", 40 + i / 2)));
        // Returns once the listener has answered, so each peer's 37 bytes are counted before the
        // next connects and their ages follow the order of the loop.
        ASSERT_TRUE(speak_first(stalled.back(), *bob)) << i;
    }
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "handshake capacity reached"));

    // A silent newcomer takes the slot of the oldest of them, all equal in bytes...
    auto newcomer = connect_from();
    // The newcomer's port is part of the expected line, which names both the connection that is
    // closed and the one it makes room for.
    const auto port = newcomer.local_endpoint().port();
    EXPECT_TRUE(closed_within(stalled[0], 5s));
    EXPECT_TRUE(cap->contains(rt::log::Level::Warn,
                              fmt::format("handshake capacity reached — closing the connection from {} (37 bytes, the "
                                          "least progress) to admit 127.0.0.1:{}",
                                          net::endpoint_text(stalled[0].local_endpoint()), port)));
    // One newcomer costs exactly one slot: the other fifteen must still be open.
    for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(closed_within(stalled[i], 10ms)) << i;

    // ...and, having sent nothing once it had the time to, is the first to give way to a
    // real dial.
    std::this_thread::sleep_for(HandshakeSlots::k_first_word + 100ms);
    dial(alice->device_id());
    auto up = next(dialler_events);
    if (auto* failed = event_as<DialFailed>(up)) ADD_FAILURE() << "the dial failed: " << failed->error;
    EXPECT_TRUE(event_as<SessionEstablished>(up));
    // The newcomer is younger than the stalled peers but has 0 bytes against their 37. Bytes are
    // compared before age, so it goes and the fifteen stay.
    EXPECT_TRUE(closed_within(newcomer, 5s));
    for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(closed_within(stalled[i], 10ms)) << i;
}

// The attack of a hostile run: sixteen addresses, each with a connection that sends one
// byte (a frame's first) and stalls, opened again as soon as it is closed. A real dial
// made meanwhile gets through at once, under the listener's real limits.
TEST_F(Sessions, OneByteStallersThatReconnectFromSixteenAddressesCannotKeepOutARealDial) {
    rt::log::ScopedCapture cap;
    listen(ListenerConfig{});

    // Atomic because the staller thread counts up while the test thread waits for it to reach 16.
    std::atomic<int> opened{0};
    std::jthread stallers([&](std::stop_token st) {
        struct Staller {
            std::string source;
            std::optional<tcp::socket> socket;
        };
        std::vector<Staller> crowd;
        for (int i = 0; i < 16; ++i) crowd.push_back({fmt::format("127.0.0.{}", 60 + i), std::nullopt});
        while (!st.stop_requested()) {
            for (auto& s : crowd) {
                // A closed connection is replaced in the same pass, so an evicted staller is back
                // at the latest one round, about 2 ms, later.
                if (s.socket && hung_up(*s.socket)) s.socket.reset();
                if (s.socket) continue;
                s.socket.emplace(connect_from(s.source));
                const std::uint8_t tag = net::k_frame_tag;
                (void)write_all(*s.socket, std::span(&tag, 1));
                ++opened;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // Every slot taken by a staller that has spoken, with time to spare on its deadlines.
    ASSERT_TRUE(eventually([&] { return opened >= 16; }));
    std::this_thread::sleep_for(300ms);

    const auto dialled = std::chrono::steady_clock::now();
    dial(alice->device_id());
    auto up = next(dialler_events, 5s);
    const auto took = std::chrono::steady_clock::now() - dialled;
    if (auto* failed = event_as<DialFailed>(up)) ADD_FAILURE() << "the dial failed: " << failed->error;
    ASSERT_TRUE(event_as<SessionEstablished>(up));
    // The default deadlines are 3 s for the first message, 5 s for the admission and 10 s for the
    // handshake. Success within 1 s therefore shows that a slot was taken from a staller and not
    // freed by a timeout.
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    auto accepted = next(listener_events, 5s);
    ASSERT_TRUE(event_as<SessionEstablished>(accepted));
    EXPECT_EQ(std::get<SessionEstablished>(*accepted).intro.uuid, bob->device_id());
    EXPECT_TRUE(cap->contains(rt::log::Level::Warn, "(1 byte, the least progress) to admit 127.0.0.1:"));
    stallers.request_stop();
}

// However a peer paces its bytes, handshake and intro together end with the admission:
// here the handshake is done just before it, and the intro would have had 10 s more.
TEST_F(Sessions, HandshakeAndIntroTogetherEndWithTheAdmissionTime) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    // The separate deadlines are all far beyond the 1 s of admission, so that alone can end this
    // connection in time.
    config.timeouts.handshake = 10s;
    config.timeouts.intro = 10s;
    config.first_message_timeout = 10s;
    config.admission_timeout = 1s;
    listen(config);

    auto socket = connect_from();
    const auto local = socket.local_endpoint();
    // The test's own clock starts just after connecting, so the 600 ms of silence and the
    // handshake both count towards the time held.
    const auto connected = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    const auto mallory = net::DeviceIdentity::generate();
    auto noise = runtime.block_on(net::handshake_initiator(socket, mallory.private_key().bytes()));
    ASSERT_TRUE(noise) << noise.error().text();
    net::testing::RawPeer peer(std::move(socket), std::move(noise->transport));
    // No Hello follows.
    EXPECT_TRUE(peer.sees_end(3s));
    const auto held = std::chrono::steady_clock::now() - connected;
    // The admission ends at about 1 s, and the rest is margin. If the intro had its full 10 s
    // after the handshake, the connection would last for more than 10.6 s.
    EXPECT_LT(held, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
    // The text names the step during which the time ran out. The handshake was complete, so that
    // is the intro.
    const std::string line =
        fmt::format("incoming connection from 127.0.0.1:{} failed: timed out: intro exchange", local.port());
    EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, line); })) << line;
}

// Silent connections from sixteen addresses (one or two each) fill every slot; a real dial
// behind them still gets in, because the oldest silent one gives way.
class SilentCrowd : public Sessions, public ::testing::WithParamInterface<int> {};

TEST_P(SilentCrowd, GivesWayToARealDial) {
    rt::log::ScopedCapture cap;
    ListenerConfig config;  // the real limits; the deadlines are out of reach, so only eviction frees a slot
    config.first_message_timeout = 60s;
    config.timeouts.handshake = 60s;
    config.admission_timeout = 60s;
    config.drop_log_burst = 100;
    listen(config);

    const int crowd = GetParam();
    std::vector<tcp::socket> silent;
    // Sixteen addresses in turn: with 32 connections, numbers 0 and 16 both come from 127.0.0.10.
    // None has more than two, so the limit per address refuses nobody.
    for (int i = 0; i < crowd; ++i) silent.push_back(connect_from(fmt::format("127.0.0.{}", 10 + i % 16)));
    dial(alice->device_id());
    auto up = next(dialler_events, 10s);
    if (auto* failed = event_as<DialFailed>(up)) ADD_FAILURE() << "the dial failed: " << failed->error;
    ASSERT_TRUE(event_as<SessionEstablished>(up));
    auto accepted = next(listener_events, 10s);
    ASSERT_TRUE(event_as<SessionEstablished>(accepted));
    EXPECT_EQ(std::get<SessionEstablished>(*accepted).intro.uuid, bob->device_id());

    // Each newcomer past the sixteenth closed the oldest silent one, the dial included.
    const int evicted = crowd - 16 + 1;
    for (int i = 0; i < evicted; ++i) EXPECT_TRUE(closed_within(silent[i], 5s)) << "silent connection " << i;
    for (int i = evicted; i < crowd; ++i) EXPECT_FALSE(closed_within(silent[i], 20ms)) << "silent connection " << i;
    const auto last_evicted = net::endpoint_text(silent[evicted - 1].local_endpoint());
    EXPECT_TRUE(cap->contains(rt::log::Level::Warn,
                              fmt::format("handshake capacity reached — closing the connection from {} (0 bytes, "
                                          "the least progress) to admit 127.0.0.1:",
                                          last_evicted)));
    // Making room must happen by eviction alone; a line with this text would mean that a newcomer
    // was turned away instead.
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "dropping connection"));
}

// Sixteen fills the slots exactly, so the dial causes the one eviction; with 32 the silent
// connections push out each other first.
INSTANTIATE_TEST_SUITE_P(Connections, SilentCrowd, ::testing::Values(16, 32),
                         [](const auto& param_info) { return fmt::format("Of{}", param_info.param); });

// Connections refused for room are not charged to their address: once the room is there,
// the address still has its whole window.
struct Crowding {
    const char* name;
    // When this is the newcomers' own address, the two holders use up what one address may have,
    // and they also count in its window.
    const char* holders;  // the address of the two connections that take the room
    std::size_t max_handshakes;
    std::uint32_t rate_limit;
    const char* refusal;  // the start of the line for a newcomer from 127.0.0.30
};

void PrintTo(const Crowding& c, std::ostream* os) { *os << c.name; }

class RefusedForRoom : public Sessions, public ::testing::WithParamInterface<Crowding> {};

TEST_P(RefusedForRoom, IsNotCountedAgainstTheAddress) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    // The manual clock is never moved in this test, so all connections from an address fall into
    // one rate window.
    config.clock = &manual_clock;
    config.max_handshakes = GetParam().max_handshakes;
    config.rate_limit = GetParam().rate_limit;
    config.timeouts.handshake = 60s;
    config.admission_timeout = 60s;
    // Above the five refusals expected, so that each is logged by itself and can be counted.
    config.drop_log_burst = 100;
    listen(config);

    std::vector<tcp::socket> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(connect_from(GetParam().holders));
        // Both holders have to be in their slots before the newcomers come, or a newcomer could be
        // admitted in their place.
        ASSERT_TRUE(speak_first(holders.back(), *bob)) << i;
    }
    for (int i = 0; i < 5; ++i) {
        auto newcomer = connect_from("127.0.0.30");
        EXPECT_TRUE(closed_within(newcomer, 5s)) << i;
    }
    EXPECT_EQ(count_messages(cap.sink(), GetParam().refusal), 5u);

    std::vector<std::string> freed;
    for (auto& h : holders) {
        // The address is read before the close, because a closed socket no longer has an endpoint
        // to ask for.
        freed.push_back(fmt::format("incoming connection from {} failed", net::endpoint_text(h.local_endpoint())));
        h.close();
    }
    // The failure line is the sign that the listener has noticed the hang-up. Connecting again
    // before that could still meet the full slots.
    for (const auto& line : freed) EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, line); }));

    // Two more fit in the window of 127.0.0.30; the next one does not.
    std::vector<tcp::socket> admitted;
    // The two holders and these two make the 4 that the window allows. Had the five refusals been
    // counted, the window would stand at 7 and neither of these would get in.
    for (int i = 0; i < 2; ++i) {
        admitted.push_back(connect_from("127.0.0.30"));
        EXPECT_TRUE(speak_first(admitted.back(), *bob)) << i;
    }
    auto over = connect_from("127.0.0.30");
    EXPECT_TRUE(closed_within(over, 5s));
    EXPECT_EQ(count_messages(cap.sink(), "handshake rate limit hit for 127.0.0.30 — dropping connection"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedForRoom,
    ::testing::Values(Crowding{"TwoFromTheSameAddress", "127.0.0.30", 16, 4,
                               "too many handshakes from 127.0.0.30 — dropping connection"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A slot whose intro is done never gives way: while every one of them waits to hand its
// session to a busy core, newcomers find no room, and that is not charged to them either.
TEST_F(Sessions, NewcomersFindNoRoomWhileEverySlotHandsOverAndAreNotCounted) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.clock = &manual_clock;
    config.max_handshakes = 2;
    config.rate_limit = 2;
    config.drop_log_burst = 100;
    listen(config);

    // The core is busy: with its event channel full, each admitted session waits in its slot.
    int filler = 0;
    while (listener_events.sender.try_send(RoundTrip{})) ++filler;
    dial(alice->device_id());
    dial(alice->device_id());
    for (int i = 0; i < 2; ++i) {
        auto up = next(dialler_events);  // the Welcome has come: the slot is past its intro
        ASSERT_TRUE(event_as<SessionEstablished>(up)) << i;
    }
    for (int i = 0; i < 5; ++i) {
        auto newcomer = connect_from("127.0.0.30");
        EXPECT_TRUE(closed_within(newcomer, 5s)) << i;
    }
    // The window allows two, so counted refusals would have shown as rate limit lines from the
    // third newcomer on.
    EXPECT_EQ(count_messages(cap.sink(), "handshake capacity reached — dropping connection from 127.0.0.30:"), 5u);
    // No slot was emptied for a newcomer, although both were older than the newcomers.
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "closing the connection from"));

    // The core catches up: both sessions are handed over and their slots are free.
    for (int i = 0; i < filler; ++i) ASSERT_TRUE(next(listener_events)) << i;
    // The waiting sessions come out behind the filler events, and taking them is what lets their
    // slots go.
    for (int i = 0; i < 2; ++i) {
        auto accepted = next(listener_events);
        ASSERT_TRUE(event_as<SessionEstablished>(accepted)) << i;
    }
    std::vector<tcp::socket> admitted;
    for (int i = 0; i < 2; ++i) {
        admitted.push_back(connect_from("127.0.0.30"));
        EXPECT_TRUE(speak_first(admitted.back(), *bob)) << i;
    }
    auto over = connect_from("127.0.0.30");
    EXPECT_TRUE(closed_within(over, 5s));
    EXPECT_EQ(count_messages(cap.sink(), "handshake rate limit hit for 127.0.0.30 — dropping connection"), 1u);
}

TEST_F(Sessions, TheLocalNetworkFilterLetsLoopbackIn) {
    // Restricts with the default predicate, which has to count loopback as local for the dial to
    // get through.
    listen(quick_listener(), true);
    dial(alice->device_id());
    auto up = next(dialler_events);
    EXPECT_TRUE(event_as<SessionEstablished>(up));
}

TEST_F(Sessions, TheLocalNetworkFilterRefusesWhatItsPredicateCallsRemote) {
    struct Case {
        bool restrict;
        const char* source;
        bool refused;
    };
    // The third case pairs the address that the predicate calls remote with a filter that is off:
    // the predicate must then have no effect.
    const Case cases[] = {
        {true, "127.0.0.1", true},
        {true, "127.0.0.5", false},
        {false, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("restrict {} from {}", c.restrict, c.source));
        // A new capture for each case, so a refusal from an earlier one cannot be taken for one of
        // this case.
        rt::log::ScopedCapture cap;
        ListenerConfig config = quick_listener();
        // Turns the usual answer round for one loopback address, so a remote peer can be played
        // without leaving the machine.
        config.is_local = [](const asio::ip::address& ip) { return ip != asio::ip::make_address("127.0.0.1"); };
        listen(config, c.restrict);

        auto s = connect_from(c.source);
        // Being heard by the listener is the proof of admission; a refused connection is closed
        // before any answer.
        EXPECT_EQ(speak_first(s, *bob), !c.refused);
        const auto line = fmt::format("refusing non-LAN connection from {} (restrict_incoming_to_lan)", c.source);
        EXPECT_EQ(cap->contains(rt::log::Level::Warn, line), c.refused);
        for (const auto& r : cap->records()) {
            if (r.message == line) {
                EXPECT_EQ(r.target, "tandemdesk_app::core::startup");
            }
        }
    }
}

TEST_F(Sessions, AFloodOfRefusalsLogsAFewLinesAndThenACountPerPeriod) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.clock = &manual_clock;
    // The first connection uses up the whole window, so each of the twenty that follow is refused
    // for the same reason.
    config.rate_limit = 1;
    config.drop_log_burst = 3;
    config.first_message_timeout = 60s;
    config.timeouts.handshake = 60s;
    config.admission_timeout = 60s;
    listen(config);
    const std::string refusal = "handshake rate limit hit for 127.0.0.7 — dropping connection";

    auto counted = connect_from("127.0.0.7");
    for (int i = 0; i < 20; ++i) {
        auto refused = connect_from("127.0.0.7");
        EXPECT_TRUE(closed_within(refused, 5s)) << i;
    }
    // The burst of 3 gives the first three refusals a line each; the other 17 are only counted
    // until the period ends.
    EXPECT_EQ(count_messages(cap.sink(), refusal), 3u);
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "more connections"));

    // The count line comes when the period is over, without waiting for another drop.
    ASSERT_TRUE(eventually([&] { return manual_clock.pending_timers() == 1; }));
    // The wait above makes sure that the timer is armed: moving the clock earlier could pass the
    // end of the period before anyone was waiting for it.
    manual_clock.advance(10s);
    // 20 refusals less the 3 that had their own line leave 17, and 10 s is the default period.
    const std::string summary = "dropped 17 more connections in the last 10 s (handshake rate limit)";
    EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, summary); })) << summary;
    // Without the final s the text matches a count of one as well, so a second summary line of
    // either form would be noticed.
    EXPECT_EQ(count_messages(cap.sink(), "more connection"), 1u);
    for (const auto& r : cap->records()) {
        if (r.message == summary) {
            EXPECT_EQ(r.target, "tandemdesk_app::core::startup");
        }
    }

    // The next period starts with single lines again.
    auto again = connect_from("127.0.0.7");
    // Only 10 s have passed on the manual clock, so the 60 s rate window is still full and this
    // connection is refused too.
    EXPECT_TRUE(closed_within(again, 5s));
    EXPECT_EQ(count_messages(cap.sink(), refusal), 4u);
}

TEST_F(Sessions, HostileConnectionsAreRefusedWhileASessionGoesOnAndNoDescriptorLeaks) {
    ListenerConfig config = quick_listener();
    // Short deadlines, because the silent and half-finished connections of each wave have to run
    // into them before the test can go on.
    config.timeouts.handshake = 300ms;
    config.timeouts.intro = 300ms;
    listen(config);
    dial(alice->device_id());
    auto d_up = next(dialler_events);
    auto l_up = next(listener_events);
    auto* d = event_as<SessionEstablished>(d_up);
    auto* l = event_as<SessionEstablished>(l_up);
    ASSERT_TRUE(d && l);
    RunnerConfig fast;
    fast.ping_period = 20ms;
    rt::ScopedTask dialler_runner(runtime.spawn(run_session(alice->device_id(), 1, std::move(d->session.inbound),
                                                            d->session.priority, dialler_events.sender, fast)));
    rt::ScopedTask listener_runner(runtime.spawn(run_session(bob->device_id(), 1, std::move(l->session.inbound),
                                                             l->session.priority, listener_events.sender, fast)));
    // The counts are atomic because the two threads below change them while the test reads them
    // between waves.
    std::atomic<int> round_trips{0};
    std::atomic<int> closes{0};
    std::atomic<int> other_events{0};
    // Stands in for the dialler's core. The channel is bounded, so something has to keep emptying
    // it while the session runs.
    std::jthread counter([&](std::stop_token st) {
        while (!st.stop_requested()) {
            auto r = dialler_events.receiver.blocking_recv_for(10ms);
            if (!r) continue;
            round_trips += std::holds_alternative<RoundTrip>(*r);
            closes += std::holds_alternative<SessionClosed>(*r);
        }
    });
    // The listener's core: none of the flood may reach it.
    std::jthread listener_core([&](std::stop_token st) {
        while (!st.stop_requested()) {
            auto r = listener_events.receiver.blocking_recv_for(10ms);
            if (!r) continue;
            closes += std::holds_alternative<SessionClosed>(*r);
            // A session's normal traffic is round trips and ping ages. Anything else counts here,
            // so a SessionClosed raises both counts.
            other_events += !std::holds_alternative<RoundTrip>(*r) && !std::holds_alternative<PingAge>(*r);
        }
    });
    // Taken once pings are flowing, so the baseline includes the descriptors of the live session
    // but none from the flood.
    ASSERT_TRUE(eventually([&] { return round_trips > 3; }));
    const std::size_t baseline = net::testing::open_descriptors();

    const std::vector<std::uint8_t> kinds[] = {
        {0x14, 0, 0, 0, 0},                // another protocol version
        {0x15, 0xff, 0xff, 0xff, 0xff},    // a frame far over the handshake limit
        {0x15, 32, 0, 0, 0, 1, 2, 3},      // a first message cut short
        {},                                // silence
    };
    int refused = 0;
    for (int wave = 0; wave < 10; ++wave) {
        const int trips_before = round_trips;
        std::vector<tcp::socket> wave_sockets;
        for (int i = 0; i < 100; ++i) {
            // Five addresses per wave: half of their connections hit the rate limit.
            const std::string source = fmt::format("127.9.{}.{}", wave, 1 + i % 5);
            wave_sockets.push_back(connect_from(source));
            // Four kinds and five addresses share no factor, so each address sends each kind: the
            // pairs repeat after 20 connections, five times in a wave.
            const auto& bytes = kinds[i % std::size(kinds)];
            if (!bytes.empty()) (void)write_all(wave_sockets.back(), bytes);
        }
        // Waits for each connection in turn, so the wave ends with the listener having closed its
        // side of them all.
        for (auto& s : wave_sockets) refused += closed_within(s, 5s);
        // At least one ping must have gone round and been answered during the wave, which shows
        // that the flood did not hold up the session.
        EXPECT_GT(round_trips, trips_before) << "the session stalled during wave " << wave;
    }
    EXPECT_EQ(refused, 1000);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(other_events, 0);
    // The client sockets are gone with their wave, but the listener may close its last ones
    // slightly later, hence the wait. The number must come back to exactly the baseline.
    EXPECT_TRUE(eventually([&] { return net::testing::open_descriptors() == baseline; }, 5s))
        << net::testing::open_descriptors() << " open, " << baseline << " before";
    counter.request_stop();
    listener_core.request_stop();
}

TEST(ListenerConfigDefaults, AreTheProtocolValues) {
    // Tests above rely on some of these without setting them, such as 16 slots, two per address
    // and 10 connections per window, so a changed default can break them too.
    const ListenerConfig c;
    EXPECT_EQ(c.rate_window, 60s);
    EXPECT_EQ(c.rate_limit, 10u);
    EXPECT_EQ(c.max_handshakes, 16u);
    EXPECT_EQ(c.accept_retry, 1s);
    EXPECT_EQ(c.timeouts.handshake, 10s);
    EXPECT_EQ(c.timeouts.intro, 10s);
    EXPECT_EQ(c.max_handshakes_per_address, 2u);
    EXPECT_EQ(c.first_message_timeout, 3s);
    EXPECT_EQ(c.admission_timeout, 5s);
    EXPECT_EQ(c.drop_log_period, 10s);
    // Null unless a test sets it; the tests that move time themselves put the fixture's manual
    // clock here.
    EXPECT_EQ(c.clock, nullptr);
    ASSERT_TRUE(c.is_local);
    // The first address is from a range reserved for documentation and stands for a public one;
    // the second is from a private range.
    EXPECT_FALSE(c.is_local(asio::ip::make_address("203.0.113.7")));
    EXPECT_TRUE(c.is_local(asio::ip::make_address("192.168.1.20")));
}

TEST(StagingFolder, IsRemovedWithEverythingInItAndAMissingOneIsNoError) {
    rt::Runtime runtime;
    rt::log::ScopedCapture cap;
    // The process id and the clock reading keep the folders of parallel or repeated runs apart.
    const auto root = std::filesystem::temp_directory_path() /
                      fmt::format("td-staging-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    const auto partial = root / ".partial";
    std::filesystem::create_directories(partial / "peer" / "7");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the removal starts.
    std::ofstream(partial / "peer" / "7" / "chunk.bin") << "data";

    runtime.block_on(remove_staging_folder(runtime, partial));
    EXPECT_FALSE(std::filesystem::exists(partial));
    // Only the staging folder itself may go; the folder around it must be left alone.
    EXPECT_TRUE(std::filesystem::exists(root));
    // The folder is already gone, so this is the missing case. The empty log below covers both
    // calls.
    runtime.block_on(remove_staging_folder(runtime, partial));
    EXPECT_TRUE(cap->records().empty());
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tandemdesk::app::sessions
