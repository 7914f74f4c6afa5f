// config.toml is a file the user may edit by hand: reading any text must never crash,
// and whatever reads must save, read back to the same settings and save to the very
// same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/config_store.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandemdesk;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = app::deserialize_config(text);
    if (!first) {
        if (first.error().empty()) fail("an empty error text");
        return 0;
    }
    // Everything the reader accepts fits the file again.
    auto saved = app::serialize_config(*first);
    if (!saved) fail("a config that was read cannot be saved");
    auto second = app::deserialize_config(*saved);
    if (!second) fail("the saved text does not read back");
    // Debug text compares every field, and treats NaN like itself.
    if (app::debug_text(*second) != app::debug_text(*first)) fail("the settings changed");
    auto again = app::serialize_config(*second);
    if (!again || *again != *saved) fail("the saved text is not stable");
    return 0;
}
