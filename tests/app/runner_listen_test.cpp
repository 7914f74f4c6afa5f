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
#include <string>
#include <variant>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "app/core/core_event.hpp"
#include "app/sessions/dial.hpp"
#include "app/sessions/listen_guard.hpp"
#include "app/sessions/listener.hpp"
#include "app/sessions/runner.hpp"
#include "app/sessions/waiting_send.hpp"
#include "core/packet.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"
#include "net/noise.hpp"
#include "net/session_fixture.hpp"
#include "net/session_pumps.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::app::sessions {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;
using tcp = asio::ip::tcp;

// True when the other end closes (or resets) the connection within `limit`.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 2048> sink{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{s.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        std::error_code ec;
        if (s.read_some(asio::buffer(sink), ec) == 0 || ec) return true;
    }
}

template <typename T>
T* event_as(std::optional<CoreEvent>& e) {
    return e ? std::get_if<T>(&*e) : nullptr;
}

class Sessions : public ::testing::Test {
protected:
    // Starts the listener on 127.0.0.1 with its own core event channel.
    std::uint16_t listen(ListenerConfig config = quick_listener(), bool restrict_to_lan = false) {
        tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        const auto port = acceptor.local_endpoint().port();
        ListenerInputs inputs{std::move(acceptor), alice->device_id(), alice, name, features,
                              listener_events.sender, restrict_to_lan};
        listener = rt::ScopedTask(runtime.spawn(listen_loop(std::move(inputs), config), "listener"));
        listen_port = port;
        return port;
    }
    tcp::endpoint listen_address() const { return {asio::ip::address_v4::loopback(), listen_port}; }

    static ListenerConfig quick_listener() {
        ListenerConfig c;
        c.timeouts.handshake = 2s;
        c.timeouts.intro = 2s;
        return c;
    }

    void dial(core::DeviceId expected, core::DialIntent intent = core::DialIntent::Manual) {
        net::IntroInfo info{"Bob\x01", bob->device_id(), {}};
        runtime.spawn(dial_session(info, listen_address(), bob, dialler_events.sender, expected, intent), "dial");
    }

    static std::optional<CoreEvent> next(rt::Channel<CoreEvent>& ch, std::chrono::milliseconds limit = 5s) {
        auto r = ch.receiver.blocking_recv_for(limit);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // A plain client socket from `source` (any 127.x.y.z) to the listener.
    tcp::socket connect_from(const char* source = "127.0.0.1") {
        tcp::socket s(runtime.executor());
        s.open(tcp::v4());
        s.bind({asio::ip::make_address(source), 0});
        s.connect(listen_address());
        return s;
    }

    rt::Runtime runtime;
    std::shared_ptr<const net::DeviceIdentity> alice =
        std::make_shared<const net::DeviceIdentity>(net::DeviceIdentity::generate());
    std::shared_ptr<const net::DeviceIdentity> bob =
        std::make_shared<const net::DeviceIdentity>(net::DeviceIdentity::generate());
    Watch<std::string> name{"Alice  Desk"};
    Watch<std::vector<std::string>> features{{"pref:hide-stats-overlay"}};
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
    auto* d = event_as<SessionEstablished>(at_dialler);
    auto* l = event_as<SessionEstablished>(at_listener);
    ASSERT_TRUE(d && l);

    EXPECT_EQ(d->intro.name, "Alice Desk");
    EXPECT_EQ(d->intro.uuid, alice->device_id());
    EXPECT_EQ(d->intro.features, std::vector<std::string>{"pref:hide-stats-overlay"});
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
    EXPECT_EQ(d->session.handshake_hash, l->session.handshake_hash);

    // Both cores start their runners: pings flow both ways.
    RunnerConfig fast;
    fast.ping_period = 50ms;
    rt::ScopedTask dialler_runner(runtime.spawn(run_session(alice->device_id(), 1, std::move(d->session.inbound),
                                                            d->session.priority, dialler_events.sender, fast)));
    rt::ScopedTask listener_runner(runtime.spawn(run_session(bob->device_id(), 1, std::move(l->session.inbound),
                                                             l->session.priority, listener_events.sender, fast)));
    for (auto* ch : {&dialler_events, &listener_events}) {
        bool round_trip = false;
        bool ping_age = false;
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
    for (int i = 0; i < 200 && !closed_by_peer; ++i) {
        auto e = next(listener_events);
        ASSERT_TRUE(e);
        if (auto* c = event_as<SessionClosed>(e)) closed_by_peer = c->by_peer;
    }
    EXPECT_TRUE(closed_by_peer);
}

TEST_F(Sessions, ADialAnsweredByAnotherComputerFailsAndClosesThatSession) {
    listen();
    const auto carol = net::DeviceIdentity::generate();
    dial(carol.device_id());

    auto failed = next(dialler_events);
    auto* f = event_as<DialFailed>(failed);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->uuid, carol.device_id());
    EXPECT_EQ(f->error, fmt::format("127.0.0.1:{} answered as a different device ({})", listen_port,
                                    alice->device_id().to_string()));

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
        tcp::acceptor probe(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        nobody = probe.local_endpoint();
    }
    tcp::acceptor mute(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    net::SessionTimeouts quick;
    quick.handshake = 200ms;
    const auto target = alice->device_id();
    net::IntroInfo info{"Bob", bob->device_id(), {}};

    runtime.spawn(dial_session(info, nobody, bob, dialler_events.sender, target, core::DialIntent::Manual, quick));
    auto refused = next(dialler_events);
    ASSERT_TRUE(event_as<DialFailed>(refused));
    EXPECT_EQ(std::get<DialFailed>(*refused).uuid, target);
    EXPECT_EQ(std::get<DialFailed>(*refused).error, "io error: Connection refused");

    runtime.spawn(dial_session(info, mute.local_endpoint(), bob, dialler_events.sender, target,
                               core::DialIntent::Manual, quick));
    auto silent = next(dialler_events);
    ASSERT_TRUE(event_as<DialFailed>(silent));
    EXPECT_EQ(std::get<DialFailed>(*silent).error, "timed out: noise handshake");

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
    EXPECT_FALSE(next(listener_events, 100ms));
}

// Accepts one connection and answers its Hello with a Welcome of the given role.
asio::awaitable<void> answer_with_role(tcp::acceptor& acceptor, const net::DeviceIdentity& id, core::StreamRole role,
                                       std::optional<net::SessionHandle>& kept) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto noise = co_await net::handshake_responder(socket, id.private_key().bytes());
    if (!noise) co_return;
    auto session = net::start_session(std::move(socket), std::move(*noise));
    auto intro = co_await net::intro_exchange(session, net::IntroKind::Hello);
    if (!intro) co_return;
    auto welcome = net::build_intro({"Liar", id.device_id(), {}}, net::IntroKind::Welcome, role);
    co_await send_waiting(session.priority, welcome);
    kept = std::move(session);
}

TEST_F(Sessions, AVideoDialAnsweredWithTheControlRoleFails) {
    tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    std::optional<net::SessionHandle> kept;
    auto peer = runtime.spawn(answer_with_role(acceptor, *alice, core::StreamRole::Control, kept));
    net::IntroInfo info{"Bob", bob->device_id(), {}};
    runtime.spawn(dial_video_session(info, acceptor.local_endpoint(), bob, dialler_events.sender, alice->device_id()));
    auto failed = next(dialler_events);
    ASSERT_TRUE(event_as<VideoDialFailed>(failed));
    EXPECT_EQ(std::get<VideoDialFailed>(*failed).uuid, alice->device_id());
    EXPECT_EQ(std::get<VideoDialFailed>(*failed).error, "noise error: peer did not accept the video role");
    peer.blocking_join();
}

// What a misbehaving peer does once connected; `handshake` says whether it completes
// the Noise handshake first.
struct Misbehaviour {
    const char* name;
    bool handshake;
    std::function<void(net::testing::RawPeer&, const net::DeviceIdentity& self)> act;
    const char* error;  // the display text in the accept warning
};

class SessionsRefuse : public Sessions, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(SessionsRefuse, EndTheConnectionWithTheTextAndNoCoreEvent) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.timeouts.handshake = 300ms;
    config.timeouts.intro = 300ms;
    config.timeouts.session.linger = 200ms;
    config.timeouts.session.check_period = 50ms;
    listen(config);

    auto socket = connect_from();
    const auto local = socket.local_endpoint();
    const auto mallory = net::DeviceIdentity::generate();
    std::optional<net::NoiseSession> noise;
    if (GetParam().handshake) {
        auto r = runtime.block_on(net::handshake_initiator(socket, mallory.private_key().bytes()));
        ASSERT_TRUE(r) << r.error().text();
        noise = std::move(*r);
    }
    net::testing::RawPeer peer(std::move(socket), noise ? std::move(noise->transport) : net::TransportState{});
    GetParam().act(peer, mallory);

    const std::string expected =
        fmt::format("incoming connection from 127.0.0.1:{} failed: {}", local.port(), GetParam().error);
    EXPECT_TRUE(eventually([&] { return cap->contains(rt::log::Level::Warn, expected); })) << expected;
    EXPECT_TRUE(peer.sees_end(5s));
    EXPECT_FALSE(next(listener_events, 100ms));
    for (const auto& r : cap->records()) {
        if (r.message == expected) {
            EXPECT_EQ(r.target, "tandemdesk_app::sessions");
        }
    }
}

core::Packet hello_claiming(core::DeviceId claimed) {
    return net::build_intro({"Mallory", claimed, {}}, net::IntroKind::Hello, core::StreamRole::Control);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SessionsRefuse,
    ::testing::Values(
        Misbehaviour{"WelcomeFirst", true,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity& self) {
                         p.send_packet(net::build_intro({"Mallory", self.device_id(), {}}, net::IntroKind::Welcome,
                                                        core::StreamRole::Control));
                     },
                     "noise error: intro packet mismatch"},
        Misbehaviour{"ClaimsAnotherUuid", true,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity& self) {
                         (void)self;
                         p.send_packet(hello_claiming(net::DeviceIdentity::generate().device_id()));
                     },
                     "noise error: peer's claimed UUID does not match its key"},
        Misbehaviour{"NoIntro", true,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) { p.send_packet(core::Ping{1, 2}); },
                     "noise error: expected intro packet, got Ping { seq: 1, sent_at_ms: 2 }"},
        Misbehaviour{"SilentAfterHandshake", true, [](net::testing::RawPeer&, const net::DeviceIdentity&) {},
                     "timed out: intro exchange"},
        Misbehaviour{"WrongVersionByte", false,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) {
                         const std::vector<std::uint8_t> bytes{0x14, 32, 0, 0, 0};
                         p.send_bytes(bytes);
                     },
                     "protocol version mismatch (peer speaks v20) — update Tandemdesk on both machines"},
        Misbehaviour{"OversizedHandshakeFrame", false,
                     [](net::testing::RawPeer& p, const net::DeviceIdentity&) {
                         const std::vector<std::uint8_t> bytes{0x15, 0x01, 0x04, 0, 0};  // 1,025
                         p.send_bytes(bytes);
                     },
                     "frame too large: 1025 bytes (max 1048576)"},
        Misbehaviour{"StallsTheHandshake", false, [](net::testing::RawPeer&, const net::DeviceIdentity&) {},
                     "timed out: noise handshake"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Sessions, TheEleventhConnectionFromOneAddressInAWindowIsRefused) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.rate_window = 600ms;
    config.max_handshakes = 100;
    config.timeouts.handshake = 10s;  // the counted ones stall throughout
    listen(config);

    std::vector<tcp::socket> held;
    for (int i = 0; i < 10; ++i) held.push_back(connect_from("127.0.0.2"));  // ten ports, one window
    auto eleventh = connect_from("127.0.0.2");
    EXPECT_TRUE(closed_within(eleventh, 2s));
    EXPECT_TRUE(cap->contains(rt::log::Level::Warn, "handshake rate limit hit for 127.0.0.2 — dropping connection"));
    for (auto& s : held) EXPECT_FALSE(closed_within(s, 10ms));

    auto other_address = connect_from("127.0.0.3");
    EXPECT_FALSE(closed_within(other_address, 300ms));

    // A new window opens once the old one is over.
    std::this_thread::sleep_for(700ms);
    cap.sink().clear();
    auto later = connect_from("127.0.0.2");
    EXPECT_FALSE(closed_within(later, 300ms));
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "handshake rate limit hit"));
}

TEST_F(Sessions, TheSeventeenthStalledHandshakeIsRefusedUntilASlotFrees) {
    rt::log::ScopedCapture cap;
    ListenerConfig config = quick_listener();
    config.rate_limit = 1000;
    config.timeouts.handshake = 800ms;
    listen(config);

    std::vector<tcp::socket> stalled;
    for (int i = 0; i < 16; ++i) stalled.push_back(connect_from());
    std::this_thread::sleep_for(200ms);  // well inside the handshake time-out
    EXPECT_FALSE(cap->contains(rt::log::Level::Warn, "handshake capacity reached"));
    auto seventeenth = connect_from();
    const auto port = seventeenth.local_endpoint().port();
    EXPECT_TRUE(closed_within(seventeenth, 2s));
    EXPECT_TRUE(cap->contains(rt::log::Level::Warn,
                              fmt::format("handshake capacity reached — dropping connection from 127.0.0.1:{}", port)));

    // The stalled handshakes time out and give their slots back: a real dial succeeds.
    for (auto& s : stalled) EXPECT_TRUE(closed_within(s, 5s));
    dial(alice->device_id());
    auto up = next(dialler_events);
    EXPECT_TRUE(event_as<SessionEstablished>(up));
}

TEST_F(Sessions, TheLocalNetworkFilterLetsLoopbackIn) {
    listen(quick_listener(), true);
    dial(alice->device_id());
    auto up = next(dialler_events);
    EXPECT_TRUE(event_as<SessionEstablished>(up));
}

TEST_F(Sessions, HostileConnectionsAreRefusedWhileASessionGoesOnAndNoDescriptorLeaks) {
    ListenerConfig config = quick_listener();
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
    std::atomic<int> round_trips{0};
    std::atomic<int> closes{0};
    std::atomic<int> other_events{0};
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
            other_events += !std::holds_alternative<RoundTrip>(*r) && !std::holds_alternative<PingAge>(*r);
        }
    });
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
            wave_sockets.push_back(connect_from(source.c_str()));
            const auto& bytes = kinds[i % std::size(kinds)];
            if (!bytes.empty()) asio::write(wave_sockets.back(), asio::buffer(bytes));
        }
        for (auto& s : wave_sockets) refused += closed_within(s, 5s);
        EXPECT_GT(round_trips, trips_before) << "the session stalled during wave " << wave;
    }
    EXPECT_EQ(refused, 1000);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(other_events, 0);
    EXPECT_TRUE(eventually([&] { return net::testing::open_descriptors() == baseline; }, 5s))
        << net::testing::open_descriptors() << " open, " << baseline << " before";
    counter.request_stop();
    listener_core.request_stop();
}

TEST(LocalNetwork, CoversThePrivateLinkLocalAndSharedRanges) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true}, {"10.1.2.3", true},     {"172.31.0.1", true},       {"169.254.9.9", true},
        {"100.64.0.1", true},   {"127.0.0.1", true},    {"172.32.0.1", false},      {"100.128.0.1", false},
        {"203.0.113.7", false}, {"8.8.8.8", false},     {"::1", true},              {"fe80::1", true},
        {"fd12::1", true},      {"fc00::1", true},      {"2001:db8::1", false},     {"fec0::1", false},
        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
    };
    for (const auto& [ip, local] : cases) EXPECT_EQ(is_local_network(asio::ip::make_address(ip)), local) << ip;
}

TEST(HandshakeRates, CountTenPerAddressPerWindowAndSweepOldWindows) {
    using Clock = HandshakeRateTable::Clock;
    HandshakeRateTable table(60s, 10);
    const auto t0 = Clock::time_point{} + 1000h;
    const auto a = asio::ip::make_address("192.168.1.5");
    const auto b = asio::ip::make_address("192.168.1.6");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.admit(a, t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(table.admit(a, t0 + 30s));
    EXPECT_FALSE(table.admit(a, t0 + 60s));  // exactly 60 s is still the same window
    EXPECT_FALSE(table.admit(asio::ip::make_address("::ffff:192.168.1.5"), t0 + 59s));
    EXPECT_TRUE(table.admit(b, t0 + 59s));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.admit(a, t0 + 60s + 1ns));  // a new window; the refused ones were not counted
    for (int i = 1; i < 10; ++i) EXPECT_TRUE(table.admit(a, t0 + 61s));
    EXPECT_FALSE(table.admit(a, t0 + 61s));
    // b's window ran out at 119 s; the next counted connection sweeps it away.
    EXPECT_TRUE(table.admit(asio::ip::make_address("10.0.0.1"), t0 + 120s));
    EXPECT_EQ(table.size(), 2u);
}

TEST(ListenerConfigDefaults, AreTheProtocolValues) {
    const ListenerConfig c;
    EXPECT_EQ(c.rate_window, 60s);
    EXPECT_EQ(c.rate_limit, 10u);
    EXPECT_EQ(c.max_handshakes, 16u);
    EXPECT_EQ(c.accept_retry, 1s);
    EXPECT_EQ(c.timeouts.handshake, 10s);
    EXPECT_EQ(c.timeouts.intro, 10s);
}

TEST(StagingFolder, IsRemovedWithEverythingInItAndAMissingOneIsNoError) {
    rt::Runtime runtime;
    rt::log::ScopedCapture cap;
    const auto root = std::filesystem::temp_directory_path() /
                      fmt::format("td-staging-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    const auto partial = root / ".partial";
    std::filesystem::create_directories(partial / "peer" / "7");
    std::ofstream(partial / "peer" / "7" / "chunk.bin") << "data";

    runtime.block_on(remove_staging_folder(runtime, partial));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_TRUE(std::filesystem::exists(root));
    runtime.block_on(remove_staging_folder(runtime, partial));
    EXPECT_TRUE(cap->records().empty());
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tandemdesk::app::sessions
