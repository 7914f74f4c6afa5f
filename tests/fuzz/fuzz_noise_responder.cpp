// A responder fed whatever a peer might send. Input: a u16 little-endian length n, then
// the first message (n bytes); whatever follows is the third message, fed after the
// responder has written its second. An input too short for its length is all first
// message. The responder's keys are fixed (its ephemeral through the test hook), so a
// recorded initiator's third message stays valid and the fuzzer starts from whole
// handshakes.
//
// Besides memory errors this checks that a peer's key is refused exactly when libcrypto's
// own DH with it gives all zeros, that refusals have the kind the input calls for, that a
// failed state stays failed, and that a finished handshake hands over to transport mode.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "fuzz_keys.hpp"
#include "net/noise.hpp"

namespace {

using namespace tandemdesk::net;
using tandemdesk::fuzzing::Key;

[[noreturn]] void fail(const char* what) { tandemdesk::fuzzing::fail("fuzz_noise_responder", what); }

constexpr Key k_static_private = tandemdesk::fuzzing::k_responder_static;
constexpr Key k_ephemeral_private = tandemdesk::fuzzing::k_responder_ephemeral;

// libcrypto's own X25519, which refuses an all-zero result.
bool dh_succeeds(const Key& private_key, std::span<const std::uint8_t> public_key) {
    using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    Pkey local(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
               EVP_PKEY_free);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()),
              EVP_PKEY_free);
    if (!local || !peer) fail("libcrypto could not make a key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(local.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    Key out{};
    std::size_t length = out.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1;
    ERR_clear_error();
    return ok;
}

void expect_failed_for_good(HandshakeState& state) {
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 16> payload{};
    auto written = state.write_message({}, message);
    auto read = state.read_message({}, payload);
    const NoiseFailure closed{NoiseFailure::Kind::State, "handshake already failed"};
    if (written || written.error() != closed || read || read.error() != closed) fail("a failed handshake went on");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::span<const std::uint8_t> first = input;
    std::span<const std::uint8_t> third;
    bool second_stage = false;
    if (size >= 2) {
        const std::size_t length = data[0] | std::size_t{data[1]} << 8;
        first = input.subspan(2);
        if (length <= first.size()) {
            third = first.subspan(length);
            first = first.first(length);
            second_stage = !third.empty();
        }
    }

    auto created = HandshakeState::create(NoiseRole::Responder, k_static_private);
    if (!created) fail("no responder");
    HandshakeState responder = std::move(*created);
    responder.set_ephemeral_for_testing(k_ephemeral_private);

    std::vector<std::uint8_t> payload(size);
    auto read = responder.read_message(first, payload);
    if (first.size() < k_noise_dh_len || first.size() > k_noise_max_message) {
        if (read || read.error().kind != NoiseFailure::Kind::Input) fail("a first message of a bad length passed");
        expect_failed_for_good(responder);
        return 0;
    }
    const bool usable_key = dh_succeeds(k_ephemeral_private, first.first(k_noise_dh_len));
    if (read.has_value() != usable_key) fail("the small-order check disagrees with libcrypto");
    if (!read) {
        if (read.error().kind != NoiseFailure::Kind::Dh) fail("a refused key gave the wrong kind");
        expect_failed_for_good(responder);
        return 0;
    }
    // No key yet: the payload travels in the clear.
    const auto carried = first.subspan(k_noise_dh_len);
    if (*read != carried.size() || !std::equal(carried.begin(), carried.end(), payload.begin())) {
        fail("the first payload came out changed");
    }

    std::array<std::uint8_t, k_handshake_buffer_size> second{};
    auto written = responder.write_message({}, second);
    if (!written || *written != 96) fail("no second message after a good first one");
    if (!second_stage) return 0;

    auto last = responder.read_message(third, payload);
    constexpr std::size_t k_third_overhead = 64;
    if (!last) {
        const auto kind = last.error().kind;
        const bool bad_length = third.size() < k_third_overhead || third.size() > k_noise_max_message;
        if (bad_length != (kind == NoiseFailure::Kind::Input)) {
            fail("a third message refused for the wrong reason");
        }
        using K = NoiseFailure::Kind;
        if (kind != K::Input && kind != K::Decrypt && kind != K::Dh) fail("a third message refused oddly");
        expect_failed_for_good(responder);
        return 0;
    }
    if (*last != third.size() - k_third_overhead || !responder.is_finished() || !responder.remote_static()) {
        fail("a third message passed but the handshake is not done");
    }
    if (!dh_succeeds(k_ephemeral_private, *responder.remote_static())) fail("a small-order static key passed");
    auto session = into_transport(std::move(responder));
    if (!session || session->remote_static == NoiseKey{}) fail("a finished handshake did not hand over");
    return 0;
}
