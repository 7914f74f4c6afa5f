/*
 * Checks the layout rules: number helpers, rectangle geometry, neighbour lookup, edge crossing,
 * reachability, reading order and which of two layouts wins. Most tests build a small layout with
 * layout_of, name its devices by number through dev, and run a table of cases whose text is
 * printed on a failure. Neighbour spans are fractions of a device's own side, and the edge target
 * tests build on them by turning a position on one screen into a position on the next. A tolerance
 * of one pixel runs through the geometry, so many cases sit exactly on it or just past it. The
 * last test feeds infinite, NaN and overflowing places to the same functions.
 */
#include "core/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace tandemdesk::core {
namespace {

// NaN compares unequal to itself, so tables use it as input, while checks on results rely on
// std::isnan or on range comparisons that NaN fails.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

// Device n sorts before device n + 1.
DeviceId dev(std::uint8_t n) {
    // Only the first byte tells test devices apart, so equality and order between them rest on the
    // remaining bytes being the same in each id.
    DeviceId id;
    id.bytes[0] = n;
    return id;
}

// Revision and editor keep their defaults here. A number listed twice keeps its last place,
// because the assignment overwrites the earlier one.
Layout layout_of(std::initializer_list<std::pair<std::uint8_t, Place>> places) {
    Layout l;
    for (const auto& [n, p] : places) l.places[dev(n)] = p;
    return l;
}

// The conversions must give a fixed answer for doubles outside the int64 range and for NaN, where
// a plain cast is undefined behaviour in C++.
TEST(LayoutNumbers, SaturatingConversionsAndNanIgnoringMinMax) {
    struct Case {
        double v;
        // The saturated value drops the fraction toward zero (2.75 gives 2, -2.75 gives -2), pins
        // to the int64 limits, and reads NaN as 0.
        std::int64_t sat;
        // The key counts half pixels, with halves rounded away from zero: 1.25 doubles to 2.5 and
        // gives 3, and -1.25 gives -3. NaN and both infinities give the largest key, so -inf does
        // not follow -1e300, which gives the smallest. Doubling can also overflow: 5e18 still fits
        // as a saturated value, but 1e19 does not, so its key is k_max.
        std::int64_t key;
    };
    const Case cases[] = {
        {k_nan, 0, k_max},     {k_inf, k_max, k_max},  {-k_inf, k_min, k_max}, {1e300, k_max, k_max},
        {-1e300, k_min, k_min}, {5e18, 5000000000000000000, k_max},           {2.75, 2, 6},
        {-2.75, -2, -6},       {1.25, 1, 3},           {-1.25, -1, -3},       {0.0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_i64(c.v), c.sat) << c.v;
        EXPECT_EQ(half_pixel_key(c.v), c.key) << c.v;
    }
    // A NaN operand is ignored on either side, so one bad coordinate cannot wipe out the good one.
    EXPECT_EQ(float_min(k_nan, 3.0), 3.0);
    EXPECT_EQ(float_max(3.0, k_nan), 3.0);
    // Reversed bounds are defined: the upper bound wins.
    EXPECT_EQ(float_clamp(5.0, 10.0, 0.0), 0.0);
    // NaN ends up at the lower bound, which keeps a clamped position inside its range whatever
    // came in.
    EXPECT_EQ(float_clamp(k_nan, 0.0, 1.0), 0.0);
    EXPECT_EQ(float_clamp(-k_inf, 0.0, 1.0), 0.0);
    EXPECT_EQ(float_clamp(0.25, 0.0, 1.0), 0.25);
}

// Each dimension is judged alone: 0.999 x 2000 becomes 1920 x 2000, so a bad width leaves a good
// height untouched. The smallest accepted size is exactly 1, and infinities are replaced, while a
// finite 1e9 is kept.
TEST(LayoutGeometry, SizeOrDefaultReplacesEachBadDimension) {
    struct Case {
        double w, h, ew, eh;
    };
    const Case cases[] = {
        {k_nan, 0.5, 1920, 1080}, {1, 1, 1, 1},          {0.999, 2000, 1920, 2000},
        {k_inf, -k_inf, 1920, 1080}, {-5, 1e9, 1920, 1e9}, {2560, k_nan, 2560, 1080},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_or_default(c.w, c.h), (PlaceSize{c.ew, c.eh})) << c.w << " x " << c.h;
    }
}

// Width and height must be greater than zero, which NaN also fails, and the position must be
// finite. An infinite width is still usable, and so is a tiny one such as 1e-9, so later code has
// to cope with both.
TEST(LayoutGeometry, UnusablePlaces) {
    struct Case {
        Place p;
        bool unusable;
    };
    const Case cases[] = {
        {{0, 0, 100, 100}, false},  {{0, 0, 0, 100}, true},     {{0, 0, 100, -1}, true},
        {{0, 0, k_nan, 100}, true}, {{k_nan, 0, 100, 100}, true}, {{0, k_inf, 100, 100}, true},
        {{0, 0, k_inf, 100}, false}, {{-1e6, -1e6, 1e-9, 1e-9}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_is_unusable(c.p), c.unusable) << c.p.x << "," << c.p.y << " " << c.p.w << "x" << c.p.h;
    }
}

// Two places overlap when the far edge of each passes the near edge of the other by more than 1
// pixel on both axes. A shared edge needs the facing sides to be at most 1 apart and the common
// span to be longer than 1; otherwise its length is 0.
TEST(LayoutGeometry, OverlapAndSharedEdge) {
    const Place a{0, 0, 1920, 1080};
    struct Case {
        const char* what;
        Place b;
        bool overlap;
        double edge;
    };
    // Place a covers x 0 to 1920 and y 0 to 1080. The first case spans y 980 to 1580, so 1080 -
    // 980 = 100 is shared. Starting at x 1919 overlaps by exactly 1, which still counts as
    // touching, while 1918.5 overlaps by 1.5 and stops being an edge. A zero-width place at x 500
    // overlaps, since 500 is past 0 + 1 and 1920 is past 500 + 1.
    const Case cases[] = {
        {"touching on the right, 100 shared", {1920, 980, 800, 600}, false, 100},
        {"gap of exactly 1", {1921, 980, 800, 600}, false, 100},
        {"gap of 1.5", {1921.5, 980, 800, 600}, false, 0},
        {"overlap of exactly 1", {1919, 0, 800, 600}, false, 600},
        {"overlap of 1.5", {1918.5, 0, 800, 600}, true, 0},
        {"shared span of exactly 1", {1920, 1079, 800, 600}, false, 0},
        {"touching below", {100, 1080, 500, 500}, false, 500},
        {"touching above, sticking out left", {-300, -500, 800, 500}, false, 500},
        {"only a corner", {1920, 1080, 100, 100}, false, 0},
        {"contained", {10, 10, 10, 10}, true, 0},
        {"far away", {5000, 5000, 10, 10}, false, 0},
        {"zero width against the edge", {1920, 0, 0, 1080}, false, 0},
        {"zero width crossing", {500, 0, 0, 1080}, true, 0},
        {"NaN x", {k_nan, 0, 100, 100}, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rects_overlap(a, c.b), c.overlap) << c.what;
        // Both argument orders are checked because the answer must not depend on which place comes
        // first.
        EXPECT_EQ(rects_overlap(c.b, a), c.overlap) << c.what;
        EXPECT_EQ(shared_edge(a, c.b), c.edge) << c.what;
        EXPECT_EQ(shared_edge(c.b, a), c.edge) << c.what;
    }
}

// A device without a place gives false or a null pointer, so callers must check before following
// the pointer.
TEST(LayoutLookup, PlaceOfAndOverlapsAnyOther) {
    Layout l = layout_of({{1, {0, 0, 100, 100}}, {2, {100, 0, 100, 100}}});
    EXPECT_TRUE(has_place(l, dev(1)));
    EXPECT_FALSE(has_place(l, dev(3)));
    EXPECT_EQ(place_of(l, dev(3)), nullptr);
    // The pointer leads into the layout itself, so this write changes the stored place, as the
    // next line confirms.
    place_of(l, dev(2))->y = 50;
    EXPECT_EQ(l.places.at(dev(2)).y, 50);

    const Place over_one{50, 0, 10, 10};
    // The rectangle covers x 50 to 60, inside device 1. Asked on behalf of device 2 it collides
    // with device 1.
    EXPECT_TRUE(overlaps_any_other(l, dev(2), over_one));
    EXPECT_FALSE(overlaps_any_other(l, dev(1), over_one));  // its own place does not count
    // The asking device need not have a place of its own.
    EXPECT_FALSE(overlaps_any_other(l, dev(9), Place{1000, 0, 10, 10}));
}

// A span is the part of the own side that the neighbour covers, as fractions from the top or left
// end, cut to 0..1. For the top side, the other place runs from x -200 to 300, which is cut to
// 0..300 of 1000 and gives 0 to 0.3.
TEST(LayoutNeighbours, SpansOnEachSide) {
    const Place own{0, 0, 1000, 1000};
    struct Case {
        const char* what;
        Edge side;
        Place other;
        double start, end;
    };
    const Case cases[] = {
        {"lower half of the right side", Edge::Right, {1000, 500, 800, 500}, 0.5, 1},
        {"taller than the right side", Edge::Right, {1000, -500, 800, 3000}, 0, 1},
        {"left side, 1 px gap", Edge::Left, {-801, 250, 800, 500}, 0.25, 0.75},
        {"top side, left part", Edge::Top, {-200, -300, 500, 300}, 0, 0.3},
        {"bottom side, right part", Edge::Bottom, {900, 1000, 500, 300}, 0.9, 1},
    };
    for (const auto& c : cases) {
        const Layout l = layout_of({{1, own}, {2, c.other}});
        const auto list = neighbours_on_side(l, dev(1), c.side);
        // An assertion rather than an expectation, because list[0] below would read past the end
        // of an empty list.
        ASSERT_EQ(list.size(), 1u) << c.what;
        EXPECT_EQ(list[0].uuid, dev(2)) << c.what;
        EXPECT_DOUBLE_EQ(list[0].start, c.start) << c.what;
        EXPECT_DOUBLE_EQ(list[0].end, c.end) << c.what;
        // Only that side sees it.
        for (Edge other_side : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) {
            if (other_side != c.side) {
                EXPECT_TRUE(neighbours_on_side(l, dev(1), other_side).empty()) << c.what;
            }
        }
    }
}

// Of the seven other places three remain: device 2 covers 0 to 0.5, device 4 covers 0 to 0.3 and
// device 1 covers 0.5 to 1.
TEST(LayoutNeighbours, SortedByStartThenUuidAndUnusableIgnored) {
    const Layout l = layout_of({
        {1, {1000, 500, 100, 500}},   // lower half
        {2, {1000, 0, 100, 500}},     // upper half
        {3, {0, 0, 1000, 1000}},      // own
        {4, {1000, 0, 200, 300}},     // overlaps 2 but still touches at start 0
        {5, {1000, 0, 0, 1000}},      // zero width: nobody's neighbour
        {6, {k_nan, 0, 100, 1000}},   // NaN x: nobody's neighbour
        {7, {1000, 999, 100, 500}},   // shares only 1 px of the side
        {8, {1001.5, 200, 100, 100}}, // 1.5 px away
    });
    const auto list = neighbours_on_side(l, dev(3), Edge::Right);
    ASSERT_EQ(list.size(), 3u);
    // Devices 2 and 4 both start at 0, so the uuid decides between them. Device 1 has the smallest
    // uuid and still comes last, because start is compared first.
    EXPECT_EQ(list[0].uuid, dev(2));
    EXPECT_EQ(list[1].uuid, dev(4));
    EXPECT_EQ(list[2].uuid, dev(1));
    EXPECT_DOUBLE_EQ(list[1].end, 0.3);

    // An unusable place has no neighbours, though it still counts for overlaps.
    EXPECT_TRUE(neighbours_on_side(l, dev(5), Edge::Left).empty());
    // A device without a place gets an empty list as well, not an error.
    EXPECT_TRUE(neighbours_on_side(l, dev(9), Edge::Left).empty());
    EXPECT_TRUE(rects_overlap(l.places.at(dev(5)), Place{990, 0, 20, 1000}));
}

TEST(LayoutNeighbours, SideOfNeighbourTriesRightFirst) {
    // A 1-px-wide own place: the other one is within 1 px of both its left and right side.
    const Layout thin = layout_of({{1, {0, 0, 1, 100}}, {2, {0.5, 0, 0.5, 100}}});
    // Shows that the left side matches too: the other place's right edge at 1 is exactly 1 from
    // the own left edge at 0. Without this check, the next line would not prove that right is
    // tried first.
    ASSERT_FALSE(neighbours_on_side(thin, dev(1), Edge::Left).empty());
    EXPECT_EQ(side_of_neighbour(thin, dev(1), dev(2)), Edge::Right);

    const Layout l = layout_of({{1, {0, 0, 100, 100}}, {2, {0, 100, 100, 100}}, {3, {500, 500, 10, 10}}});
    EXPECT_EQ(side_of_neighbour(l, dev(1), dev(2)), Edge::Bottom);
    // Seen from the other device, the side flips to the opposite one.
    EXPECT_EQ(side_of_neighbour(l, dev(2), dev(1)), Edge::Top);
    EXPECT_EQ(side_of_neighbour(l, dev(1), dev(3)), std::nullopt);
    EXPECT_EQ(side_of_neighbour(l, dev(1), dev(9)), std::nullopt);
}

// The position is a fraction of the own side. It is turned into a coordinate and then into a
// fraction of the neighbour's side: 0.2 of 1080 is 216, and measured from the neighbour's top at
// -540 that is 756 of 972.
TEST(LayoutEdgeTarget, EntryPointsAcrossEdges) {
    // Own 1920x1080 at the origin; right side split between 2 (top 40 %) and 3 (bottom 50 %),
    // leaving a gap between 0.4 and 0.5. 4 is a taller screen below.
    const Layout l = layout_of({
        {1, {0, 0, 1920, 1080}},
        {2, {1920, -540, 1000, 972}},   // covers y 0..432 of own: 0 .. 0.4
        {3, {1920, 540, 1000, 1000}},   // covers y 540..1080: 0.5 .. 1
        {4, {960, 1080, 1920, 2160}},   // covers x 960..1920: 0.5 .. 1
    });
    struct Case {
        const char* what;
        Edge side;
        double pos;
        std::optional<EdgeTarget> expected;
    };
    // A position of 0.4000005 lies just past the span's end at 0.4 but is still accepted, and the
    // result is capped at 1. A position of 1.5 becomes 1, which is y 1080, 540 below the top of
    // device 3 and so 0.54 of its 1000. At the bottom, 0.75 of 1920 is x 1440, which is 480 into
    // device 4.
    const Case cases[] = {
        {"middle of the upper neighbour", Edge::Right, 0.2, EdgeTarget{dev(2), (216.0 + 540.0) / 972.0}},
        {"just past the end of a span", Edge::Right, 0.4000005, EdgeTarget{dev(2), 972.0 / 972.0}},
        {"in the gap", Edge::Right, 0.45, std::nullopt},
        {"beyond 1 acts as 1", Edge::Right, 1.5, EdgeTarget{dev(3), 0.54}},
        {"NaN acts as 0", Edge::Right, k_nan, EdgeTarget{dev(2), 540.0 / 972.0}},
        {"bottom side into a wider screen", Edge::Bottom, 0.75, EdgeTarget{dev(4), 480.0 / 1920.0}},
        {"no neighbour on that side", Edge::Left, 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = edge_target(l, dev(1), c.side, c.pos);
        // Both sides must agree on having a value before either optional is followed below.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->uuid, c.expected->uuid) << c.what;
            EXPECT_NEAR(got->position, c.expected->position, 1e-9) << c.what;
        }
    }
    EXPECT_EQ(edge_target(l, dev(9), Edge::Right, 0.5), std::nullopt);
}

// The middle of the own side is y 540, which lies 1080 below the neighbour's top at -540, half of
// its 2160. The way back gives 1080 - 540 = 540, half of 1080.
TEST(LayoutEdgeTarget, TallerNeighbourKeepsRelativePosition) {
    const Layout l = layout_of({{1, {0, 0, 1920, 1080}}, {2, {1920, -540, 1920, 2160}}});
    const auto got = edge_target(l, dev(1), Edge::Right, 0.5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->uuid, dev(2));
    EXPECT_DOUBLE_EQ(got->position, 0.5);
    // And back: the middle of the taller screen's left side is the middle of ours.
    const auto back = edge_target(l, dev(2), Edge::Left, 0.5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid, dev(1));
    EXPECT_DOUBLE_EQ(back->position, 0.5);
}

// Reach spreads from neighbour to neighbour, so device 1 gets to device 3 through device 2. The
// starting device is left out of its own result, and an unusable place is not reached even where
// it touches.
TEST(LayoutReach, ConnectedPlacesFollowsChains) {
    const Layout l = layout_of({
        {1, {0, 0, 100, 100}},
        {2, {100, 0, 100, 100}},    // touches 1
        {3, {200, 50, 100, 100}},   // touches only 2
        {4, {100, 100, 100, 100}},  // below 2, left of 3, only a corner of 1
        {5, {1000, 0, 100, 100}},   // alone
        {6, {0, 100, 0, 100}},      // unusable, right under 1
    });
    EXPECT_EQ(connected_places(l, dev(1)), (std::set<DeviceId>{dev(2), dev(3), dev(4)}));
    EXPECT_EQ(connected_places(l, dev(3)), (std::set<DeviceId>{dev(1), dev(2), dev(4)}));
    // A lone device and a device without a place give the same empty set, so the result does not
    // tell them apart.
    EXPECT_TRUE(connected_places(l, dev(5)).empty());
    EXPECT_TRUE(connected_places(l, dev(9)).empty());
}

// A row is the centre's y divided by the reference height and rounded down. Device 7 has its
// centre at y -1195, so it lands in row -2 and comes first. Row 0 then runs by centre x: -1500, 0,
// 1000, 1000. The reference itself is not listed.
TEST(LayoutReach, ReadingOrderRowsThenCentreThenUuid) {
    const Layout l = layout_of({
        {1, {0, 0, 1000, 1000}},       // reference: rows are 1000 high
        {2, {500, 0, 1000, 1000}},     // row 0, centre x 1000
        {3, {0, 500, 1000, 1000}},     // centre y 1000 exactly: row 1
        {4, {-2000, 400, 1000, 1000}}, // row 0, centre x -1500
        {5, {499.5, 0, 1001, 999}},    // row 0, centre x 1000 as well: after 2 by uuid
        {6, {0, k_nan, 0, 100}},       // unusable still takes part; NaN row reads 0
        {7, {3000, -1200, 10, 10}},    // row -2
    });
    EXPECT_EQ(reading_order(l, dev(1)), (std::vector<DeviceId>{dev(7), dev(4), dev(6), dev(2), dev(5), dev(3)}));

    // An unplaced reference reads rows of 1080.
    const Layout tall = layout_of({{2, {0, 1000, 100, 100}}, {3, {500, 0, 100, 100}}});
    // With rows of 1080, the centres at y 1050 and 50 share row 0, so x decides and device 2 at 50
    // beats device 3 at 550. Rows of 100 would reverse them.
    EXPECT_EQ(reading_order(tall, dev(1)), (std::vector<DeviceId>{dev(2), dev(3)}));
    // A reference height below 1 is raised to 1 instead of dividing by it.
    const Layout flat = layout_of({{1, {0, 0, 10, k_nan}}, {2, {0, 3, 10, 1}}, {3, {50, 1, 10, 1}}});
    // With a height of 1, the centres at y 3.5 and 1.5 fall in rows 3 and 1, so device 3 leads
    // although it lies further right.
    EXPECT_EQ(reading_order(flat, dev(1)), (std::vector<DeviceId>{dev(3), dev(2)}));
}

// A higher revision wins outright. At equal revisions a layout wins if its places differ and its
// editor sorts first; otherwise neither wins.
TEST(LayoutSupersedes, ByRevisionThenEditorWhenPlacesDiffer) {
    Layout base = layout_of({{1, {0, 0, 100, 100}}, {2, {100, 0, 100, 100}}});
    base.revision = 5;
    base.edited_by = dev(3);

    // Works on a copy, so base stays unchanged between cases.
    auto with = [&](std::uint64_t revision, std::uint8_t editor, auto change) {
        Layout l = base;
        l.revision = revision;
        l.edited_by = dev(editor);
        change(l);
        return l;
    };
    auto same = [](Layout&) {};
    auto moved = [](Layout& l) { l.places.at(dev(2)).x = 101; };
    auto extra = [](Layout& l) { l.places[dev(4)] = Place{0, 100, 10, 10}; };
    // Keeps the number of places and the rectangles but swaps the device, so comparing counts or
    // rectangles alone would miss the difference.
    auto renamed = [](Layout& l) {
        l.places.erase(dev(2));
        l.places[dev(4)] = Place{100, 0, 100, 100};
    };
    // Two layouts changed this way hold the same NaN and still count as different, so the editor
    // decides between them.
    auto nan = [](Layout& l) { l.places.at(dev(1)).w = k_nan; };

    struct Case {
        const char* what;
        Layout a;
        Layout b;
        bool a_wins, b_wins;
    };
    const Case cases[] = {
        {"identical", with(5, 3, same), base, false, false},
        {"higher revision wins even when equal", with(6, 9, same), base, true, false},
        {"smaller editor, same places", with(5, 2, same), base, false, false},
        {"smaller editor, moved place", with(5, 2, moved), base, true, false},
        {"larger editor, moved place", with(5, 4, moved), base, false, true},
        {"same editor, moved place", with(5, 3, moved), base, false, false},
        {"smaller editor, extra place", with(5, 2, extra), base, true, false},
        {"smaller editor, other device", with(5, 2, renamed), base, true, false},
        {"NaN never equals itself", with(5, 2, nan), with(5, 3, nan), true, false},
        {"top revision", with(std::numeric_limits<std::uint64_t>::max(), 9, same), base, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout_supersedes(c.a, c.b), c.a_wins) << c.what;
        // Asking both ways round shows that two layouts never both win in these cases, which would
        // leave two devices disagreeing.
        EXPECT_EQ(layout_supersedes(c.b, c.a), c.b_wins) << c.what;
    }
}

// Places with non-finite or enormous values must give defined answers everywhere.
TEST(LayoutRobustness, NonFiniteAndHugePlaces) {
    // Device 5 overflows when its far edge is computed, since 1e308 + 1e308 exceeds the largest
    // double and becomes infinity. Devices 4 and 8 can yield NaN by adding opposite infinities.
    const Layout l = layout_of({
        {1, {0, 0, 1920, 1080}},
        {2, {1920, 0, k_inf, 1080}},
        {3, {0, 1080, 1920, k_inf}},
        {4, {-k_inf, 0, 100, 100}},
        {5, {1e308, 1e308, 1e308, 1e308}},
        {6, {k_nan, k_nan, k_nan, k_nan}},
        {7, {-1e308, 0, 1e308, 1e308}},
        {8, {0, -k_inf, k_inf, k_inf}},
        {9, {1920, 1080, -k_inf, -k_inf}},
    });
    const double positions[] = {0.0, 0.5, 1.0, k_nan, k_inf, -k_inf};
    for (const auto& [id, p] : l.places) {
        for (Edge side : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) {
            for (const auto& n : neighbours_on_side(l, id, side)) {
                EXPECT_NE(n.uuid, id);
                // Each comparison is false for NaN, so this line also rejects NaN spans.
                EXPECT_TRUE(n.start >= 0 && n.start <= 1 && n.end >= 0 && n.end <= 1);
            }
            for (double pos : positions) {
                if (auto t = edge_target(l, id, side, pos)) {
                    EXPECT_TRUE(t->position >= 0 && t->position <= 1);
                }
            }
        }
        const auto reach = connected_places(l, id);
        EXPECT_FALSE(reach.contains(id));
        // Reading order keeps unusable places, so just the reference is missing from the count.
        EXPECT_EQ(reading_order(l, id).size(), l.places.size() - 1);
        for (const auto& [other, q] : l.places) {
            (void)side_of_neighbour(l, id, other);
            // The pair includes a place with itself, which must also give a real length.
            const double edge = shared_edge(p, q);
            EXPECT_FALSE(std::isnan(edge));
            EXPECT_GE(edge, 0);
        }
    }
    // The finite screen and the infinitely wide one beside it still see each other.
    EXPECT_EQ(side_of_neighbour(l, dev(1), dev(2)), Edge::Right);
    EXPECT_EQ(side_of_neighbour(l, dev(1), dev(3)), Edge::Bottom);
}

}  // namespace
}  // namespace tandemdesk::core
