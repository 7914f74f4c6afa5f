#pragma once

// The device identity: the X25519 static key pair that authenticates this computer in
// the Noise channel, and the two public values derived from its public key (the device
// UUID and the fingerprint users compare when pairing). The file that stores the pair
// is handled by app::config_store; everything here is pure and safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"

namespace tandemdesk::net {

inline constexpr std::size_t k_key_size = 32;
inline constexpr std::size_t k_fingerprint_length = 29;

using PublicKey = std::array<std::uint8_t, k_key_size>;

// 32 secret bytes, wiped whenever a holder lets go of them (destruction, assignment).
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<const std::uint8_t, k_key_size> bytes);
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    const std::array<std::uint8_t, k_key_size>& bytes() const { return bytes_; }
    std::span<std::uint8_t, k_key_size> writable() { return bytes_; }
    void wipe();

private:
    std::array<std::uint8_t, k_key_size> bytes_{};
};

// One computer's key pair with its derived values, computed once at construction.
// Copies are independent and each wipes its private key when it is dropped.
class NoiseStaticKey;

class DeviceIdentity {
public:
    DeviceIdentity(SecretKey private_key, const PublicKey& public_key);

    // A fresh pair: 32 bytes from the secure random source and their X25519 public key.
    // Key generation has no expected failure; if libcrypto fails anyway the process stops.
    static DeviceIdentity generate();

    const SecretKey& private_key() const { return private_key_; }
    const PublicKey& public_key() const { return public_key_; }
    const core::DeviceId& device_id() const { return device_id_; }
    // Six groups of four uppercase hex digits joined by "-".
    const std::string& fingerprint() const { return fingerprint_; }
    // The private key as a Noise key object, made once so that every handshake reuses
    // it; null only when libcrypto refused it (handshakes then use the raw bytes).
    const NoiseStaticKey* noise_key() const { return noise_key_.get(); }

private:
    SecretKey private_key_;
    PublicKey public_key_{};
    core::DeviceId device_id_;
    std::string fingerprint_;
    std::shared_ptr<const NoiseStaticKey> noise_key_;
};

// The X25519 public key of a private key; none only when libcrypto refuses.
std::optional<PublicKey> x25519_public_key(const SecretKey& private_key);

// Version-5 (SHA-1, name-based) UUID of the given bytes under the program's own
// namespace. Every computer checks its peers with it, so the namespace never changes.
core::DeviceId device_uuid_from_key(std::span<const std::uint8_t> public_key);

// Fingerprint of SHA-256(public_key).
std::string key_fingerprint(std::span<const std::uint8_t> public_key);

// Fingerprint text of the first 12 bytes of an already computed SHA-256 digest.
std::string digest_fingerprint(std::span<const std::uint8_t, 32> digest);

// Two lowercase hex digits per byte, first byte first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Bytes of an even-length text of hex digits (either case); none for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// As hex_decode, into a caller-owned buffer that must match the decoded length exactly;
// for secrets, so no unwiped copy is left on the heap. The buffer is zeroed on failure.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace tandemdesk::net
