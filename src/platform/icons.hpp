#pragma once

// The application icon, embedded in the program at build time (assets/icons).

#include <span>
#include <string_view>

namespace tandemdesk::platform {

struct AppIcon {
    std::string_view size;  // "128x128": the hicolor folder it goes into
    std::span<const unsigned char> png;
};

// 128, 256 and 512 pixels square, in that order.
std::span<const AppIcon> app_icons();

}  // namespace tandemdesk::platform
