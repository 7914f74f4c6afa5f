#pragma once

#include <cstdint>
#include <string_view>

namespace tandemdesk::core {

// A computer's operating-system kind. It travels only as text (`os` of Hello/Welcome,
// the discovery announcement), never as an enum on the wire.
enum class OsKind : std::uint8_t { MacOs, Windows, Linux, Unknown };

// "macos", "windows", "linux" or "unknown".
std::string_view os_name(OsKind kind);

// Exact, case-sensitive match of the four texts; anything else is Unknown.
OsKind os_from_str(std::string_view text);

// This computer's kind: always Linux for this build.
OsKind current_os();

}  // namespace tandemdesk::core
