// Noise_XX_25519_ChaChaPoly_BLAKE2s on libcrypto, and the session's handshake over TCP.
#include "net/noise.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/identity.hpp"
#include "net/transport.hpp"
#include "runtime/stay_hot.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::net {

namespace noise_detail {

// Runs a three-message key exchange over a TCP socket, then seals and opens messages with the two
// keys it yields. HandshakeState walks the token list of the current message; DH results pass
// through SymmetricState into a chaining key and a new cipher key, while the bytes exchanged enter
// a running hash that both sides must share. A completed write or read advances the message index,
// so calls alternate by role until split() ends the handshake. The coroutines near the end drive
// that state under one deadline and return a NoiseSession.
void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

void KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

void KeyContextFree::operator()(evp_pkey_ctx_st* ctx) const { EVP_PKEY_CTX_free(ctx); }

}  // namespace noise_detail

namespace {

using noise_detail::KeyContext;
using noise_detail::KeyObject;
using noise_detail::Secret;
using Bytes = std::span<const std::uint8_t>;

// Shortens the error returns below; `detail` shows up only in the text of the kinds that
// noise_error_text prints it for.
NoiseFailure fail(NoiseFailure::Kind kind, std::string detail = {}) { return NoiseFailure{kind, std::move(detail)}; }

// Only allocation failures inside libcrypto get here; there is nothing sane to return.
[[noreturn]] void crypto_fatal(const char* step) {
    std::fprintf(stderr, "tandemdesk: libcrypto failed during %s\n", step);
    std::abort();
}

const EVP_MD* blake2s_md() {
    // Fetched once, on first use, and kept for the life of the process, since a fetch searches
    // libcrypto's providers. It is null when no provider offers the digest, which
    // HandshakeState::create turns into an Init failure before anything is hashed.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}

const EVP_CIPHER* chacha20_poly1305() {
    // Kept for the process like the digest above, and checked for null in the same place.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

struct MdContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// BLAKE2s-256 over the concatenation of `parts`. `out` may alias one of them.
void blake2s(std::initializer_list<Bytes> parts, std::uint8_t* out) {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr) != 1) crypto_fatal("BLAKE2s");
    for (Bytes part : parts) {
        // Empty parts are skipped because an empty span may hold a null pointer.
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) crypto_fatal("BLAKE2s");
    }
    unsigned int length = 0;
    // The output is written only here, after every part has been absorbed, which is what lets
    // `out` overlap an input. mix_hash depends on it to replace the hash in place.
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != k_noise_hash_len) crypto_fatal("BLAKE2s");
}

constexpr std::size_t k_blake2s_block = 64;

// HMAC (RFC 2104) over BLAKE2s with its 64-byte block, on `first || second`.
void hmac_blake2s(Bytes key, Bytes first, Bytes second, std::uint8_t* out) {
    // HMAC pads a short key with zeros up to the block size. Nothing below writes that padding, so
    // the block has to start out zeroed: a 32-byte chaining key fills the first half and leaves
    // the other 32 bytes at zero.
    Secret<k_blake2s_block> block;
    if (key.size() > k_blake2s_block) {
        blake2s({key}, block.data());
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    Secret<k_blake2s_block> pad;
    // The inner and outer hash differ only in the constant XORed into the key block. `pad` can be
    // reused for the second one because the inner hash is complete by then.
    for (std::size_t i = 0; i < k_blake2s_block; ++i) pad.data()[i] = block.data()[i] ^ 0x36;
    Secret<k_noise_hash_len> inner;
    blake2s({pad.span(), first, second}, inner.data());
    for (std::size_t i = 0; i < k_blake2s_block; ++i) pad.data()[i] = block.data()[i] ^ 0x5c;
    blake2s({pad.span(), inner.span()}, out);
}

// Noise's HKDF with two outputs; `out1` may be the chaining key itself.
void hkdf2(Bytes chaining_key, Bytes input_key_material, std::uint8_t* out1, std::uint8_t* out2) {
    Secret<k_noise_hash_len> temp_key;
    // The chaining key is read only in this call. From here on temp_key is the HMAC key, so
    // writing `out1` over the chaining key does no harm.
    hmac_blake2s(chaining_key, input_key_material, {}, temp_key.data());
    const std::uint8_t one = 0x01;
    const std::uint8_t two = 0x02;
    hmac_blake2s(temp_key.span(), Bytes(&one, 1), {}, out1);
    // The second output covers the first one followed by the byte 2, so `out1` must be complete
    // before this call and must still hold its value.
    hmac_blake2s(temp_key.span(), Bytes(out1, k_noise_hash_len), Bytes(&two, 1), out2);
}

// Computes the public half once (one scalar multiplication); the object keeps it.
KeyObject x25519_private_key(std::span<const std::uint8_t, 32> private_key) {
    KeyObject key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    // libcrypto queues errors per thread. The failure is already told by the empty result, so the
    // queue is emptied to keep a later, unrelated check from finding this entry. The other
    // ERR_clear_error calls here serve the same end.
    if (!key) ERR_clear_error();
    return key;
}

// Through a context kept per thread: making the object by the type's name looks the
// type up in libcrypto's tables every time, which costs as much as the rest.
KeyObject x25519_public_key(const NoiseKey& public_key) {
    // Thread-local because a context may not be used by two threads at once. If the set-up fails
    // the context stays empty for the life of the thread, and each call takes the slower raw-key
    // route below.
    thread_local const KeyContext importer = [] {
        KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
        if (ctx && EVP_PKEY_fromdata_init(ctx.get()) != 1) ctx.reset();
        if (!ctx) ERR_clear_error();
        return ctx;
    }();
    EVP_PKEY* made = nullptr;
    if (importer) {
        NoiseKey copy = public_key;  // the parameter wants a mutable pointer
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
            OSSL_PARAM_construct_end(),
        };
        // `made` is set back to null on failure, so that KeyObject takes ownership only of a key
        // that was really created.
        if (EVP_PKEY_fromdata(importer.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) made = nullptr;
    } else {
        made = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size());
    }
    KeyObject key(made);
    if (!key) ERR_clear_error();
    return key;
}

std::optional<NoiseKey> public_half(EVP_PKEY* key) {
    NoiseKey out{};
    // The length goes in as the buffer's capacity and comes back as the number of bytes written; a
    // value other than 32 counts as failure.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

// Prepares a context that can be used for several derivations with the same local key. That pays
// off for the ephemeral key, which takes part in two of the three DHs of a handshake: the
// initiator uses it for EE and ES, the responder for EE and SE.
KeyContext dh_context(EVP_PKEY* local) {
    KeyContext ctx(EVP_PKEY_CTX_new(local, nullptr));
    if (ctx && EVP_PKEY_derive_init(ctx.get()) != 1) ctx.reset();
    if (!ctx) ERR_clear_error();
    return ctx;
}

// Fails for a peer key of small order too (libcrypto refuses an all-zero result).
bool x25519(EVP_PKEY_CTX* ctx, EVP_PKEY* peer, std::uint8_t* out) {
    std::size_t length = k_noise_dh_len;
    // A null context, as dh_context returns on failure, ends here as an ordinary false, so callers
    // need no check of their own. The steps are chained because deriving requires the peer to be
    // set first.
    const bool ok = ctx && EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out, &length) == 1 &&
                    length == k_noise_dh_len;
    if (!ok) {
        // A failed derivation may have written part of the buffer, so nothing of it is left for
        // the caller to use by mistake.
        noise_detail::wipe(out, k_noise_dh_len);
        ERR_clear_error();
    }
    return ok;
}

// The u-coordinates of the X25519 points of small order, little-endian: 0, 1, the two
// points of order 8, p - 1, and p and p + 1 (0 and 1 again, not reduced). X25519 ignores
// bit 255, so a key with it set counts as the same point. A DH with any of them gives all
// zeros whatever our own key is.
constexpr std::array<NoiseKey, 7> k_small_order_points = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Checked when a peer's key is read, so such a key is refused at once rather than at the
// first DH, which may be a whole message later. Keys are public: no need for constant time.
bool has_small_order(const NoiseKey& key) {
    for (const NoiseKey& point : k_small_order_points) {
        // The first 31 bytes must match exactly, while the top bit of the last one is masked off:
        // a last byte of 0xff is compared as 0x7f. The table entries have that bit clear, so they
        // need no mask.
        if (std::memcmp(key.data(), point.data(), 31) == 0 && (key[31] & 0x7f) == point[31]) return true;
    }
    return false;
}

// E and S transmit the sender's ephemeral or static public key. The two-letter tokens transmit
// nothing; each mixes in one DH, where the first letter is the initiator's key and the second the
// responder's, whoever is sending.
enum class Token { E, S, EE, ES, SE };

constexpr Token k_xx_message_1[] = {Token::E};
constexpr Token k_xx_message_2[] = {Token::E, Token::EE, Token::S, Token::ES};
constexpr Token k_xx_message_3[] = {Token::S, Token::SE};
// Indexed by message_index_. The initiator sends entries 0 and 2 and the responder entry 1. Both
// sides must process the tokens in exactly this order, because each one changes the hash or the
// keys that the following ones use.
constexpr std::span<const Token> k_xx[] = {k_xx_message_1, k_xx_message_2, k_xx_message_3};

// The length of message `index` with an empty payload, starting from `has_key`.
std::size_t message_overhead(int index, bool has_key) {
    std::size_t length = 0;
    // With 32-byte keys and 16-byte tags, message 0 needs 32 bytes, since no key exists yet.
    // Message 1 needs 32 for E, 48 for S sealed after EE, and 16 for the payload's tag, 96 in all.
    // Message 2 starts with a key and needs 48 + 16 = 64.
    for (Token token : k_xx[index]) {
        switch (token) {
            case Token::E: length += k_noise_dh_len; break;
            case Token::S: length += k_noise_dh_len + (has_key ? k_noise_tag_len : 0); break;
            // Any DH token sets a cipher key, so whatever follows it in the message carries a tag.
            default: has_key = true; break;
        }
    }
    return length + (has_key ? k_noise_tag_len : 0);
}

}  // namespace

// Only the first four kinds carry a detail; the others have a fixed text. The return after the
// switch covers a value outside the enumeration, and the switch has no default so that the
// compiler can warn about a kind that was added but not handled.
std::string noise_error_text(const NoiseFailure& failure) {
    switch (failure.kind) {
        case NoiseFailure::Kind::Pattern: return "pattern error: " + failure.detail;
        case NoiseFailure::Kind::Init: return "initialization error: " + failure.detail;
        case NoiseFailure::Kind::Prereq: return "prerequisite error: " + failure.detail;
        case NoiseFailure::Kind::State: return "state error: " + failure.detail;
        case NoiseFailure::Kind::Input: return "input error";
        case NoiseFailure::Kind::Dh: return "diffie-hellman error";
        case NoiseFailure::Kind::Decrypt: return "decrypt error";
    }
    return "input error";
}

NetError map_noise_error(const NoiseFailure& failure) { return NetError::noise(noise_error_text(failure)); }

// ---- CipherState ----

CipherState::CipherState(CipherState&& other) noexcept
    : key_(std::move(other.key_)),
      has_key_(std::exchange(other.has_key_, false)),
      nonce_(std::exchange(other.nonce_, 0)),
      ctx_(std::move(other.ctx_)) {}

// The source loses its key flag and its counter, so only one object carries on the nonce sequence.
// Two objects with the same key and counter would encrypt different messages under the same nonce,
// which breaks ChaCha20-Poly1305.
CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        key_ = std::move(other.key_);
        has_key_ = std::exchange(other.has_key_, false);
        nonce_ = std::exchange(other.nonce_, 0);
        ctx_ = std::move(other.ctx_);
    }
    return *this;
}

void CipherState::initialize_key(std::span<const std::uint8_t, 32> key) {
    std::memcpy(key_.data(), key.data(), key.size());
    has_key_ = true;
    // Counting may start again only because the key is new. Installing a key that has already
    // encrypted something would repeat nonces.
    nonce_ = 0;
}

// With a key set, `out` needs 16 bytes more than the plaintext; without one, just as many as the
// plaintext. The result is the number of bytes written.
std::expected<std::size_t, NoiseFailure> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<std::uint8_t> out) {
    return seal_or_open(true, ad, plaintext, out);
}

// The counterpart of encrypt_with_ad: the tag is expected in the last 16 bytes of `ciphertext`,
// and `out` needs room only for the plaintext.
std::expected<std::size_t, NoiseFailure> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                     std::span<const std::uint8_t> ciphertext,
                                                                     std::span<std::uint8_t> out) {
    return seal_or_open(false, ad, ciphertext, out);
}

std::expected<std::size_t, NoiseFailure> CipherState::seal_or_open(bool seal, std::span<const std::uint8_t> ad,
                                                                  std::span<const std::uint8_t> input,
                                                                  std::span<std::uint8_t> out) {
    // Before the first DH there is no key, and Noise then passes data through unchanged, without a
    // tag and without counting a nonce. The payload of the first handshake message takes this
    // path. memmove allows both spans to overlap.
    if (!has_key_) {
        if (out.size() < input.size()) return std::unexpected(fail(NoiseFailure::Kind::Input));
        if (!input.empty()) std::memmove(out.data(), input.data(), input.size());
        return input.size();
    }
    if (input.size() > k_noise_max_message || ad.size() > k_noise_max_message) {
        return std::unexpected(fail(NoiseFailure::Kind::Input));
    }
    // Has to come before the subtraction below, which would wrap around to a huge length for an
    // input shorter than its tag.
    if (!seal && input.size() < k_noise_tag_len) return std::unexpected(fail(NoiseFailure::Kind::Input));
    const std::size_t body = seal ? input.size() : input.size() - k_noise_tag_len;
    const std::size_t out_length = seal ? body + k_noise_tag_len : body;
    // The limit applies to the sealed message, so the largest plaintext is k_noise_max_message
    // minus the 16-byte tag, although the test above let a slightly longer one pass.
    if (seal && out_length > k_noise_max_message) return std::unexpected(fail(NoiseFailure::Kind::Input));
    if (out.size() < out_length) return std::unexpected(fail(NoiseFailure::Kind::Input));
    // The counter is left where it is, so once it is used up every later call on this key is
    // refused as well. None of the refusals up to here has touched the cipher context or `out`.
    if (nonce_ == k_reserved_nonce) return std::unexpected(fail(NoiseFailure::Kind::State, "nonce exhausted"));

    if (!ctx_) {
        ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_) crypto_fatal("ChaCha20-Poly1305 set-up");
    }
    std::array<std::uint8_t, 12> iv{};
    // The 12-byte nonce is four zero bytes and then the counter in little-endian order. A counter
    // of 258, which is 0x0102, gives iv[4] = 2 and iv[5] = 1.
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    // The cipher is fetched into the context once; later messages only reset key and IV.
    const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(ctx_.get()) ? nullptr : chacha20_poly1305();
    if (EVP_CipherInit_ex2(ctx_.get(), cipher, key_.data(), iv.data(), seal ? 1 : 0, nullptr) != 1) {
        crypto_fatal("ChaCha20-Poly1305 init");
    }
    std::array<std::uint8_t, k_noise_tag_len> tag{};
    if (!seal) {
        // The tag is copied aside before decryption starts, and handed to libcrypto before the
        // final step, which compares it.
        std::memcpy(tag.data(), input.data() + body, tag.size());
        if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
            crypto_fatal("ChaCha20-Poly1305 tag");
        }
    }
    int length = 0;
    // A null output buffer marks these bytes as associated data: they are authenticated but not
    // encrypted, and must go in ahead of the body. The cast to int cannot overflow because both
    // lengths were limited above.
    if (!ad.empty() && EVP_CipherUpdate(ctx_.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
        crypto_fatal("ChaCha20-Poly1305 associated data");
    }
    int written = 0;
    // An empty body is normal, for example an empty handshake payload, which still gets a tag.
    if (body > 0) {
        if (EVP_CipherUpdate(ctx_.get(), out.data(), &written, input.data(), static_cast<int>(body)) != 1) {
            crypto_fatal("ChaCha20-Poly1305 update");
        }
    }
    int final_length = 0;
    // The cipher is a stream cipher, so no bytes are left to write at this point. When opening,
    // this call is the one that verifies the tag, and until it succeeds the bytes in `out` are
    // unverified.
    const bool finished = EVP_CipherFinal_ex(ctx_.get(), out.data() + written, &final_length) == 1;
    if (seal) {
        if (!finished ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(k_noise_tag_len),
                                out.data() + body) != 1) {
            // With the arguments checked above, sealing does not depend on anything the peer sent,
            // so a failure here is treated as one of libcrypto itself. Only opening has an
            // ordinary failure path.
            crypto_fatal("ChaCha20-Poly1305 seal");
        }
    } else if (!finished) {
        // The plaintext was written before the tag was checked; leave none of it behind.
        noise_detail::wipe(out.data(), body);
        ERR_clear_error();
        return std::unexpected(fail(NoiseFailure::Kind::Decrypt));
    }
    // Advanced only after success. A message that fails to open leaves the counter alone, so the
    // next genuine message still matches the sender's count.
    ++nonce_;
    return out_length;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
    // Noise pads a name of up to 32 bytes with zeros and hashes a longer one.
    // Noise_XX_25519_ChaChaPoly_BLAKE2s has 33 characters, so it is hashed.
    if (protocol_name.size() <= hash_.size()) {
        if (!protocol_name.empty()) std::memcpy(hash_.data(), protocol_name.data(), protocol_name.size());
    } else {
        blake2s({Bytes(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size())},
                hash_.data());
    }
    // Hash and chaining key begin with the same value and then part ways: mix_hash changes only
    // the first and mix_key only the second.
    std::memcpy(chaining_key_.data(), hash_.data(), hash_.size());
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
    Secret<32> temp_key;
    // The old chaining key is both input and destination, which hkdf2 permits. Every DH result
    // thus affects all later keys, and the new cipher key starts with its nonce at zero.
    hkdf2(chaining_key_.span(), input_key_material, chaining_key_.data(), temp_key.data());
    cipher_.initialize_key(temp_key.span());
}

// Commits the running hash to `data`. The hash serves as associated data for each sealed part of
// the handshake, so if both sides have mixed in different bytes, the next tag check fails.
void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { blake2s({hash_, data}, hash_.data()); }

std::expected<std::size_t, NoiseFailure> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                                         std::span<std::uint8_t> out) {
    // The hash authenticates this part as it stood before the part itself. Only afterwards is the
    // output, tag included, mixed in, which is the same order the receiver follows.
    auto written = cipher_.encrypt_with_ad(hash_, plaintext, out);
    if (written) mix_hash(out.first(*written));
    return written;
}

std::expected<std::size_t, NoiseFailure> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                                         std::span<std::uint8_t> out) {
    // Hashed before opening, so that `out` may overwrite the ciphertext.
    HandshakeHash next{};
    blake2s({hash_, ciphertext}, next.data());
    // The old hash is the associated data, and `next` is adopted only if the tag is right, so a
    // refused ciphertext leaves the hash unchanged.
    auto written = cipher_.decrypt_with_ad(hash_, ciphertext, out);
    if (written) hash_ = next;
    return written;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    Secret<32> first_key;
    Secret<32> second_key;
    // Uses no new key material, and the chaining key is left as it was, so a second call would
    // return the same two keys with their counters at zero. HandshakeState::split keeps that from
    // happening with split_done_.
    hkdf2(chaining_key_.span(), {}, first_key.data(), second_key.data());
    std::pair<CipherState, CipherState> ciphers;
    ciphers.first.initialize_key(first_key.span());
    ciphers.second.initialize_key(second_key.span());
    return ciphers;
}

// ---- TransportState ----

std::expected<std::size_t, NoiseFailure> TransportState::write_message(std::span<const std::uint8_t> plaintext,
                                                                       std::span<std::uint8_t> out) {
    // The nonce is not transmitted; each side counts for itself. Messages must therefore be opened
    // in the order they were sealed, with none left out. Each direction has its own cipher and so
    // its own count.
    return sending_.encrypt_with_ad({}, plaintext, out);
}

std::expected<std::size_t, NoiseFailure> TransportState::read_message(std::span<const std::uint8_t> ciphertext,
                                                                      std::span<std::uint8_t> out) {
    return receiving_.decrypt_with_ad({}, ciphertext, out);
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(NoiseRole role, SymmetricState symmetric)
    : role_(role), symmetric_(std::move(symmetric)) {}

HandshakeState::HandshakeState(HandshakeState&& other) noexcept
    : role_(other.role_),
      symmetric_(std::move(other.symmetric_)),
      static_key_(std::move(other.static_key_)),
      static_public_(other.static_public_),
      ephemeral_key_(std::move(other.ephemeral_key_)),
      ephemeral_dh_(std::move(other.ephemeral_dh_)),
      ephemeral_public_(other.ephemeral_public_),
      fixed_ephemeral_(std::move(other.fixed_ephemeral_)),
      remote_ephemeral_key_(std::move(other.remote_ephemeral_key_)),
      remote_static_key_(std::move(other.remote_static_key_)),
      remote_static_(other.remote_static_),
      message_index_(other.message_index_),
      failed_(std::exchange(other.failed_, true)),
      split_done_(other.split_done_) {
    // A moved-from std::optional still counts as holding a value, so it has to be emptied
    // explicitly.
    other.fixed_ephemeral_.reset();
}

// As in the move constructor, the source is marked as failed. Any further write, read or split on
// it gives a State error instead of running on keys that have moved away.
HandshakeState& HandshakeState::operator=(HandshakeState&& other) noexcept {
    if (this != &other) {
        role_ = other.role_;
        symmetric_ = std::move(other.symmetric_);
        static_key_ = std::move(other.static_key_);
        static_public_ = other.static_public_;
        ephemeral_key_ = std::move(other.ephemeral_key_);
        ephemeral_dh_ = std::move(other.ephemeral_dh_);
        ephemeral_public_ = other.ephemeral_public_;
        fixed_ephemeral_ = std::move(other.fixed_ephemeral_);
        other.fixed_ephemeral_.reset();
        remote_ephemeral_key_ = std::move(other.remote_ephemeral_key_);
        remote_static_key_ = std::move(other.remote_static_key_);
        remote_static_ = other.remote_static_;
        message_index_ = other.message_index_;
        failed_ = std::exchange(other.failed_, true);
        split_done_ = other.split_done_;
    }
    return *this;
}

// Does the scalar multiplication for the public half once. The key object is then shared by
// reference count, so several handshakes can use it at the same time without deriving it again. A
// key that cannot be loaded gives an Init failure.
std::expected<NoiseStaticKey, NoiseFailure> NoiseStaticKey::create(std::span<const std::uint8_t, 32> private_key) {
    KeyObject key = x25519_private_key(private_key);
    const auto public_key = key ? public_half(key.get()) : std::nullopt;
    if (!public_key) return std::unexpected(fail(NoiseFailure::Kind::Init, "static key"));
    return NoiseStaticKey(std::shared_ptr<evp_pkey_st>(std::move(key)), *public_key);
}

std::expected<HandshakeState, NoiseFailure> HandshakeState::create(NoiseRole role, const NoiseStaticKey& static_key,
                                                                   std::span<const std::uint8_t> prologue) {
    // Checked ahead of the first hash, because blake2s() aborts the process when the digest is
    // missing, while this route lets the caller handle it.
    if (!blake2s_md()) return std::unexpected(fail(NoiseFailure::Kind::Init, "BLAKE2S-256 unavailable"));
    if (!chacha20_poly1305()) {
        return std::unexpected(fail(NoiseFailure::Kind::Init, "ChaCha20-Poly1305 unavailable"));
    }
    // Catches a key object that holds no key.
    if (!static_key.key_) return std::unexpected(fail(NoiseFailure::Kind::Init, "static key"));

    SymmetricState symmetric(k_noise_protocol_name);
    // Mixed in even when empty, as Noise prescribes, because hashing nothing still changes the
    // hash. Both sides need the same prologue, otherwise the first sealed part, the static key in
    // the second message, fails to open.
    symmetric.mix_hash(prologue);
    HandshakeState state(role, std::move(symmetric));
    state.static_key_ = static_key.key_;
    state.static_public_ = static_key.public_key_;
    return state;
}

std::expected<HandshakeState, NoiseFailure> HandshakeState::create(NoiseRole role,
                                                                   std::span<const std::uint8_t, 32> static_private,
                                                                   std::span<const std::uint8_t> prologue) {
    auto static_key = NoiseStaticKey::create(static_private);
    if (!static_key) return std::unexpected(static_key.error());
    return create(role, *static_key, prologue);
}

// Takes effect when the next ephemeral key is made, and is used up by it. A key that is already in
// place, from prepare_ephemeral for instance, is kept and sent instead.
void HandshakeState::set_ephemeral_for_testing(std::span<const std::uint8_t, 32> private_key) {
    fixed_ephemeral_.emplace();
    std::memcpy(fixed_ephemeral_->data(), private_key.data(), private_key.size());
}

std::expected<void, NoiseFailure> HandshakeState::prepare_ephemeral() {
    // The initiator sends its ephemeral key in message 0 and the responder in message 1. Once the
    // index has moved past that, a new key could no longer reach the peer.
    const int sends_e = role_ == NoiseRole::Initiator ? 0 : 1;
    if (failed_ || split_done_ || message_index_ > sends_e) {
        return std::unexpected(fail(NoiseFailure::Kind::State, "ephemeral key already sent"));
    }
    // Repeated calls are harmless: the key made first is kept, and write_message then finds it and
    // skips the work.
    if (ephemeral_key_) return {};
    return make_ephemeral();
}

bool HandshakeState::is_my_turn() const {
    if (is_finished() || split_done_) return false;
    // Even messages belong to the initiator and odd ones to the responder. At index 1
    // initiator_turn is false, so this returns true for the responder only.
    const bool initiator_turn = message_index_ % 2 == 0;
    return initiator_turn == (role_ == NoiseRole::Initiator);
}

// Guards both directions before any state is touched. A call out of turn is reported but does not
// set failed_, so the handshake can still go on with the right call.
std::expected<void, NoiseFailure> HandshakeState::check_usable(bool writing) const {
    if (failed_) return std::unexpected(fail(NoiseFailure::Kind::State, "handshake already failed"));
    if (is_finished() || split_done_) {
        return std::unexpected(fail(NoiseFailure::Kind::State, "handshake already finished"));
    }
    if (is_my_turn() != writing) return std::unexpected(fail(NoiseFailure::Kind::State, "message out of turn"));
    return {};
}

namespace {

// Holds the public half and a ready DH context along with the key, so taking a pair from the stock
// saves all the work of making one.
struct EphemeralPair {
    KeyObject key;
    KeyContext dh;
    NoiseKey public_key{};
};

// The raw bytes live only until the key object holds them.
std::optional<EphemeralPair> make_ephemeral_pair(std::optional<Secret<32>> fixed) {
    Secret<32> private_key;
    if (fixed) {
        private_key = std::move(*fixed);
    } else if (RAND_priv_bytes(private_key.data(), 32) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    KeyObject key = x25519_private_key(private_key.span());
    // Failure at any step gives an empty result, never a pair with a part missing, so users of a
    // pair need not test its members.
    const auto public_key = key ? public_half(key.get()) : std::nullopt;
    if (!public_key) return std::nullopt;
    KeyContext dh = dh_context(key.get());
    if (!dh) return std::nullopt;
    return EphemeralPair{std::move(key), std::move(dh), *public_key};
}

// An ephemeral key made ahead for the next handshake of the process in one role. It is
// taken out whole, so no two handshakes can ever get the same key.
class EphemeralStock {
public:
    std::optional<EphemeralPair> take() {
        std::lock_guard lock(mutex_);
        // Read and emptied under one lock, so two threads cannot both leave with the pair.
        // std::exchange is needed because a plain move would leave the optional holding an empty
        // shell.
        return std::exchange(spare_, std::nullopt);
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return !spare_;
    }
    void offer(EphemeralPair pair) {
        std::lock_guard lock(mutex_);
        // A pair that is already waiting stays, and the newcomer is destroyed.
        if (!spare_) spare_ = std::move(pair);
    }

private:
    std::mutex mutex_;
    std::optional<EphemeralPair> spare_;
};

// One per role: a computer that dials while it answers keeps both ready.
EphemeralStock& ephemeral_stock(NoiseRole role) {
    // A function-local static is constructed on first use, and the language makes that
    // construction thread-safe.
    static EphemeralStock stocks[2];
    return stocks[role == NoiseRole::Initiator ? 0 : 1];
}

}  // namespace

void stock_ephemeral_key(NoiseRole role) {
    auto& stock = ephemeral_stock(role);
    // Only a hint that saves work, since the answer may be outdated as soon as the lock is
    // released. offer() makes the binding check.
    if (!stock.empty()) return;
    // Made outside the lock; a key made twice over by two threads is dropped, unused.
    if (auto pair = make_ephemeral_pair(std::nullopt)) stock.offer(std::move(*pair));
}

std::expected<void, NoiseFailure> HandshakeState::make_ephemeral(bool from_stock) {
    std::optional<EphemeralPair> pair;
    // A fixed key comes before the stock, and is used for one pair only.
    if (fixed_ephemeral_) {
        pair = make_ephemeral_pair(std::move(fixed_ephemeral_));
        // The optional still holds a value after the move, so without this a later call would take
        // the moved-out key for a fixed one.
        fixed_ephemeral_.reset();
    } else {
        if (from_stock) pair = ephemeral_stock(role_).take();
        // Reached with an empty stock as well, so the stock only affects speed, never whether a
        // key can be had.
        if (!pair) pair = make_ephemeral_pair(std::nullopt);
    }
    if (!pair) return std::unexpected(fail(NoiseFailure::Kind::Dh));
    ephemeral_key_ = std::move(pair->key);
    ephemeral_dh_ = std::move(pair->dh);
    ephemeral_public_ = pair->public_key;
    return {};
}

// Performs the DH for one token; the flags choose the ephemeral or the static key on each side.
// The result goes into the chaining key and sets a new cipher key, so everything after this token
// is sealed under a key that depends on it.
std::expected<void, NoiseFailure> HandshakeState::mix_dh(bool local_ephemeral, bool remote_ephemeral) {
    EVP_PKEY* remote = remote_ephemeral ? remote_ephemeral_key_.get() : remote_static_key_.get();
    EVP_PKEY* local = local_ephemeral ? ephemeral_key_.get() : static_key_.get();
    // A key is missing only if its token has not been processed yet. In the XX order, E and S come
    // before each DH that needs them.
    if (!remote) return std::unexpected(fail(NoiseFailure::Kind::Prereq, "remote key missing"));
    if (!local) return std::unexpected(fail(NoiseFailure::Kind::Prereq, "local key missing"));
    // The static key takes part in one DH per handshake; its context is made for it.
    KeyContext static_dh;
    // static_dh is declared outside the expression so that the context outlives the call below. If
    // it could not be made the pointer is null, and x25519() reports that as a failure.
    EVP_PKEY_CTX* ctx = local_ephemeral ? ephemeral_dh_.get() : (static_dh = dh_context(local)).get();
    Secret<32> shared;
    if (!x25519(ctx, remote, shared.data())) return std::unexpected(fail(NoiseFailure::Kind::Dh));
    symmetric_.mix_key(shared.span());
    return {};
}

std::expected<std::size_t, NoiseFailure> HandshakeState::write_message(std::span<const std::uint8_t> payload,
                                                                      std::span<std::uint8_t> out) {
    if (auto usable = check_usable(true); !usable) return std::unexpected(usable.error());
    // The exact length is known in advance, so a buffer that is too small is refused before any
    // token runs. The state is untouched then, and the caller may try again with more room.
    const std::size_t needed = message_overhead(message_index_, symmetric_.has_key()) + payload.size();
    if (needed > k_noise_max_message || needed > out.size()) return std::unexpected(fail(NoiseFailure::Kind::Input));

    const bool initiator = role_ == NoiseRole::Initiator;
    std::size_t position = 0;
    auto step = [&](Token token) -> std::expected<void, NoiseFailure> {
        switch (token) {
            case Token::E: {
                // Usually filled ahead by prepare_ephemeral or prepared_handshake; otherwise the
                // key is made now, at the cost of some delay.
                if (!ephemeral_key_) {
                    if (auto made = make_ephemeral(); !made) return made;
                }
                std::memcpy(out.data() + position, ephemeral_public_.data(), ephemeral_public_.size());
                // The ephemeral key travels in the clear, but it enters the hash, so if it is
                // altered on the way the next sealed part does not open.
                symmetric_.mix_hash(ephemeral_public_);
                position += ephemeral_public_.size();
                return {};
            }
            case Token::S: {
                // Sealed, since in both messages with an S token a DH has already set a key. An
                // observer sees 48 bytes that do not reveal the sender's identity.
                auto written = symmetric_.encrypt_and_hash(static_public_, out.subspan(position));
                if (!written) return std::unexpected(written.error());
                position += *written;
                return {};
            }
            case Token::EE: return mix_dh(true, true);
            // ES always means the initiator's ephemeral and the responder's static key. Seen from
            // here, the initiator's local key is the ephemeral one and the responder's is the
            // static one; SE is the reverse. Both sides thereby compute the same secret.
            case Token::ES: return initiator ? mix_dh(true, false) : mix_dh(false, true);
            case Token::SE: return initiator ? mix_dh(false, true) : mix_dh(true, false);
        }
        return {};
    };
    for (Token token : k_xx[message_index_]) {
        if (auto done = step(token); !done) {
            // Earlier tokens have already changed the hash and keys and cannot be undone, so the
            // handshake is over for good.
            failed_ = true;
            return std::unexpected(done.error());
        }
    }
    // The payload comes last in every message, under the newest key. Even an empty one adds a tag,
    // once a key exists, that confirms everything before it.
    auto written = symmetric_.encrypt_and_hash(payload, out.subspan(position));
    if (!written) {
        failed_ = true;
        return std::unexpected(written.error());
    }
    ++message_index_;
    return position + *written;
}

std::expected<std::size_t, NoiseFailure> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                                     std::span<std::uint8_t> payload_out) {
    if (auto usable = check_usable(false); !usable) return std::unexpected(usable.error());
    const std::size_t overhead = message_overhead(message_index_, symmetric_.has_key());
    // The length is checked once for the whole message, which is why the steps below can copy and
    // slice at `position` without further checks. Unlike a small buffer on our side, a wrong
    // length comes from the peer and ends the handshake.
    if (message.size() > k_noise_max_message || message.size() < overhead) {
        failed_ = true;
        return std::unexpected(fail(NoiseFailure::Kind::Input));
    }
    // A payload that does not fit is the caller's mistake; the peer did nothing wrong yet.
    if (message.size() - overhead > payload_out.size()) return std::unexpected(fail(NoiseFailure::Kind::Input));

    const bool initiator = role_ == NoiseRole::Initiator;
    std::size_t position = 0;
    auto step = [&](Token token) -> std::expected<void, NoiseFailure> {
        switch (token) {
            case Token::E: {
                NoiseKey key{};
                std::memcpy(key.data(), message.data() + position, key.size());
                // Tested before the key enters any state, since a DH with such a point has a known
                // result that adds no secrecy.
                if (has_small_order(key)) return std::unexpected(fail(NoiseFailure::Kind::Dh));
                remote_ephemeral_key_ = x25519_public_key(key);
                if (!remote_ephemeral_key_) return std::unexpected(fail(NoiseFailure::Kind::Dh));
                // Hashes the key exactly as received, the same bytes the sender mixed in.
                symmetric_.mix_hash(key);
                position += key.size();
                return {};
            }
            case Token::S: {
                // 48 bytes in the XX pattern, as EE has set a key before each S token. The length
                // is worked out before decrypting because it decides which slice is the sealed
                // key.
                const std::size_t length = k_noise_dh_len + (symmetric_.has_key() ? k_noise_tag_len : 0);
                NoiseKey key{};
                auto opened = symmetric_.decrypt_and_hash(message.subspan(position, length), key);
                if (!opened) return std::unexpected(opened.error());
                // Only possible after decryption, because the key arrives sealed. Passing the tag
                // check shows that the bytes are intact, not that they form a usable point.
                if (has_small_order(key)) return std::unexpected(fail(NoiseFailure::Kind::Dh));
                remote_static_key_ = x25519_public_key(key);
                if (!remote_static_key_) return std::unexpected(fail(NoiseFailure::Kind::Dh));
                // Recorded before the message as a whole is verified. Proof that the peer holds
                // the matching private key comes with the DH on this key and the payload tag after
                // it.
                remote_static_ = key;
                position += length;
                return {};
            }
            case Token::EE: return mix_dh(true, true);
            case Token::ES: return initiator ? mix_dh(true, false) : mix_dh(false, true);
            case Token::SE: return initiator ? mix_dh(false, true) : mix_dh(true, false);
        }
        return {};
    };
    for (Token token : k_xx[message_index_]) {
        if (auto done = step(token); !done) {
            failed_ = true;
            return std::unexpected(done.error());
        }
    }
    // The last check of the message. Its tag covers the hash of all that came before, so it also
    // shows that both sides have derived the same keys.
    auto payload = symmetric_.decrypt_and_hash(message.subspan(position), payload_out);
    if (!payload) {
        failed_ = true;
        return std::unexpected(payload.error());
    }
    // Reached only when every token and the payload were accepted, so the index never counts a
    // message that failed halfway.
    ++message_index_;
    return *payload;
}

std::expected<TransportState, NoiseFailure> HandshakeState::split() {
    // Two splits would yield two transports with the same keys and nonces counting from zero,
    // hence the split_done_ test.
    if (failed_ || split_done_ || !is_finished()) {
        return std::unexpected(fail(NoiseFailure::Kind::State, "handshake not finished"));
    }
    auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
    // The key objects are let go at once, as nothing after the handshake uses them. The context
    // goes before the key it was made from. The static key is only one reference, and other
    // holders keep theirs.
    static_key_.reset();
    ephemeral_dh_.reset();
    ephemeral_key_.reset();
    remote_ephemeral_key_.reset();
    remote_static_key_.reset();
    split_done_ = true;
    // The first key of the pair encrypts what the initiator sends. The responder takes the two in
    // opposite order, so that one side's sending cipher is the other's receiving cipher.
    if (role_ == NoiseRole::Initiator) {
        return TransportState(std::move(initiator_to_responder), std::move(responder_to_initiator));
    }
    return TransportState(std::move(responder_to_initiator), std::move(initiator_to_responder));
}

// ---- Session use ----

std::expected<HandshakeState, NoiseFailure> prepared_handshake(NoiseRole role, const DeviceIdentity& identity) {
    // An identity that already has a key object lends it to the handshake; otherwise one is built
    // from the private bytes, at the cost of deriving the public half again.
    auto state = identity.noise_key() ? HandshakeState::create(role, *identity.noise_key())
                                      : HandshakeState::create(role, identity.private_key().bytes());
    // A failure is ignored on purpose: the state is still usable, and write_message tries again
    // when it finds no ephemeral key.
    if (state) (void)state->make_ephemeral(true);
    return state;
}

std::expected<NoiseSession, NetError> into_transport(HandshakeState&& handshake) {
    // Taken over here so that the state is dropped, and wiped, on every path.
    HandshakeState state = std::move(handshake);
    // A finished XX handshake has always received this key; the test covers a caller that hands
    // over a state too early.
    if (!state.remote_static()) return std::unexpected(NetError::noise("peer sent no static key"));
    NoiseSession session;
    // Copied along with the handshake hash while `state` is still whole. The key is what tells the
    // caller who the peer is.
    session.remote_static = *state.remote_static();
    session.handshake_hash = state.handshake_hash();
    auto transport = state.split();
    if (!transport) return std::unexpected(map_noise_error(transport.error()));
    session.transport = std::move(*transport);
    return session;
}

namespace {
// What a "frame too large" refusal of a plaintext names as its limit.
constexpr auto k_largest_plaintext = static_cast<std::uint32_t>(k_noise_plaintext_limit - 1);
}  // namespace

std::expected<std::size_t, NetError> noise_encrypt_into(TransportState& transport,
                                                        std::span<const std::uint8_t> plaintext,
                                                        std::span<std::uint8_t> out) {
    if (plaintext.size() >= k_noise_plaintext_limit) {
        return std::unexpected(NetError::frame_too_large(plaintext.size(), k_largest_plaintext));
    }
    // `out` must have room for the plaintext and its 16-byte tag; if it is smaller, the cipher
    // refuses with an input error and does not use up a nonce.
    auto written = transport.write_message(plaintext, out);
    if (!written) return std::unexpected(map_noise_error(written.error()));
    return *written;
}

std::expected<std::size_t, NetError> noise_encrypt(TransportState& transport, std::span<const std::uint8_t> plaintext,
                                                   std::vector<std::uint8_t>& out) {
    // Tested here as well as in noise_encrypt_into, so that an oversized plaintext allocates
    // nothing and leaves `out` as it was.
    if (plaintext.size() >= k_noise_plaintext_limit) {
        return std::unexpected(NetError::frame_too_large(plaintext.size(), k_largest_plaintext));
    }
    // Sized exactly: a plaintext of 100 bytes gives 116, so no trimming is needed afterwards. A
    // buffer reused from call to call keeps its capacity.
    out.resize(plaintext.size() + k_noise_tag_len);
    auto written = noise_encrypt_into(transport, plaintext, out);
    if (!written) out.clear();
    return written;
}

std::expected<std::size_t, NetError> noise_decrypt_in_place(TransportState& transport,
                                                            std::span<std::uint8_t> message) {
    // The shortest valid message is a bare tag of 16 bytes, which opens to an empty plaintext.
    if (message.size() > k_noise_max_message || message.size() < k_noise_tag_len) {
        return std::unexpected(map_noise_error(fail(NoiseFailure::Kind::Input)));
    }
    // The plaintext replaces the start of the message, and the returned length tells where it
    // ends; the old tag stays behind it. If the tag is wrong the body is wiped, so the ciphertext
    // is gone as well.
    auto opened = transport.read_message(message, message);
    if (!opened) return std::unexpected(map_noise_error(opened.error()));
    return *opened;
}

std::expected<std::size_t, NetError> noise_decrypt(TransportState& transport,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   std::vector<std::uint8_t>& out) {
    // Refused before resizing, so a huge input allocates nothing.
    if (ciphertext.size() > k_noise_max_message || ciphertext.size() < k_noise_tag_len) {
        out.clear();
        return std::unexpected(map_noise_error(fail(NoiseFailure::Kind::Input)));
    }
    // Opened at the full ciphertext length and cut back by the tag's 16 bytes once that has
    // succeeded.
    out.resize(ciphertext.size());
    auto opened = transport.read_message(ciphertext, out);
    if (!opened) {
        out.clear();
        return std::unexpected(map_noise_error(opened.error()));
    }
    out.resize(*opened);
    return *opened;
}

namespace {

using SessionResult = std::expected<NoiseSession, NetError>;

// The peer's next set-up message is one computation away (about 0.1 ms here, a few
// on a slow computer); polling that long beats waking from sleep for it.
constexpr auto k_setup_answer_wait = std::chrono::milliseconds(2);

// Sends and reads whatever message is due until the handshake is finished. The initiator goes
// through write, read, write, and the responder through read, write, read. The first error ends
// the loop and destroys `state`, so an attempt is never resumed.
asio::awaitable<SessionResult> exchange_messages(asio::ip::tcp::socket& socket, HandshakeState state) {
    std::array<std::uint8_t, k_handshake_buffer_size> message{};
    // The peer's payloads are read and dropped; a frame cannot carry more than this.
    std::vector<std::uint8_t> payload(k_max_handshake_frame);

    while (!state.is_finished()) {
        if (state.is_my_turn()) {
            // Our own payloads are empty, so the message is exactly its fixed overhead and the
            // buffer has only that to hold.
            auto written = state.write_message({}, message);
            if (!written) co_return std::unexpected(map_noise_error(written.error()));
            auto sent = co_await write_frame(socket, std::span(message.data(), *written));
            if (!sent) co_return std::unexpected(sent.error());
            // The peer's answer is at least one DH away: time enough to make the next
            // handshake's ephemeral key, which then costs that handshake nothing.
            if (!state.is_finished()) stock_ephemeral_key(state.role());
        } else {
            rt::stay_hot_for(k_setup_answer_wait);
            // The frame limit equals the size of `payload`, so read_message cannot refuse a frame
            // for lack of room.
            auto frame = co_await read_frame(socket, k_max_handshake_frame);
            if (!frame) co_return std::unexpected(frame.error());
            auto read = state.read_message(*frame, payload);
            if (!read) co_return std::unexpected(map_noise_error(read.error()));
        }
    }
    co_return into_transport(std::move(state));
}

// Bounds the handshake. The timer and the handshake run one handler at a time (on a
// shard as it is, elsewhere on a strand of their own), so the timer can only fire while
// the handshake waits on the socket; shutting the socket down then makes the pending and
// every later operation fail at once.
asio::awaitable<SessionResult> run_with_deadline(asio::ip::tcp::socket& socket,
                                                 std::expected<HandshakeState, NoiseFailure> created,
                                                 std::chrono::steady_clock::duration timeout) {
    // A failure to create the state travels into the coroutine and comes out as the result of the
    // await, so callers have a single place to look for errors.
    if (!created) co_return std::unexpected(map_noise_error(created.error()));
    const auto caller = co_await asio::this_coro::executor;
    const auto strand = rt::serial_executor(caller);
    auto bounded = [&socket, state = std::move(*created), timeout,
                    strand]() mutable -> asio::awaitable<SessionResult> {
        struct Watch {
            bool done = false;
            bool fired = false;
        };
        // Shared with the timer's handler, which can still be queued when this coroutine has ended
        // and its locals are gone.
        auto watch = std::make_shared<Watch>();
        asio::steady_timer timer(strand, timeout);
        timer.async_wait([watch, &socket](std::error_code ec) {
            // cancel() cannot recall a handler that is already queued with success, so `done` is
            // tested as well. It also keeps the handler from touching the socket after the
            // handshake has returned.
            if (ec || watch->done) return;
            watch->fired = true;
            std::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket.cancel(ignored);
        });
        SessionResult result = co_await exchange_messages(socket, std::move(state));
        watch->done = true;
        timer.cancel();
        // Takes priority over the result. The shutdown makes the pending read or write fail with a
        // plain socket error, which would hide the real cause, and even a handshake that just made
        // it would be left with a closed socket.
        if (watch->fired) co_return std::unexpected(NetError::timeout(std::string(k_handshake_timeout_phase)));
        co_return std::move(result);
    };
    // Already serial: no hop to another queue and back.
    if (strand == caller) co_return co_await bounded();
    // The whole handshake moves to the strand that the timer uses, which keeps their handlers from
    // overlapping. use_awaitable then resumes the caller on its own executor.
    co_return co_await asio::co_spawn(strand, std::move(bounded), asio::use_awaitable);
}

}  // namespace

// Not coroutines: the key object is made (or shared) at the call, so a temporary
// argument is fine.
asio::awaitable<std::expected<NoiseSession, NetError>> handshake_initiator(
    asio::ip::tcp::socket& socket, std::span<const std::uint8_t, 32> static_private,
    std::chrono::steady_clock::duration timeout) {
    auto key = NoiseStaticKey::create(static_private);
    // No exception and no early result: the error is wrapped so that it surfaces when the returned
    // awaitable is awaited.
    if (!key) return run_with_deadline(socket, std::unexpected(key.error()), timeout);
    return run_with_deadline(socket, HandshakeState::create(NoiseRole::Initiator, *key), timeout);
}

asio::awaitable<std::expected<NoiseSession, NetError>> handshake_responder(
    asio::ip::tcp::socket& socket, std::span<const std::uint8_t, 32> static_private,
    std::chrono::steady_clock::duration timeout) {
    auto key = NoiseStaticKey::create(static_private);
    if (!key) return run_with_deadline(socket, std::unexpected(key.error()), timeout);
    return run_with_deadline(socket, HandshakeState::create(NoiseRole::Responder, *key), timeout);
}

// Skips the derivation of the public key that the overload taking raw bytes does for each call, so
// it suits a caller that dials often. The socket is held by reference and must outlive the
// awaitable.
asio::awaitable<std::expected<NoiseSession, NetError>> handshake_initiator(
    asio::ip::tcp::socket& socket, const NoiseStaticKey& static_key, std::chrono::steady_clock::duration timeout) {
    return run_with_deadline(socket, HandshakeState::create(NoiseRole::Initiator, static_key), timeout);
}

asio::awaitable<std::expected<NoiseSession, NetError>> handshake_responder(
    asio::ip::tcp::socket& socket, const NoiseStaticKey& static_key, std::chrono::steady_clock::duration timeout) {
    return run_with_deadline(socket, HandshakeState::create(NoiseRole::Responder, static_key), timeout);
}

// Takes a state made beforehand, such as one from prepared_handshake with its ephemeral key in
// place. The role is already fixed in it, so one function serves both sides.
asio::awaitable<std::expected<NoiseSession, NetError>> run_handshake(asio::ip::tcp::socket& socket,
                                                                     HandshakeState state,
                                                                     std::chrono::steady_clock::duration timeout) {
    return run_with_deadline(socket, std::move(state), timeout);
}

}  // namespace tandemdesk::net
