/*
 * Exercises the edits on a Layout, which maps device ids to rectangles: placing a new device,
 * finding a free spot, reattaching stranded places, pushing overlaps apart, resizing, moving and
 * tidying. Hand-worked tables pin down the exact results, including how ties are broken. The
 * free-spot search is also compared with a slower search that tries every spot. The last two tests
 * run the edits over random and non-finite arrangements and check only general promises, such as
 * that the fixed device stays put.
 */
#include "core/layout_edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

namespace tandemdesk::core {
namespace {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Only the first byte differs, so n alone sets how two test ids compare. Tests that speak of an
// earlier or later device, or of the smallest UUID, depend on this.
DeviceId dev(std::uint8_t n) {
    DeviceId id;
    id.bytes[0] = n;
    return id;
}

Layout layout_of(std::initializer_list<std::pair<std::uint8_t, Place>> places) {
    Layout l;
    for (const auto& [n, p] : places) l.places[dev(n)] = p;
    return l;
}

const Place k_screen{0, 0, 1920, 1080};

TEST(AutoPlace, ChoosesTheSpotBesideTheAnchor) {
    struct Case {
        const char* what;
        Layout layout;
        double w, h;
        Place expected;
    };
    // In the small-screen case the expected centre lies (910, -590) from the anchor's centre,
    // about 1085 away, against about 1123 for the spot at {1920, 0}. In the diagonal case the
    // offset is (100, -100), a tie. With an empty arrangement the result is as if the anchor were
    // a default 1920 x 1080 screen at the origin. In the fallback case device 3 has zero width, so
    // its right edge is 5000 + 0.
    const Case cases[] = {
        {"empty arrangement, unplaced anchor", {}, 1920, 1080, {1920, 0, 1920, 1080}},
        {"lone anchor: right of it", layout_of({{1, k_screen}}), 1920, 1080, {1920, 0, 1920, 1080}},
        {"bad size becomes the default", layout_of({{1, k_screen}}), k_nan, 0.5, {1920, 0, 1920, 1080}},
        {"right side taken: left beats above and below", layout_of({{1, k_screen}, {3, {1920, 0, 1920, 1080}}}),
         1920, 1080, {-1920, 0, 1920, 1080}},
        // The spot above the anchor's right end has its centre mostly to the right and is
        // nearer than the spot beside the right side.
        {"small screen: nearest spot that points right", layout_of({{1, k_screen}}), 100, 100,
         {1820, -100, 100, 100}},
        {"candidates around other places, touching the anchor first",
         layout_of({{1, k_screen}, {3, {1920, 0, 1920, 1080}}, {4, {-1920, 0, 1920, 1080}}}), 1920, 1080,
         {0, -1080, 1920, 1080}},
        // Centre offsets of equal size on both axes count as sideways: above-right wins.
        {"a diagonal tie counts as sideways", layout_of({{1, {0, 0, 100, 100}}}), 100, 300, {100, -200, 100, 300}},
        // Nothing usable to touch: right of everything, NaN edges ignored.
        {"fallback right of everything", layout_of({{3, {5000, 0, 0, 100}}, {4, {k_nan, 0, 100, 100}}}), 1920,
         1080, {5000, 0, 1920, 1080}},
    };
    for (const auto& c : cases) {
        Layout l = c.layout;
        auto_place(l, dev(2), dev(1), c.w, c.h);
        ASSERT_TRUE(has_place(l, dev(2))) << c.what;
        EXPECT_EQ(l.places.at(dev(2)), c.expected) << c.what;
        // Exactly one place is added. An anchor that has no place of its own must not gain one as
        // a side effect.
        EXPECT_EQ(l.places.size(), c.layout.places.size() + 1) << c.what;
    }
}

TEST(AutoPlace, KeepsAnExistingPlace) {
    Layout l = layout_of({{1, k_screen}, {2, {5000, 5000, 800, 600}}});
    const Layout before = l;
    // The existing place touches nothing and has another size than the one asked for, yet neither
    // its position nor its size may change.
    auto_place(l, dev(2), dev(1), 1920, 1080);
    EXPECT_EQ(l, before);
}

TEST(FreeSpot, KeepsGoodRectanglesAndSnapsOthers) {
    const Layout l = layout_of({{1, k_screen}, {3, {1920, 0, 1000, 1000}}, {5, {5000, 0, 1000, 1000}}});
    const std::set<DeviceId> only_first{dev(1)};
    struct Case {
        const char* what;
        Place rect;
        std::optional<std::set<DeviceId>> allowed;  // none: every placed device
        Place expected;
    };
    // A snapped spot slides along its host but keeps 15 % of the shorter side in contact. For a
    // 500 wide rectangle that is 75, so x stops at 1920 - 75 = 1845. In the last case the spot
    // right of device 1, {1920, -425}, is nearer, but its lower edge reaches y 75 and overlaps
    // device 3, so the spot above wins at x 1920 - 150 = 1770.
    const Case cases[] = {
        {"touching and free stays", {1920, 1000, 1000, 500}, std::nullopt, {1920, 1000, 1000, 500}},
        // Nearest of the snapped spots, keeping 15 % of the shorter side in contact.
        {"far away snaps beside the nearest", {100, 5000, 1000, 500}, std::nullopt, {100, 1080, 1000, 500}},
        {"touching but overlapping moves", {1920, 500, 1000, 500}, std::nullopt, {1920, 1000, 1000, 500}},
        {"touching only a place that is not allowed", {6000, 0, 500, 500}, only_first, {1845, -500, 500, 500}},
        {"the same rectangle with everything allowed", {6000, 0, 500, 500}, std::nullopt, {6000, 0, 500, 500}},
        {"far up and right: 15 % of the width stays in contact", {9000, -5000, 1000, 500}, only_first,
         {1770, -500, 1000, 500}},
    };
    for (const auto& c : cases) {
        // The allowed set limits which devices the spot may attach to, not which it must avoid:
        // the overlap check below still covers every placed device.
        const Place got = c.allowed ? find_free_spot(l, dev(2), c.rect, *c.allowed) : suggest_place(l, dev(2), c.rect);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_FALSE(overlaps_any_other(l, dev(2), got)) << c.what;
    }

    // Unusable rectangles come back untouched, NaN included.
    for (const Place& bad : {Place{k_nan, 0, 100, 100}, Place{0, 0, 0, 100}, Place{0, -k_inf, 100, 100}}) {
        // NaN is not equal to itself, so == would fail on an untouched rectangle. same_place is
        // used wherever a place may hold NaN.
        EXPECT_TRUE(same_place(suggest_place(l, dev(2), bad), bad));
    }
    // Nothing allowed: nowhere to go.
    const Place far{9000, 9000, 100, 100};
    EXPECT_EQ(find_free_spot(l, dev(2), far, {}), far);
}

// The plain form of the free-spot rule: every host's four spots, the free one with the smallest
// (distance, x, y) key in half pixels, the first formed on a tie. The search itself opens hosts
// nearest first and stops early; it must give the same answer.
Place free_spot_by_every_spot(const Layout& l, const DeviceId& id, const Place& rect) {
    if (place_is_unusable(rect)) return rect;
    for (const auto& [other, p] : l.places) {
        // Written as !(x > 0) so that a NaN edge length counts as no contact. The form x <= 0 is
        // false for NaN and would let it through.
        if (other == id || !(shared_edge(rect, p) > 0)) continue;
        // Whether the rectangle overlaps anything does not depend on which neighbour it touches,
        // so the first touching one settles it and the loop can stop.
        if (!overlaps_any_other(l, id, rect)) return rect;
        break;
    }
    std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> best_key;
    // Remains the given rectangle when no host offers a free spot.
    Place best = rect;
    for (const auto& [other, p] : l.places) {
        // An unusable place offers no spots of its own, but overlaps_any_other still sees it as an
        // obstacle.
        if (other == id || place_is_unusable(p)) continue;
        // The least contact along each axis. For a 500 high rectangle beside a 1080 high host at y
        // 0, my is 75, so yc may range from -425 to 1005. Inside that range the rectangle keeps
        // its own y.
        const double my = 0.15 * std::fmin(rect.h, p.h);
        const double mx = 0.15 * std::fmin(rect.w, p.w);
        const double yc = std::fmin(p.y + p.h - my, std::fmax(p.y - rect.h + my, rect.y));
        const double xc = std::fmin(p.x + p.w - mx, std::fmax(p.x - rect.w + mx, rect.x));
        for (const Place& c : {Place{p.x + p.w, yc, rect.w, rect.h}, Place{p.x - rect.w, yc, rect.w, rect.h},
                               Place{xc, p.y - rect.h, rect.w, rect.h}, Place{xc, p.y + p.h, rect.w, rect.h}}) {
            // Distances that round to the same half pixel count as equal, and the smaller x, then
            // the smaller y, decides. Without the rounding, tiny floating-point differences would
            // choose between spots that are really tied.
            const auto key = std::tuple{half_pixel_key(std::hypot(c.x - rect.x, c.y - rect.y)), half_pixel_key(c.x),
                                        half_pixel_key(c.y)};
            // The >= keeps the earlier spot when keys are equal. Testing the key first also spares
            // the overlap scan for spots that cannot win, and an overlapping spot never becomes
            // the best key.
            if ((best_key && key >= *best_key) || overlaps_any_other(l, id, c)) continue;
            best_key = key;
            best = c;
        }
    }
    return best;
}

TEST(FreeSpot, AgreesWithTryingEverySpot) {
    // The seed is fixed so that a failure can be repeated. The standard fixes the engine's
    // sequence but not the distributions' results, so another standard library may draw other
    // arrangements for the same iteration.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coin(0, 9);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int iteration = 0; iteration < 600; ++iteration) {
        SCOPED_TRACE(iteration);
        Layout l;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k) {
            Place p;
            switch (iteration % 3) {
                case 0:  // a dense grid of equal screens: long runs of overlapping spots, many ties
                    p = {(k % 8) * 1920.0, (k / 8) * 1080.0, 1920, 1080};
                    break;
                case 1:  // a coarse lattice of mixed sizes: equal distances
                    p = {(rng() % 20) * 250.0, (rng() % 20) * 150.0, 500 + (rng() % 4) * 250.0, 300 + (rng() % 4) * 150.0};
                    break;
                default:
                    p = {unit(rng) * 9000 - 2000, unit(rng) * 7000 - 1000, 300 + unit(rng) * 2000, 200 + unit(rng) * 1400};
            }
            // About one place in ten gets an infinite or NaN width, so the search also meets hosts
            // it cannot use.
            if (coin(rng) == 0) p.w = coin(rng) < 5 ? k_inf : k_nan;
            l.places[dev(static_cast<std::uint8_t>(k + 1))] = p;
        }
        // Runs from 1 to n + 1. Up to n the moving device already has a place, which must be
        // ignored as host and obstacle; n + 1 has none.
        const DeviceId moving = dev(static_cast<std::uint8_t>(1 + rng() % (n + 1)));
        for (int q = 0; q < 6; ++q) {
            // Coordinates fall on a coarse lattice, which makes exact contacts and equal distances
            // frequent. The sixth rectangle of each round is infinitely wide.
            Place rect{std::round(unit(rng) * 40) * 250 - 2000, std::round(unit(rng) * 40) * 200 - 1000,
                       q == 5 ? k_inf : 400 + (rng() % 8) * 250.0, 300 + (rng() % 8) * 150.0};
            const Place got = suggest_place(l, moving, rect);
            const Place want = free_spot_by_every_spot(l, moving, rect);
            EXPECT_TRUE(same_place(got, want)) << "rect " << rect.x << "," << rect.y << " " << rect.w << "x" << rect.h;
        }
    }
}

TEST(Reattach, MovesOnlyStrandedPlaces) {
    {
        // Device 3 touches only device 2, at x 2920, and device 2 touches the anchor. Being
        // reachable through others is enough, so nothing is stranded.
        Layout l = layout_of({{1, k_screen}, {2, {1920, 0, 1000, 1000}}, {3, {2920, 500, 500, 500}}});
        const Layout before = l;
        EXPECT_EQ(reattach_stranded(l, dev(1)), 0u);
        EXPECT_EQ(l, before);
    }
    {
        // Without an anchor place there is nothing allowed to attach to.
        Layout l = layout_of({{2, {5000, 0, 100, 100}}, {3, {0, 0, 100, 100}}});
        const Layout before = l;
        EXPECT_EQ(reattach_stranded(l, dev(1)), 0u);
        EXPECT_EQ(l, before);
    }
    {
        Layout l = layout_of({{1, k_screen}, {2, {5000, 5000, 1000, 500}}});
        EXPECT_EQ(reattach_stranded(l, dev(1)), 1u);
        // The spot to the right wins at a distance of about 5044 against about 5079 for the one
        // below. Its y is 1080 - 0.15 * 500 = 1005, the lowest that keeps the required contact.
        EXPECT_EQ(l.places.at(dev(2)), (Place{1920, 1005, 1000, 500}));
        EXPECT_EQ(l.places.at(dev(1)), k_screen);
    }
    {
        // A chain far away: both links come back, each next to something reachable.
        Layout l = layout_of({{1, k_screen}, {2, {5000, 5000, 1000, 500}}, {3, {6000, 5000, 500, 500}}});
        EXPECT_EQ(reattach_stranded(l, dev(1)), 2u);
        // The expected set leaves out the anchor itself: connected_places gives only the devices
        // reachable from it.
        EXPECT_EQ(connected_places(l, dev(1)), (std::set<DeviceId>{dev(2), dev(3)}));
        EXPECT_FALSE(overlaps_any_other(l, dev(2), l.places.at(dev(2))));
        EXPECT_FALSE(overlaps_any_other(l, dev(3), l.places.at(dev(3))));
    }
}

TEST(Reattach, LaterPlacesMayAttachToOnesMovedEarlier) {
    Layout l = layout_of({{1, {0, 0, 100, 100}}, {2, {1000, 0, 100, 100}}, {3, {1000, 300, 100, 100}}});
    EXPECT_EQ(reattach_stranded(l, dev(1)), 2u);
    EXPECT_EQ(l.places.at(dev(2)), (Place{100, 0, 100, 100}));
    // Nearer beside 2's new place than beside the anchor.
    EXPECT_EQ(l.places.at(dev(3)), (Place{200, 85, 100, 100}));
}

TEST(Reattach, LeavesAPlaceThatCannotMoveWithoutOverlapping) {
    // Zero-thickness walls (unusable, yet they count for overlaps) fence in the anchor, so
    // every spot beside it overlaps a wall.
    Layout l = layout_of({
        {1, {0, 0, 100, 100}},
        {2, {1000, 1000, 100, 100}},
        {5, {150, -1e6, 0, 2e6}},
        {6, {-50, -1e6, 0, 2e6}},
        {7, {-1e6, 150, 2e6, 0}},
        {8, {-1e6, -50, 2e6, 0}},
    });
    const Layout before = l;
    // The spot on the right would span x 100 to 200 and cross the wall at 150; the one on the left
    // spans -100 to 0 and crosses -50. Above and below fail the same way. Device 2 therefore stays
    // where it is, and the count covers only places that really moved.
    EXPECT_EQ(reattach_stranded(l, dev(1)), 0u);
    EXPECT_EQ(l, before);
}

TEST(ResolveOverlaps, PushesTheMoverAlongTheShorterAxis) {
    const Place unit{0, 0, 100, 100};
    struct Case {
        const char* what;
        Layout layout;
        std::uint8_t fixed;
        Layout expected;
    };
    // The mover takes the axis with the smaller overlap. At {10, 80} over the unit square the
    // overlap is 90 across and 20 down, so it moves down to y 100. In the stack, device 3 is
    // pushed to -100, where device 2 now sits, and then on to -200. An overlap of 1, as at x 99,
    // still counts as touching. Device 9 in the first case has no place, so nothing is fixed and
    // the later device moves.
    const Case cases[] = {
        {"identical: ties go left and horizontal", layout_of({{1, unit}, {2, unit}}), 9,
         layout_of({{1, unit}, {2, {-100, 0, 100, 100}}})},
        {"the later device is fixed, so the earlier moves", layout_of({{1, unit}, {2, unit}}), 2,
         layout_of({{1, {-100, 0, 100, 100}}, {2, unit}})},
        {"a short vertical push beats a long horizontal one", layout_of({{1, {10, 80, 100, 100}}, {2, unit}}), 2,
         layout_of({{1, {10, 100, 100, 100}}, {2, unit}})},
        {"a short push to the right", layout_of({{1, unit}, {2, {90, 0, 100, 100}}}), 1,
         layout_of({{1, unit}, {2, {100, 0, 100, 100}}})},
        {"a stack spreads out over one pass", layout_of({{1, unit}, {2, unit}, {3, unit}}), 1,
         layout_of({{1, unit}, {2, {-100, 0, 100, 100}}, {3, {-200, 0, 100, 100}}})},
        {"touching is not overlapping", layout_of({{1, unit}, {2, {99, 0, 100, 100}}}), 1,
         layout_of({{1, unit}, {2, {99, 0, 100, 100}}})},
    };
    for (const auto& c : cases) {
        Layout l = c.layout;
        resolve_overlaps(l, dev(c.fixed));
        EXPECT_EQ(l, c.expected) << c.what;
    }
}

// A push can land the mover on a device whose pair this pass has already visited; only a
// later pass sees that overlap. These need three to five passes to come apart.
TEST(ResolveOverlaps, KeepsPassingUntilNothingOverlaps) {
    auto unit_at = [](double x, double y) { return Place{x, y, 100, 100}; };
    struct Case {
        const char* what;
        Layout layout;
        std::uint8_t fixed;
        std::optional<Layout> expected;  // worked out by hand where given
    };
    // In the first case the last push goes down because device 4 overlaps device 1 by 100 across
    // but only 50 down, which puts it at y 50.
    const Case cases[] = {
        // 4 starts on the fixed 3, is pushed left onto 2, then left onto 1, then down off 1.
        {"pushed along a row onto ever earlier devices",
         layout_of({{1, unit_at(-100, -50)}, {2, unit_at(0, 0)}, {3, unit_at(100, 0)}, {4, unit_at(100, 0)}}), 3,
         layout_of({{1, unit_at(-100, -50)}, {2, unit_at(0, 0)}, {3, unit_at(100, 0)}, {4, unit_at(-100, 50)}})},
        {"two movers chasing each other along a row",
         layout_of({{1, unit_at(0, 50)},
                    {2, unit_at(100, 50)},
                    {3, unit_at(200, 50)},
                    {4, unit_at(-200, 50)},
                    {5, unit_at(100, 50)},
                    {6, unit_at(150, 50)}}),
         4, std::nullopt},
        {"a cluster in two rows",
         layout_of({{1, unit_at(0, -100)},
                    {2, unit_at(-50, 50)},
                    {3, unit_at(0, -100)},
                    {4, unit_at(50, 50)},
                    {5, unit_at(50, 50)},
                    {6, unit_at(-50, -50)}}),
         3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layout l = c.layout;
        resolve_overlaps(l, dev(c.fixed));
        for (const auto& [id, p] : l.places) {
            EXPECT_FALSE(overlaps_any_other(l, id, p)) << "device " << int(id.bytes[0]) << " still overlaps";
            // A push may change only the position. Shrinking a rectangle would also remove an
            // overlap, so the size is checked separately.
            EXPECT_EQ(p.w, c.layout.places.at(id).w);
            EXPECT_EQ(p.h, c.layout.places.at(id).h);
        }
        EXPECT_EQ(l.places.at(dev(c.fixed)), c.layout.places.at(dev(c.fixed)));
        if (c.expected) {
            EXPECT_EQ(l, *c.expected);
        }
    }
}

TEST(SetPlaceSize, ChangesOnlyBeyondTheTolerance) {
    // The gap between 1 and the next double above it. A change of one such step is within the
    // tolerance and must leave the stored value exactly as it was; two steps are a real change.
    const double ulp = std::ldexp(1.0, -52);
    Layout l = layout_of({{1, {5, 6, 1, 1}}});
    EXPECT_FALSE(set_place_size(l, dev(1), 1 + ulp, 1));
    EXPECT_EQ(l.places.at(dev(1)), (Place{5, 6, 1, 1}));
    EXPECT_TRUE(set_place_size(l, dev(1), 1 + 2 * ulp, 1));
    EXPECT_EQ(l.places.at(dev(1)), (Place{5, 6, 1 + 2 * ulp, 1}));
    EXPECT_TRUE(set_place_size(l, dev(1), k_nan, -k_inf));
    EXPECT_EQ(l.places.at(dev(1)), (Place{5, 6, 1920, 1080}));
    // Zero is unusable and becomes the default 1920 x 1080, which the place already has, so this
    // reports no change.
    EXPECT_FALSE(set_place_size(l, dev(1), 0, 0));

    Layout empty;
    EXPECT_TRUE(set_place_size(empty, dev(4), 2560, 1440));
    EXPECT_EQ(empty.places.at(dev(4)), (Place{0, 0, 2560, 1440}));

    // A new place is set beside the device with the smallest UUID.
    Layout two = layout_of({{3, k_screen}, {5, {10000, 0, 1920, 1080}}});
    EXPECT_TRUE(set_place_size(two, dev(4), 1920, 1080));
    // Beside device 5 the x would have been 10000 + 1920 = 11920.
    EXPECT_EQ(two.places.at(dev(4)), (Place{1920, 0, 1920, 1080}));
}

TEST(SetPlacePosition, IgnoresNonFiniteCoordinates) {
    Layout l = layout_of({{1, {0, 0, 800, 600}}});
    EXPECT_TRUE(set_place_position(l, dev(1), -300.5, 40));
    EXPECT_EQ(l.places.at(dev(1)), (Place{-300.5, 40, 800, 600}));
    // A device without a place gets the default size at the given position. It overlaps device 1
    // here, and that is allowed: setting a position neither snaps nor pushes anything.
    EXPECT_TRUE(set_place_position(l, dev(2), 10, 20));
    EXPECT_EQ(l.places.at(dev(2)), (Place{10, 20, 1920, 1080}));

    const Layout before = l;
    for (auto [x, y] : {std::pair{k_nan, 0.0}, std::pair{0.0, k_inf}, std::pair{-k_inf, k_nan}}) {
        EXPECT_FALSE(set_place_position(l, dev(1), x, y));
        // Device 3 has no place. Refused coordinates must not leave a new entry behind, which the
        // comparison after the loop would reveal.
        EXPECT_FALSE(set_place_position(l, dev(3), x, y));
    }
    EXPECT_EQ(l, before);
}

TEST(Tidy, LaysOutARowOrAGrid) {
    {
        Layout l = layout_of({{1, {100, 200, 800, 600}}, {2, {5000, 5000, 1280, 720}}});
        tidy_layout(l, dev(1), 1920, 1080);
        // The own device keeps its corner at {100, 200} but takes the given size first, so the
        // next one starts at 100 + 1920 = 2020, with no gap.
        EXPECT_EQ(l, layout_of({{1, {100, 200, 1920, 1080}}, {2, {2020, 200, 1280, 720}}}));
    }
    {
        // Three items, two columns: 3 comes first in reading order (it is higher up); the
        // second row starts below the taller of the first row.
        Layout l = layout_of({{1, k_screen}, {2, {1000, 5000, 2400, 1440}}, {3, {-3000, -3000, 800, 1500}}});
        tidy_layout(l, dev(1), 1920, 1080);
        // Each row adds up its own widths: device 3 starts at 1920, the width of device 1,
        // although device 2 below is 2400 wide. The second row starts at the larger of 1080 and
        // 1500.
        EXPECT_EQ(l, layout_of({{1, k_screen}, {2, {0, 1500, 2400, 1440}}, {3, {1920, 0, 800, 1500}}}));
    }
    {
        // Nine items in a 3 x 3 grid, in reading order.
        Layout l;
        l.places[dev(1)] = Place{0, 0, 1000, 1000};
        // Equal y values and rising x values make the reading order the same as the id order, so
        // device n belongs in cell n - 1. Device 5, for example, has k = 4 and lands at {1000,
        // 1000}.
        for (std::uint8_t n = 2; n <= 9; ++n) l.places[dev(n)] = Place{n * 3000.0, 10000, 1000, 1000};
        tidy_layout(l, dev(1), 1000, 1000);
        for (std::uint8_t n = 1; n <= 9; ++n) {
            const int k = n - 1;
            EXPECT_EQ(l.places.at(dev(n)), (Place{(k % 3) * 1000.0, (k / 3) * 1000.0, 1000, 1000})) << int(n);
        }
    }
    {
        // Own device not placed yet: it is placed and tidied alone.
        Layout l;
        tidy_layout(l, dev(1), 1920, 1080);
        EXPECT_EQ(l, layout_of({{1, k_screen}}));
    }
}

// Random arrangements of finite rectangles: the edits keep their promises.
TEST(LayoutEditProperties, RandomArrangements) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> count(1, 7);
    std::uniform_int_distribution<int> coord(-40, 40);
    std::uniform_int_distribution<int> size(1, 30);
    auto random_place = [&] {
        return Place{coord(rng) * 100.0, coord(rng) * 100.0, size(rng) * 100.0, size(rng) * 60.0};
    };
    for (int iteration = 0; iteration < 400; ++iteration) {
        Layout l;
        const int n = count(rng);
        // Only even ids are used, at most 14, and there is at least one. Device 2 can thus serve
        // as anchor every time, while 1 and 99 have no place yet.
        for (int k = 1; k <= n; ++k) l.places[dev(static_cast<std::uint8_t>(k * 2))] = random_place();
        SCOPED_TRACE(iteration);

        Layout placed = l;
        const Place wanted = random_place();
        auto_place(placed, dev(1), dev(2), wanted.w, wanted.h);
        EXPECT_FALSE(overlaps_any_other(placed, dev(1), placed.places.at(dev(1))));

        const Place snapped = suggest_place(l, dev(99), wanted);
        // When no spot is free the wanted rectangle comes back as it was, so an overlap is
        // accepted only in that case.
        EXPECT_TRUE(snapped == wanted || !overlaps_any_other(l, dev(99), snapped));

        Layout pushed = l;
        resolve_overlaps(pushed, dev(2));
        EXPECT_EQ(pushed.places.at(dev(2)), l.places.at(dev(2)));
        for (const auto& [id, p] : pushed.places) {
            EXPECT_EQ(p.w, l.places.at(id).w);
            EXPECT_EQ(p.h, l.places.at(id).h);
        }

        Layout attached = l;
        const std::size_t moved = reattach_stranded(attached, dev(2));
        std::size_t differ = 0;
        for (const auto& [id, p] : attached.places) {
            if (p == l.places.at(id)) continue;
            ++differ;
            // Every place that moved went to a free spot, and nothing later moved onto it.
            EXPECT_FALSE(overlaps_any_other(attached, id, p));
        }
        // The count is of moves, not of devices: one that moves in two passes counts twice but
        // differs only once.
        EXPECT_LE(differ, moved);
        EXPECT_EQ(attached.places.at(dev(2)), l.places.at(dev(2)));

        Layout tidied = l;
        tidy_layout(tidied, dev(2), 1920, 1080);
        // Tidying starts from the own device, so its corner stays and only its size changes.
        EXPECT_EQ(tidied.places.at(dev(2)), (Place{l.places.at(dev(2)).x, l.places.at(dev(2)).y, 1920, 1080}));
        EXPECT_EQ(tidied.places.size(), l.places.size());
    }
}

// Non-finite and enormous values must never abort or trip the sanitizers.
TEST(LayoutEditProperties, NonFiniteArrangementsStayDefined) {
    // Device 5 has finite fields, but its right edge, 1e308 + 1e308, overflows to infinity. Edge
    // sums can thus be non-finite even when each field is finite.
    const Layout l = layout_of({
        {1, k_screen},
        {2, {1920, 0, k_inf, 1080}},
        {3, {0, 1080, 1920, k_inf}},
        {4, {k_nan, 0, 100, 100}},
        {5, {1e308, -1e308, 1e308, 1e308}},
        {6, {0, 0, -k_inf, k_nan}},
        {7, {-1e308, -1e308, k_inf, k_inf}},
    });
    const double values[] = {k_nan, k_inf, -k_inf, 1e308, -1e308, 0.0, 1920.0};
    for (const auto& [id, p] : l.places) {
        {
            Layout c = l;
            resolve_overlaps(c, id);
            // Whatever the other places hold, the fixed device comes back bit for bit or NaN for
            // NaN.
            EXPECT_TRUE(same_place(c.places.at(id), p));
        }
        {
            Layout c = l;
            // Bounds the work: each pass can move a place at most once, and the number of passes
            // is limited, so odd coordinates cannot keep the loop going.
            EXPECT_LE(reattach_stranded(c, id), l.places.size() * k_edit_max_passes);
            EXPECT_TRUE(same_place(c.places.at(id), p));
        }
        {
            Layout c = l;
            tidy_layout(c, id, 1920, 1080);
            EXPECT_EQ(c.places.size(), l.places.size());
        }
        for (double v : values) {
            Layout c = l;
            c.places.erase(id);
            // When id is device 1, the device to place is also the anchor and has just been
            // erased. It must still get a place.
            auto_place(c, id, dev(1), v, v);
            ASSERT_TRUE(has_place(c, id));
            EXPECT_EQ(c.places.at(id).w, size_or_default(v, v).w);
            // auto_place has already turned v into a usable size or the default, so asking for the
            // same size again must change nothing.
            EXPECT_FALSE(set_place_size(c, id, v, v));

            const Place wanted{v, 0, v, 500};
            const Place got = suggest_place(l, id, wanted);
            EXPECT_TRUE(same_place(got, wanted) || !overlaps_any_other(l, id, got));
        }
    }
}

}  // namespace
}  // namespace tandemdesk::core
