// Cost of the Noise channel: a whole XX handshake in memory, and sealing/opening one
// transport message of typical sizes (an input packet, a clipboard chunk, the cap).
//
// BM_NoiseHandshakeAgainstReference sets the handshake beside the way keys were handled
// before each key became one libcrypto object: a fresh EVP_PKEY from raw bytes for every
// DH and every public-key derivation, over the same steps on the same SymmetricState.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "net/noise.hpp"

namespace {

using namespace tandemdesk::net;
using Key = std::array<std::uint8_t, 32>;

// Any 32 bytes will do as an X25519 private key, so the random bytes need no further check or
// shaping.
Key random_key() {
    Key key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    return key;
}

// Ephemeral private keys to replay instead of random ones: {initiator's, responder's}.
using FixedEphemerals = std::optional<std::pair<Key, Key>>;

// Passes the three XX messages between both sides through one buffer. The states come in by value
// because they are used up at the end; a failure at any step gives a pair of empty sessions.
std::pair<NoiseSession, NoiseSession> run_handshake(HandshakeState initiator, HandshakeState responder,
                                                    const FixedEphemerals& fixed = {}) {
    // This must come before the first write_message, which already sends the initiator's ephemeral
    // key.
    if (fixed) {
        initiator.set_ephemeral_for_testing(fixed->first);
        responder.set_ephemeral_for_testing(fixed->second);
    }
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    for (int i = 0; i < 3; ++i) {
        // Messages 0 and 2 go from initiator to responder, message 1 goes back. The order is fixed
        // by the pattern.
        auto& writer = i % 2 == 0 ? initiator : responder;
        auto& reader = i % 2 == 0 ? responder : initiator;
        auto written = writer.write_message({}, message);
        // The buffer is larger than any one message and still holds old bytes, so the reader gets
        // only the length just written.
        if (!written || !reader.read_message(std::span(message.data(), *written), payload)) return {};
    }
    auto first = into_transport(std::move(initiator));
    auto second = into_transport(std::move(responder));
    if (!first || !second) return {};
    return {std::move(*first), std::move(*second)};
}

// {initiator's session, responder's session}; empty sessions if anything failed.
std::pair<NoiseSession, NoiseSession> handshake(const Key& a, const Key& b) {
    auto initiator = HandshakeState::create(NoiseRole::Initiator, a);
    auto responder = HandshakeState::create(NoiseRole::Responder, b);
    if (!initiator || !responder) return {};
    return run_handshake(std::move(*initiator), std::move(*responder));
}

// The same with static keys made into key objects once, as a long-running program holds them.
std::pair<NoiseSession, NoiseSession> handshake(const NoiseStaticKey& a, const NoiseStaticKey& b,
                                                const FixedEphemerals& fixed = {}) {
    auto initiator = HandshakeState::create(NoiseRole::Initiator, a);
    auto responder = HandshakeState::create(NoiseRole::Responder, b);
    if (!initiator || !responder) return {};
    return run_handshake(std::move(*initiator), std::move(*responder), fixed);
}

// ---- The reference: every key operation starts again from raw bytes ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Imports the private key and reads back the public key that libcrypto derived from it. A failed
// import leaves the result all zeros.
Key reference_public(const Key& private_key) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
                EVP_PKEY_free);
    Key out{};
    // Goes in as the room in out and comes back as the bytes written.
    std::size_t length = out.size();
    if (key) EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length);
    return out;
}

// One X25519 exchange with both keys imported afresh, which is the cost this reference is meant to
// show. Answers false if an import or a derivation step fails.
bool reference_dh(const Key& private_key, const Key& peer_public, Key& out) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
                EVP_PKEY_free);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
                 EVP_PKEY_free);
    if (!key || !peer) return false;
    PkeyContextPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    std::size_t length = out.size();
    // libcrypto wants init, peer, derive in this order, and the chain stops at the first failure.
    // The results are compared with 1 because failures can be negative as well as 0.
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
           EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1;
}

// What one side holds during the reference handshake. Making one derives the static public key, so
// that work is part of each timed reference run.
struct ReferenceSide {
    Key static_private;
    Key static_public;
    Key ephemeral_private{};
    Key ephemeral_public{};
    SymmetricState symmetric{k_noise_protocol_name};

    explicit ReferenceSide(const Key& private_key)
        : static_private(private_key), static_public(reference_public(private_key)) {
        // Noise mixes the prologue into the hash even when it is empty. Without this step the
        // final hash would not match the one from HandshakeState.
        symmetric.mix_hash({});
    }

    void make_ephemeral(const std::optional<Key>& fixed) {
        // Without a fixed key this draws a new one, so the timed reference pays for random bytes
        // just as our handshake does.
        ephemeral_private = fixed ? *fixed : random_key();
        ephemeral_public = reference_public(ephemeral_private);
    }

    // A failed exchange leaves the symmetric state as it was; the caller gives up the whole
    // handshake.
    bool mix_dh(const Key& private_key, const Key& peer_public) {
        Key shared{};
        if (!reference_dh(private_key, peer_public, shared)) return false;
        symmetric.mix_key(shared);
        return true;
    }
};

// The XX handshake, both sides, the message bytes passed through one buffer as in
// run_handshake; answers the handshake hash both sides agree on, or none.
std::optional<HandshakeHash> reference_handshake(const Key& a, const Key& b, const FixedEphemerals& fixed = {}) {
    ReferenceSide initiator(a);
    ReferenceSide responder(b);
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    // Writes at offset at and moves it on by what was written, tag included, so calls in a row lay
    // the fields end to end.
    auto seal = [&](ReferenceSide& side, std::span<const std::uint8_t> plaintext, std::size_t& at) {
        auto written = side.symmetric.encrypt_and_hash(plaintext, std::span(message).subspan(at));
        at += written ? *written : 0;
        return written.has_value();
    };
    // Takes its offset and length from the caller, as the reading side knows the field sizes from
    // the pattern.
    auto open = [&](ReferenceSide& side, std::size_t at, std::size_t length, std::span<std::uint8_t> out) {
        return side.symmetric.decrypt_and_hash(std::span(message).subspan(at, length), out).has_value();
    };

    // -> e
    initiator.make_ephemeral(fixed ? std::optional(fixed->first) : std::nullopt);
    std::copy(initiator.ephemeral_public.begin(), initiator.ephemeral_public.end(), message.begin());
    initiator.symmetric.mix_hash(initiator.ephemeral_public);
    std::size_t at = 32;
    // No key has been mixed in yet, so the empty payload adds no tag: at stays 32 and the
    // responder opens 0 bytes. The call is still needed, because both sides must hash the same
    // steps.
    if (!seal(initiator, {}, at)) return std::nullopt;
    Key remote_ephemeral{};
    // The responder takes its copy now, because the next message overwrites the buffer.
    std::copy_n(message.begin(), 32, remote_ephemeral.begin());
    responder.symmetric.mix_hash(remote_ephemeral);
    if (!open(responder, 32, at - 32, payload)) return std::nullopt;

    // <- e, ee, s, es
    responder.make_ephemeral(fixed ? std::optional(fixed->second) : std::nullopt);
    std::copy(responder.ephemeral_public.begin(), responder.ephemeral_public.end(), message.begin());
    responder.symmetric.mix_hash(responder.ephemeral_public);
    at = 32;
    // Each exchange changes the key for what follows, so the order ee, s, es is fixed. The sealed
    // static key is 32 + 16 = 48 bytes and takes at from 32 to 80; the empty payload is now a bare
    // tag and takes it to 96.
    if (!responder.mix_dh(responder.ephemeral_private, remote_ephemeral) ||
        !seal(responder, responder.static_public, at) || !responder.mix_dh(b, remote_ephemeral) ||
        !seal(responder, {}, at)) {
        return std::nullopt;
    }
    Key responder_ephemeral{};
    Key responder_static{};
    std::copy_n(message.begin(), 32, responder_ephemeral.begin());
    initiator.symmetric.mix_hash(responder_ephemeral);
    // The mirror of the responder's steps, with the other half of each key pair. The static key in
    // bytes 32 to 79 must be opened before the second exchange, which needs it; the payload tag
    // starts at 80.
    if (!initiator.mix_dh(initiator.ephemeral_private, responder_ephemeral) ||
        !open(initiator, 32, 48, responder_static) ||
        !initiator.mix_dh(initiator.ephemeral_private, responder_static) || !open(initiator, 80, at - 80, payload)) {
        return std::nullopt;
    }

    // -> s, se
    at = 0;
    if (!seal(initiator, initiator.static_public, at) || !initiator.mix_dh(a, responder_ephemeral) ||
        !seal(initiator, {}, at)) {
        return std::nullopt;
    }
    Key initiator_static{};
    // The responder learns the initiator's static key only here, and needs it at once for the last
    // exchange.
    if (!open(responder, 0, 48, initiator_static) ||
        !responder.mix_dh(responder.ephemeral_private, initiator_static) || !open(responder, 48, at - 48, payload)) {
        return std::nullopt;
    }
    // The split is part of the work that into_transport does for ours; the results go to
    // DoNotOptimize so that it is not dropped.
    auto sent = initiator.symmetric.split();
    auto received = responder.symmetric.split();
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(received);
    // Equal hashes show that both sides went through the same steps with the same bytes.
    if (initiator.symmetric.handshake_hash() != responder.symmetric.handshake_hash()) return std::nullopt;
    return initiator.symmetric.handshake_hash();
}

// ---- Benchmarks ----

void BM_NoiseHandshake(benchmark::State& state) {
    const auto a = random_key();
    const auto b = random_key();
    for (auto _ : state) {
        auto sessions = handshake(a, b);
        benchmark::DoNotOptimize(sessions.first.handshake_hash);
    }
}
BENCHMARK(BM_NoiseHandshake);

// Per iteration, interleaved so that both see the same machine: the handshake with static
// key objects made once (`prepared_us`), the same with the static keys made from raw bytes
// for each handshake (`raw_us`), and the reference (`reference_us`); the ratios are ours
// over the reference.
void BM_NoiseHandshakeAgainstReference(benchmark::State& state) {
    const auto a = random_key();
    const auto b = random_key();
    auto a_key = NoiseStaticKey::create(a);
    auto b_key = NoiseStaticKey::create(b);
    if (!a_key || !b_key) {
        state.SkipWithError("static key objects could not be made");
        return;
    }
    // The reference must do the very handshake we do, or the comparison means nothing.
    const FixedEphemerals fixed = std::pair(random_key(), random_key());
    const auto ours = handshake(*a_key, *b_key, fixed);
    const auto theirs = reference_handshake(a, b, fixed);
    if (!theirs || ours.first.handshake_hash != *theirs || ours.second.handshake_hash != *theirs) {
        state.SkipWithError("the reference does not reproduce our handshake");
        return;
    }

    using Clock = std::chrono::steady_clock;
    // Sums over all iterations, one for each variant, divided only at the end.
    Clock::duration prepared{};
    Clock::duration raw{};
    Clock::duration reference{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // No fixed keys here: all three variants make new ephemeral keys inside their timed span.
        auto with_prepared = handshake(*a_key, *b_key);
        const auto t1 = Clock::now();
        auto with_raw = handshake(a, b);
        const auto t2 = Clock::now();
        auto hash = reference_handshake(a, b);
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(with_prepared.first.handshake_hash);
        benchmark::DoNotOptimize(with_raw.first.handshake_hash);
        benchmark::DoNotOptimize(hash);
        // Checked after the last timestamp, so it costs none of the variants anything. A default
        // hash is taken as the empty session that a failed handshake returns.
        if (with_prepared.first.handshake_hash == HandshakeHash{} || with_raw.first.handshake_hash == HandshakeHash{} ||
            !hash) {
            state.SkipWithError("a handshake failed");
            break;
        }
        prepared += t1 - t0;
        raw += t2 - t1;
        reference += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations());
    auto micros = [n](Clock::duration total) { return std::chrono::duration<double, std::micro>(total).count() / n; };
    state.counters["prepared_us"] = micros(prepared);
    state.counters["raw_us"] = micros(raw);
    state.counters["reference_us"] = micros(reference);
    // Below 1 means ours is faster: 90 µs against 120 µs gives 0.75.
    state.counters["ratio_prepared"] = micros(prepared) / micros(reference);
    state.counters["ratio_raw"] = micros(raw) / micros(reference);
}
BENCHMARK(BM_NoiseHandshakeAgainstReference);

void BM_NoiseSealOpen(benchmark::State& state) {
    // The initiator seals and the responder opens, so the two transports belong to the same
    // direction. One session serves all iterations and its message counters move together, so each
    // sealed message must be opened once and in order.
    auto [sender, receiver] = handshake(random_key(), random_key());
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    // Both buffers live outside the loop, so their memory can be used again from one iteration to
    // the next.
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> opened;
    for (auto _ : state) {
        if (!noise_encrypt(sender.transport, plaintext, sealed) || !noise_decrypt(receiver.transport, sealed, opened)) {
            state.SkipWithError("seal or open failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    // Counts the plaintext once, though each iteration both seals and opens it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 65,519 bytes and a 16-byte tag make 65,535, the largest message Noise allows.
BENCHMARK(BM_NoiseSealOpen)->Arg(32)->Arg(1'024)->Arg(65'519);

}  // namespace
