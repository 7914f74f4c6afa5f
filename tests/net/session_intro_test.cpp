#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "core/packet.hpp"
#include "net/device_name.hpp"
#include "net/dial.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "net/session_fixture.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::net {
namespace {

using namespace std::chrono_literals;

TEST(CleanDeviceName, MakesPeerNamesSafeToShow) {
    struct Case {
        std::string in;
        std::string out;
    };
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
    for (int i = 0; i < 65; ++i) wide += "\u00e9";
    std::string cut;
    for (int i = 0; i < 63; ++i) cut += "\u00e9";
    EXPECT_EQ(clean_device_name(wide), cut + "\u2026");
    // Bytes that are not UTF-8 show as replacement characters, not as raw bytes.
    EXPECT_EQ(clean_device_name("ab\xff" "cd"), "ab\uFFFDcd");
}

class IntroChecks : public ::testing::Test {
protected:
    DeviceIdentity peer = DeviceIdentity::generate();
    IntroInfo info{"  Peer\tDesk ", peer.device_id(), {"pref:hide-stats-overlay"}};
};

TEST_F(IntroChecks, AHelloOrWelcomeFromTheKeyItClaimsYieldsThePeerIntro) {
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
    EXPECT_EQ(from_welcome->intent, core::DialIntent::Manual);
    EXPECT_EQ(from_welcome->role, core::StreamRole::Control);
}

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
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(IntroChecks, OsTextsMapExactly) {
    const std::pair<const char*, core::OsKind> cases[] = {
        {"macos", core::OsKind::MacOs}, {"windows", core::OsKind::Windows}, {"linux", core::OsKind::Linux},
        {"Linux", core::OsKind::Unknown}, {"", core::OsKind::Unknown},   {"beos", core::OsKind::Unknown},
    };
    for (const auto& [os, kind] : cases) {
        core::Hello hello{"n", os, "9.9.9", peer.device_id(), {}, core::StreamRole::Control, core::DialIntent::Auto};
        auto r = check_intro(hello, IntroKind::Hello, peer.public_key());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->os, kind) << os;
        EXPECT_EQ(r->app_version, "9.9.9");
    }
}

class SessionSetUp : public ::testing::Test {
protected:
    rt::Runtime runtime;
    DeviceIdentity alice = DeviceIdentity::generate();
    DeviceIdentity bob = DeviceIdentity::generate();
};

TEST_F(SessionSetUp, IntroExchangeReportsSilenceAndAClosedSession) {
    auto [session, peer] = testing::raw_pair(runtime, alice, bob);
    auto silent = runtime.block_on(intro_exchange(session, IntroKind::Hello, 100ms));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text(), "timed out: intro exchange");

    peer.close();
    auto closed = runtime.block_on(intro_exchange(session, IntroKind::Hello, 5s));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "connection closed");
}

TEST_F(SessionSetUp, ConnectPeerFailsWithTheTextOfItsPhase) {
    auto shared = std::make_shared<const DeviceIdentity>(alice);

    // A port nobody listens on.
    asio::ip::tcp::endpoint closed_port;
    {
        asio::ip::tcp::acceptor probe(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        closed_port = probe.local_endpoint();
    }
    auto refused = runtime.block_on(connect_peer(closed_port, shared));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), NetError::Kind::Io);
    EXPECT_TRUE(dial_error_text(refused.error()).starts_with("io error: ")) << dial_error_text(refused.error());

    // A peer that accepts the connection and then says nothing.
    asio::ip::tcp::acceptor mute(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    SessionTimeouts quick;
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
    std::optional<asio::ip::tcp::socket> accepted;
    auto task = runtime.spawn(
        [](asio::ip::tcp::acceptor& a, const DeviceIdentity& id, std::optional<asio::ip::tcp::socket>& sock,
           std::optional<std::expected<NoiseSession, NetError>>& out) -> asio::awaitable<void> {
            sock.emplace(co_await a.async_accept(asio::use_awaitable));
            out.emplace(co_await handshake_responder(*sock, id.private_key().bytes()));
        }(acceptor, alice, accepted, responder),
        "responder");
    auto session = runtime.block_on(connect_peer(acceptor.local_endpoint(), shared_bob, k_video_send_buffer));
    task.blocking_join();
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_TRUE(responder && *responder);
    EXPECT_EQ(session->peer_static, alice.public_key());
    EXPECT_EQ(session->handshake_hash, (*responder)->handshake_hash);
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "could not bound the video send buffer"));
}

TEST(SessionTimeoutDefaults, AreTheProtocolValues) {
    const SessionTimeouts t;
    EXPECT_EQ(t.connect, 5s);
    EXPECT_EQ(t.handshake, 10s);
    EXPECT_EQ(t.intro, 10s);
    EXPECT_EQ(k_video_send_buffer, 262'144u);
}

TEST(EndpointText, BracketsIpv6) {
    EXPECT_EQ(endpoint_text({asio::ip::make_address("192.168.1.20"), 7000}), "192.168.1.20:7000");
    EXPECT_EQ(endpoint_text({asio::ip::make_address("fe80::1"), 7000}), "[fe80::1]:7000");
}

}  // namespace
}  // namespace tandemdesk::net
