/*
 * Checks the texts and colours of the arrangement view and the model that sorts computers into
 * tiles and chips. The first two tests feed plain values to ArrangeText. The last one builds a
 * layout and device rows whose ids match, passes both to refresh_computers_model and looks at who
 * got a tile, who became a chip and which extents result.
 */
#include "arrange_text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/computers_model.hpp"

namespace tandemdesk::ui {
namespace {

// Covers doubles, a value that came through a float, and the two inputs with no integer form: NaN
// reads as 0 and infinity is capped at a number that still fits a signed 64-bit integer.
TEST(ArrangeText, SizesRoundHalvesAwayFromZero) {
    struct Case {
        double w, h;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1919.5, 1080, "1920 × 1080"},
        {static_cast<float>(1920.49), 1079.5, "1920 × 1080"},
        {2560, 1440, "2560 × 1440"},
        {0.5, 0.49, "1 × 0"},
        {-0.5, -1.5, "-1 × -2"},  // away from zero, not up
        {std::nan(""), inf, "0 × 9000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(ArrangeText::size_text(c.w, c.h).toStdString(), c.text) << c.text;
}

// The second argument is the share taken away: 0.3 leaves 1 × (1 − 0.3) = 0.7. rgb() reports every
// colour as opaque, so that comparison covers the colour channels alone. The tolerance allows for
// QColor's 16-bit alpha.
TEST(ArrangeText, FadedMultipliesTheAlphaAndKeepsTheColour) {
    const QColor blue(0x0A, 0x84, 0xFF);
    const QColor f = ArrangeText::faded(blue, 0.3);
    EXPECT_EQ(f.rgb(), blue.rgb());
    EXPECT_NEAR(f.alphaF(), 0.7, 1e-3);
    EXPECT_NEAR(ArrangeText::faded(QColor(0, 0, 0, 128), 0.5).alphaF(), 128 / 255.0 * 0.5, 1e-3);
    EXPECT_EQ(ArrangeText::faded(blue, 1.5).alphaF(), 0.0);   // clamped, not negative
    EXPECT_EQ(ArrangeText::faded(blue, -1.0).alphaF(), 1.0);  // clamped, not above one
}

// The same `n` gives the key of a place in the layout and, as text, the id of a row in peer(),
// which is how the two are matched.
core::DeviceId id(std::uint8_t n) {
    core::DeviceId u;
    u.bytes[6] = 0x50;
    u.bytes[8] = 0x80;
    u.bytes[15] = n;
    return u;
}

app::ui::DeviceRowData peer(std::uint8_t n, const char* name) {
    app::ui::DeviceRowData r;
    r.id = id(n).to_string();
    r.name = name;
    r.state = "connected";
    r.trusted = true;
    return r;
}

// Places no tile may be drawn at: each turns its computer into a chip and stays out of the
// extents, so no tile gets a NaN view position.
TEST(ArrangeModel, UnusablePlacesBecomeChipsAndKeepTheExtentsFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Places are x, y, width, height. 1 and 2 stand side by side; 3 to 6 have one unusable field
    // each, and the zero height shows that finite is not enough.
    core::Layout layout;
    layout.places[id(1)] = {0, 0, 1920, 1080};
    layout.places[id(2)] = {1920, 0, 1920, 1080};
    layout.places[id(3)] = {inf, 0, 1920, 1080};
    layout.places[id(4)] = {0, -inf, 1920, 1080};
    layout.places[id(5)] = {-1920, 0, nan, 1080};
    layout.places[id(6)] = {0, 1080, 1920, 0};
    const std::vector rows = {peer(2, "Good"), peer(3, "Inf x"), peer(4, "Inf y"), peer(5, "NaN w"),
                              peer(6, "Flat")};
    const auto m = app::ui::refresh_computers_model(rows, "Desk", id(1), layout);

    std::vector<std::string> tiles, chips;
    for (const auto& t : m.tiles) tiles.push_back(t.name);
    for (const auto& t : m.unplaced) chips.push_back(t.name);
    EXPECT_EQ(tiles, (std::vector<std::string>{"Desk", "Good"}));
    EXPECT_EQ(chips, (std::vector<std::string>{"Inf x", "Inf y", "NaN w", "Flat"}));
    // Chips carry a stock place, not the bad numbers from the layout.
    for (const auto& chip : m.unplaced) {
        EXPECT_EQ(chip.x, 0);
        EXPECT_EQ(chip.y, 0);
        EXPECT_EQ(chip.w, 1920);
        EXPECT_EQ(chip.h, 1080);
    }
    // Two widths of 1920 make 3840. Had computer 5 counted, the left edge would be -1920.
    EXPECT_EQ(m.bounds_x, 0);
    EXPECT_EQ(m.bounds_w, 3840);
    EXPECT_EQ(m.bounds_h, 1080);
    EXPECT_EQ(m.max_tile_w, 1920);
    EXPECT_EQ(m.unreachable_count, 0);

    // This computer's own unusable place gives no tile (and no chip: its place is its own).
    layout.places[id(1)].x = nan;
    const auto without_own = app::ui::refresh_computers_model(rows, "Desk", id(1), layout);
    // An assertion, because front() on an empty vector is undefined.
    ASSERT_FALSE(without_own.tiles.empty());
    EXPECT_EQ(without_own.tiles.front().name, "Good");
    for (const auto& chip : without_own.unplaced) EXPECT_FALSE(chip.this_computer);
    EXPECT_TRUE(std::isfinite(without_own.bounds_x));
    EXPECT_TRUE(std::isfinite(without_own.bounds_w));
}

}  // namespace
}  // namespace tandemdesk::ui
