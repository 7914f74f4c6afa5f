#pragma once

// Screen geometry without a display connection: the desktop rectangle from the first
// connected DRM output under /sys/class/drm, and the pointer position the injector
// shares (the desktop's centre until it has placed the pointer).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform_error.hpp"
#include "platform/screen_geometry.hpp"

namespace tandemdesk::platform {

// The pointer position shared by the injector and SysfsScreen; empty until first use.
struct PointerState {
    std::mutex mutex;
    std::optional<PointerPos> position;  // guarded by mutex
};

std::shared_ptr<PointerState> new_pointer_state();

// Caches the DRM answer for two seconds.
struct DesktopRectCache {
    std::optional<ScreenRect> rect;
    std::chrono::steady_clock::time_point at{};
};

// The first connected connector (by name) and its first mode; 1920 by 1080 with a WARN
// when none is connected. `drm_root` is /sys/class/drm outside tests.
ScreenRect desktop_rect(DesktopRectCache& cache, const std::filesystem::path& drm_root = "/sys/class/drm");

class SysfsScreen final : public ScreenGeometry {
public:
    SysfsScreen(std::shared_ptr<PointerState> pointer, std::filesystem::path drm_root = "/sys/class/drm")
        : pointer_(std::move(pointer)), drm_root_(std::move(drm_root)) {}

    std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() override;
    std::expected<PointerPos, PlatformError> pointer_position() override;

private:
    std::shared_ptr<PointerState> pointer_;
    std::filesystem::path drm_root_;
    DesktopRectCache cache_;
};

}  // namespace tandemdesk::platform
