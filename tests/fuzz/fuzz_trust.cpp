// trusted_devices.toml decides who may connect: reading any text must never crash, and
// whatever reads must save, read back to the same entries and save to the very same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/trust_store.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_trust: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandemdesk;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = app::deserialize_trusted_devices(text);
    if (!first) {
        if (first.error().empty()) fail("an empty error text");
        return 0;
    }
    auto saved = app::serialize_trusted_devices(*first);
    if (!saved) fail("entries that were read cannot be saved");
    auto second = app::deserialize_trusted_devices(*saved);
    if (!second) fail("the saved text does not read back");
    if (*second != *first) fail("the entries changed");
    auto again = app::serialize_trusted_devices(*second);
    if (!again || *again != *saved) fail("the saved text is not stable");
    return 0;
}
