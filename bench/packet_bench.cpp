// Packet codec cost per operation: the input hot path (MouseMove, KeyDown) and a full
// transfer chunk. Encoding reuses one buffer, as a session's write side does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/packet.hpp"

namespace {

using namespace tandemdesk::core;

// The payload is 48 KiB. Multiplying by 31 and keeping the low byte runs through all 256 values
// before repeating: index 9 gives 279, stored as 23.
Packet chunk_packet() {
    Bytes data(49'152);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    return TransferChunk{.id = 12, .seq = 345, .data = std::move(data)};
}

void encode_loop(benchmark::State& state, const Packet& p) {
    // Declared outside the loop and filled by one untimed encode, so the buffer's first growth is
    // not part of the measured passes.
    std::vector<std::uint8_t> buf;
    (void)encode_packet(p, buf);
    for (auto _ : state) {
        auto ok = encode_packet(p, buf);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buf.data());
    }
    // Counts encoded bytes rather than payload bytes, from the size the buffer has after the last
    // pass.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void decode_loop(benchmark::State& state, const Packet& p) {
    std::vector<std::uint8_t> buf;
    // This one untimed encode supplies the input for every timed decode.
    if (!encode_packet(p, buf)) {
        state.SkipWithError("encode failed");
        return;
    }
    for (auto _ : state) {
        auto back = decode_packet(buf);
        if (!back) {
            state.SkipWithError("decode failed");
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

// The argument becomes a temporary Packet that lives until encode_loop returns, so the reference
// stays valid and building the packet is not timed.
void BM_EncodeMouseMove(benchmark::State& s) { encode_loop(s, MouseMove{.seq = 123456, .dx = 3.5, .dy = -1.25}); }
void BM_DecodeMouseMove(benchmark::State& s) { decode_loop(s, MouseMove{.seq = 123456, .dx = 3.5, .dy = -1.25}); }
void BM_EncodeKeyDown(benchmark::State& s) { encode_loop(s, KeyDown{.seq = 123457, .keycode = 4, .modifiers = 2}); }
void BM_DecodeKeyDown(benchmark::State& s) { decode_loop(s, KeyDown{.seq = 123457, .keycode = 4, .modifiers = 2}); }
void BM_EncodeTransferChunk(benchmark::State& s) { encode_loop(s, chunk_packet()); }
void BM_DecodeTransferChunk(benchmark::State& s) { decode_loop(s, chunk_packet()); }

BENCHMARK(BM_EncodeMouseMove);
BENCHMARK(BM_DecodeMouseMove);
BENCHMARK(BM_EncodeKeyDown);
BENCHMARK(BM_DecodeKeyDown);
BENCHMARK(BM_EncodeTransferChunk);
BENCHMARK(BM_DecodeTransferChunk);

}  // namespace
