// The operating-system kind and its text on the wire.
#include "core/os.hpp"

namespace tandemdesk::core {

// Converts an operating-system kind to its wire text and back; both functions must list the same
// spellings, or a kind sent by one computer would be read as Unknown by another.
std::string_view os_name(OsKind kind) {
    switch (kind) {
        case OsKind::MacOs: return "macos";
        case OsKind::Windows: return "windows";
        case OsKind::Linux: return "linux";
        case OsKind::Unknown: break;
    }
    return "unknown";
}

OsKind os_from_str(std::string_view text) {
    if (text == "macos") return OsKind::MacOs;
    if (text == "windows") return OsKind::Windows;
    if (text == "linux") return OsKind::Linux;
    return OsKind::Unknown;
}

OsKind current_os() { return os_from_str("linux"); }

}  // namespace tandemdesk::core
