#pragma once

// Screen geometry without a display connection: the desktop rectangle from the first
// connected DRM connector under /sys/class/drm (by name, its first mode, at the origin),
// and the pointer position the injector shares (the desktop's centre until it has
// placed the pointer). Never fails: no connector gives 1920 x 1080, with a WARN when
// that fallback begins (again only after a scan found an output).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform_error.hpp"
#include "platform/screen_geometry.hpp"

namespace tandemdesk::rt {
class Clock;
}

namespace tandemdesk::platform {

// The pointer position shared by the injector (writer) and SysfsScreen (reader); empty
// until the injector first places the pointer. Lock only to read or replace it.
struct PointerState {
    std::mutex mutex;
    std::optional<PointerPos> position;  // guarded by mutex
};

std::shared_ptr<PointerState> new_pointer_state();

// A scan and when it was made; a scan younger than two seconds is reused.
struct DesktopRectCache {
    std::optional<ScreenRect> rect;
    std::chrono::steady_clock::time_point at{};
    bool fell_back = false;  // the last scan found no output
};

// Scans `drm_root` (normally /sys/class/drm) unless `cache` is fresh by `clock`.
ScreenRect desktop_rect(DesktopRectCache& cache, const std::filesystem::path& drm_root, const rt::Clock& clock);
ScreenRect desktop_rect(DesktopRectCache& cache, const std::filesystem::path& drm_root = "/sys/class/drm");

class SysfsScreen final : public ScreenGeometry {
public:
    explicit SysfsScreen(std::shared_ptr<PointerState> pointer, std::filesystem::path drm_root = "/sys/class/drm");
    // `clock` must outlive the screen.
    SysfsScreen(std::shared_ptr<PointerState> pointer, std::filesystem::path drm_root, const rt::Clock& clock);

    std::expected<std::vector<ScreenRect>, PlatformError> monitor_rects() override;
    std::expected<PointerPos, PlatformError> pointer_position() override;

    // The cached or freshly scanned rectangle; the cache lock is held for the whole
    // scan, so two callers never scan twice.
    ScreenRect desktop_rect();

private:
    std::shared_ptr<PointerState> pointer_;
    std::filesystem::path drm_root_;
    const rt::Clock& clock_;
    std::mutex cache_mutex_;
    DesktopRectCache cache_;  // guarded by cache_mutex_
};

}  // namespace tandemdesk::platform
