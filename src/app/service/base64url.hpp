#pragma once

// URL-safe Base64 (the "-" and "_" alphabet) as update signatures carry it. Padding
// is optional; "+" and "/", misplaced "=", stray bits and any other byte refuse the
// whole text.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tandemdesk::app {

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace tandemdesk::app
