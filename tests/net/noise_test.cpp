/*
 * Exercises the Noise handshake and transport from several sides: fixed vectors of another
 * implementation, a peer played by hand on SymmetricState and libcrypto, cipher states driven
 * directly, and coroutines trading frames over loopback TCP. The usual path makes two
 * HandshakeState objects with make_state, carries three messages between them with the writer and
 * reader swapping places, turns both into sessions with into_transport and passes sealed messages
 * across. Keys are a counting pattern where bytes must match a vector or another state, and random
 * where agreement is enough. Order matters throughout: each handshake message is read before the
 * next is written, and each transport direction counts its own nonces, so messages open only in
 * the order they were sealed.
 */
#include "net/noise.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/identity.hpp"
#include "net/transport.hpp"

namespace tandemdesk::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// Reads pairs of lowercase hex digits, the high half first: "4b" gives 4 << 4 | 11 = 75. Nothing
// is validated, so uppercase letters or separators would turn into wrong bytes.
Bytes unhex(std::string_view text) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    Bytes out;
    // Testing i + 1 against the size keeps an empty string from entering the loop and drops a lone
    // last digit; size() - 1 would wrap around on empty input.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Fills the key with consecutive bytes from `first`: 33 gives 33..64. The vectors were made with
// such keys, so the starting values passed in by the vector tests cannot change on their own.
Key counting_key(std::uint8_t first) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// Helpers that return a value check with EXPECT, since gtest's ASSERT macros contain a plain
// return and compile only in functions returning void.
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
    // libcrypto reads this as the room available in the buffer and overwrites it with the number
    // of bytes it stored.
    std::size_t length = out.size();
    EXPECT_TRUE(pkey && EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) == 1);
    return out;
}

// X25519 straight from libcrypto; none when it refuses (an all-zero result).
std::optional<Key> dh_of(const Key& private_key, const Key& public_key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> local(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    // A key that libcrypto will not load gives the same empty answer as a refused exchange, so
    // callers cannot tell the two apart.
    if (!local || !peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(local.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    Key out{};
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        // A refused derive leaves entries in this thread's OpenSSL error queue. They are expected
        // here, and left in place they could be taken for the error of a later, unrelated call.
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

// Takes the raw private key; an overload further down takes a NoiseStaticKey instead. Both sides
// of one handshake need the same prologue, because Noise hashes it into the data that the first
// tag covers.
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
    // Messages 0 and 2 go from the initiator, message 1 from the responder. One buffer serves all
    // three because each message is read before the next one overwrites it.
    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? initiator : responder;
        auto& reader = i % 2 == 0 ? responder : initiator;
        auto written = writer.write_message({}, message);
        EXPECT_TRUE(written);
        // Only the bytes actually written are passed on: the buffer is larger than any message,
        // and its leftover tail would count as payload.
        EXPECT_TRUE(reader.read_message(std::span(message.data(), *written), payload));
    }
    // The handshake state is moved into the session, so anything wanted from it has to be read
    // beforehand.
    auto a = into_transport(std::move(initiator));
    auto b = into_transport(std::move(responder));
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
}

// ---- Known answers from an independent implementation (dissononce) ----

struct TransportVector {
    // Picks the sending session, and with it the key and the counter used. Entries of one
    // direction must stay in order, since each consumes the next nonce.
    bool from_initiator;
    const char* plaintext;
    // Sixteen bytes longer than the plaintext because of the tag: the five bytes of the first
    // entry become 21, and an empty plaintext becomes the tag alone.
    const char* ciphertext;
};

// Everything but `name` is hex text. Entry i of `payloads` travels inside entry i of `messages`,
// and `handshake_hash` is the value both sides hold after the third message.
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
    // A function-local static is initialised once even when several threads arrive together, which
    // the key-sharing test relies on. With empty payloads the messages are 32, 96 and 64 bytes;
    // payloads of 5, 6 and 7 bytes make them 37, 102 and 71. The first payload can be read at the
    // end of its message, since no key exists yet to encrypt it.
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

// Plays vector `v` between two fresh states (made with the vector's prologue) and checks
// every message, the hash, the learnt keys and the transport messages. With `prepare`
// both ephemeral keys are made before the first message.
void check_vector(const HandshakeVector& v, HandshakeState initiator, HandshakeState responder,
                  const Key& initiator_static, const Key& responder_static, bool prepare = false) {
    // Ephemeral keys are normally random, which would change every message on each run. Pinning
    // them makes the output comparable with the vector, and it has to happen before a key is
    // prepared or sent.
    initiator.set_ephemeral_for_testing(counting_key(33));
    responder.set_ephemeral_for_testing(counting_key(97));
    // Preparation runs after the keys are pinned, so the comparison below also shows that it kept
    // the pinned private key instead of drawing a new one.
    if (prepare) {
        ASSERT_TRUE(initiator.prepare_ephemeral());
        ASSERT_TRUE(responder.prepare_ephemeral());
        ASSERT_TRUE(initiator.prepare_ephemeral());  // a second call keeps the key it made
    }

    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? initiator : responder;
        auto& reader = i % 2 == 0 ? responder : initiator;
        std::array<std::uint8_t, k_handshake_buffer_size> message{};
        const Bytes payload = unhex(v.payloads[i]);
        auto written = writer.write_message(payload, message);
        ASSERT_TRUE(written) << noise_error_text(written.error());
        // Both sides are cut to their exact length, so a message with the right start but a
        // missing or extra byte fails as well.
        EXPECT_EQ(Bytes(message.begin(), message.begin() + *written), unhex(v.messages[i])) << "message " << i;

        std::array<std::uint8_t, 64> got{};
        auto read = reader.read_message(std::span(message.data(), *written), got);
        ASSERT_TRUE(read) << noise_error_text(read.error());
        // The value returned by read_message is the length of the payload, not of the message; the
        // rest of `got` is unused room.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + *read), payload);
    }
    // Read while the states still exist, since into_transport below consumes them. The responder's
    // hash is covered by the comparison of the two sessions that follows.
    EXPECT_EQ(Bytes(initiator.handshake_hash().begin(), initiator.handshake_hash().end()), unhex(v.handshake_hash));
    // remote_static is an optional, and an empty one never equals a key, so this checks both that
    // a key was learnt and that it is the right one. The initiator learns it from message 1 of the
    // loop, the responder from message 2.
    EXPECT_EQ(initiator.remote_static(), public_of(responder_static));
    EXPECT_EQ(responder.remote_static(), public_of(initiator_static));

    auto a = into_transport(std::move(initiator));
    auto b = into_transport(std::move(responder));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->handshake_hash, b->handshake_hash);
    // The counters of the two directions run separately. In the first vector the initiator's
    // entries use nonces 0 and 1, and so do the responder's, although the four are interleaved.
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

// Replays each vector twice, with and without preparing the ephemeral keys. States are made afresh
// for every replay because check_vector takes them by value and uses them up.
TEST(NoiseHandshake, ReproducesAnIndependentImplementationByteForByte) {
    const Key initiator_static = counting_key(1);
    const Key responder_static = counting_key(65);
    // An ephemeral key made ahead of its message must be the one the message sends.
    for (bool prepare : {false, true}) {
        for (const auto& v : handshake_vectors()) {
            // check_vector reports only a message number, so the trace is what tells which vector
            // and which mode failed.
            SCOPED_TRACE(std::string(v.name) + (prepare ? ", ephemerals prepared" : ""));
            check_vector(v, make_state(NoiseRole::Initiator, initiator_static, unhex(v.prologue)),
                         make_state(NoiseRole::Responder, responder_static, unhex(v.prologue)), initiator_static,
                         responder_static, prepare);
        }
    }
}

// Follows the window in which prepare_ephemeral is accepted. It closes for the initiator with its
// first message and for the responder with the second, since those carry the ephemeral keys.
TEST(NoiseHandshake, AnEphemeralKeyIsPreparedOnlyUntilItIsSent) {
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    auto responder = make_state(NoiseRole::Responder, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    // Being a lambda that returns void, this may use ASSERT; a failure leaves only the lambda and
    // the test goes on.
    auto too_late = [](HandshakeState& state) {
        auto r = state.prepare_ephemeral();
        ASSERT_FALSE(r);
        EXPECT_EQ(noise_error_text(r.error()), "state error: ephemeral key already sent");
    };

    auto first = initiator.write_message({}, message);
    ASSERT_TRUE(first);
    too_late(initiator);
    ASSERT_TRUE(responder.read_message(std::span(message.data(), *first), payload));
    ASSERT_TRUE(responder.prepare_ephemeral());  // after the peer's e, before our own
    // The prepared key goes out here, which closes the responder's window just as the first
    // message closed the initiator's.
    auto second = responder.write_message({}, message);
    ASSERT_TRUE(second);
    too_late(responder);

    // A refused preparation leaves both states usable to the end.
    ASSERT_TRUE(initiator.read_message(std::span(message.data(), *second), payload));
    auto third = initiator.write_message({}, message);
    ASSERT_TRUE(third);
    ASSERT_TRUE(responder.read_message(std::span(message.data(), *third), payload));
    auto a = into_transport(std::move(initiator));
    auto b = into_transport(std::move(responder));
    ASSERT_TRUE(a && b);
    // The hash covers every message sent, so equal values show that the refused calls left no
    // trace in either transcript.
    EXPECT_EQ(a->handshake_hash, b->handshake_hash);
}

// Wraps the private key in the object that HandshakeState::create accepts in place of raw bytes.
NoiseStaticKey make_static_key(const Key& private_key) {
    auto key = NoiseStaticKey::create(private_key);
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Chosen over the other make_state by the type of the key argument. The key object is only
// borrowed as const, so the caller can begin any number of handshakes with it.
HandshakeState make_state(NoiseRole role, const NoiseStaticKey& key, const Bytes& prologue = {}) {
    auto state = HandshakeState::create(role, key, prologue);
    EXPECT_TRUE(state);
    return std::move(*state);
}

// Runs the vectors through two shared key objects. Byte-exact vectors are the check because any
// state carried over from one handshake into the next would change the messages.
TEST(NoiseStaticKey, OneKeyObjectServesManyHandshakesAtOnce) {
    const Key initiator_static = counting_key(1);
    const Key responder_static = counting_key(65);
    const NoiseStaticKey initiator_key = make_static_key(initiator_static);
    const NoiseStaticKey responder_key = make_static_key(responder_static);
    EXPECT_EQ(initiator_key.public_key(), public_of(initiator_static));
    EXPECT_EQ(responder_key.public_key(), public_of(responder_static));

    // The same bytes on the wire as with raw keys, again and again, from several threads
    // at once; a copy shares the object and outlives the original's handshakes.
    auto replay_all = [&](const NoiseStaticKey& mine, const NoiseStaticKey& theirs) {
        for (int round = 0; round < 3; ++round) {
            for (const auto& v : handshake_vectors()) {
                SCOPED_TRACE(v.name);
                // Only the key objects are shared; each replay has handshake states of its own, so
                // the threads never touch the same HandshakeState.
                check_vector(v, make_state(NoiseRole::Initiator, mine, unhex(v.prologue)),
                             make_state(NoiseRole::Responder, theirs, unhex(v.prologue)), initiator_static,
                             responder_static);
            }
        }
    };
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so without std::cref each thread would work on its own
    // copy of the keys and the shared object would go untested. Four threads with three rounds of
    // two vectors make 24 replays.
    for (int i = 0; i < 4; ++i) threads.emplace_back(replay_all, std::cref(initiator_key), std::cref(responder_key));
    // The threads hold references to locals of this test, so they must end before it does;
    // destroying a std::thread that is still joinable would also terminate the program.
    for (auto& thread : threads) thread.join();
    const NoiseStaticKey initiator_copy = initiator_key;
    replay_all(initiator_copy, responder_key);
}

// Stocked keys are taken from several threads at once while others stock them: every
// handshake must send an ephemeral key of its own, and complete with it.
TEST(NoiseEphemeralStock, EachKeyMadeAheadServesOneHandshakeOnly) {
    const auto alice = DeviceIdentity::generate();
    const auto bob = DeviceIdentity::generate();
    // Guards `sent`, the one local container that all threads write to. Both identities are const
    // and only read.
    std::mutex mutex;
    std::vector<NoiseKey> sent;
    auto handshakes = [&] {
        for (int i = 0; i < 25; ++i) {
            // One key is stocked for each role before either handshake is made, so every round
            // adds as many as it asks for. Which thread ends up with which key does not matter, as
            // long as no two handshakes get the same one.
            stock_ephemeral_key(NoiseRole::Initiator);
            stock_ephemeral_key(NoiseRole::Responder);
            auto initiator = prepared_handshake(NoiseRole::Initiator, alice);
            auto responder = prepared_handshake(NoiseRole::Responder, bob);
            ASSERT_TRUE(initiator && responder);
            // Slot 0 holds the initiator's ephemeral public key and slot 1 the responder's.
            std::array<NoiseKey, 2> ephemerals{};
            for (int m = 0; m < 3; ++m) {
                auto& writer = m % 2 == 0 ? *initiator : *responder;
                auto& reader = m % 2 == 0 ? *responder : *initiator;
                std::array<std::uint8_t, k_handshake_buffer_size> message{};
                std::array<std::uint8_t, 64> payload{};
                auto written = writer.write_message({}, message);
                ASSERT_TRUE(written);
                // The first two messages begin with the sender's ephemeral key in the clear. The
                // third has none and begins with the encrypted static key, so it is left out.
                if (m < 2) std::copy_n(message.begin(), 32, ephemerals[m].begin());
                ASSERT_TRUE(reader.read_message(std::span(message.data(), *written), payload));
            }
            auto a = into_transport(std::move(*initiator));
            auto b = into_transport(std::move(*responder));
            ASSERT_TRUE(a && b);
            ASSERT_EQ(a->handshake_hash, b->handshake_hash);
            Bytes sealed;
            Bytes opened;
            // Shows that the stocked key was usable for its owner: a private half that did not
            // match the key sent would give the two sides different secrets.
            ASSERT_TRUE(noise_encrypt(a->transport, text_bytes("hello"), sealed));
            ASSERT_TRUE(noise_decrypt(b->transport, sealed, opened));
            EXPECT_EQ(opened, text_bytes("hello"));
            // Taken only for the insertion, so that stocking, key exchange and encryption really
            // overlap between threads. It is released at the end of each round.
            std::lock_guard lock(mutex);
            sent.insert(sent.end(), ephemerals.begin(), ephemerals.end());
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(handshakes);
    for (auto& thread : threads) thread.join();

    // Four threads, 25 rounds and two keys make 200. An ASSERT that fails inside a thread only
    // ends that thread's loop, and the short count then shows up here.
    ASSERT_EQ(sent.size(), 4u * 25u * 2u);
    // Sorting puts equal keys next to each other, so one pass over neighbours finds a duplicate
    // from any pair of handshakes.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "an ephemeral key was sent twice";
}

// ---- Handshake state machine ----

TEST(NoiseHandshake, RefusesMessagesOutOfTurnAndFailsClosed) {
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    auto responder = make_state(NoiseRole::Responder, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};

    // The responder has to read first. Being called out of turn does not end the handshake: the
    // same state reads and writes normally further down.
    auto early = responder.write_message({}, message);
    ASSERT_FALSE(early);
    EXPECT_EQ(noise_error_text(early.error()), "state error: message out of turn");
    // The mirror case, reading where the initiator has to write. The turn decides, so the contents
    // of the buffer, still zeros, play no part.
    EXPECT_FALSE(initiator.read_message(message, payload));

    // A buffer too small is the caller's mistake and leaves the state usable.
    std::array<std::uint8_t, 31> small{};
    // One byte less than the ephemeral key that makes up the whole first message.
    auto cramped = initiator.write_message({}, small);
    ASSERT_FALSE(cramped);
    EXPECT_EQ(noise_error_text(cramped.error()), "input error");
    auto first = initiator.write_message({}, message);
    ASSERT_TRUE(first);
    // The ephemeral key alone: with no key agreed yet, an empty payload is sent in the clear and
    // adds no tag.
    EXPECT_EQ(*first, 32u);

    ASSERT_TRUE(responder.read_message(std::span(message.data(), *first), payload));
    auto second = responder.write_message({}, message);
    ASSERT_TRUE(second);
    // 32 bytes of ephemeral key, 32 + 16 for the encrypted static key and 16 for the tag of the
    // empty payload.
    EXPECT_EQ(*second, 96u);
    // Bytes 32 to 79 are the encrypted static key, so byte 40 makes its tag fail before the
    // payload is reached.
    message[40] ^= 0x01;
    auto tampered = initiator.read_message(std::span(message.data(), *second), payload);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(noise_error_text(tampered.error()), "decrypt error");
    // Unlike a wrong turn or a small buffer, a failed decryption is final. The state refuses all
    // further work and names the earlier failure as the reason.
    auto after = initiator.write_message({}, message);
    ASSERT_FALSE(after);
    EXPECT_EQ(noise_error_text(after.error()), "state error: handshake already failed");
}

// Stops both sides after the second message, where each lacks something different, and checks that
// into_transport says which.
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
    // The responder's handshake is unfinished too, but the missing key is what gets reported.
    EXPECT_EQ(no_key.error().text(), "noise error: peer sent no static key");
    // The initiator knows the peer but has not sent its last message.
    auto unfinished = into_transport(std::move(initiator));
    ASSERT_FALSE(unfinished);
    // The text is nested: the handshake error keeps its own wording, and the session error puts
    // "noise error: " in front.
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
    // Every case needs a new responder, because a failed read leaves the old one unusable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto responder = make_state(NoiseRole::Responder, random_key());
        std::array<std::uint8_t, k_handshake_buffer_size> message{};
        std::array<std::uint8_t, 64> payload{};
        auto read = responder.read_message(c.first_message, payload);
        // Replies only if the read went through and otherwise hands its error on, so the expected
        // text is met whether the bad key is noticed on reading or on replying.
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
    // Taking one byte off 96 leaves 15 after the ephemeral and the encrypted static key, too few
    // for a tag. That is reported as an input error, not as a failed decryption.
    auto cut = initiator.read_message(std::span(message.data(), *second - 1), payload);
    ASSERT_FALSE(cut);
    EXPECT_EQ(noise_error_text(cut.error()), "input error");
}

// ---- Peer keys of small order ----

// One side of the handshake played by hand on SymmetricState and libcrypto, so that its
// messages can carry any key at all.
struct HandParty {
    // Starts from the same protocol name as the real states. From here on this side must hash and
    // mix the same values in the same order as its peer, or the first tag will not verify.
    SymmetricState symmetric{k_noise_protocol_name};
    // Declared before the public key, which is computed from it: members are initialised in the
    // order of their declaration.
    Key ephemeral_private = random_key();
    Key ephemeral_public = public_of(ephemeral_private);

    // Noise hashes the prologue even when it is empty, so skipping this would put the transcript
    // out of step with a state made by make_state.
    HandParty() { symmetric.mix_hash({}); }

    // Mixes the shared secret into the key only if there is one. A refused exchange leaves the
    // symmetric state as it was and returns false.
    bool mix_dh(const Key& private_key, const Key& public_key) {
        const auto shared = dh_of(private_key, public_key);
        if (shared) symmetric.mix_key(*shared);
        return shared.has_value();
    }

    // Appends `key` encrypted as an "s" token, then a payload tag that cannot verify: the
    // DH that would follow needs a private half we may not have.
    void append_claimed_static(Bytes& message, const Key& key) {
        // The 32 bytes of the key followed by a tag of 16.
        std::array<std::uint8_t, 48> sealed{};
        // Needs a key already mixed in by the exchange of the two ephemerals; both callers do that
        // first.
        ASSERT_TRUE(symmetric.encrypt_and_hash(key, sealed));
        message.insert(message.end(), sealed.begin(), sealed.end());
        // Gives the message its full length, so that the reader stops at the tag check and not at
        // a length check.
        message.insert(message.end(), k_noise_tag_len, 0x00);
    }
};

// A second message from a hand-played responder to `initiator`, whose first one is read
// here: e, ee, then `claimed` as its static key.
Bytes second_message_claiming(HandshakeState& initiator, const Key& claimed) {
    std::array<std::uint8_t, k_handshake_buffer_size> first{};
    auto written = initiator.write_message({}, first);
    EXPECT_TRUE(written && *written == 32);
    Key initiator_ephemeral{};
    // With an empty payload the first message is nothing but the initiator's ephemeral key.
    std::copy_n(first.begin(), 32, initiator_ephemeral.begin());

    HandParty responder;
    responder.symmetric.mix_hash(initiator_ephemeral);
    responder.symmetric.mix_hash({});  // the empty payload, in the clear
    Bytes message(responder.ephemeral_public.begin(), responder.ephemeral_public.end());
    // Hashed before the key exchange, matching the order in which the initiator will process the
    // message when it reads it.
    responder.symmetric.mix_hash(responder.ephemeral_public);
    // Exchange of the two ephemeral keys. The initiator arrives at the same secret from its own
    // private half, so it can decrypt the static key that follows.
    EXPECT_TRUE(responder.mix_dh(responder.ephemeral_private, initiator_ephemeral));
    responder.append_claimed_static(message, claimed);
    return message;
}

// The exchange with a hand-played initiator up to its third message, which claims
// `claimed` as its static key; `genuine`, when given, is the private half of `claimed`
// and makes a proper message (this checks the hand-played side itself).
Bytes third_message_claiming(HandshakeState& responder, const Key& claimed, std::optional<Key> genuine = {}) {
    HandParty initiator;
    std::array<std::uint8_t, 64> payload{};
    // The same two hashing steps the responder takes while reading the first message: the
    // ephemeral key, then its payload.
    initiator.symmetric.mix_hash(initiator.ephemeral_public);
    initiator.symmetric.mix_hash({});  // the empty payload, in the clear
    // The public key itself is the complete first message.
    EXPECT_TRUE(responder.read_message(initiator.ephemeral_public, payload));
    std::array<std::uint8_t, k_handshake_buffer_size> second{};
    auto written = responder.write_message({}, second);
    EXPECT_TRUE(written && *written == 96);

    Key responder_ephemeral{};
    std::copy_n(second.begin(), 32, responder_ephemeral.begin());
    initiator.symmetric.mix_hash(responder_ephemeral);
    EXPECT_TRUE(initiator.mix_dh(initiator.ephemeral_private, responder_ephemeral));
    Key responder_static{};
    // Bytes 32 to 79: the responder's static key, encrypted under the secret of the two
    // ephemerals.
    EXPECT_TRUE(initiator.symmetric.decrypt_and_hash(std::span(second.data() + 32, 48), responder_static));
    // Uses the key just decrypted, so it cannot come earlier. It replaces the cipher key, and the
    // payload tag is made under the new one.
    EXPECT_TRUE(initiator.mix_dh(initiator.ephemeral_private, responder_static));
    // Yields no plaintext but cannot be left out: it also hashes the 16 bytes of the tag, and
    // without them the third message would be encrypted against a different transcript.
    EXPECT_TRUE(initiator.symmetric.decrypt_and_hash(std::span(second.data() + 80, 16), payload));

    Bytes message;
    if (!genuine) {
        initiator.append_claimed_static(message, claimed);
        return message;
    }
    // Exactly the third message with an empty payload: 48 bytes of encrypted static key and a tag
    // of 16.
    std::array<std::uint8_t, 64> sealed{};
    auto s_length = initiator.symmetric.encrypt_and_hash(claimed, sealed);
    // The final exchange pairs the initiator's static key with the responder's ephemeral. Without
    // the private half it cannot be computed, which is why a merely claimed key gets a dummy tag
    // instead.
    EXPECT_TRUE(s_length && initiator.mix_dh(*genuine, responder_ephemeral));
    // Writes the payload tag straight after the encrypted key, at offset 48, under the key that
    // the exchange above produced.
    auto tag_length = initiator.symmetric.encrypt_and_hash({}, std::span(sealed).subspan(*s_length));
    EXPECT_TRUE(tag_length);
    message.assign(sealed.begin(), sealed.begin() + *s_length + *tag_length);
    return message;
}

// Turns 64 hex digits into a key, low byte first. More digits than that would run past the end of
// the array.
Key key_of(std::string_view hex, bool bit_255) {
    const Bytes bytes = unhex(hex);
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    // In little-endian order bit 255 is the top bit of the last byte, so 7f becomes ff. X25519
    // ignores this bit, so both forms stand for the same point and must be treated alike.
    if (bit_255) key[31] |= 0x80;
    return key;
}

TEST(NoisePeerKeys, HandPlayedPartiesCompleteARealHandshake) {
    // The forgeries below are only as good as the hand-played sides that make them.
    const Key initiator_static = random_key();
    auto responder = make_state(NoiseRole::Responder, random_key());
    const Bytes third = third_message_claiming(responder, public_of(initiator_static), initiator_static);
    std::array<std::uint8_t, 64> payload{};
    auto read = responder.read_message(third, payload);
    ASSERT_TRUE(read) << noise_error_text(read.error());
    EXPECT_TRUE(responder.is_finished());
    EXPECT_EQ(responder.remote_static(), public_of(initiator_static));

    // The hand-played responder's message gets as far as its payload tag, which it
    // cannot make without the private half of its claimed key.
    auto initiator = make_state(NoiseRole::Initiator, random_key());
    // The private half is dropped at once, so this is an ordinary key whose ownership cannot be
    // proved.
    const Key claimed = public_of(random_key());
    const Bytes second = second_message_claiming(initiator, claimed);
    auto refused = initiator.read_message(second, payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(noise_error_text(refused.error()), "decrypt error");
    // The claimed key is recorded although the message was refused. A value in remote_static
    // therefore proves nothing about its owner until the read has succeeded.
    EXPECT_EQ(initiator.remote_static(), claimed);
}

// Puts each key into every place where a peer can send one: both ephemerals and both static keys.
// An ordinary neighbour goes through the same steps, which shows that the refusal depends on the
// point and not on the way the message was forged.
TEST(NoisePeerKeys, KeysOfSmallOrderAreRefusedAsSoonAsTheyAreRead) {
    struct Case {
        const char* name;
        const char* u;  // little-endian u-coordinate
        bool small_order;
    };
    // The field prime p is 2^255 - 19, so its low byte is ed. Encodings from p upwards are
    // reduced: p means zero and p + 1 means one, so comparing bytes with the reduced forms alone
    // would miss them. Eleven points with bit 255 clear and set make 22 rounds.
    const std::vector<Case> points = {
        {"zero", "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"one", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"order 8, first", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", true},
        {"order 8, second", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", true},
        {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p, zero unreduced", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p + 1, one unreduced", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        // Neighbours of the list, which are ordinary points.
        {"two", "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"p - 2", "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"p + 2, two unreduced", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"order 8 with its low bit flipped", "e1eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", false},
    };
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    for (const auto& point : points) {
        for (bool bit_255 : {false, true}) {
            SCOPED_TRACE(std::string(point.name) + (bit_255 ? ", bit 255 set" : ""));
            const Key key = key_of(point.u, bit_255);
            // libcrypto agrees on which points these are: its DH refuses an all-zero result.
            EXPECT_EQ(dh_of(random_key(), key).has_value(), !point.small_order);
            const char* refusal = "diffie-hellman error";

            // The responder's first message: refused on reading, not when replying.
            auto responder = make_state(NoiseRole::Responder, random_key());
            auto first = responder.read_message(key, payload);
            if (point.small_order) {
                ASSERT_FALSE(first);
                EXPECT_EQ(noise_error_text(first.error()), refusal);
                // The refusal already ended the handshake, so the reply fails for that reason and
                // not because of another key exchange.
                auto reply = responder.write_message({}, message);
                ASSERT_FALSE(reply);
                EXPECT_EQ(noise_error_text(reply.error()), "state error: handshake already failed");
            } else {
                ASSERT_TRUE(first) << noise_error_text(first.error());
                // An ordinary key is good enough to answer: the responder completes its exchanges
                // with it and writes the second message.
                EXPECT_TRUE(responder.write_message({}, message));
            }

            // The responder's ephemeral in the second message; an ordinary key gets as far as
            // the encrypted static key, which is noise here.
            auto initiator = make_state(NoiseRole::Initiator, random_key());
            ASSERT_TRUE(initiator.write_message({}, message));
            Bytes second(key.begin(), key.end());
            // Brings the message to its normal 96 bytes with 64 bytes of filler, so that its
            // length gives no reason to refuse it.
            second.resize(96, 0x33);
            auto read_second = initiator.read_message(second, payload);
            ASSERT_FALSE(read_second);
            EXPECT_EQ(noise_error_text(read_second.error()), point.small_order ? refusal : "decrypt error");

            // The responder's static key, properly encrypted: refused before it counts as
            // the peer's key.
            auto learner = make_state(NoiseRole::Initiator, random_key());
            // The claimed key is encrypted correctly here, so it can only be refused for what it
            // is after decryption. An ordinary key passes that point and fails at the dummy
            // payload tag.
            const Bytes claiming = second_message_claiming(learner, key);
            auto read_static = learner.read_message(claiming, payload);
            ASSERT_FALSE(read_static);
            EXPECT_EQ(noise_error_text(read_static.error()), point.small_order ? refusal : "decrypt error");
            // Tells the two refusals apart by their effect: a small-order key is never recorded,
            // while an ordinary one is, even though the message then fails.
            EXPECT_EQ(learner.remote_static().has_value(), !point.small_order);

            // The initiator's static key in the third message.
            auto last_reader = make_state(NoiseRole::Responder, random_key());
            // No private half is given, so this ends in the dummy tag. An ordinary key therefore
            // yields a decrypt error here as well.
            const Bytes third = third_message_claiming(last_reader, key);
            auto read_third = last_reader.read_message(third, payload);
            ASSERT_FALSE(read_third);
            EXPECT_EQ(noise_error_text(read_third.error()), point.small_order ? refusal : "decrypt error");
            EXPECT_EQ(last_reader.remote_static().has_value(), !point.small_order);
        }
    }
}

// ---- Failed decryption leaves no plaintext behind ----

TEST(NoiseDecrypt, AFailedOpenWipesTheOutput) {
    // The cipher writes the plaintext before it checks the tag: each of these must leave
    // zeros where the plaintext would have gone.
    const Bytes plaintext = text_bytes("the plaintext that must not stay behind");
    // Filled with a value other than zero, so that zeros afterwards can only come from wiping. The
    // eight bytes beyond the plaintext are spare room.
    auto filled = [&] { return Bytes(plaintext.size() + 8, 0xa5); };
    // Looks only at the stretch the plaintext would have filled; what happens to the spare bytes
    // behind it is left open.
    auto expect_wiped = [&](const Bytes& out) {
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size())),
                  Bytes(plaintext.size(), 0x00));
    };

    struct CipherCase {
        const char* name;
        std::size_t flip;  // byte of the sealed message to flip, or none
        const char* ad;
        std::uint64_t nonce;
    };
    // The largest std::size_t, which cannot be a position in any buffer.
    const std::size_t none = ~std::size_t{0};
    // The plaintext has 39 bytes, so the first case flips byte 42, the fourth of the tag. The last
    // two leave the message intact and change what the receiver expects of it.
    const std::vector<CipherCase> cipher_cases = {
        {"tag flipped", plaintext.size() + 3, "ad", 0},
        {"body flipped", 5, "ad", 0},
        {"other associated data", none, "other ad", 0},
        {"other nonce", none, "ad", 1},
    };
    for (const auto& c : cipher_cases) {
        SCOPED_TRACE(c.name);
        // New states for each case, because sealing moves the sender's counter and every case
        // counts on it starting at zero.
        CipherState sender;
        CipherState receiver;
        sender.initialize_key(counting_key(3));
        receiver.initialize_key(counting_key(3));
        // In the last case the receiver stands at 1 while the message was sealed with 0, so the
        // tag cannot match.
        receiver.set_nonce(c.nonce);
        Bytes sealed(plaintext.size() + k_noise_tag_len);
        ASSERT_TRUE(sender.encrypt_with_ad(text_bytes("ad"), plaintext, sealed));
        if (c.flip != none) sealed[c.flip] ^= 0x01;
        Bytes out = filled();
        auto opened = receiver.decrypt_with_ad(text_bytes(c.ad), sealed, out);
        ASSERT_FALSE(opened);
        EXPECT_EQ(noise_error_text(opened.error()), "decrypt error");
        expect_wiped(out);
        // A failed open does not use up a nonce. Otherwise one bad message would put the receiver
        // out of step with everything sent after it.
        EXPECT_EQ(receiver.nonce(), c.nonce);
    }

    {
        SCOPED_TRACE("handshake decrypt_and_hash");
        // The same name and the same mixed key give both states an equal cipher key and hash, so
        // the flipped bit is the only reason for the failure.
        SymmetricState writer(k_noise_protocol_name);
        SymmetricState reader(k_noise_protocol_name);
        writer.mix_key(counting_key(5));
        reader.mix_key(counting_key(5));
        Bytes sealed(plaintext.size() + k_noise_tag_len);
        ASSERT_TRUE(writer.encrypt_and_hash(plaintext, sealed));
        sealed.back() ^= 0x01;
        // Kept to show that refused ciphertext is not hashed in: the transcript after the failure
        // must be the one from before.
        const HandshakeHash before = reader.handshake_hash();
        Bytes out = filled();
        ASSERT_FALSE(reader.decrypt_and_hash(sealed, out));
        expect_wiped(out);
        EXPECT_EQ(reader.handshake_hash(), before);
    }

    {
        SCOPED_TRACE("handshake payload");
        auto initiator = make_state(NoiseRole::Initiator, random_key());
        auto responder = make_state(NoiseRole::Responder, random_key());
        std::array<std::uint8_t, k_handshake_buffer_size> message{};
        Bytes out = filled();
        auto first = initiator.write_message({}, message);
        ASSERT_TRUE(first && responder.read_message(std::span(message.data(), *first), out));
        // Carries the plaintext as handshake payload, which makes the message 96 + 39 = 135 bytes
        // long.
        auto second = responder.write_message(plaintext, message);
        ASSERT_TRUE(second);
        // The last byte belongs to the payload's tag. Both keys in the message still read
        // correctly, so the failure comes after the payload has been deciphered.
        message[*second - 1] ^= 0x01;
        ASSERT_FALSE(initiator.read_message(std::span(message.data(), *second), out));
        expect_wiped(out);
    }

    {
        SCOPED_TRACE("transport read");
        auto [a, b] = in_memory_sessions();
        // Ample for the 39 bytes of plaintext and the tag, 55 in all.
        std::array<std::uint8_t, 128> sealed{};
        auto written = a.transport.write_message(plaintext, sealed);
        ASSERT_TRUE(written);
        sealed[*written - 1] ^= 0x01;
        Bytes out = filled();
        auto opened = b.transport.read_message(std::span(sealed.data(), *written), out);
        ASSERT_FALSE(opened);
        EXPECT_EQ(noise_error_text(opened.error()), "decrypt error");
        expect_wiped(out);
    }
}

// ---- Cipher and transport ----

TEST(NoiseCipher, UsesTheNoiseNonceLayout) {
    // Four zero bytes, then the counter little-endian; checked against libcrypto directly.
    const Key key = counting_key(7);
    // Eight different bytes, so that a swapped byte order or a shifted position would give another
    // IV.
    const std::uint64_t nonce = 0x0102030405060708;
    CipherState cipher;
    cipher.initialize_key(key);
    cipher.set_nonce(nonce);
    const Bytes plaintext = text_bytes("nonce layout");
    const Bytes ad = text_bytes("ad");
    Bytes sealed(plaintext.size() + 16);
    ASSERT_TRUE(cipher.encrypt_with_ad(ad, plaintext, sealed));
    // Each successful seal moves the counter on by exactly one.
    EXPECT_EQ(cipher.nonce(), nonce + 1);

    // The counter's lowest byte, 08, comes first after the four zeros.
    const std::array<std::uint8_t, 12> iv = {0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> chacha(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_CIPHER_free);
    ASSERT_TRUE(ctx && chacha);
    ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), chacha.get(), key.data(), iv.data(), nullptr), 1);
    Bytes tag(sealed.end() - 16, sealed.end());
    // The expected tag has to be set before the final call, which is where it is compared.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()), 1);
    int length = 0;
    // A null output buffer tells libcrypto that the input is associated data, which must be
    // supplied before the ciphertext.
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())), 1);
    Bytes opened(plaintext.size());
    // Only the ciphertext proper goes in; the 16 bytes of the tag were handed over separately.
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), opened.data(), &length, sealed.data(), static_cast<int>(plaintext.size())),
              1);
    int tail = 0;
    // Returns 1 only if the tag matches. That confirms the key, the IV and the associated data
    // together.
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), opened.data() + length, &tail), 1);
    EXPECT_EQ(opened, plaintext);
}

// Sets both counters one step below the reserved value, so the last permitted message can be
// checked without sending all those before it.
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
    // Refused because of the counter, as the state error shows; a rejected tag would read "decrypt
    // error".
    auto refused_open = receiver.decrypt_with_ad({}, sealed, opened);
    ASSERT_FALSE(refused_open);
    EXPECT_EQ(noise_error_text(refused_open.error()), "state error: nonce exhausted");
    // The counter stays where it is. Wrapping round to zero would reuse nonces under the same key.
    EXPECT_EQ(sender.nonce(), CipherState::k_reserved_nonce);
}

TEST(NoiseTransport, SizeLimitsOfOneMessage) {
    auto [a, b] = in_memory_sessions();
    Bytes sealed;
    Bytes opened;

    // The largest plaintext: with its tag of 16 it reaches 65,535 bytes, the most a Noise message
    // can hold.
    const Bytes largest(65'519, 0xab);
    auto n = noise_encrypt(a.transport, largest, sealed);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 65'535u);
    EXPECT_EQ(sealed.size(), 65'535u);
    ASSERT_TRUE(noise_decrypt(b.transport, sealed, opened));
    EXPECT_EQ(opened, largest);

    // Remembered to show that the size is checked before anything is sealed, since a seal would
    // have moved the counter.
    const std::uint64_t nonce_before = a.transport.sending().nonce();
    auto too_large = noise_encrypt(a.transport, Bytes(65'520), sealed);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), NetError::frame_too_large(65'520, 65'519));
    EXPECT_EQ(a.transport.sending().nonce(), nonce_before);

    // One byte less than a tag and one more than the longest message. Both are refused for their
    // length, with an input error in place of a decrypt error.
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

// Seals two messages before opening either, so they carry nonces 0 and 1 while the receiver still
// waits for 0.
TEST(NoiseTransport, RefusesTamperedReplayedAndReorderedMessages) {
    auto [a, b] = in_memory_sessions();
    Bytes opened;
    Bytes first;
    Bytes second;
    ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("first message"), first));
    ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("second message"), second));

    // The message is 13 + 16 = 29 bytes long, so these are bytes 0 and 6 of the text and the first
    // and last byte of the tag, 13 and 28.
    for (std::size_t position : {std::size_t{0}, std::size_t{6}, first.size() - 16, first.size() - 1}) {
        Bytes tampered = first;
        tampered[position] ^= 0x80;
        auto refused = noise_decrypt(b.transport, tampered, opened);
        ASSERT_FALSE(refused) << position;
        EXPECT_EQ(refused.error().text(), "noise error: decrypt error") << position;
        EXPECT_TRUE(opened.empty());
    }
    // Sealed with nonce 1 but tried with 0. A gap or swap is not reported as such; it simply looks
    // like a bad tag.
    auto out_of_order = noise_decrypt(b.transport, second, opened);
    ASSERT_FALSE(out_of_order);
    EXPECT_EQ(out_of_order.error().text(), "noise error: decrypt error");

    // Still opens after five refusals, because none of them moved the receiver's counter.
    ASSERT_TRUE(noise_decrypt(b.transport, first, opened));
    EXPECT_EQ(opened, text_bytes("first message"));
    // The counter now stands at 1, so the same bytes no longer verify. Being refused does not harm
    // the session, as the next message shows.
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
    // The detail follows the kind after a colon. The last three kinds are given none, and their
    // text then ends without one.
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
        // Mapping keeps the complete text, so the detail is still there in the session error.
        EXPECT_EQ(map_noise_error(failure), NetError::noise(text));
    }
}

// ---- Handshake over session frames ----

struct Loopback {
    // Must stay the first member: both sockets are built on it and have to be destroyed before it.
    asio::io_context io;
    asio::ip::tcp::socket dialler{io};
    asio::ip::tcp::socket acceptor_side{io};

    Loopback() {
        // Port 0 lets the system choose a free one, so that tests running side by side do not
        // collide.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        // Connecting before accepting works on a single thread because the system completes the
        // connection while it waits in the listening queue. The acceptor is needed for this one
        // connection and closes when the constructor ends.
        dialler.connect(acceptor.local_endpoint());
        acceptor.accept(acceptor_side);
    }

    template <typename T>
    void spawn(asio::awaitable<T> task, std::optional<T>& out) {
        // The result is stored through a reference, so `out` must outlive the run. If it is still
        // empty afterwards, the task did not reach its end, which is why tests check the optional
        // before the result inside it.
        asio::co_spawn(
            io,
            [task = std::move(task), &out]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            asio::detached);
    }

    void run() {
        // A context that has run out of work stays stopped, and a further run would return at once
        // without this.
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
    // Both tasks are queued before the context runs and then take turns on one thread, each giving
    // way while it waits for the other's frame.
    link.spawn(handshake_initiator(link.dialler, dialler_key), initiator);
    link.spawn(handshake_responder(link.acceptor_side, acceptor_key), responder);
    link.run();

    // Two levels are checked: that the task finished, and that it succeeded. The message looks at
    // the error only if there is a result to take it from.
    ASSERT_TRUE(initiator && *initiator) << (initiator ? (*initiator).error().text() : "");
    ASSERT_TRUE(responder && *responder) << (responder ? (*responder).error().text() : "");
    NoiseSession& a = **initiator;
    NoiseSession& b = **responder;
    EXPECT_EQ(a.handshake_hash, b.handshake_hash);
    // Two hashes that were never filled in would also be equal, so the default value is ruled out
    // separately.
    EXPECT_NE(a.handshake_hash, HandshakeHash{});
    EXPECT_EQ(a.remote_static, public_of(acceptor_key));
    EXPECT_EQ(b.remote_static, public_of(dialler_key));

    Bytes sealed;
    Bytes opened;
    // Several rounds in both directions, so that the counters must keep in step beyond the first
    // message.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(noise_encrypt(a.transport, text_bytes("from the dialler"), sealed));
        ASSERT_TRUE(noise_decrypt(b.transport, sealed, opened));
        EXPECT_EQ(opened, text_bytes("from the dialler"));
        ASSERT_TRUE(noise_encrypt(b.transport, text_bytes("from the acceptor"), sealed));
        ASSERT_TRUE(noise_decrypt(a.transport, sealed, opened));
        EXPECT_EQ(opened, text_bytes("from the acceptor"));
    }
}

TEST(NoiseStaticKey, ServesTheHandshakeOverFramesInBothRoles) {
    const Key dialler_private = random_key();
    const Key acceptor_private = random_key();
    const NoiseStaticKey dialler_key = make_static_key(dialler_private);
    const NoiseStaticKey acceptor_key = make_static_key(acceptor_private);
    // Empty in the first round, and an empty optional differs from any hash, so the comparison
    // only begins to count in the second.
    std::optional<HandshakeHash> previous;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Loopback link;
        std::optional<std::expected<NoiseSession, NetError>> initiator;
        std::optional<std::expected<NoiseSession, NetError>> responder;
        link.spawn(handshake_initiator(link.dialler, dialler_key), initiator);
        link.spawn(handshake_responder(link.acceptor_side, acceptor_key), responder);
        link.run();
        ASSERT_TRUE(initiator && *initiator) << (initiator ? (*initiator).error().text() : "");
        ASSERT_TRUE(responder && *responder) << (responder ? (*responder).error().text() : "");
        EXPECT_EQ((*initiator)->handshake_hash, (*responder)->handshake_hash);
        EXPECT_EQ((*initiator)->remote_static, public_of(acceptor_private));
        EXPECT_EQ((*responder)->remote_static, public_of(dialler_private));
        // Fresh ephemerals every time, though the static keys stay.
        EXPECT_NE((*initiator)->handshake_hash, previous);
        previous = (*initiator)->handshake_hash;
    }
}

// Plays the initiator by hand and corrupts one byte of its last message.
asio::awaitable<bool> initiator_with_bad_last_message(asio::ip::tcp::socket& socket, std::size_t flip) {
    auto state = make_state(NoiseRole::Initiator, random_key());
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    std::array<std::uint8_t, 64> payload{};
    auto first = state.write_message({}, message);
    // False means that the exchange broke down before the corrupted message was sent, so the test
    // can tell that apart from the refusal it is after.
    if (!first || !co_await write_frame(socket, std::span(message.data(), *first))) co_return false;
    auto reply = co_await read_frame(socket, k_max_handshake_frame);
    if (!reply || !state.read_message(*reply, payload)) co_return false;
    auto last = state.write_message({}, message);
    if (!last) co_return false;
    // `flip` must lie below 64, the length of the last message with an empty payload; beyond that
    // the change would not be sent.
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
        // The initiator finishes without an error: nothing follows its last message, so only the
        // responder notices the corruption.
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
    // Byte 0 of a frame is the version, 0x14 being the 20 of the second case, and the next four
    // are the body length, low byte first. 01 04 00 00 is 0x0401 = 1,025, one above the limit. The
    // last case declares 0x10 = 16 bytes and sends them, a sound frame that is too short to hold a
    // key.
    const std::vector<Case> cases = {
        // Refused from the header alone: nothing of the body is read or processed.
        {"oversized first frame", {0x15, 0x01, 0x04, 0x00, 0x00}, NetError::frame_too_large(1'025, 1'024)},
        {"other protocol version", {0x14, 0x20, 0x00, 0x00, 0x00}, NetError::unsupported_version(20)},
        {"closed before a frame", {}, NetError::unexpected_eof()},
        {"short first message", {0x15, 0x10, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         NetError::noise("input error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link;
        // The bytes wait in the socket's buffer until the responder starts. The case without bytes
        // sends nothing at all.
        asio::write(link.dialler, asio::buffer(c.first_frame));
        // Ends the stream in this direction only. Without it the responder would wait for more
        // data in the empty case and run into its deadline.
        link.dialler.shutdown(asio::ip::tcp::socket::shutdown_send);
        std::optional<SessionResult> responder;
        link.spawn(handshake_responder(link.acceptor_side, random_key()), responder);
        link.run();
        ASSERT_TRUE(responder && !*responder);
        // Compares the whole error and not just its text, so the sizes and the version number have
        // to be right as well.
        EXPECT_EQ(responder->error(), c.expected) << responder->error().debug_text();
    }
}

// The other socket stays connected but is never used, so no end of stream cuts the wait short. The
// initiator gets stuck waiting for a reply to its first message, the responder waiting for that
// message.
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
        // Taken before the context runs, so that the measured time includes the whole wait; a
        // later start could make it look shorter than the timeout.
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
