#pragma once

// The Noise channel of a session: Noise_XX_25519_ChaChaPoly_BLAKE2s with an empty
// prologue and empty handshake payloads, built on libcrypto. The lower layers
// (CipherState, SymmetricState, HandshakeState, TransportState) follow the public Noise
// framework; the functions at the bottom fix how a session uses them.
//
// Nothing here is safe for concurrent use: a session serialises access to its
// TransportState (one lock or one strand) for one encryption or decryption at a time. Every key, chaining key and
// DH result is wiped when its holder is dropped or moved from.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/error.hpp"

struct evp_cipher_ctx_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace tandemdesk::net {

inline constexpr std::string_view k_noise_protocol_name = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t k_noise_dh_len = 32;
inline constexpr std::size_t k_noise_hash_len = 32;
inline constexpr std::size_t k_noise_tag_len = 16;
inline constexpr std::size_t k_noise_max_message = 65'535;
// One transport message carries a plaintext strictly shorter than this.
inline constexpr std::size_t k_noise_plaintext_limit = k_noise_max_message - k_noise_tag_len + 1;
// Every handshake message we write must fit this buffer (ours are 32, 96 and 64 bytes).
inline constexpr std::size_t k_handshake_buffer_size = 256;
inline constexpr std::chrono::seconds k_handshake_timeout{10};
inline constexpr std::string_view k_handshake_timeout_phase = "noise handshake";

using NoiseKey = std::array<std::uint8_t, k_noise_dh_len>;
using HandshakeHash = std::array<std::uint8_t, k_noise_hash_len>;

// A failure inside the Noise machinery, before it is shown as a NetError.
struct NoiseFailure {
    enum class Kind { Pattern, Init, Prereq, State, Input, Dh, Decrypt };
    Kind kind;
    // Names the failed step for the kinds whose text has a placeholder.
    std::string detail;

    friend bool operator==(const NoiseFailure&, const NoiseFailure&) = default;
};

// "pattern error: {}", "initialization error: {}", "prerequisite error: {}",
// "state error: {}", "input error", "diffie-hellman error", "decrypt error".
std::string noise_error_text(const NoiseFailure& failure);
// A `Noise` NetError carrying noise_error_text.
NetError map_noise_error(const NoiseFailure& failure);

namespace noise_detail {

void wipe(void* data, std::size_t size);

// Fixed-size secret bytes that wipe themselves when dropped, assigned over or moved from.
template <std::size_t N>
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    void wipe() { noise_detail::wipe(bytes_.data(), N); }

private:
    std::array<std::uint8_t, N> bytes_{};
};

struct CipherContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
};

// A libcrypto X25519 key object; freeing it wipes the private key it holds.
struct KeyFree {
    void operator()(evp_pkey_st* key) const;
};
using KeyObject = std::unique_ptr<evp_pkey_st, KeyFree>;

struct KeyContextFree {
    void operator()(evp_pkey_ctx_st* ctx) const;
};
// A libcrypto operation on a key (a DH set up with its private key, a key import); a DH
// context holds a reference to its key.
using KeyContext = std::unique_ptr<evp_pkey_ctx_st, KeyContextFree>;

}  // namespace noise_detail

// A key and a nonce counter for ChaCha20-Poly1305 (96-bit nonce: four zero bytes, then
// the counter as little-endian u64). Without a key, "encryption" copies the plaintext.
class CipherState {
public:
    static constexpr std::uint64_t k_reserved_nonce = ~std::uint64_t{0};

    CipherState() = default;
    // A moved-from state has no key, so it can never seal with a wiped one.
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    ~CipherState() = default;

    void initialize_key(std::span<const std::uint8_t, 32> key);
    bool has_key() const { return has_key_; }
    void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }
    std::uint64_t nonce() const { return nonce_; }

    // Writes plaintext + tag into `out` (which may be the plaintext's own storage, but
    // must not overlap it otherwise); answers the length written. The reserved nonce
    // 2^64-1 is never used: reaching it is a state error.
    std::expected<std::size_t, NoiseFailure> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<std::uint8_t> out);
    // Opens ciphertext + tag into `out` (same aliasing rule). On failure the nonce does
    // not advance and `out` is wiped.
    std::expected<std::size_t, NoiseFailure> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                            std::span<const std::uint8_t> ciphertext,
                                                            std::span<std::uint8_t> out);

private:
    std::expected<std::size_t, NoiseFailure> seal_or_open(bool seal, std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<std::uint8_t> out);

    noise_detail::Secret<32> key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
    // Kept for the life of the key so that a message costs no allocation.
    std::unique_ptr<evp_cipher_ctx_st, noise_detail::CipherContextFree> ctx_;
};

// The chaining key, the handshake hash and the handshake's cipher.
class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name);

    void mix_key(std::span<const std::uint8_t> input_key_material);
    void mix_hash(std::span<const std::uint8_t> data);
    std::expected<std::size_t, NoiseFailure> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                             std::span<std::uint8_t> out);
    std::expected<std::size_t, NoiseFailure> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                             std::span<std::uint8_t> out);
    bool has_key() const { return cipher_.has_key(); }
    const HandshakeHash& handshake_hash() const { return hash_; }
    // The two transport ciphers: first for initiator-to-responder, second for the reverse.
    std::pair<CipherState, CipherState> split() const;

private:
    noise_detail::Secret<32> chaining_key_;
    HandshakeHash hash_{};
    CipherState cipher_;
};

enum class NoiseRole { Initiator, Responder };

// A static key pair made once into a libcrypto key object, so that a handshake spends
// no scalar multiplication on deriving its public half. Copies share the one object,
// which is only read from then on: handshakes on several threads may use it at once.
// The private key lives only inside the object and is wiped when the last copy goes.
class NoiseStaticKey {
public:
    static std::expected<NoiseStaticKey, NoiseFailure> create(std::span<const std::uint8_t, 32> private_key);

    const NoiseKey& public_key() const { return public_key_; }

private:
    friend class HandshakeState;
    NoiseStaticKey(std::shared_ptr<evp_pkey_st> key, const NoiseKey& public_key)
        : key_(std::move(key)), public_key_(public_key) {}

    std::shared_ptr<evp_pkey_st> key_;
    NoiseKey public_key_{};
};

// The two ciphers of a finished handshake, one per direction, each with its own nonce.
class TransportState {
public:
    TransportState() = default;
    TransportState(CipherState sending, CipherState receiving)
        : sending_(std::move(sending)), receiving_(std::move(receiving)) {}

    // `out` needs plaintext + 16 bytes; messages over 65,535 bytes are an input error.
    std::expected<std::size_t, NoiseFailure> write_message(std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out);
    // Ciphertexts shorter than the tag or over 65,535 bytes are an input error.
    std::expected<std::size_t, NoiseFailure> read_message(std::span<const std::uint8_t> ciphertext,
                                                         std::span<std::uint8_t> out);

    CipherState& sending() { return sending_; }
    CipherState& receiving() { return receiving_; }

private:
    CipherState sending_;
    CipherState receiving_;
};

class DeviceIdentity;

// The XX handshake for one side:  -> e   <- e, ee, s, es   -> s, se
// It fails closed: after any failed message every further call is a state error.
class HandshakeState {
public:
    // Shares `static_key`'s object; a moved-from key is an initialization error.
    static std::expected<HandshakeState, NoiseFailure> create(NoiseRole role, const NoiseStaticKey& static_key,
                                                             std::span<const std::uint8_t> prologue = {});
    // Makes a key object of `static_private` for this handshake alone.
    static std::expected<HandshakeState, NoiseFailure> create(NoiseRole role,
                                                             std::span<const std::uint8_t, 32> static_private,
                                                             std::span<const std::uint8_t> prologue = {});

    // A moved-from state counts as failed.
    HandshakeState(HandshakeState&& other) noexcept;
    HandshakeState& operator=(HandshakeState&& other) noexcept;

    // FOR TESTS ONLY: the next ephemeral key pair is made from this private key instead
    // of the secure random source, so that a handshake can be replayed byte for byte.
    // Production code never calls this.
    void set_ephemeral_for_testing(std::span<const std::uint8_t, 32> private_key);

    // Makes the ephemeral key pair now, ahead of the message that sends it, so that its
    // scalar multiplication can run while the connection or the peer's first message is
    // still on its way; that message then uses it. Leaves the state usable on failure
    // (the message tries again and reports it). A state error once that message is out.
    std::expected<void, NoiseFailure> prepare_ephemeral();

    // Writes the next message with `payload` into `out`; answers its length. A message
    // that does not fit `out` is an input error and leaves the state untouched.
    std::expected<std::size_t, NoiseFailure> write_message(std::span<const std::uint8_t> payload,
                                                          std::span<std::uint8_t> out);
    // Processes the peer's next message; the payload goes to `payload_out`, which needs
    // room for it. Answers the payload length. A peer key (ephemeral or static) of small
    // order is refused as soon as it is read, as a diffie-hellman error: every DH with it
    // would give all zeros.
    std::expected<std::size_t, NoiseFailure> read_message(std::span<const std::uint8_t> message,
                                                         std::span<std::uint8_t> payload_out);

    NoiseRole role() const { return role_; }
    bool is_my_turn() const;
    bool is_finished() const { return message_index_ == 3; }
    const NoiseKey& local_static_public() const { return static_public_; }
    // Known once the peer's "s" token has been read.
    const std::optional<NoiseKey>& remote_static() const { return remote_static_; }
    const HandshakeHash& handshake_hash() const { return symmetric_.handshake_hash(); }

    // The transport ciphers of a finished handshake, once; a state error otherwise. The
    // key objects are dropped (the ephemeral one freed and wiped); the hash and public
    // keys stay readable.
    std::expected<TransportState, NoiseFailure> split();

private:
    HandshakeState(NoiseRole role, SymmetricState symmetric);

    std::expected<void, NoiseFailure> check_usable(bool writing) const;
    std::expected<void, NoiseFailure> mix_dh(bool local_ephemeral, bool remote_ephemeral);
    std::expected<void, NoiseFailure> make_ephemeral(bool from_stock = false);
    friend std::expected<HandshakeState, NoiseFailure> prepared_handshake(NoiseRole role,
                                                                          const DeviceIdentity& identity);

    NoiseRole role_;
    SymmetricState symmetric_;
    // Every key object is made once and serves all the DHs it takes part in.
    std::shared_ptr<evp_pkey_st> static_key_;
    NoiseKey static_public_{};
    noise_detail::KeyObject ephemeral_key_;
    // Made with the ephemeral key, which takes part in two DHs.
    noise_detail::KeyContext ephemeral_dh_;
    NoiseKey ephemeral_public_{};
    std::optional<noise_detail::Secret<32>> fixed_ephemeral_;
    noise_detail::KeyObject remote_ephemeral_key_;
    noise_detail::KeyObject remote_static_key_;
    std::optional<NoiseKey> remote_static_;
    int message_index_ = 0;
    bool failed_ = false;
    bool split_done_ = false;
};

// Makes an ephemeral key pair for the next prepared_handshake of this process in `role`,
// unless one is already waiting; that handshake takes it instead of making its own. Each
// key is handed out once. A session's handshake calls this while it waits for the peer's
// answer.
void stock_ephemeral_key(NoiseRole role);

// A handshake for `identity` with its ephemeral key already made (taken from the stock
// when one is waiting), so that the key is ready before its message is due. Uses the identity's key object when it has one, which saves
// libcrypto rebuilding the key for every DH. A failure to make the ephemeral key shows in
// the first message.
std::expected<HandshakeState, NoiseFailure> prepared_handshake(NoiseRole role, const DeviceIdentity& identity);

// What a completed handshake hands to the session.
struct NoiseSession {
    TransportState transport;
    NoiseKey remote_static{};
    // Identical on both ends of one handshake; the pairing code is derived from it.
    HandshakeHash handshake_hash{};
};

// Checks the peer's static key ("peer sent no static key") and that all three messages
// were processed, then switches to transport mode.
std::expected<NoiseSession, NetError> into_transport(HandshakeState&& handshake);

// Seals one transport message into `out` (resized to plaintext + 16). A plaintext of
// 65,520 bytes or more is FrameTooLarge with its length, and the nonce does not move.
std::expected<std::size_t, NetError> noise_encrypt(TransportState& transport, std::span<const std::uint8_t> plaintext,
                                                   std::vector<std::uint8_t>& out);
// Opens one transport message into `out` (resized to the plaintext). A failed
// authentication is "noise error: decrypt error"; the session must then end.
std::expected<std::size_t, NetError> noise_decrypt(TransportState& transport,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   std::vector<std::uint8_t>& out);

// The same two steps on caller-owned memory, so a pump can seal straight into its frame
// buffer and open a frame where it was read. `out` needs room for plaintext + 16 bytes
// and may start at the plaintext itself (sealing in place); the size rule is
// noise_encrypt's. Answers the bytes written.
std::expected<std::size_t, NetError> noise_encrypt_into(TransportState& transport,
                                                        std::span<const std::uint8_t> plaintext,
                                                        std::span<std::uint8_t> out);
// Opens `message` in place: the plaintext replaces the start of it; answers its length.
// Refusals are noise_decrypt's; after a failed authentication none of the plaintext is
// left in `message`.
std::expected<std::size_t, NetError> noise_decrypt_in_place(TransportState& transport, std::span<std::uint8_t> message);

// The handshake over session frames (handshake frames are read with a 1,024-byte limit).
// The whole exchange is bounded by `timeout`; running out gives Timeout "noise handshake"
// and shuts the socket down, so the caller can only drop it. Runs on the caller's
// executor where that runs one handler at a time (a shard, a strand), else on a strand of
// its own made from it. Frame errors come back unchanged, message failures as Noise errors. `static_private` is made into
// a key object at the call (wiped when the handshake ends); a caller that shakes hands
// often saves that work by passing one NoiseStaticKey instead.
asio::awaitable<std::expected<NoiseSession, NetError>> handshake_initiator(
    asio::ip::tcp::socket& socket, std::span<const std::uint8_t, 32> static_private,
    std::chrono::steady_clock::duration timeout = k_handshake_timeout);
asio::awaitable<std::expected<NoiseSession, NetError>> handshake_responder(
    asio::ip::tcp::socket& socket, std::span<const std::uint8_t, 32> static_private,
    std::chrono::steady_clock::duration timeout = k_handshake_timeout);
asio::awaitable<std::expected<NoiseSession, NetError>> handshake_initiator(
    asio::ip::tcp::socket& socket, const NoiseStaticKey& static_key,
    std::chrono::steady_clock::duration timeout = k_handshake_timeout);
asio::awaitable<std::expected<NoiseSession, NetError>> handshake_responder(
    asio::ip::tcp::socket& socket, const NoiseStaticKey& static_key,
    std::chrono::steady_clock::duration timeout = k_handshake_timeout);
// The same from a state the caller made (and perhaps prepared) beforehand; its role
// says which side this is.
asio::awaitable<std::expected<NoiseSession, NetError>> run_handshake(
    asio::ip::tcp::socket& socket, HandshakeState state, std::chrono::steady_clock::duration timeout = k_handshake_timeout);

}  // namespace tandemdesk::net
