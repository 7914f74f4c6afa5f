// Session costs over loopback, each printed beside a reference measured in the same run:
//
//   BM_SessionRoundTrip                 Ping to Pong through both pumps and the far runner
//                                       (p50, p99) vs a raw TCP echo of 64 bytes
//   BM_SessionRoundTripUnderHostileLoad the same while 1,000 connections a wave send garbage
//                                       or stall against a listener of the same process
//   BM_ConnectToWelcome                 dial to SessionEstablished (median) vs a raw connect
//                                       plus both sides' handshake crypto in memory, run on
//                                       the dial's own threads
//   BM_TransferChunks                   60 KiB TransferChunks through one session, hashed with
//                                       SHA-256 on arrival, vs ChaCha20-Poly1305 seal plus
//                                       SHA-256 over the same bytes on one core
//   BM_IdleSessionWakeups               context switches per second of this process and of a
//                                       session_peer process over 60 s with one idle session,
//                                       vs both processes without a session. Registered only
//                                       when TD_BENCH_IDLE is set in the environment.
//
// Ratios are session / reference, except for the transfer, where it is session MB/s over
// reference MB/s.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/messages/core_event.hpp"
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

extern char** environ;

namespace td = tandemdesk;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The refusals of the flood would fill the output; only errors are of interest here.
struct QuietLogs {
    QuietLogs() : previous(td::rt::log::max_level()) { td::rt::log::set_max_level(td::rt::log::Level::Error); }
    ~QuietLogs() { td::rt::log::set_max_level(previous); }
    td::rt::log::Level previous;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The q-quantile (0..1) by the nearest rank.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

void counter(benchmark::State& state, const char* name, double value) { state.counters[name] = value; }

// A 64-byte echo over loopback between two plain threads: the floor of a round trip.
struct RawEcho {
    asio::io_context io;
    tcp::socket near{io};
    tcp::socket far{io};
    std::jthread echo;

    RawEcho() {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
        near.set_option(tcp::no_delay(true));
        far.set_option(tcp::no_delay(true));
        echo = std::jthread([this] {
            std::array<std::uint8_t, 64> buf{};
            std::error_code ec;
            while (asio::read(far, asio::buffer(buf), ec) == buf.size()) asio::write(far, asio::buffer(buf), ec);
        });
    }
    ~RawEcho() {
        std::error_code ignored;
        near.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void rounds(std::size_t n, std::vector<double>& out) {
        std::array<std::uint8_t, 64> msg{};
        for (std::size_t i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            asio::write(near, asio::buffer(msg));
            asio::read(near, asio::buffer(msg));
            out.push_back(micros(Clock::now() - t0));
        }
    }
};

// Stands in for the core: takes every event, keeps none.
asio::awaitable<void> drain_events(td::app::CoreEventReceiver events) {
    while (auto ev = co_await events.recv()) {
    }
}

// The two ends of one session in one process, each with a runtime of its own as two
// computers would have. Each end keeps its pumps (and the far one its runner and the
// core's stand-in) on its runtime's home shard, where the program keeps its sessions
// and its core. With `far_runner` the far end answers Pings through its runner.
struct LiveSession {
    // Before the runtimes: the pumps write to them until they have shut down.
    td::net::SessionStats near_stats;
    td::net::SessionStats far_stats;
    td::rt::Runtime near_runtime;
    td::rt::Runtime runtime;  // the far end's, which also serves the listener of the hostile-load run
    td::net::DeviceIdentity alice = td::net::DeviceIdentity::generate();
    td::net::DeviceIdentity bob = td::net::DeviceIdentity::generate();
    td::net::SessionHandle near;
    td::net::SessionHandle far;
    td::rt::ScopedTask runner;
    td::rt::ScopedTask core;

    explicit LiveSession(bool far_runner) {
        tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        tcp::socket a(near_runtime.executor());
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
        auto near_noise = near_runtime.block_on(td::net::handshake_initiator(a, alice.private_key().bytes()));
        responder.blocking_join();
        if (!near_noise || !far_noise || !*far_noise) throw std::runtime_error("bench handshake failed");
        td::net::SessionOptions near_options;
        near_options.stats = &near_stats;
        td::net::SessionOptions far_options;
        far_options.stats = &far_stats;
        near = td::net::start_session(std::move(a), std::move(*near_noise), near_options);
        far = td::net::start_session(std::move(b), std::move(**far_noise), far_options);
        if (far_runner) {
            auto events = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
            core = td::rt::ScopedTask(runtime.spawn(drain_events(std::move(events.receiver)), "bench core"));
            runner = td::rt::ScopedTask(td::rt::spawn(
                far.executor,
                td::app::sessions::run_session(alice.device_id(), 1, std::move(far.inbound), far.priority,
                                               events.sender),
                "bench runner"));
        }
    }
};

// Ping after Ping from a task beside the near pumps, each timed until its Pong is back.
asio::awaitable<void> ping_rounds(td::net::SessionHandle& s, std::uint64_t& seq, std::size_t n,
                                  std::vector<double>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t want = ++seq;
        const auto t0 = Clock::now();
        td::core::Packet ping = td::core::Ping{want, td::rt::now_unix_ms()};
        auto sending = s.priority.send(std::move(ping));
        if (!co_await std::move(sending)) throw std::runtime_error("session ended");
        for (;;) {
            auto p = co_await s.inbound.recv();
            if (!p) throw std::runtime_error("session ended");
            const auto* pong = std::get_if<td::core::Pong>(&*p);
            if (pong && pong->seq == want) break;
        }
        out.push_back(micros(Clock::now() - t0));
    }
}

// Blocks of session round trips and raw round trips in turn, so that both see the same
// machine; the counters give both sets of percentiles and their ratios.
void measure_round_trips(benchmark::State& state, LiveSession& s) {
    RawEcho raw;
    constexpr std::size_t k_blocks = 20;
    constexpr std::size_t k_per_block = 250;
    std::vector<double> session_us;
    std::vector<double> raw_us;
    std::uint64_t seq = 1'000;
    for (auto _ : state) {
        for (std::size_t b = 0; b < k_blocks; ++b) {
            td::rt::spawn(s.near.executor, ping_rounds(s.near, seq, k_per_block, session_us), "bench pings")
                .blocking_join();
            raw.rounds(k_per_block, raw_us);
        }
    }
    const double sp50 = quantile(session_us, 0.50);
    const double sp99 = quantile(session_us, 0.99);
    const double rp50 = quantile(raw_us, 0.50);
    const double rp99 = quantile(raw_us, 0.99);
    counter(state, "session_p50_us", sp50);
    counter(state, "session_p99_us", sp99);
    counter(state, "tcp_p50_us", rp50);
    counter(state, "tcp_p99_us", rp99);
    counter(state, "p50_ratio", sp50 / rp50);
    counter(state, "p99_ratio", sp99 / rp99);
    counter(state, "samples", static_cast<double>(session_us.size()));
}

void BM_SessionRoundTrip(benchmark::State& state) {
    LiveSession s(true);
    measure_round_trips(state, s);
}
BENCHMARK(BM_SessionRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionRoundTripUnderHostileLoad(benchmark::State& state) {
    QuietLogs quiet;
    LiveSession s(true);
    tcp::acceptor acceptor(s.runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    const auto target = acceptor.local_endpoint();
    td::app::sessions::ListenerConfig config;
    config.timeouts.handshake = 300ms;
    auto listener_events = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
    td::rt::ScopedTask drain(s.runtime.spawn(drain_events(std::move(listener_events.receiver)), "bench core"));
    td::app::sessions::ListenerInputs inputs{std::move(acceptor),
                                             s.bob.device_id(),
                                             std::make_shared<const td::net::DeviceIdentity>(s.bob),
                                             td::rt::Watch<std::string>("bench"),
                                             td::rt::Watch<std::vector<std::string>>({}),
                                             listener_events.sender,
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

    measure_round_trips(state, s);
    flood.request_stop();
    flood.join();
    counter(state, "refused_connections", static_cast<double>(refused.load()));
}
BENCHMARK(BM_SessionRoundTripUnderHostileLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both sides of the handshake in memory, as the two ends compute it.
Clock::duration handshake_crypto(const td::net::DeviceIdentity& initiator, const td::net::DeviceIdentity& responder) {
    const auto t0 = Clock::now();
    // The key objects the identities hold, as the dial and the listener use them.
    auto i = td::net::HandshakeState::create(td::net::NoiseRole::Initiator, *initiator.noise_key());
    auto r = td::net::HandshakeState::create(td::net::NoiseRole::Responder, *responder.noise_key());
    if (!i || !r) throw std::runtime_error("handshake set-up failed");
    std::array<std::uint8_t, td::net::k_handshake_buffer_size> message{};
    std::array<std::uint8_t, td::net::k_handshake_buffer_size> payload{};
    for (int step = 0; step < 3; ++step) {
        auto& writer = step % 2 == 0 ? *i : *r;
        auto& reader = step % 2 == 0 ? *r : *i;
        auto written = writer.write_message({}, message);
        if (!written) throw std::runtime_error("handshake write failed");
        if (!reader.read_message(std::span(message).first(*written), payload)) {
            throw std::runtime_error("handshake read failed");
        }
    }
    auto a = td::net::into_transport(std::move(*i));
    auto b = td::net::into_transport(std::move(*r));
    if (!a || !b) throw std::runtime_error("handshake split failed");
    return Clock::now() - t0;
}

// Dial to SessionEstablished (connect, handshake, Hello, Welcome) against a listener in
// the same process; the dialler has a runtime of its own, as another computer would. In
// turn with the reference.
void BM_ConnectToWelcome(benchmark::State& state) {
    td::rt::Runtime runtime;
    td::rt::Runtime dial_runtime;
    auto alice = std::make_shared<const td::net::DeviceIdentity>(td::net::DeviceIdentity::generate());
    auto bob = std::make_shared<const td::net::DeviceIdentity>(td::net::DeviceIdentity::generate());
    auto listener_events = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
    auto dialler_events = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
    td::rt::ScopedTask drain(runtime.spawn(drain_events(std::move(listener_events.receiver)), "bench core"));
    tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    const auto target = acceptor.local_endpoint();
    td::app::sessions::ListenerConfig config;
    config.rate_limit = 1'000'000;  // every iteration dials from the same address
    td::app::sessions::ListenerInputs inputs{std::move(acceptor),
                                             alice->device_id(),
                                             alice,
                                             td::rt::Watch<std::string>("bench"),
                                             td::rt::Watch<std::vector<std::string>>({}),
                                             listener_events.sender,
                                             false};
    td::rt::ScopedTask listener(runtime.spawn(td::app::sessions::listen_loop(std::move(inputs), config)));
    const td::net::IntroInfo info{"bench", bob->device_id(), {}};

    // The reference's connect: a plain listening socket; the kernel completes the
    // connection without an accept.
    asio::io_context io;
    tcp::acceptor plain(io, {asio::ip::address_v4::loopback(), 0});
    plain.listen(4096);

    std::vector<double> welcome_us;
    std::vector<double> connect_us;
    std::vector<double> crypto_us;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            // Timed on the dialler's shard, as the core dials from its own task: the
            // bench thread's hand-overs to and from the runtime are not counted.
            const bool ok = dial_runtime.block_on([&]() -> asio::awaitable<bool> {
                const auto shard = co_await asio::this_coro::executor;
                const auto t0 = Clock::now();
                td::rt::spawn(shard,
                              td::app::sessions::dial_session(info, target, bob, dialler_events.sender,
                                                              alice->device_id(), td::core::DialIntent::Manual, {},
                                                              shard),
                              "bench dial");
                auto ev = co_await dialler_events.receiver.recv();
                welcome_us.push_back(micros(Clock::now() - t0));
                co_return ev && std::holds_alternative<td::app::SessionEstablished>(*ev);
                // the session ends (Goodbye) with the event, before the next dial
            }());
            if (!ok) {
                state.SkipWithError("dial failed");
                return;
            }

            tcp::socket c(io);
            const auto c0 = Clock::now();
            c.connect(plain.local_endpoint());
            connect_us.push_back(micros(Clock::now() - c0));
            c.close();
            tcp::socket accepted(io);
            plain.accept(accepted);

            // On the threads that run the dial's crypto, in turn the dialler's shard and the
            // listener's: a thread that lands on a busier CPU then slows both figures alike.
            auto& crypto_runtime = i % 2 == 0 ? dial_runtime : runtime;
            crypto_us.push_back(micros(crypto_runtime.block_on(
                [&]() -> asio::awaitable<Clock::duration> { co_return handshake_crypto(*bob, *alice); }())));
        }
    }
    const double welcome = quantile(welcome_us, 0.5);
    const double connect = quantile(connect_us, 0.5);
    const double crypto = quantile(crypto_us, 0.5);
    counter(state, "welcome_median_us", welcome);
    counter(state, "connect_median_us", connect);
    counter(state, "crypto_median_us", crypto);
    counter(state, "reference_us", connect + crypto);
    counter(state, "ratio", welcome / (connect + crypto));
}
BENCHMARK(BM_ConnectToWelcome)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t k_chunk = 60 * 1024;
constexpr std::uint32_t k_chunks = 2'000;  // 120 MiB a run

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// What the transfer's receiver does with a chunk: fold it into the stream's SHA-256.
struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx{EVP_MD_CTX_new()};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> out{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
        return out;
    }
};

asio::awaitable<void> send_chunks(td::net::SessionHandle& s, const std::vector<std::uint8_t>& source) {
    for (std::uint32_t seq = 0; seq < k_chunks; ++seq) {
        // As a transfer reads the next piece of its file into a chunk of its own.
        td::core::Packet chunk = td::core::TransferChunk{1, seq, std::vector<std::uint8_t>(source)};
        auto sending = s.priority.send(std::move(chunk));
        if (!co_await std::move(sending)) throw std::runtime_error("session ended");
    }
}

asio::awaitable<void> receive_chunks(td::net::SessionHandle& s, std::array<std::uint8_t, 32>& digest) {
    Sha256 sha;
    for (std::uint32_t n = 0; n < k_chunks; ++n) {
        auto p = co_await s.inbound.recv();
        if (!p) throw std::runtime_error("session ended");
        const auto* chunk = std::get_if<td::core::TransferChunk>(&*p);
        if (!chunk || chunk->seq != n) throw std::runtime_error("chunk out of order");
        sha.update(chunk->data);
    }
    digest = sha.finish();
}

// One core sealing and hashing the same chunks: what a transfer cannot do without.
double reference_mb_per_s(const std::vector<std::uint8_t>& source) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::vector<std::uint8_t> out(source.size() + 16);
    Sha256 sha;
    const auto t0 = Clock::now();
    for (std::uint64_t nonce = 0; nonce < k_chunks; ++nonce) {
        std::array<std::uint8_t, 12> iv{};
        for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        int len = 0;
        EVP_EncryptInit_ex(ctx.get(), nonce == 0 ? EVP_chacha20_poly1305() : nullptr, nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, source.data(), static_cast<int>(source.size()));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + source.size());
        sha.update(source);
        benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(sha.finish());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(k_chunks) * static_cast<double>(source.size()) / seconds / 1e6;
}

void BM_TransferChunks(benchmark::State& state) {
    LiveSession s(false);
    std::vector<std::uint8_t> source(k_chunk);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::vector<double> session_mbps;
    std::vector<double> reference_mbps;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            std::array<std::uint8_t, 32> digest{};
            const auto t0 = Clock::now();
            auto receiver = td::rt::spawn(s.far.executor, receive_chunks(s.far, digest), "bench receiver");
            auto sender = td::rt::spawn(s.near.executor, send_chunks(s.near, source), "bench sender");
            if (receiver.blocking_join() != td::rt::TaskOutcome::completed ||
                sender.blocking_join() != td::rt::TaskOutcome::completed) {
                state.SkipWithError("transfer failed");
                return;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            session_mbps.push_back(static_cast<double>(k_chunks) * static_cast<double>(k_chunk) / seconds / 1e6);
            reference_mbps.push_back(reference_mb_per_s(source));
        }
    }
    const double session = quantile(session_mbps, 0.5);
    const double reference = quantile(reference_mbps, 0.5);
    const double payload = static_cast<double>(session_mbps.size()) * k_chunks * static_cast<double>(k_chunk);
    counter(state, "session_MBps", session);
    counter(state, "seal_sha256_MBps", reference);
    counter(state, "ratio", session / reference);
    counter(state, "frames_per_write", static_cast<double>(s.near_stats.frames_written.load()) /
                                           static_cast<double>(std::max<std::uint64_t>(1, s.near_stats.batches_written.load())));
    counter(state, "read_moved_per_byte", static_cast<double>(s.far_stats.read_bytes_moved.load()) / payload);
}
BENCHMARK(BM_TransferChunks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- idle wake-ups ----

// Context switches of every thread of a process so far.
std::uint64_t context_switches(const std::string& pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// A session_peer child with pipes on its standard input and output.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
    }
    ~PeerProcess() {
        if (stdin_ >= 0) ::close(stdin_);  // end of input: the peer says Goodbye and exits
        int status = 0;
        for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        if (stdout_) std::fclose(stdout_);
    }

    // The next JSON line that has `key` (nullopt at the end of output).
    std::optional<nlohmann::json> line_with(const std::string& key) {
        std::array<char, 4096> buf{};
        while (std::fgets(buf.data(), static_cast<int>(buf.size()), stdout_)) {
            auto j = nlohmann::json::parse(buf.data(), nullptr, false);
            if (!j.is_discarded() && j.contains(key)) return j;
        }
        return std::nullopt;
    }

    std::string pid() const { return std::to_string(pid_); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
};

// The core's part for one session: start its runner beside its pumps, keep the
// priority sender, take every other event.
asio::awaitable<void> idle_core(td::app::CoreEventReceiver events, td::app::CoreEventSender self,
                                std::atomic<bool>& established, std::vector<td::rt::ScopedTask>& runners,
                                std::vector<td::rt::Sender<td::core::Packet>>& keep) {
    while (auto ev = co_await events.recv()) {
        if (auto* up = std::get_if<td::app::SessionEstablished>(&*ev)) {
            keep.push_back(up->session.priority);
            runners.emplace_back(td::rt::spawn(up->session.executor,
                                               td::app::sessions::run_session(up->intro.uuid, 1,
                                                                              std::move(up->session.inbound),
                                                                              up->session.priority, self),
                                               "bench runner"));
            established = true;
        }
    }
}

void BM_IdleSessionWakeups(benchmark::State& state) {
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string peer_bin = (bin / "session_peer").string();
    if (!std::filesystem::exists(peer_bin)) {
        state.SkipWithError("session_peer is not built next to this program");
        return;
    }
    char dir_template[] = "/tmp/td-idle-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    std::optional<nlohmann::json> identity;
    {
        PeerProcess id({peer_bin, "--config-dir", dir, "identity"});
        identity = id.line_with("uuid");
    }
    if (!identity) {
        state.SkipWithError("session_peer gave no identity");
        return;
    }
    const auto peer_uuid = td::core::Uuid::parse(identity->at("uuid").get<std::string>());
    PeerProcess peer({peer_bin, "--config-dir", dir, "listen", "--port", "0"});
    auto listening = peer.line_with("port");
    if (!listening || !peer_uuid) {
        state.SkipWithError("session_peer did not listen");
        return;
    }
    const tcp::endpoint target(asio::ip::address_v4::loopback(), listening->at("port").get<std::uint16_t>());

    // Before the runtime: the core stand-in uses them until the runtime has stopped.
    std::atomic<bool> established{false};
    std::vector<td::rt::ScopedTask> runners;
    std::vector<td::rt::Sender<td::core::Packet>> keep;
    td::rt::Runtime runtime;
    auto events = td::rt::make_channel<td::app::CoreEvent>(td::app::k_core_event_queue);
    td::rt::ScopedTask core(
        runtime.spawn(idle_core(std::move(events.receiver), events.sender, established, runners, keep), "bench core"));
    const std::string self = std::to_string(::getpid());
    constexpr auto k_reference = 15s;
    constexpr auto k_window = 60s;

    for (auto _ : state) {
        // Both processes without a session.
        const auto self0 = context_switches(self);
        const auto peer0 = context_switches(peer.pid());
        std::this_thread::sleep_for(k_reference);
        const auto self1 = context_switches(self);
        const auto peer1 = context_switches(peer.pid());

        auto me = std::make_shared<const td::net::DeviceIdentity>(td::net::DeviceIdentity::generate());
        const auto shard = runtime.next_executor();
        td::rt::spawn(shard,
                      td::app::sessions::dial_session(td::net::IntroInfo{"bench", me->device_id(), {}}, target, me,
                                                      events.sender, *peer_uuid, td::core::DialIntent::Manual, {},
                                                      shard),
                      "bench dial");
        for (int i = 0; i < 100 && !established; ++i) std::this_thread::sleep_for(50ms);
        if (!established) {
            state.SkipWithError("no session");
            return;
        }
        std::this_thread::sleep_for(2s);  // past the intro and the first pings
        const auto self2 = context_switches(self);
        const auto peer2 = context_switches(peer.pid());
        std::this_thread::sleep_for(k_window);
        const auto self3 = context_switches(self);
        const auto peer3 = context_switches(peer.pid());

        const double ref_s = std::chrono::duration<double>(k_reference).count();
        const double win_s = std::chrono::duration<double>(k_window).count();
        counter(state, "self_per_s", static_cast<double>(self3 - self2) / win_s);
        counter(state, "peer_per_s", static_cast<double>(peer3 - peer2) / win_s);
        counter(state, "self_no_session_per_s", static_cast<double>(self1 - self0) / ref_s);
        counter(state, "peer_no_session_per_s", static_cast<double>(peer1 - peer0) / ref_s);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A minute and a quarter of waiting: only on request.
[[maybe_unused]] const bool k_idle_registered = [] {
    if (std::getenv("TD_BENCH_IDLE")) {
        benchmark::RegisterBenchmark("BM_IdleSessionWakeups", BM_IdleSessionWakeups)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
