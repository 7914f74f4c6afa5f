// The device identity: the X25519 key pair, the UUID and fingerprint derived from it, hex.
#include "net/identity.hpp"

#include "net/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace tandemdesk::net {

namespace {

// Fixed for all builds: peers derive each other's UUIDs with it.
constexpr std::array<std::uint8_t, 16> k_device_namespace = {
    0x00, 0x75, 0x73, 0x36, 0x11, 0x8b, 0x42, 0x96, 0xa3, 0x5d, 0x3d, 0x8e, 0x5a, 0x0e, 0x47, 0xbe,
};

constexpr char k_lower_digits[] = "0123456789abcdef";
constexpr char k_upper_digits[] = "0123456789ABCDEF";

// Gives -1 for anything that is not a hex digit, so callers can test the sign before combining
// digits. 'f' and 'F' both give 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the oldest queued error, usually the root cause, then empties this thread's queue so that
// a later failure does not report a stale entry.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown libcrypto error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

[[noreturn]] void fatal_keygen(const std::string& detail) {
    std::fprintf(stderr, "keypair generation cannot fail: %s\n", detail.c_str());
    std::abort();
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, k_key_size> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

// The self-assignment test is needed because `wipe()` runs before the copy: without it, `key =
// key` would zero the key and then copy the zeros.
SecretKey& SecretKey::operator=(const SecretKey& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretKey::~SecretKey() { wipe(); }

// OPENSSL_cleanse is used rather than memset because a compiler may drop a plain memset on an
// object that is about to be destroyed. The object stays usable afterwards, holding 32 zero bytes.
void SecretKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Members are initialised in the order the class declares them, so `public_key_` is set before the
// UUID and fingerprint that are computed from it; keep that order in the header. The caller must
// pass two halves of one pair, since the public key is taken as given and not derived again here.
DeviceIdentity::DeviceIdentity(SecretKey private_key, const PublicKey& public_key)
    : private_key_(std::move(private_key)),
      public_key_(public_key),
      device_id_(device_uuid_from_key(public_key_)),
      fingerprint_(key_fingerprint(public_key_)) {
    // A refused key is not an error here: `noise_key_` just stays null. Being a shared pointer to
    // a const object, it lets copies of the identity share one key object.
    if (auto key = NoiseStaticKey::create(private_key_.bytes())) {
        noise_key_ = std::make_shared<const NoiseStaticKey>(std::move(*key));
    }
}

DeviceIdentity DeviceIdentity::generate() {
    SecretKey secret;
    // The random bytes go straight into the SecretKey, so there is no separate buffer to wipe. Any
    // 32 bytes will do, since X25519 fixes the required bits itself when it uses the key.
    if (RAND_priv_bytes(secret.writable().data(), static_cast<int>(k_key_size)) != 1) {
        fatal_keygen(openssl_error_text());
    }
    auto pub = x25519_public_key(secret);
    if (!pub) fatal_keygen(openssl_error_text());
    return DeviceIdentity(std::move(secret), *pub);
}

std::optional<PublicKey> x25519_public_key(const SecretKey& private_key) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), k_key_size));
    if (!pkey) return std::nullopt;
    PublicKey out{};
    std::size_t len = out.size();
    // `len` goes in as the buffer's capacity and comes back as the bytes written, so a key of any
    // other length is refused as well.
    if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != out.size()) {
        return std::nullopt;
    }
    return out;
}

core::DeviceId device_uuid_from_key(std::span<const std::uint8_t> public_key) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The namespace is hashed before the key, as name-based UUIDs require. Swapping the two
    // updates would change every device's UUID and make peers reject each other in `check_intro`.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), k_device_namespace.data(), k_device_namespace.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), public_key.data(), public_key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len < 16) {
        // Without SHA-1 no peer could be named; nothing sensible can go on.
        std::fprintf(stderr, "SHA-1 unavailable: %s\n", openssl_error_text().c_str());
        std::abort();
    }
    core::DeviceId id;
    // SHA-1 yields 20 bytes, of which the UUID keeps the first 16.
    std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
    // The high four bits become the version, 5: 0xc3 turns into 0x53.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x50);
    // The top two bits become the variant, binary 10, and the other six stay: 0xf1 turns into
    // 0xb1.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

std::string key_fingerprint(std::span<const std::uint8_t> public_key) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != digest.size()) {
        std::fprintf(stderr, "SHA-256 unavailable: %s\n", openssl_error_text().c_str());
        std::abort();
    }
    return digest_fingerprint(digest);
}

// Twelve bytes give 24 digits, and a hyphen goes in before bytes 2, 4, 6, 8 and 10, which makes 29
// characters, the length reserved from `k_fingerprint_length`. Only 96 of the digest's 256 bits
// are shown.
std::string digest_fingerprint(std::span<const std::uint8_t, 32> digest) {
    std::string out;
    out.reserve(k_fingerprint_length);
    for (std::size_t i = 0; i < 12; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back('-');
        out.push_back(k_upper_digits[digest[i] >> 4]);
        out.push_back(k_upper_digits[digest[i] & 0x0f]);
    }
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(k_lower_digits[b >> 4]);
        out.push_back(k_lower_digits[b & 0x0f]);
    }
    return out;
}

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    // Oddness needs its own test because the division rounds down: "abc" would otherwise pass for
    // a one-byte buffer. Empty text with an empty buffer succeeds.
    if (text.size() % 2 != 0 || text.size() / 2 != out.size()) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // Earlier rounds may already have stored part of a secret, so the whole buffer is
            // cleared, not just the current byte.
            OPENSSL_cleanse(out.data(), out.size());
            return false;
        }
        // The first digit of a pair is the high half: "1f" gives 1 and 15, stored as 0x1f.
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

// Empty text decodes to an empty vector, which is different from none. The result is an ordinary
// heap vector that is not wiped when freed, so secrets should go through `hex_decode_into`.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    if (!hex_decode_into(text, out)) return std::nullopt;
    return out;
}

}  // namespace tandemdesk::net
