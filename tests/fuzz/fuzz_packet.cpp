// Whatever decodes must re-encode, and the re-encoding must decode to the same packet
// and encode to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/packet.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_packet: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandemdesk::core;
    auto first = decode_packet(std::span<const std::uint8_t>(data, size));
    if (!first) {
        if (first.error().kind() != CoreError::Kind::Decode || first.error().detail().empty()) fail("bad error value");
        return 0;
    }
    std::vector<std::uint8_t> once, twice;
    if (!encode_packet(*first, once)) fail("a decoded packet does not encode");
    auto second = decode_packet(once);
    if (!second) fail("the re-encoding does not decode");
    if (second->index() != first->index()) fail("the variant changed");
    // Debug text compares every field, and treats NaN like itself.
    if (debug_text(*second) != debug_text(*first)) fail("the packet changed");
    if (!encode_packet(*second, twice) || twice != once) fail("the encoding is not stable");
    return 0;
}
