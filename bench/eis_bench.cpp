// The EIS input path, on a socket pair in this process:
//
//   BM_EisMotionToSink   a motion message written by the server end until the reader thread
//                        (poll, read, parse, translate, as the portal thread does) has called
//                        the sink with it (p50, p99 in µs)
//   BM_EisParseMotion    one motion message fed to the reader and parsed (ns per message)

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/capture_event.hpp"
#include "platform/portal/eis.hpp"
#include "platform/portal/portal_input.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandemdesk;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t k_server = platform::eis::k_first_server_id;

// Appends one message to out: a 16-byte header holding the id (8 bytes), the length (4) and the
// opcode (4) in host byte order, then the arguments. The length counts the header too, so a motion
// with two floats says 16 + 8 = 24.
void put(Bytes& out, std::uint64_t id, std::uint32_t opcode, const Bytes& args) {
    const auto len = static_cast<std::uint32_t>(16 + args.size());
    // The old end is taken before the resize, so several messages can be packed one after another
    // into the same buffer.
    const auto at = out.size();
    out.resize(at + 16);
    std::memcpy(out.data() + at, &id, 8);
    std::memcpy(out.data() + at + 8, &len, 4);
    std::memcpy(out.data() + at + 12, &opcode, 4);
    out.insert(out.end(), args.begin(), args.end());
}

// Lays the raw bytes of each argument end to end with no padding. The argument's type sets its
// width, which is why callers spell out std::uint32_t{1}; ids are 64-bit and take 8 bytes.
template <typename... T>
Bytes words(T... v) {
    Bytes b;
    (
        [&] {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            b.insert(b.end(), p, p + sizeof v);
        }(),
        ...);
    return b;
}

// A string argument: a length that counts the closing NUL, the bytes, then zeros up to a multiple
// of four. "ei_pointer" gives n = 11, so 4 + 11 = 15 bytes and one zero of padding.
Bytes name(const char* s) {
    const auto n = static_cast<std::uint32_t>(std::strlen(s) + 1);
    Bytes b = words(n);
    b.insert(b.end(), s, s + n);
    while (b.size() % 4 != 0) b.push_back(0);
    return b;
}

// Handshake, a seat with a device and its relative pointer at k_server + 4.
Bytes setup_stream() {
    Bytes out;
    put(out, 0, 0, words(std::uint32_t{1}));
    put(out, 0, 2, words(std::uint32_t{1}, k_server + 1, std::uint32_t{1}));
    put(out, k_server + 1, 1, words(k_server + 2, std::uint32_t{1}));
    put(out, k_server + 2, 3, {});
    put(out, k_server + 2, 4, words(k_server + 3, std::uint32_t{1}));
    // This argument list mixes fixed words with a string, so it is joined by hand: 8 + 16 + 4 = 28
    // bytes.
    Bytes iface = words(k_server + 4);
    const auto n = name("ei_pointer");
    iface.insert(iface.end(), n.begin(), n.end());
    const auto v = words(std::uint32_t{1});
    iface.insert(iface.end(), v.begin(), v.end());
    put(out, k_server + 3, 5, iface);
    put(out, k_server + 3, 6, {});
    return out;
}

Bytes motion(float dx) {
    Bytes out;
    put(out, k_server + 4, 1, words(dx, 0.0f));
    return out;
}

void BM_EisMotionToSink(benchmark::State& state) {
    rt::log::set_max_level(rt::log::Level::Warn);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || !platform::eis::prepare_socket(fds[1])) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int server = fds[0];
    auto [tx, rx] = rt::make_unbounded_channel<platform::CaptureEvent>();
    std::atomic<bool> stop{false};
    // The thread owns the client end through OwnedFd and holds the only sender, while the server
    // end stays with the benchmark. stop is captured by reference, so the thread must be joined
    // before this function returns.
    std::thread reader([&, client = fds[1], sink = platform::CaptureSink(std::move(tx))] {
        platform::eis::Connection c{platform::eis::OwnedFd(client)};
        while (!stop.load()) {
            pollfd p{c.fd(), POLLIN, 0};
            // The 50 ms limit lets the loop look at stop again even when no message comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            auto events = c.read_events();
            if (!events) return;
            for (const auto& e : *events) {
                for (auto& input : platform::translate_eis_input(e)) sink(platform::capture::Input{std::move(input)});
            }
            (void)c.flush();
        }
    });
    // Sent once and not waited for: the stream keeps its order, so the reader meets the set-up
    // before the first motion.
    const auto setup = setup_stream();
    (void)::send(server, setup.data(), setup.size(), MSG_NOSIGNAL);
    std::vector<double> micros;
    float dx = 1;
    for (auto _ : state) {
        dx = -dx;
        const auto m = motion(dx);
        const auto t0 = Clock::now();
        (void)::send(server, m.data(), m.size(), MSG_NOSIGNAL);
        // One motion is in flight at a time, so a sample holds no wait behind earlier motions. The
        // two-second limit turns a lost motion into an error instead of a hang.
        auto got = rx.blocking_recv_for(std::chrono::seconds(2));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!got) {
            state.SkipWithError("no motion reached the sink");
            break;
        }
    }
    // stop is set before the close, and the join comes last; a reader still in poll wakes on the
    // hang-up or at its timeout.
    stop.store(true);
    ::close(server);
    reader.join();
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // With 5000 sorted samples these are indexes 2500 and 4950.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_EisMotionToSink)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_EisParseMotion(benchmark::State& state) {
    platform::eis::Protocol p("tandemdesk");
    p.feed(setup_stream());
    // Draining here also takes out whatever the set-up produced, so the count below starts with
    // motions alone.
    if (!p.drain()) {
        state.SkipWithError("set-up refused");
        return;
    }
    const auto m = motion(1.5f);
    std::size_t events = 0;
    for (auto _ : state) {
        p.feed(m);
        auto r = p.drain();
        events += r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    // One event per iteration is expected; another total means the loop timed something other than
    // parsing one motion.
    if (events != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a motion was not parsed");
}
BENCHMARK(BM_EisParseMotion)->Unit(benchmark::kNanosecond);

}  // namespace
