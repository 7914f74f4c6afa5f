// SysfsScreen on made-up DRM trees: which connector gives the desktop, the fallback
// and its WARN (once per change), the two-second cache on a manual clock, and the
// pointer it reports.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/desktop/sysfs_screen.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandemdesk;
using namespace tandemdesk::platform;
using namespace std::chrono_literals;

// Matched against the whole log message, so a change of wording in the fallback warning must be
// made here too.
constexpr std::string_view k_fallback_warning = "no connected DRM output found — assuming 1920x1080";

class DrmTree {
public:
    DrmTree() : root_(std::filesystem::temp_directory_path() / fmt::format("td-drm-{}-{}", ::getpid(), next_++)) {
        std::filesystem::create_directories(root_);
    }
    ~DrmTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    // A missing file stays missing (std::nullopt).
    void entry(const std::string& name, std::optional<std::string> status, std::optional<std::string> modes) {
        // The folder is made even when both files are missing, so a connector without status or
        // modes can be told from no connector at all.
        std::filesystem::create_directories(root_ / name);
        if (status) std::ofstream(root_ / name / "status") << *status;
        if (modes) std::ofstream(root_ / name / "modes") << *modes;
    }

private:
    static inline int next_ = 0;
    std::filesystem::path root_;
};

std::size_t warnings(const rt::log::ScopedCapture& logs) {
    std::size_t n = 0;
    // Each comparison adds 0 or 1. Level and text must both match, so other records do not disturb
    // the count.
    for (const auto& r : logs->records()) n += r.level == rt::log::Level::Warn && r.message == k_fallback_warning;
    return n;
}

struct Entry {
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> modes;
};

TEST(SysfsScreen, DesktopIsTheFirstConnectedConnectorsFirstMode) {
    // Rows may list entries in any order: HDMI-A-1 is written before DP-1 in the first row, yet
    // DP-1 must win. Only the first mode line counts, so "preferred" followed by a good mode still
    // skips the connector. The height is read up to the first character that is not a digit:
    // "720x576i" gives 576.
    const struct {
        const char* what;
        std::vector<Entry> entries;
        // Origin first, then width and height. The fallback is {0, 0, 1920, 1080}.
        ScreenRect rect;
        bool warns = false;  // the fallback
    } cases[] = {
        {"DP-1 sorts before HDMI-A-1",
         {{"card0-HDMI-A-1", "connected\n", "1920x1080\n"}, {"card0-DP-1", "connected\n", "2560x1440\n1920x1080\n"}},
         {0, 0, 2560, 1440}},
        {"a status with its line break counts", {{"card0-eDP-1", "connected\n", "2880x1800\n"}}, {0, 0, 2880, 1800}},
        {"white space around the status", {{"card0-eDP-1", "  connected \n\n", "1366x768"}}, {0, 0, 1366, 768}},
        {"disconnected does not count",
         {{"card0-DP-1", "disconnected\n", "3840x2160\n"}, {"card0-HDMI-A-1", "connected\n", "1280x1024\n"}},
         {0, 0, 1280, 1024}},
        {"unknown does not count", {{"card0-DP-1", "unknown\n", "3840x2160\n"}}, {0, 0, 1920, 1080}, true},
        {"connected must be the whole status", {{"card0-DP-1", "connected\nreally\n", "3840x2160\n"}}, {0, 0, 1920, 1080}, true},
        {"an empty modes file skips the connector",
         {{"card0-DP-1", "connected\n", ""}, {"card0-DP-2", "connected\n", "1600x900\n"}},
         {0, 0, 1600, 900}},
        {"an unparsable first mode skips the connector",
         {{"card0-DP-1", "connected\n", "preferred\n2560x1440\n"}, {"card0-DP-2", "connected\n", "1600x900\n"}},
         {0, 0, 1600, 900}},
        {"a width that is not a number skips it", {{"card0-DP-1", "connected\n", "wide x1440\n"}}, {0, 0, 1920, 1080}, true},
        {"a height that is not a number skips it", {{"card0-DP-1", "connected\n", "2560xhigh\n"}}, {0, 0, 1920, 1080}, true},
        {"a suffix after the height is ignored", {{"card0-DP-1", "connected\n", "1920x1080i\n"}}, {0, 0, 1920, 1080}},
        {"a suffixed mode gives its own height", {{"card0-DP-1", "connected\n", "720x576i\n"}}, {0, 0, 720, 576}},
        {"a missing modes file skips it",
         {{"card0-DP-1", "connected\n", std::nullopt}, {"card0-DP-3", "connected\n", "800x600\n"}},
         {0, 0, 800, 600}},
        {"a missing status file skips it",
         {{"card0-DP-1", std::nullopt, "2560x1440\n"}, {"card0-DP-3", "connected\n", "800x600\n"}},
         {0, 0, 800, 600}},
        {"entries without a dash are not connectors",
         {{"card0", "connected\n", "3840x2160\n"}, {"renderD128", "connected\n", "3840x2160\n"},
          {"card1-DP-1", "connected\n", "1024x768\n"}},
         {0, 0, 1024, 768}},
        {"no connector", {}, {0, 0, 1920, 1080}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DrmTree tree;
        for (const auto& e : c.entries) tree.entry(e.name, e.status, e.modes);
        rt::ManualClock clock;
        SysfsScreen screen(new_pointer_state(), tree.root(), clock);
        // Capturing starts after the screen was built, so the one warning expected in the fallback
        // rows has to come from the query, not from the constructor.
        rt::log::ScopedCapture logs;
        auto rects = screen.monitor_rects();
        ASSERT_TRUE(rects);
        // One rectangle is expected even where several connectors are connected.
        EXPECT_EQ(*rects, std::vector<ScreenRect>{c.rect});
        EXPECT_EQ(warnings(logs), c.warns ? 1u : 0u);
    }
}

// The first query scans at 0 s and the later scans fall at 2 s and 4 s. Each step below moves the
// clock by hand to just before or exactly onto the end of the cached answer's life.
TEST(SysfsScreen, AnswerIsCachedForTwoSeconds) {
    DrmTree tree;
    rt::ManualClock clock;
    SysfsScreen screen(new_pointer_state(), tree.root(), clock);
    rt::log::ScopedCapture logs;

    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_EQ(warnings(logs), 1u);
    // An output appears; within two seconds the old answer (and no second WARN).
    tree.entry("card0-DP-1", "connected\n", "2560x1440\n");
    clock.advance(1999ms);
    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 1920, 1080}));
    // The centre comes from the same cached rectangle: 1920/2 and 1080/2, although a larger output
    // is already connected.
    EXPECT_EQ(*screen.pointer_position(), (PointerPos{960, 540}));
    EXPECT_EQ(warnings(logs), 1u);
    // The age is now exactly 2000 ms, which already counts as expired.
    clock.advance(1ms);
    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 2560, 1440}));
    // It goes away again: the new answer holds for two seconds from its own scan.
    std::filesystem::remove_all(tree.root() / "card0-DP-1");
    // Time is 3.5 s, but the answer was scanned at 2 s and is only 1500 ms old, so the removed
    // output is still reported.
    clock.advance(1500ms);
    EXPECT_EQ(*screen.monitor_rects(), (std::vector<ScreenRect>{{0, 0, 2560, 1440}}));
    clock.advance(500ms);
    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_EQ(warnings(logs), 2u);
    // Asked over and over while nothing is connected: rescanned, but no new WARN.
    for (int i = 0; i <= 40; ++i) {  // 0 to 4 s after the last scan
        (void)screen.monitor_rects();
        clock.advance(100ms);
    }
    EXPECT_EQ(warnings(logs), 2u);
    // Only a change warns again: the output comes back, then goes away once more.
    tree.entry("card0-DP-1", "connected\n", "2560x1440\n");
    // The loop left the last scan 0.1 s old, so this makes it 2.1 s and forces a new one.
    clock.advance(2s);
    // Finding an output is what arms the warning again; without this scan the next loss would go
    // unreported.
    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 2560, 1440}));
    std::filesystem::remove_all(tree.root() / "card0-DP-1");
    clock.advance(2s);
    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 1920, 1080}));
    // A second empty scan in a row must leave the count at three.
    clock.advance(2s);
    EXPECT_EQ(screen.desktop_rect(), (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_EQ(warnings(logs), 3u);
}

TEST(SysfsScreen, PointerIsTheInjectorsOrTheCentre) {
    DrmTree tree;
    tree.entry("card0-DP-1", "connected\n", "2560x1440\n");
    rt::ManualClock clock;
    // The test keeps its own handle on the cell that the screen reads, and so plays the injector's
    // part.
    auto pointer = new_pointer_state();
    SysfsScreen screen(pointer, tree.root(), clock);
    // No position has been stored yet, so the centre of the connected output is given: 2560/2 and
    // 1440/2.
    EXPECT_EQ(*screen.pointer_position(), (PointerPos{1280, 720}));
    {
        std::lock_guard lock(pointer->mutex);
        pointer->position = PointerPos{-40, 3000};  // a warp may leave it off the desktop
    }
    // Returned as stored: neither -40 nor 3000 is pulled back into the 2560x1440 desktop.
    EXPECT_EQ(*screen.pointer_position(), (PointerPos{-40, 3000}));
    // Stays empty although an output with a known mode is connected.
    EXPECT_EQ(screen.native_display_mode(), std::nullopt);
}

TEST(SysfsScreen, UnreadableTreeFallsBack) {
    rt::ManualClock clock;
    rt::log::ScopedCapture logs;
    SysfsScreen screen(new_pointer_state(), "/nonexistent/drm", clock);
    EXPECT_EQ(*screen.monitor_rects(), (std::vector<ScreenRect>{{0, 0, 1920, 1080}}));
    // The clock has not moved, so this uses the answer cached by the call above and adds no second
    // warning.
    EXPECT_EQ(*screen.pointer_position(), (PointerPos{960, 540}));
    EXPECT_EQ(warnings(logs), 1u);
}

}  // namespace
