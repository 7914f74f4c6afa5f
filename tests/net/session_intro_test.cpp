/*
 * Exercises the way a new connection becomes a session: cleaning the peer's name, checking its
 * Hello or Welcome, dialling, and handing the stream to the pumps. The packet checks need no
 * socket; the tests on SessionSetUp run over loopback TCP, with a RawPeer or a spawned coroutine
 * as the other end. The handshake must come first, because the key it proves is what the claimed
 * device id is checked against. The intro then runs on the same socket and transport state that
 * start_session takes over. Spawned tasks write into optionals owned by the test, which reads them
 * only after blocking_join.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/packet.hpp"
#include "net/device_name.hpp"
#include "net/dial.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "net/session_fixture.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace tandemdesk::net {
namespace {

using namespace std::chrono_literals;

// A control or bidirectional formatting character counts as a space, runs of spaces shrink to one
// and the ends are trimmed. In the first row the override between "Desk" and "Evil" therefore
// becomes a single space. A name with nothing left, such as one of only a no-break and an
// ideographic space, falls back to "Unknown device".
TEST(CleanDeviceName, MakesPeerNamesSafeToShow) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Used for the row just past the limit: 63 characters plus "yz" make 65, so the result is the
    // first 63 and an ellipsis, 64 in all. The row with exactly 64 comes back uncut.
    const std::string s63(63, 's');
    const Case cases[] = {
        {"  Desk\u202EEvil\t\t7 ", "Desk Evil 7"},
        {"\x01\x02\x1f\x7f", "Unknown device"},
        {"", "Unknown device"},
        {"\u00a0\u3000", "Unknown device"},
        {"a\u0085b\u009fc\u2066d\u061Ce", "a b c d e"},
        {"line\nbreak", "line break"},
        {std::string(64, 'x'), std::string(64, 'x')},
        {s63 + "yz", s63 + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;

    // 65 characters of which each is two bytes: the cut counts characters, not bytes.
    std::string wide;
    // This is 130 bytes for 65 characters. A cut after 63 bytes would fall inside the 32nd
    // character and leave broken UTF-8.
    for (int i = 0; i < 65; ++i) wide += "\u00e9";
    std::string cut;
    for (int i = 0; i < 63; ++i) cut += "\u00e9";
    EXPECT_EQ(clean_device_name(wide), cut + "\u2026");
    // Bytes that are not UTF-8 show as replacement characters, not as raw bytes.
    EXPECT_EQ(clean_device_name("ab\xff" "cd"), "ab\uFFFDcd");
}

class IntroChecks : public ::testing::Test {
protected:
    // Must stay declared before info, whose initializer reads this identity's device id.
    DeviceIdentity peer = DeviceIdentity::generate();
    // The stray spaces and tab let a test see that the name is cleaned on its way into the
    // PeerIntro.
    IntroInfo info{"  Peer\tDesk ", peer.device_id(), {"pref:hide-stats-overlay"}};
};

TEST_F(IntroChecks, AHelloOrWelcomeFromTheKeyItClaimsYieldsThePeerIntro) {
    // Video and Recover differ from the Control and Manual seen in the Welcome half below, so a
    // result that ignored the packet's own fields would show.
    auto hello = build_intro(info, IntroKind::Hello, core::StreamRole::Video, core::DialIntent::Recover);
    auto intro = check_intro(hello, IntroKind::Hello, peer.public_key());
    ASSERT_TRUE(intro) << intro.error().text();
    EXPECT_EQ(intro->name, "Peer Desk");
    EXPECT_EQ(intro->app_version, "0.1.0");
    EXPECT_EQ(intro->features, info.features);
    EXPECT_EQ(intro->uuid, peer.device_id());
    EXPECT_EQ(intro->role, core::StreamRole::Video);
    EXPECT_EQ(intro->intent, core::DialIntent::Recover);
    EXPECT_EQ(intro->os, core::OsKind::Linux);

    auto welcome = build_intro(info, IntroKind::Welcome, core::StreamRole::Control, core::DialIntent::Auto);
    ASSERT_TRUE(std::holds_alternative<core::Welcome>(welcome));
    auto from_welcome = check_intro(welcome, IntroKind::Welcome, peer.public_key());
    ASSERT_TRUE(from_welcome);
    // The Auto given to build_intro does not come back: an intro taken from a Welcome reads as
    // Manual. Only the Hello above returns the intent it was built with.
    EXPECT_EQ(from_welcome->intent, core::DialIntent::Manual);
    EXPECT_EQ(from_welcome->role, core::StreamRole::Control);
}

// The rows cover a packet that is no intro, each intro kind where the other was expected, and a
// well-formed Hello checked against a different key. In the last row the packet is the same as in
// the row before; only the expected kind and the key change, so the refusal comes from the key.
TEST_F(IntroChecks, RefusesWhatDoesNotProveTheClaimedIdentity) {
    const DeviceIdentity other = DeviceIdentity::generate();
    auto hello = build_intro(info, IntroKind::Hello, core::StreamRole::Control);
    auto welcome = build_intro(info, IntroKind::Welcome, core::StreamRole::Control);
    struct Case {
        core::Packet packet;
        IntroKind expected;
        PublicKey key;
        std::string text;
    };
    const Case cases[] = {
        {core::Ping{1, 2}, IntroKind::Hello, peer.public_key(),
         "noise error: expected intro packet, got Ping { seq: 1, sent_at_ms: 2 }"},
        {welcome, IntroKind::Hello, peer.public_key(), "noise error: intro packet mismatch"},
        {hello, IntroKind::Welcome, peer.public_key(), "noise error: intro packet mismatch"},
        {hello, IntroKind::Hello, other.public_key(), "noise error: peer's claimed UUID does not match its key"},
    };
    for (const auto& c : cases) {
        auto r = check_intro(c.packet, c.expected, c.key);
        // Stops here if a packet was accepted, since r.error() may be read only when there is no
        // value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// The match is case-sensitive, so "Linux" is Unknown while "linux" is not. An unknown text is no
// reason to refuse the peer: check_intro still succeeds.
TEST_F(IntroChecks, OsTextsMapExactly) {
    const std::pair<const char*, core::OsKind> cases[] = {
        {"macos", core::OsKind::MacOs}, {"windows", core::OsKind::Windows}, {"linux", core::OsKind::Linux},
        {"Linux", core::OsKind::Unknown}, {"", core::OsKind::Unknown},   {"beos", core::OsKind::Unknown},
    };
    for (const auto& [os, kind] : cases) {
        // Built by hand because build_intro is given no OS text to vary. The version differs from
        // the "0.1.0" that build_intro puts in, which shows that the peer's own value is reported.
        core::Hello hello{"n", os, "9.9.9", peer.device_id(), {}, core::StreamRole::Control, core::DialIntent::Auto};
        auto r = check_intro(hello, IntroKind::Hello, peer.public_key());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->os, kind) << os;
        EXPECT_EQ(r->app_version, "9.9.9");
    }
}

// GoogleTest builds a new fixture for each test, so every test gets its own runtime and keys.
// Sockets and sessions are locals of the test body and are gone before the runtime is destroyed.
class SessionSetUp : public ::testing::Test {
protected:
    rt::Runtime runtime;
    DeviceIdentity alice = DeviceIdentity::generate();
    DeviceIdentity bob = DeviceIdentity::generate();
};

TEST_F(SessionSetUp, IntroExchangeReportsSilenceAndAClosedSession) {
    auto [session, peer] = testing::raw_pair(runtime, alice, bob);
    // The time-out must leave the session usable, as the same handle is asked again below after
    // the peer has closed.
    auto silent = runtime.block_on(intro_exchange(session, IntroKind::Hello, 100ms));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text(), "timed out: intro exchange");

    peer.close();
    // The limit is long so that the closed connection, not the clock, ends this wait.
    auto closed = runtime.block_on(intro_exchange(session, IntroKind::Hello, 5s));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "connection closed");
}

TEST_F(SessionSetUp, ConnectPeerFailsWithTheTextOfItsPhase) {
    auto shared = std::make_shared<const DeviceIdentity>(alice);

    // A port nobody listens on.
    asio::ip::tcp::endpoint closed_port;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // so the dial that follows finds no listener and is refused.
        asio::ip::tcp::acceptor probe(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        closed_port = probe.local_endpoint();
    }
    auto refused = runtime.block_on(connect_peer(closed_port, shared));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), NetError::Kind::Io);
    // Only the prefix is compared, because the rest of the text comes from the system.
    EXPECT_TRUE(dial_error_text(refused.error()).starts_with("io error: ")) << dial_error_text(refused.error());

    // A peer that accepts the connection and then says nothing.
    asio::ip::tcp::acceptor mute(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    SessionTimeouts quick;
    // Nothing calls accept on mute, yet the kernel completes the TCP connection from the listen
    // backlog. The connect phase therefore succeeds and it is the handshake limit that runs out.
    quick.handshake = 200ms;
    auto silent = runtime.block_on(connect_peer(mute.local_endpoint(), shared, std::nullopt, quick));
    ASSERT_FALSE(silent);
    EXPECT_EQ(dial_error_text(silent.error()), "timed out: noise handshake");
}

TEST_F(SessionSetUp, ConnectPeerCompletesTheHandshakeAsInitiator) {
    rt::log::ScopedCapture cap;
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    auto shared_bob = std::make_shared<const DeviceIdentity>(bob);
    std::optional<std::expected<NoiseSession, NetError>> responder;
    // Kept outside the coroutine so that the accepted socket stays open after the task ends, while
    // the dialler's result is examined.
    std::optional<asio::ip::tcp::socket> accepted;
    auto task = runtime.spawn(
        [](asio::ip::tcp::acceptor& a, const DeviceIdentity& id, std::optional<asio::ip::tcp::socket>& sock,
           std::optional<std::expected<NoiseSession, NetError>>& out) -> asio::awaitable<void> {
            // The coroutine takes everything as parameters instead of captures. The lambda object
            // is a temporary that dies with the spawn statement, and captures would die with it,
            // whereas parameters are kept in the coroutine's frame.
            sock.emplace(co_await a.async_accept(asio::use_awaitable));
            out.emplace(co_await handshake_responder(*sock, id.private_key().bytes()));
        }(acceptor, alice, accepted, responder),
        "responder");
    auto session = runtime.block_on(connect_peer(acceptor.local_endpoint(), shared_bob, k_video_send_buffer));
    task.blocking_join();
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_TRUE(responder && *responder);
    EXPECT_EQ(session->peer_static, alice.public_key());
    // Both ends hash the same handshake messages, so equal values show that they completed one and
    // the same handshake.
    EXPECT_EQ(session->handshake_hash, (*responder)->handshake_hash);
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "could not bound the video send buffer"));
}

// Both ends of a handshaken connection, the pumps not started.
struct Shaken {
    asio::ip::tcp::socket dialler;
    NoiseSession dialler_noise;
    asio::ip::tcp::socket acceptor;
    NoiseSession acceptor_noise;
};

// Starts no pumps, so the caller can still read and write the stream itself. Both sockets and both
// Noise states are moved out, and each state must stay with its own socket.
Shaken shake(rt::Runtime& runtime, const DeviceIdentity& dialler, const DeviceIdentity& acceptor) {
    auto [near, far] = testing::connected_sockets(runtime);
    auto [a, b] = testing::handshake(runtime, near, dialler, far, acceptor);
    return {std::move(near), std::move(a), std::move(far), std::move(b)};
}

TEST_F(SessionSetUp, TheIntroOverTheStreamLeavesWhatFollowsItToThePumps) {
    // Runs in both socket modes, because the intro functions must work whichever mode the socket
    // is in when they get it.
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        auto s = shake(runtime, alice, bob);
        s.dialler.non_blocking(non_blocking);
        s.acceptor.non_blocking(non_blocking);
        const IntroInfo info{"Alice", alice.device_id(), {"pref:hide-stats-overlay"}};
        // The Hello and the first packet of the session arrive together.
        auto sent = runtime.block_on([&]() -> asio::awaitable<bool> {
            // Capturing by reference works here, unlike in a spawned task: block_on waits for the
            // coroutine, so the lambda object outlives it.
            auto hello = build_intro(info, IntroKind::Hello, core::StreamRole::Control, core::DialIntent::Auto);
            if (!co_await send_intro(s.dialler, s.dialler_noise.transport, hello)) co_return false;
            const core::Packet ping = core::Ping{7, 8};
            co_return static_cast<bool>(co_await send_intro(s.dialler, s.dialler_noise.transport, ping));
        }());
        ASSERT_TRUE(sent);

        // Must consume the Hello's frame and not a byte more. Had it read ahead, the Ping would be
        // lost to the pumps. The transport also counts messages, so the Ping opens only with the
        // state that has already opened the Hello.
        auto intro = runtime.block_on(receive_intro(s.acceptor, s.acceptor_noise, IntroKind::Hello, 5s));
        ASSERT_TRUE(intro) << intro.error().text();
        EXPECT_EQ(intro->name, "Alice");
        EXPECT_EQ(intro->uuid, alice.device_id());
        EXPECT_EQ(intro->intent, core::DialIntent::Auto);
        EXPECT_EQ(intro->features, info.features);

        // The pumps carry on with the same transport: the Ping is the first packet they see,
        // and what they send opens at the other end in turn.
        auto session = start_session(std::move(s.acceptor), std::move(s.acceptor_noise));
        auto first = testing::next_packet(session);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, core::Packet(core::Ping{7, 8}));
        testing::RawPeer dialler(std::move(s.dialler), std::move(s.dialler_noise.transport));
        // RawPeer reads with blocking calls. In the non-blocking round a read could otherwise fail
        // with "would block" when only part of a frame has arrived, and read_packet would return
        // nullopt.
        dialler.socket().non_blocking(false);
        ASSERT_TRUE(session.priority.try_send(core::Pong{7, 9}));
        auto reply = dialler.read_packet();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, core::Packet(core::Pong{7, 9}));
    }
}

// Three different failures reach the caller as "connection closed"; the logged warning is what
// tells a bad frame from a plain close. The 0xc1 byte is sealed with the proper transport, so it
// opens and fails only at decoding, while the 40 raw bytes never open.
TEST_F(SessionSetUp, ReceivingTheIntroReportsSilenceAnEndAndWhatDoesNotOpen) {
    struct Case {
        const char* name;
        std::function<void(testing::RawPeer&)> act;
        const char* error;
        const char* warning;  // logged by the receiving side, or empty
    };
    const Case cases[] = {
        {"silence", [](testing::RawPeer&) {}, "timed out: intro exchange", ""},
        {"the peer closes", [](testing::RawPeer& p) { p.close(); }, "connection closed", ""},
        {"a frame that does not open",
         [](testing::RawPeer& p) { p.send_frame_body(std::vector<std::uint8_t>(40, 0xab)); }, "connection closed",
         "decryption failed, killing session: noise error: decrypt error"},
        {"a frame that does not decode",
         [](testing::RawPeer& p) { p.send_plaintext(std::vector<std::uint8_t>{0xc1}); }, "connection closed",
         "packet decode failed, killing session: "},
        {"a packet that is no intro", [](testing::RawPeer& p) { p.send_packet(core::Ping{1, 2}); },
         "noise error: expected intro packet, got Ping { seq: 1, sent_at_ms: 2 }", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture for each case, so a warning from an earlier row cannot satisfy a later one.
        rt::log::ScopedCapture cap;
        auto s = shake(runtime, alice, bob);
        testing::RawPeer peer(std::move(s.dialler), std::move(s.dialler_noise.transport));
        // Acts before the receiver starts waiting; whatever was sent sits in the socket's buffer
        // until receive_intro reads it.
        c.act(peer);
        auto got = runtime.block_on(receive_intro(s.acceptor, s.acceptor_noise, IntroKind::Hello, 150ms));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        if (*c.warning) {
            bool logged = false;
            for (const auto& r : cap->records()) {
                logged |= r.level == rt::log::Level::Warn && r.target == "tandemdesk_net::session" &&
                          r.message.starts_with(c.warning);
            }
            EXPECT_TRUE(logged) << c.warning;
        }
    }
}

TEST_F(SessionSetUp, AnAbortWhileWaitingForTheIntroStaysAnAbort) {
    auto s = shake(runtime, alice, bob);
    std::optional<std::expected<PeerIntro, NetError>> got;
    auto task = runtime.spawn(
        [](Shaken& sh, std::optional<std::expected<PeerIntro, NetError>>& out) -> asio::awaitable<void> {
            // The 60 s limit is far longer than the test, so a time-out cannot end the wait before
            // the abort does.
            out.emplace(co_await receive_intro(sh.acceptor, sh.acceptor_noise, IntroKind::Hello, 60s));
        }(s, got),
        "intro wait");
    // Gives the task time to reach its wait, so that the abort lands inside receive_intro.
    std::this_thread::sleep_for(50ms);
    task.abort();
    EXPECT_EQ(task.blocking_join(), rt::TaskOutcome::aborted);
    // The optional stays empty only if the cancellation passes through receive_intro. Turning it
    // into an error such as "connection closed" would have filled it.
    EXPECT_FALSE(got) << "the abort was taken for an answer";
}

TEST_F(SessionSetUp, ConnectAndIntroduceSendsHelloAndTakesTheWelcome) {
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    auto shared_alice = std::make_shared<const DeviceIdentity>(alice);
    const IntroInfo alice_info{"Alice", alice.device_id(), {}};
    const IntroInfo bob_info{"Bob", bob.device_id(), {}};
    // The accepting side by hand: handshake, Hello, then a Welcome, or for `mute` none.
    // Either way it keeps the connection until the dialler's next packet, and notes it.
    std::optional<core::Packet> last;
    // Each call serves one connection on the shared acceptor. The flag and the info are copied
    // into the coroutine, since the parameter mute is gone once this lambda returns.
    auto answer = [&](bool mute) {
        return runtime.spawn(
            [](asio::ip::tcp::acceptor& a, const DeviceIdentity& id, IntroInfo info, bool quiet,
               std::optional<core::Packet>& seen) -> asio::awaitable<void> {
                auto socket = co_await a.async_accept(asio::use_awaitable);
                auto noise = co_await handshake_responder(socket, id.private_key().bytes());
                if (!noise) co_return;
                auto hello = co_await receive_intro(socket, *noise, IntroKind::Hello, 5s);
                if (!hello) co_return;
                if (!quiet) {
                    (void)co_await send_intro(socket, noise->transport,
                                              build_intro(info, IntroKind::Welcome, hello->role));
                }
                // Started only after the intro, so the next packet the pumps deliver is the one
                // that follows the Hello.
                auto session = start_session(std::move(socket), std::move(*noise));
                auto next = co_await session.inbound.recv();
                if (next) seen = std::move(*next);
            }(acceptor, bob, bob_info, mute, last),
            "acceptor");
    };

    auto responder = answer(false);
    auto hello = build_intro(alice_info, IntroKind::Hello, core::StreamRole::Video, core::DialIntent::Manual);
    auto dialled = runtime.block_on(connect_and_introduce(acceptor.local_endpoint(), shared_alice, hello));
    ASSERT_TRUE(dialled) << dialled.error().text();
    EXPECT_EQ(dialled->intro.name, "Bob");
    EXPECT_EQ(dialled->intro.uuid, bob.device_id());
    // The acceptor's Welcome repeats the role from the Hello, so Video makes the round trip.
    EXPECT_EQ(dialled->intro.role, core::StreamRole::Video);
    EXPECT_EQ(dialled->session.peer_static, bob.public_key());
    { auto gone = std::move(dialled->session); }  // Goodbye: the acceptor's wait ends
    EXPECT_EQ(responder.blocking_join(), rt::TaskOutcome::completed);
    EXPECT_EQ(last, core::Packet(core::Goodbye{}));
    // Cleared so that the second run has to record a Goodbye of its own.
    last.reset();

    auto quiet = answer(true);
    SessionTimeouts quick;
    quick.intro = 150ms;
    auto silent = runtime.block_on(connect_and_introduce(acceptor.local_endpoint(), shared_alice, hello, {}, quick));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text(), "timed out: intro exchange");
    // A dial that gives up on the Welcome still says Goodbye.
    EXPECT_EQ(quiet.blocking_join(), rt::TaskOutcome::completed);
    EXPECT_EQ(last, core::Packet(core::Goodbye{}));
}

TEST(SessionTimeoutDefaults, AreTheProtocolValues) {
    const SessionTimeouts t;
    EXPECT_EQ(t.connect, 5s);
    EXPECT_EQ(t.handshake, 10s);
    EXPECT_EQ(t.intro, 10s);
    // 256 KiB, that is 256 * 1024 bytes.
    EXPECT_EQ(k_video_send_buffer, 262'144u);
}

// Without brackets the IPv6 case would read "fe80::1:7000", which is itself a valid address, and
// the port could not be told apart.
TEST(EndpointText, BracketsIpv6) {
    EXPECT_EQ(endpoint_text({asio::ip::make_address("192.168.1.20"), 7000}), "192.168.1.20:7000");
    EXPECT_EQ(endpoint_text({asio::ip::make_address("fe80::1"), 7000}), "[fe80::1]:7000");
}

}  // namespace
}  // namespace tandemdesk::net
