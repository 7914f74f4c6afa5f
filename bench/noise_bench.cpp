// Cost of the Noise channel: a whole XX handshake in memory, and sealing/opening one
// transport message of typical sizes (an input packet, a clipboard chunk, the cap).

#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/noise.hpp"

namespace {

using namespace tandemdesk::net;

std::array<std::uint8_t, 32> random_key() {
    std::array<std::uint8_t, 32> key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    return key;
}

// {initiator's session, responder's session}; empty sessions if anything failed.
std::pair<NoiseSession, NoiseSession> handshake(const std::array<std::uint8_t, 32>& a,
                                                const std::array<std::uint8_t, 32>& b) {
    auto initiator = HandshakeState::create(NoiseRole::Initiator, a);
    auto responder = HandshakeState::create(NoiseRole::Responder, b);
    if (!initiator || !responder) return {};
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? *initiator : *responder;
        auto& reader = i % 2 == 0 ? *responder : *initiator;
        auto written = writer.write_message({}, message);
        if (!written || !reader.read_message(std::span(message.data(), *written), payload)) return {};
    }
    auto first = into_transport(std::move(*initiator));
    auto second = into_transport(std::move(*responder));
    if (!first || !second) return {};
    return {std::move(*first), std::move(*second)};
}

void BM_NoiseHandshake(benchmark::State& state) {
    const auto a = random_key();
    const auto b = random_key();
    for (auto _ : state) {
        auto sessions = handshake(a, b);
        benchmark::DoNotOptimize(sessions.first.handshake_hash);
    }
}
BENCHMARK(BM_NoiseHandshake);

void BM_NoiseSealOpen(benchmark::State& state) {
    auto [sender, receiver] = handshake(random_key(), random_key());
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> opened;
    for (auto _ : state) {
        if (!noise_encrypt(sender.transport, plaintext, sealed) || !noise_decrypt(receiver.transport, sealed, opened)) {
            state.SkipWithError("seal or open failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NoiseSealOpen)->Arg(32)->Arg(1'024)->Arg(65'519);

}  // namespace
