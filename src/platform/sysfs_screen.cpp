/*
 * Answers the geometry queries from the text files in the DRM connector directories. A query goes
 * through desktop_rect, which rescans the tree only when its cached answer has expired; the scan
 * hands the first line of a connector's mode list to the parser. The pointer query looks in the
 * shared cell first and falls back to the middle of that rectangle. Neither query returns an
 * error, because a scan that finds nothing yields a fixed size.
 */
#include "platform/sysfs_screen.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::screen";
constexpr auto k_cache_life = std::chrono::seconds(2);

// Gives nothing for a file that is missing, unreadable or empty; a blank first line counts as a
// line and gives an empty string.
std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// "1920x1080" (a trailing "i" or refresh part is ignored).
std::optional<ScreenRect> parse_mode(std::string_view mode) {
    const auto x = mode.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    unsigned w = 0;
    unsigned h = 0;
    auto [p1, e1] = std::from_chars(mode.data(), mode.data() + x, w);
    auto [p2, e2] = std::from_chars(mode.data() + x + 1, mode.data() + mode.size(), h);
    // The width must run right up to the x, the height may stop early: "19a0x1080" is rejected,
    // "1920x1080i" gives 1920 by 1080.
    if (e1 != std::errc{} || e2 != std::errc{} || p1 != mode.data() + x || w == 0 || h == 0) return std::nullopt;
    (void)p2;
    return ScreenRect{0, 0, static_cast<double>(w), static_cast<double>(h)};
}

std::optional<ScreenRect> read_drm(const std::filesystem::path& root) {
    std::error_code ec;
    std::vector<std::filesystem::path> connectors;
    // Errors land in ec, so a missing directory ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto status = first_line(it->path() / "status"); status && *status == "connected") {
            connectors.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting keeps the choice stable between scans.
    std::sort(connectors.begin(), connectors.end());
    for (const auto& c : connectors) {
        if (auto mode = first_line(c / "modes")) {
            if (auto rect = parse_mode(*mode)) return rect;
        }
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<PointerState> new_pointer_state() { return std::make_shared<PointerState>(); }

ScreenRect desktop_rect(DesktopRectCache& cache, const std::filesystem::path& drm_root) {
    const auto now = std::chrono::steady_clock::now();
    if (cache.rect && now - cache.at < k_cache_life) return *cache.rect;
    auto rect = read_drm(drm_root);
    if (!rect) {
        rect = ScreenRect{0, 0, 1920, 1080};
        rt::log::warn(k_target, "no connected DRM output found — assuming 1920x1080");
    }
    // The fallback is cached as well, which also limits how often the warning is logged.
    cache.rect = rect;
    cache.at = now;
    return *rect;
}

std::expected<std::vector<ScreenRect>, PlatformError> SysfsScreen::monitor_rects() {
    return std::vector<ScreenRect>{desktop_rect(cache_, drm_root_)};
}

std::expected<PointerPos, PlatformError> SysfsScreen::pointer_position() {
    {
        std::lock_guard lock(pointer_->mutex);
        if (pointer_->position) return *pointer_->position;
    }
    const auto r = desktop_rect(cache_, drm_root_);
    return PointerPos{r.x + r.w / 2, r.y + r.h / 2};
}

}  // namespace tandemdesk::platform
