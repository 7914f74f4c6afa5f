#pragma once

// The local monitors and the pointer position. Called from the core task only.

#include <expected>
#include <vector>

#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

class ScreenGeometry {
public:
    virtual ~ScreenGeometry() = default;
    virtual std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() = 0;
    virtual std::expected<PointerPos, PlatformError> pointer_position() = 0;
};

}  // namespace tandemdesk::platform
