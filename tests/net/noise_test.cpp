#include "net/noise.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/transport.hpp"

namespace tandemdesk::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

Bytes unhex(std::string_view text) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Key counting_key(std::uint8_t first) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

Key random_key() {
    Key key{};
    EXPECT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
    return key;
}

// The X25519 public key straight from libcrypto, independent of the code under test.
Key public_of(const Key& private_key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
        EVP_PKEY_free);
    Key out{};
    std::size_t length = out.size();
    EXPECT_TRUE(pkey && EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) == 1);
    return out;
}

HandshakeState make_state(NoiseRole role, const Key& static_private, Bytes prologue = {}) {
    auto state = HandshakeState::create(role, static_private, prologue);
    EXPECT_TRUE(state);
    return std::move(*state);
}

// A completed handshake in memory: {initiator's session, responder's session}.
std::pair<NoiseSession, NoiseSession> in_memory_sessions() {
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    auto responder = make_state(NoiseRole::Responder, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? initiator : responder;
        auto& reader = i % 2 == 0 ? responder : initiator;
        auto written = writer.write_message({}, message);
        EXPECT_TRUE(written);
        EXPECT_TRUE(reader.read_message(std::span(message.data(), *written), payload));
    }
    auto a = into_transport(std::move(initiator));
    auto b = into_transport(std::move(responder));
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
}

// ---- Known answers from an independent implementation (dissononce) ----

struct TransportVector {
    bool from_initiator;
    const char* plaintext;
    const char* ciphertext;
};

struct HandshakeVector {
    const char* name;
    const char* prologue;
    std::array<const char*, 3> payloads;
    std::array<const char*, 3> messages;
    const char* handshake_hash;
    std::vector<TransportVector> transport;
};

// Static and ephemeral private keys are the bytes 1..32 and 33..64 for the initiator,
// 65..96 and 97..128 for the responder.
const std::vector<HandshakeVector>& handshake_vectors() {
    static const std::vector<HandshakeVector> vectors = {
        {"empty prologue and payloads",
         "",
         {"", "", ""},
         {"5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b",
          "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad492d50f78ab3e5240d48b67a2ba6e998a4"
          "b4bd17f2532ef7eb9587cf9c21b3b3959098aa855dc445d4f663e049d2d405847d9d0057b885fc34e53579208104c676",
          "7de11ee5aaca5ec568d3f290c7ac6eca06ecf2780b3926cd9696f825da6493bf27633f2389c50c2755d8004dfe371a22"
          "d5b5ae342861cac0d24882ae501ac77a"},
         "53a1bfc77d2f156397704bf5d633d031406c925669f00d0089c07ac6746b274b",
         {{true, "68656c6c6f", "cb36a9a991081ec1b473f322e36a04ff50f742c61e"},
          {false, "", "5611607f437a4f2964525dcede3779bc"},
          {false, "74616e64656d6465736b", "c035f21e5d56864ee619a3d1f3b01f973a0d581156a8439dabdc"},
          {true, "000102", "401b8156d66366c34b78aa01b488d0f58151b7"}}},
        {"prologue and payloads",
         "74616e64656d6465736b20746573742070726f6c6f677565",
         {"616c706861", "627261766f21", "636861726c6965"},
         {"5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b616c706861",
          "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad492d50f78ab3e5240d48b67a2ba6e998a4"
          "b4bd17f2532ef7eb9587cf9c21b3b395998f6af36aed9c643e34cb15d17cd5e7bf94227403b45553e4029772b8b1e4f2"
          "e0e7c63ef753",
          "7de11ee5aaca5ec568d3f290c7ac6eca06ecf2780b3926cd9696f825da6493bfa21830838bab6d3615206192023ee8b1"
          "7035536c15c4f018bee117c45fb16b1c32386624e2ad7c"},
         "ced1a08c88343922faaf59387037e0c98f7b97c9f848547c7c8c09082d332d79",
         {{false, "66697273742066726f6d20726573706f6e646572",
           "a39cfbeecf18463c54c4bd7666f21cf7aa5b91b21a501a48372c536c8dabdcda06e82ae1"},
          {true, "78", "db550a5255d1d2c373a82eb8b558ad7509"}}},
    };
    return vectors;
}

TEST(NoiseHandshake, ReproducesAnIndependentImplementationByteForByte) {
    const Key initiator_static = counting_key(1);
    const Key responder_static = counting_key(65);
    for (const auto& v : handshake_vectors()) {
        SCOPED_TRACE(v.name);
        auto initiator = make_state(NoiseRole::Initiator, initiator_static, unhex(v.prologue));
        auto responder = make_state(NoiseRole::Responder, responder_static, unhex(v.prologue));
        initiator.set_ephemeral_for_testing(counting_key(33));
        responder.set_ephemeral_for_testing(counting_key(97));

        for (int i = 0; i < 3; ++i) {
            auto& writer = i % 2 == 0 ? initiator : responder;
            auto& reader = i % 2 == 0 ? responder : initiator;
            std::array<std::uint8_t, k_handshake_buffer_size> message{};
            const Bytes payload = unhex(v.payloads[i]);
            auto written = writer.write_message(payload, message);
            ASSERT_TRUE(written) << noise_error_text(written.error());
            EXPECT_EQ(Bytes(message.begin(), message.begin() + *written), unhex(v.messages[i])) << "message " << i;

            std::array<std::uint8_t, 64> got{};
            auto read = reader.read_message(std::span(message.data(), *written), got);
            ASSERT_TRUE(read) << noise_error_text(read.error());
            EXPECT_EQ(Bytes(got.begin(), got.begin() + *read), payload);
        }
        EXPECT_EQ(Bytes(initiator.handshake_hash().begin(), initiator.handshake_hash().end()),
                  unhex(v.handshake_hash));
        EXPECT_EQ(initiator.remote_static(), public_of(responder_static));
        EXPECT_EQ(responder.remote_static(), public_of(initiator_static));

        auto a = into_transport(std::move(initiator));
        auto b = into_transport(std::move(responder));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->handshake_hash, b->handshake_hash);
        for (const auto& t : v.transport) {
            auto& sender = t.from_initiator ? *a : *b;
            auto& receiver = t.from_initiator ? *b : *a;
            Bytes sealed;
            Bytes opened;
            ASSERT_TRUE(noise_encrypt(sender.transport, unhex(t.plaintext), sealed));
            EXPECT_EQ(sealed, unhex(t.ciphertext));
            ASSERT_TRUE(noise_decrypt(receiver.transport, sealed, opened));
            EXPECT_EQ(opened, unhex(t.plaintext));
        }
    }
}

// ---- Handshake state machine ----

TEST(NoiseHandshake, RefusesMessagesOutOfTurnAndFailsClosed) {
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    auto responder = make_state(NoiseRole::Responder, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};

    auto early = responder.write_message({}, message);
    ASSERT_FALSE(early);
    EXPECT_EQ(noise_error_text(early.error()), "state error: message out of turn");
    EXPECT_FALSE(initiator.read_message(message, payload));

    // A buffer too small is the caller's mistake and leaves the state usable.
    std::array<std::uint8_t, 31> small{};
    auto cramped = initiator.write_message({}, small);
    ASSERT_FALSE(cramped);
    EXPECT_EQ(noise_error_text(cramped.error()), "input error");
    auto first = initiator.write_message({}, message);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 32u);

    ASSERT_TRUE(responder.read_message(std::span(message.data(), *first), payload));
    auto second = responder.write_message({}, message);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 96u);
    message[40] ^= 0x01;
    auto tampered = initiator.read_message(std::span(message.data(), *second), payload);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(noise_error_text(tampered.error()), "decrypt error");
    auto after = initiator.write_message({}, message);
    ASSERT_FALSE(after);
    EXPECT_EQ(noise_error_text(after.error()), "state error: handshake already failed");
}

TEST(NoiseHandshake, IntoTransportNeedsTheWholeHandshake) {
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    auto responder = make_state(NoiseRole::Responder, random_key());
    auto first = initiator.write_message({}, message);
    ASSERT_TRUE(first && responder.read_message(std::span(message.data(), *first), payload));
    auto second = responder.write_message({}, message);
    ASSERT_TRUE(second && initiator.read_message(std::span(message.data(), *second), payload));

    // The responder has not seen the initiator's static key yet.
    auto no_key = into_transport(std::move(responder));
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().text(), "noise error: peer sent no static key");
    // The initiator knows the peer but has not sent its last message.
    auto unfinished = into_transport(std::move(initiator));
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().text(), "noise error: state error: handshake not finished");
}

TEST(NoiseHandshake, RefusesMalformedPeerMessages) {
    struct Case {
        const char* name;
        // Which message the responder's side gets wrong, and how.
        Bytes first_message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"first message shorter than a key", Bytes(31, 0x42), "input error"},
        // A small-order point makes every DH output zero, which must not be accepted.
        {"first message with an all-zero key", Bytes(32, 0x00), "diffie-hellman error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto responder = make_state(NoiseRole::Responder, random_key());
        std::array<std::uint8_t, k_handshake_buffer_size> message{};
        std::array<std::uint8_t, 64> payload{};
        auto read = responder.read_message(c.first_message, payload);
        auto written = read ? responder.write_message({}, message) : std::expected<std::size_t, NoiseFailure>(
                                                                          std::unexpected(read.error()));
        ASSERT_FALSE(written);
        EXPECT_EQ(noise_error_text(written.error()), c.error);
    }

    // A second message cut short by one byte.
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    auto responder = make_state(NoiseRole::Responder, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    auto first = initiator.write_message({}, message);
    ASSERT_TRUE(first && responder.read_message(std::span(message.data(), *first), payload));
    auto second = responder.write_message({}, message);
    ASSERT_TRUE(second);
    auto cut = initiator.read_message(std::span(message.data(), *second - 1), payload);
    ASSERT_FALSE(cut);
    EXPECT_EQ(noise_error_text(cut.error()), "input error");
}

// ---- Cipher and transport ----

TEST(NoiseCipher, UsesTheNoiseNonceLayout) {
    // Four zero bytes, then the counter little-endian; checked against libcrypto directly.
    const Key key = counting_key(7);
    const std::uint64_t nonce = 0x0102030405060708;
    CipherState cipher;
    cipher.initialize_key(key);
    cipher.set_nonce(nonce);
    const Bytes plaintext = text_bytes("nonce layout");
    const Bytes ad = text_bytes("ad");
    Bytes sealed(plaintext.size() + 16);
    ASSERT_TRUE(cipher.encrypt_with_ad(ad, plaintext, sealed));
    EXPECT_EQ(cipher.nonce(), nonce + 1);

    const std::array<std::uint8_t, 12> iv = {0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> chacha(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_CIPHER_free);
    ASSERT_TRUE(ctx && chacha);
    ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), chacha.get(), key.data(), iv.data(), nullptr), 1);
    Bytes tag(sealed.end() - 16, sealed.end());
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()), 1);
    int length = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())), 1);
    Bytes opened(plaintext.size());
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), opened.data(), &length, sealed.data(), static_cast<int>(plaintext.size())),
              1);
    int tail = 0;
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), opened.data() + length, &tail), 1);
    EXPECT_EQ(opened, plaintext);
}

TEST(NoiseCipher, NeverUsesTheReservedNonce) {
    const Key key = counting_key(9);
    CipherState sender;
    CipherState receiver;
    sender.initialize_key(key);
    receiver.initialize_key(key);
    sender.set_nonce(CipherState::k_reserved_nonce - 1);
    receiver.set_nonce(CipherState::k_reserved_nonce - 1);

    const Bytes plaintext = text_bytes("last one");
    Bytes sealed(plaintext.size() + 16);
    Bytes opened(plaintext.size());
    ASSERT_TRUE(sender.encrypt_with_ad({}, plaintext, sealed));
    ASSERT_TRUE(receiver.decrypt_with_ad({}, sealed, opened));
    EXPECT_EQ(opened, plaintext);

    auto refused_seal = sender.encrypt_with_ad({}, plaintext, sealed);
    ASSERT_FALSE(refused_seal);
    EXPECT_EQ(noise_error_text(refused_seal.error()), "state error: nonce exhausted");
    auto refused_open = receiver.decrypt_with_ad({}, sealed, opened);
    ASSERT_FALSE(refused_open);
    EXPECT_EQ(noise_error_text(refused_open.error()), "state error: nonce exhausted");
    EXPECT_EQ(sender.nonce(), CipherState::k_reserved_nonce);
}

TEST(NoiseTransport, SizeLimitsOfOneMessage) {
    auto [a, b] = in_memory_sessions();
    Bytes sealed;
    Bytes opened;

    const Bytes largest(65'519, 0xab);
    auto n = noise_encrypt(a.transport, largest, sealed);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 65'535u);
    EXPECT_EQ(sealed.size(), 65'535u);
    ASSERT_TRUE(noise_decrypt(b.transport, sealed, opened));
    EXPECT_EQ(opened, largest);

    const std::uint64_t nonce_before = a.transport.sending().nonce();
    auto too_large = noise_encrypt(a.transport, Bytes(65'520), sealed);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), NetError::frame_too_large(65'520));
    EXPECT_EQ(a.transport.sending().nonce(), nonce_before);

    for (std::size_t size : {std::size_t{15}, std::size_t{65'536}}) {
        auto refused = noise_decrypt(b.transport, Bytes(size), opened);
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error().text(), "noise error: input error") << size;
    }
    // Nothing refused above moved a counter: the next message still opens.
    ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("still in step"), sealed));
    ASSERT_TRUE(noise_decrypt(b.transport, sealed, opened));
    EXPECT_EQ(opened, text_bytes("still in step"));
}

TEST(NoiseTransport, RefusesTamperedReplayedAndReorderedMessages) {
    auto [a, b] = in_memory_sessions();
    Bytes opened;
    Bytes first;
    Bytes second;
    ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("first message"), first));
    ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("second message"), second));

    for (std::size_t position : {std::size_t{0}, std::size_t{6}, first.size() - 16, first.size() - 1}) {
        Bytes tampered = first;
        tampered[position] ^= 0x80;
        auto refused = noise_decrypt(b.transport, tampered, opened);
        ASSERT_FALSE(refused) << position;
        EXPECT_EQ(refused.error().text(), "noise error: decrypt error") << position;
        EXPECT_TRUE(opened.empty());
    }
    auto out_of_order = noise_decrypt(b.transport, second, opened);
    ASSERT_FALSE(out_of_order);
    EXPECT_EQ(out_of_order.error().text(), "noise error: decrypt error");

    ASSERT_TRUE(noise_decrypt(b.transport, first, opened));
    EXPECT_EQ(opened, text_bytes("first message"));
    auto replayed = noise_decrypt(b.transport, first, opened);
    ASSERT_FALSE(replayed);
    ASSERT_TRUE(noise_decrypt(b.transport, second, opened));
    EXPECT_EQ(opened, text_bytes("second message"));

    // The directions have separate keys: a message cannot be reflected to its sender.
    Bytes reply;
    ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("to b"), reply));
    EXPECT_FALSE(noise_decrypt(a.transport, reply, opened));
}

TEST(NoiseErrors, TextsOfEveryKind) {
    using K = NoiseFailure::Kind;
    const std::vector<std::pair<NoiseFailure, const char*>> cases = {
        {{K::Pattern, "Noise_XY"}, "pattern error: Noise_XY"},
        {{K::Init, "static key"}, "initialization error: static key"},
        {{K::Prereq, "remote key missing"}, "prerequisite error: remote key missing"},
        {{K::State, "handshake not finished"}, "state error: handshake not finished"},
        {{K::Input, ""}, "input error"},
        {{K::Dh, ""}, "diffie-hellman error"},
        {{K::Decrypt, ""}, "decrypt error"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(noise_error_text(failure), text);
        EXPECT_EQ(map_noise_error(failure), NetError::noise(text));
    }
}

// ---- Handshake over session frames ----

struct Loopback {
    asio::io_context io;
    asio::ip::tcp::socket dialler{io};
    asio::ip::tcp::socket acceptor_side{io};

    Loopback() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        dialler.connect(acceptor.local_endpoint());
        acceptor.accept(acceptor_side);
    }

    template <typename T>
    void spawn(asio::awaitable<T> task, std::optional<T>& out) {
        asio::co_spawn(
            io,
            [task = std::move(task), &out]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            asio::detached);
    }

    void run() {
        io.restart();
        io.run();
    }
};

using SessionResult = std::expected<NoiseSession, NetError>;

TEST(NoiseOverFrames, BothRolesAgreeOnHashAndLearnEachOthersKey) {
    Loopback link;
    const Key dialler_key = random_key();
    const Key acceptor_key = random_key();
    std::optional<SessionResult> initiator;
    std::optional<SessionResult> responder;
    link.spawn(handshake_initiator(link.dialler, dialler_key), initiator);
    link.spawn(handshake_responder(link.acceptor_side, acceptor_key), responder);
    link.run();

    ASSERT_TRUE(initiator && *initiator) << (initiator ? (*initiator).error().text() : "");
    ASSERT_TRUE(responder && *responder) << (responder ? (*responder).error().text() : "");
    NoiseSession& a = **initiator;
    NoiseSession& b = **responder;
    EXPECT_EQ(a.handshake_hash, b.handshake_hash);
    EXPECT_NE(a.handshake_hash, HandshakeHash{});
    EXPECT_EQ(a.remote_static, public_of(acceptor_key));
    EXPECT_EQ(b.remote_static, public_of(dialler_key));

    Bytes sealed;
    Bytes opened;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("from the dialler"), sealed));
        ASSERT_TRUE(noise_decrypt(b.transport, sealed, opened));
        EXPECT_EQ(opened, text_bytes("from the dialler"));
        ASSERT_TRUE(noise_encrypt(b.transport, text_bytes("from the acceptor"), sealed));
        ASSERT_TRUE(noise_decrypt(a.transport, sealed, opened));
        EXPECT_EQ(opened, text_bytes("from the acceptor"));
    }
}

// Plays the initiator by hand and corrupts one byte of its last message.
asio::awaitable<bool> initiator_with_bad_last_message(asio::ip::tcp::socket& socket, std::size_t flip) {
    auto state = make_state(NoiseRole::Initiator, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    auto first = state.write_message({}, message);
    if (!first || !co_await write_frame(socket, std::span(message.data(), *first))) co_return false;
    auto reply = co_await read_frame(socket, k_max_handshake_frame);
    if (!reply || !state.read_message(*reply, payload)) co_return false;
    auto last = state.write_message({}, message);
    if (!last) co_return false;
    message[flip] ^= 0x01;
    co_return static_cast<bool>(co_await write_frame(socket, std::span(message.data(), *last)));
}

TEST(NoiseOverFrames, ResponderRefusesACorruptedLastMessage) {
    // Byte 0 lies in the encrypted static key, byte 63 in the payload's tag.
    for (std::size_t flip : {std::size_t{0}, std::size_t{47}, std::size_t{63}}) {
        SCOPED_TRACE(flip);
        Loopback link;
        std::optional<bool> sent;
        std::optional<SessionResult> responder;
        link.spawn(initiator_with_bad_last_message(link.dialler, flip), sent);
        link.spawn(handshake_responder(link.acceptor_side, random_key()), responder);
        link.run();
        ASSERT_TRUE(sent && *sent);
        ASSERT_TRUE(responder && !*responder);
        EXPECT_EQ(responder->error().text(), "noise error: decrypt error");
    }
}

TEST(NoiseOverFrames, FrameErrorsPassThroughUnchanged) {
    struct Case {
        const char* name;
        Bytes first_frame;
        NetError expected;
    };
    const std::vector<Case> cases = {
        // Refused from the header alone: nothing of the body is read or processed.
        {"oversized first frame", {0x15, 0x01, 0x04, 0x00, 0x00}, NetError::frame_too_large(1'025)},
        {"other protocol version", {0x14, 0x20, 0x00, 0x00, 0x00}, NetError::unsupported_version(20)},
        {"closed before a frame", {}, NetError::unexpected_eof()},
        {"short first message", {0x15, 0x10, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         NetError::noise("input error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link;
        asio::write(link.dialler, asio::buffer(c.first_frame));
        link.dialler.shutdown(asio::ip::tcp::socket::shutdown_send);
        std::optional<SessionResult> responder;
        link.spawn(handshake_responder(link.acceptor_side, random_key()), responder);
        link.run();
        ASSERT_TRUE(responder && !*responder);
        EXPECT_EQ(responder->error(), c.expected) << responder->error().debug_text();
    }
}

TEST(NoiseOverFrames, ASilentPeerRunsIntoTheDeadline) {
    for (NoiseRole role : {NoiseRole::Initiator, NoiseRole::Responder}) {
        SCOPED_TRACE(role == NoiseRole::Initiator ? "initiator" : "responder");
        Loopback link;
        std::optional<SessionResult> result;
        const auto timeout = std::chrono::milliseconds(100);
        if (role == NoiseRole::Initiator) {
            link.spawn(handshake_initiator(link.dialler, random_key(), timeout), result);
        } else {
            link.spawn(handshake_responder(link.acceptor_side, random_key(), timeout), result);
        }
        const auto started = std::chrono::steady_clock::now();
        link.run();
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().text(), "timed out: noise handshake");
        // The deadline, not some other failure, ended it.
        EXPECT_GE(std::chrono::steady_clock::now() - started, timeout);
    }
}

}  // namespace
}  // namespace tandemdesk::net
