// Screen geometry from /sys/class/drm, cached for two seconds, and the injector's pointer.
#include "platform/desktop/sysfs_screen.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

// Reads connector folders as plain text files and turns the first mode of a connected one into a
// rectangle at the origin. A query goes from SysfsScreen through its cache to scan, which picks
// one connector by name; the fallback size stands in when scan finds none. The pointer query
// prefers the shared position and needs the rectangle only for the centre. Two separate mutexes
// guard the cache and the pointer, and they are not held together.
constexpr std::string_view k_target = "tandemdesk_platform::linux::screen";
constexpr auto k_cache_life = std::chrono::seconds(2);
constexpr ScreenRect k_fallback{0, 0, 1920, 1080};

// An empty file gives an empty string; only a failed open or a bad stream gives none.
std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::string_view trim(std::string_view s) {
    // isspace is undefined for negative values, which a plain char can have for bytes above 127.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// "2560x1440"; the height is the leading digits after the 'x', so "1920x1080i" counts.
std::optional<ScreenRect> parse_mode(std::string_view mode) {
    const auto x = mode.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto width_text = mode.substr(0, x);
    const auto height_text = mode.substr(x + 1);
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    auto [wend, wec] = std::from_chars(width_text.data(), width_text.data() + width_text.size(), w);
    auto [hend, hec] = std::from_chars(height_text.data(), height_text.data() + height_text.size(), h);
    // The width must be digits right up to the 'x', while the height only has to start with one:
    // "1920x1080i" gives 1920 and 1080, with hend left at the 'i'. A number too large for 32 bits
    // sets the error code and is refused too.
    if (wec != std::errc{} || wend != width_text.data() + width_text.size() || hec != std::errc{}) return std::nullopt;
    (void)hend;
    // A zero-sized mode is no output to move a pointer on.
    if (w == 0 || h == 0) return std::nullopt;
    return ScreenRect{0, 0, static_cast<double>(w), static_cast<double>(h)};
}

std::optional<ScreenRect> connector_rect(const std::filesystem::path& entry) {
    auto status = read_file(entry / "status");
    // The file ends in a line feed, hence the trim. The comparison is for the whole word, since
    // "disconnected" contains "connected".
    if (!status || trim(*status) != "connected") return std::nullopt;
    auto modes = read_file(entry / "modes");
    if (!modes) return std::nullopt;
    std::string_view text(*modes);
    // Without a line feed find gives npos and substr takes the whole text. An empty list becomes
    // an empty string, which parse_mode refuses for want of an 'x'.
    return parse_mode(trim(text.substr(0, text.find('\n'))));
}

// None when no connector is connected with a usable mode.
std::optional<ScreenRect> scan(const std::filesystem::path& root) {
    // Connectors are "card0-DP-1" and the like; render nodes and cards have no dash.
    std::vector<std::pair<std::string, ScreenRect>> found;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends, and
    // connectors found before the error still count.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.find('-') == std::string::npos) continue;
        if (auto rect = connector_rect(it->path())) found.emplace_back(std::move(name), *rect);
    }
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified, so the smallest name makes the choice repeatable. The order
    // is by character: "card0-DP-10" comes before "card0-DP-2".
    return std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; })
        ->second;
}

}  // namespace

std::shared_ptr<PointerState> new_pointer_state() { return std::make_shared<PointerState>(); }

ScreenRect desktop_rect(DesktopRectCache& cache, const std::filesystem::path& drm_root, const rt::Clock& clock) {
    const auto now = clock.now();
    // A scan exactly two seconds old is already stale.
    if (cache.rect && now - cache.at < k_cache_life) return *cache.rect;
    const auto found = scan(drm_root);
    // A headless machine rescans for the whole run: warn when the fallback begins, not
    // on every scan that still finds nothing.
    if (!found && !cache.fell_back) {
        rt::log::warn(k_target, fmt::format("no connected DRM output found — assuming {}x{}", k_fallback.w, k_fallback.h));
    }
    cache.fell_back = !found;
    // The fallback is cached like a real result, so a machine without outputs also scans at most
    // once per cache life.
    cache.rect = found.value_or(k_fallback);
    // The time taken before the scan is stored, so the scan's own duration counts towards its age.
    cache.at = now;
    return *cache.rect;
}

ScreenRect desktop_rect(DesktopRectCache& cache, const std::filesystem::path& drm_root) {
    return desktop_rect(cache, drm_root, rt::system_clock());
}

SysfsScreen::SysfsScreen(std::shared_ptr<PointerState> pointer, std::filesystem::path drm_root)
    : SysfsScreen(std::move(pointer), std::move(drm_root), rt::system_clock()) {}

SysfsScreen::SysfsScreen(std::shared_ptr<PointerState> pointer, std::filesystem::path drm_root, const rt::Clock& clock)
    : pointer_(std::move(pointer)), drm_root_(std::move(drm_root)), clock_(clock) {}

ScreenRect SysfsScreen::desktop_rect() {
    std::lock_guard lock(cache_mutex_);
    // Qualified because the member of the same name hides the free function.
    return platform::desktop_rect(cache_, drm_root_, clock_);
}

std::expected<std::vector<ScreenRect>, PlatformError> SysfsScreen::monitor_rects() {
    // One rectangle even with several outputs connected, the same one desktop_rect() gives.
    return std::vector<ScreenRect>{desktop_rect()};
}

std::expected<PointerPos, PlatformError> SysfsScreen::pointer_position() {
    {
        // Released before desktop_rect() below, so the injector never waits on file reads to store
        // a position.
        std::lock_guard lock(pointer_->mutex);
        if (pointer_->position) return *pointer_->position;
    }
    const auto r = desktop_rect();
    // For the 1920 x 1080 fallback this is (960, 540).
    return PointerPos{r.x + 0.5 * r.w, r.y + 0.5 * r.h};
}

}  // namespace tandemdesk::platform
