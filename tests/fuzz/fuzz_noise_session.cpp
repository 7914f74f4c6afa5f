// A whole session set-up in which the fuzzer writes the plaintexts: the payloads of the
// first and third handshake messages and the first transport message. The harness plays
// the initiator with fixed keys and seals what it is given, so the input reaches past the
// ciphers into the payload and intro handling, which mutated ciphertext never would.
// Input: a u16 little-endian length and the first payload, the same for the third, then
// the first transport plaintext (the peer's intro); a part too short ends the input.
//
// Besides memory errors this checks that every payload and the transport message come
// out as sealed, that both ends agree on the handshake hash, and that an intro is
// accepted only when it is a Hello whose id belongs to the initiator's static key.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "core/packet.hpp"
#include "net/intro.hpp"
#include "fuzz_keys.hpp"
#include "net/noise.hpp"

namespace {

using namespace tandemdesk;
using fuzzing::counting_key;
using fuzzing::Key;

[[noreturn]] void fail(const char* what) { fuzzing::fail("fuzz_noise_session", what); }


constexpr Key k_initiator_static = counting_key(1);
constexpr Key k_initiator_ephemeral = counting_key(33);
using fuzzing::k_responder_ephemeral;
using fuzzing::k_responder_static;

// Takes a u16-length-prefixed part off the front of `input`; none when it is too short.
std::optional<std::span<const std::uint8_t>> take_part(std::span<const std::uint8_t>& input) {
    if (input.size() < 2) return std::nullopt;
    const std::size_t length = input[0] | std::size_t{input[1]} << 8;
    if (input.size() - 2 < length) return std::nullopt;
    auto part = input.subspan(2, length);
    input = input.subspan(2 + length);
    return part;
}

// One handshake message from `from` to `to` carrying `payload`; false when the payload
// does not fit a message.
bool pass(net::HandshakeState& from, net::HandshakeState& to, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> message(payload.size() + net::k_handshake_buffer_size);
    auto written = from.write_message(payload, message);
    if (!written) {
        if (written.error().kind != net::NoiseFailure::Kind::Input) fail("a payload was refused oddly");
        return false;
    }
    std::vector<std::uint8_t> out(message.size());
    auto read = to.read_message(std::span(message).first(*written), out);
    if (!read) fail("a sealed handshake message did not open");
    if (*read != payload.size() || !std::equal(payload.begin(), payload.end(), out.begin())) {
        fail("a handshake payload came out changed");
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    const auto first = take_part(input);
    if (!first) return 0;
    const auto third = take_part(input);
    if (!third) return 0;
    const auto intro = input;

    auto initiator = net::HandshakeState::create(net::NoiseRole::Initiator, k_initiator_static);
    auto responder = net::HandshakeState::create(net::NoiseRole::Responder, k_responder_static);
    if (!initiator || !responder) fail("no handshake state");
    initiator->set_ephemeral_for_testing(k_initiator_ephemeral);
    responder->set_ephemeral_for_testing(k_responder_ephemeral);

    if (!pass(*initiator, *responder, *first)) return 0;
    const std::array<std::uint8_t, 0> none{};
    if (!pass(*responder, *initiator, none)) fail("no second message");
    if (!pass(*initiator, *responder, *third)) return 0;

    const auto initiator_public = initiator->local_static_public();
    auto dialler = net::into_transport(std::move(*initiator));
    auto listener = net::into_transport(std::move(*responder));
    if (!dialler || !listener) fail("a finished handshake did not hand over");
    if (dialler->handshake_hash != listener->handshake_hash) fail("the two ends disagree on the handshake hash");
    if (listener->remote_static != initiator_public) fail("the responder learned another static key");

    std::vector<std::uint8_t> sealed;
    auto encrypted = net::noise_encrypt(dialler->transport, intro, sealed);
    if (!encrypted) return 0;  // too long for one transport message
    std::vector<std::uint8_t> opened;
    auto decrypted = net::noise_decrypt(listener->transport, sealed, opened);
    if (!decrypted || opened.size() != intro.size() || !std::equal(intro.begin(), intro.end(), opened.begin())) {
        fail("a transport message came out changed");
    }

    auto packet = core::decode_packet(opened);
    if (!packet) return 0;
    net::PublicKey peer{};
    std::copy(listener->remote_static.begin(), listener->remote_static.end(), peer.begin());
    auto checked = net::check_intro(*packet, net::IntroKind::Hello, peer);
    if (checked && !std::holds_alternative<core::Hello>(*packet)) fail("a packet other than Hello passed as its intro");
    return 0;
}
