// Session costs over loopback: the handshake (connect to Welcome), one packet's round trip
// through the pumps and the peer's runner, the same round trip while the listener fends
// off a flood of hostile connections, and the raw TCP round trip of the same machine
// for comparison.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "app/core/core_event.hpp"
#include "app/sessions/dial.hpp"
#include "app/sessions/listener.hpp"
#include "app/sessions/runner.hpp"
#include "core/packet.hpp"
#include "net/identity.hpp"
#include "net/noise.hpp"
#include "net/session_pumps.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace td = tandemdesk;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The refusals of the flood would fill the output; only errors are of interest here.
struct QuietLogs {
    QuietLogs() : previous(td::rt::log::max_level()) { td::rt::log::set_max_level(td::rt::log::Level::Error); }
    ~QuietLogs() { td::rt::log::set_max_level(previous); }
    td::rt::log::Level previous;
};

void BM_RawTcpRoundTrip(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket near(io);
    tcp::socket far(io);
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    near.set_option(tcp::no_delay(true));
    far.set_option(tcp::no_delay(true));
    std::jthread echo([&] {
        std::array<std::uint8_t, 64> buf{};
        std::error_code ec;
        while (asio::read(far, asio::buffer(buf), ec) == buf.size()) asio::write(far, asio::buffer(buf), ec);
    });
    std::array<std::uint8_t, 64> msg{};
    for (auto _ : state) {
        asio::write(near, asio::buffer(msg));
        asio::read(near, asio::buffer(msg));
    }
    near.shutdown(tcp::socket::shutdown_both);
}
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime();

// Two live sessions on loopback; the far one answers Pings through its runner.
struct LiveSession {
    td::rt::Runtime runtime;
    td::net::DeviceIdentity alice = td::net::DeviceIdentity::generate();
    td::net::DeviceIdentity bob = td::net::DeviceIdentity::generate();
    td::net::SessionHandle near;
    td::rt::ScopedTask runner;
    td::rt::Channel<td::app::CoreEvent> far_events = td::rt::make_channel<td::app::CoreEvent>(64);
    std::jthread far_core;

    LiveSession() {
        tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        tcp::socket a(runtime.executor());
        tcp::socket b(runtime.executor());
        a.connect(acceptor.local_endpoint());
        acceptor.accept(b);
        a.set_option(tcp::no_delay(true));
        b.set_option(tcp::no_delay(true));
        std::optional<std::expected<td::net::NoiseSession, td::net::NetError>> far_noise;
        auto responder = runtime.spawn(
            [](tcp::socket& s, const td::net::DeviceIdentity& id,
               std::optional<std::expected<td::net::NoiseSession, td::net::NetError>>& out) -> asio::awaitable<void> {
                auto r = co_await td::net::handshake_responder(s, id.private_key().bytes());
                out.emplace(std::move(r));
            }(b, bob, far_noise));
        auto near_noise = runtime.block_on(td::net::handshake_initiator(a, alice.private_key().bytes()));
        responder.blocking_join();
        near = td::net::start_session(std::move(a), std::move(*near_noise));
        auto far = td::net::start_session(std::move(b), std::move(**far_noise));
        runner = td::rt::ScopedTask(runtime.spawn(td::app::sessions::run_session(
            alice.device_id(), 1, std::move(far.inbound), far.priority, far_events.sender)));
        far_core = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) (void)far_events.receiver.blocking_recv_for(10ms);
        });
    }

    // One Ping from here, its Pong back.
    void round_trip(std::uint64_t seq) {
        (void)near.priority.blocking_send(td::core::Ping{seq, td::rt::now_unix_ms()});
        for (;;) {
            auto p = near.inbound.blocking_recv();
            if (!p) throw std::runtime_error("session ended");
            if (auto* pong = std::get_if<td::core::Pong>(&*p); pong && pong->seq == seq) return;
        }
    }
};

void BM_SessionRoundTrip(benchmark::State& state) {
    LiveSession s;
    std::uint64_t seq = 1'000;
    for (auto _ : state) s.round_trip(++seq);
}
BENCHMARK(BM_SessionRoundTrip)->UseRealTime();

// The same round trip while 1,000 connections a wave send garbage or stall against a
// listener of the same process.
void BM_SessionRoundTripUnderHostileLoad(benchmark::State& state) {
    QuietLogs quiet;
    LiveSession s;
    tcp::acceptor acceptor(s.runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    const auto target = acceptor.local_endpoint();
    td::app::sessions::ListenerConfig config;
    config.timeouts.handshake = 300ms;
    td::app::sessions::ListenerInputs inputs{std::move(acceptor),
                                             s.bob.device_id(),
                                             std::make_shared<const td::net::DeviceIdentity>(s.bob),
                                             td::app::sessions::Watch<std::string>("bench"),
                                             td::app::sessions::Watch<std::vector<std::string>>({}),
                                             s.far_events.sender,
                                             false};
    td::rt::ScopedTask listener(s.runtime.spawn(td::app::sessions::listen_loop(std::move(inputs), config)));

    std::atomic<std::uint64_t> refused{0};
    std::jthread flood([&](std::stop_token st) {
        asio::io_context io;
        const std::vector<std::uint8_t> garbage[] = {{0x14, 0, 0, 0, 0}, {0x15, 0xff, 0xff, 0xff, 0xff}, {}};
        for (int wave = 0; !st.stop_requested(); ++wave) {
            std::vector<tcp::socket> sockets;
            for (int i = 0; i < 100 && !st.stop_requested(); ++i) {
                tcp::socket c(io);
                std::error_code ec;
                c.open(tcp::v4(), ec);
                c.bind({asio::ip::make_address(fmt::format("127.8.{}.{}", wave % 200, 1 + i % 5)), 0}, ec);
                c.connect(target, ec);
                if (ec) continue;
                const auto& bytes = garbage[i % std::size(garbage)];
                if (!bytes.empty()) asio::write(c, asio::buffer(bytes), ec);
                sockets.push_back(std::move(c));
            }
            for (auto& c : sockets) {
                std::array<std::uint8_t, 16> sink{};
                std::error_code ec;
                (void)c.read_some(asio::buffer(sink), ec);  // returns when we close it
                refused += ec ? 1 : 0;
            }
        }
    });
    std::this_thread::sleep_for(200ms);  // let the flood get going

    std::uint64_t seq = 1'000;
    for (auto _ : state) s.round_trip(++seq);
    flood.request_stop();
    flood.join();
    state.counters["refused_connections"] = static_cast<double>(refused.load());
}
BENCHMARK(BM_SessionRoundTripUnderHostileLoad)->UseRealTime();

// Connect, handshake, Hello and Welcome: until the dialling side holds a session.
void BM_HandshakeToWelcome(benchmark::State& state) {
    td::rt::Runtime runtime;
    auto alice = std::make_shared<const td::net::DeviceIdentity>(td::net::DeviceIdentity::generate());
    auto bob = std::make_shared<const td::net::DeviceIdentity>(td::net::DeviceIdentity::generate());
    auto listener_events = td::rt::make_channel<td::app::CoreEvent>(64);
    auto dialler_events = td::rt::make_channel<td::app::CoreEvent>(64);
    tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    const auto target = acceptor.local_endpoint();
    td::app::sessions::ListenerConfig config;
    config.rate_limit = 1'000'000;  // every iteration dials from the same address
    td::app::sessions::ListenerInputs inputs{std::move(acceptor),
                                             alice->device_id(),
                                             alice,
                                             td::app::sessions::Watch<std::string>("bench"),
                                             td::app::sessions::Watch<std::vector<std::string>>({}),
                                             listener_events.sender,
                                             false};
    td::rt::ScopedTask listener(runtime.spawn(td::app::sessions::listen_loop(std::move(inputs), config)));
    std::jthread listener_core([&](std::stop_token st) {
        while (!st.stop_requested()) (void)listener_events.receiver.blocking_recv_for(10ms);
    });
    const td::net::IntroInfo info{"bench", bob->device_id(), {}};

    for (auto _ : state) {
        runtime.spawn(td::app::sessions::dial_session(info, target, bob, dialler_events.sender, alice->device_id(),
                                                      td::core::DialIntent::Manual));
        auto ev = dialler_events.receiver.blocking_recv();
        if (!ev || !std::holds_alternative<td::app::SessionEstablished>(*ev)) {
            state.SkipWithError("dial failed");
            break;
        }
    }
}
BENCHMARK(BM_HandshakeToWelcome)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
