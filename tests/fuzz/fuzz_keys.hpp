#pragma once

// What the Noise fuzz targets share: fixed keys (so recorded handshakes replay byte for
// byte) and the way a target reports a broken check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tandemdesk::fuzzing {

using Key = std::array<std::uint8_t, 32>;

// Stops the run with a message: libFuzzer keeps the input that did it.
[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

constexpr Key counting_key(std::uint8_t first) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// The responder's keys of the handshake vectors in the unit tests.
inline constexpr Key k_responder_static = counting_key(65);
inline constexpr Key k_responder_ephemeral = counting_key(97);

}  // namespace tandemdesk::fuzzing
