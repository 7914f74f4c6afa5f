// The process-wide statistics-line flag: set by exchange, the display's status refreshed
// only on a change and only after the new value can be read.

#include <gtest/gtest.h>

#include <vector>

#include "app/extend/stats_overlay.hpp"

namespace tandemdesk::app::ui {
namespace {

// Leaves the flag on and no refresh installed, as a fresh process has them.
struct OverlayReset {
    OverlayReset() { reset(); }
    ~OverlayReset() { reset(); }
    static void reset() {
        set_stats_overlay_refresh({});
        (void)set_stats_overlay(true);
    }
};

TEST(StatsOverlay, RefreshesTheStatusOnlyWhenTheFlagChanges) {
    OverlayReset reset;
    EXPECT_TRUE(stats_overlay_shown());  // on, as the setting's default
    std::vector<bool> seen;  // the flag as each refresh read it
    set_stats_overlay_refresh([&] { seen.push_back(stats_overlay_shown()); });
    const struct {
        bool set;
        bool changed;
    } steps[] = {{true, false}, {false, true}, {false, false}, {true, true}, {true, false}, {false, true}};
    std::vector<bool> expected;
    for (const auto& step : steps) {
        EXPECT_EQ(set_stats_overlay(step.set), step.changed) << step.set;
        EXPECT_EQ(stats_overlay_shown(), step.set);
        if (step.changed) expected.push_back(step.set);
        EXPECT_EQ(seen, expected);
    }
}

TEST(StatsOverlay, WorksWithoutARefreshAndARefreshMayReplaceItself) {
    OverlayReset reset;
    EXPECT_TRUE(set_stats_overlay(false));  // nothing installed: only the flag
    EXPECT_FALSE(stats_overlay_shown());

    int first = 0;
    int second = 0;
    // The display window goes while refreshing: it takes its refresh away (no lock is held).
    set_stats_overlay_refresh([&] {
        ++first;
        set_stats_overlay_refresh([&] { ++second; });
    });
    EXPECT_TRUE(set_stats_overlay(true));
    EXPECT_TRUE(set_stats_overlay(false));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    set_stats_overlay_refresh({});
    EXPECT_TRUE(set_stats_overlay(true));
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace tandemdesk::app::ui
