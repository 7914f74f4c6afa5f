// Barrier lines on zones, their ids, and 32-bit wrap-around of the sums.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/portal/portal_barriers.hpp"

namespace tandemdesk::platform {
namespace {

using core::Edge;
using portal::Barrier;
using portal::Zone;

// Each case gives a zone as width, height, x and y, and a barrier as id and two end points. Left
// and top lines sit on the zone's first pixel. Right and bottom lines sit one past its last: x 0
// plus width 1920 gives 1920. Along the edge the line ends on the last pixel, 1079.
TEST(PortalBarriers, LinesLieOnTheFirstOrJustPastTheLastPixel) {
    const struct {
        const char* what;
        Zone zone;
        Edge edge;
        Barrier line;
    } cases[] = {
        {"left", {1920, 1080, 0, 0}, Edge::Left, {1, 0, 0, 0, 1079}},
        {"right", {1920, 1080, 0, 0}, Edge::Right, {1, 1920, 0, 1920, 1079}},
        {"top", {1920, 1080, 0, 0}, Edge::Top, {1, 0, 0, 1919, 0}},
        {"bottom", {1920, 1080, 0, 0}, Edge::Bottom, {1, 0, 1080, 1919, 1080}},
        {"right of a zone left of the origin", {1280, 1024, -1280, 0}, Edge::Right, {1, 0, 0, 0, 1023}},
        {"top of a zone above", {1280, 720, 100, -720}, Edge::Top, {1, 100, -720, 1379, -720}},
        // Past INT32_MAX the sums wrap instead of being undefined.
        {"right wraps", {10, 10, std::numeric_limits<std::int32_t>::max() - 4, 0}, Edge::Right,
         {1, std::numeric_limits<std::int32_t>::min() + 5, 0, std::numeric_limits<std::int32_t>::min() + 5, 9}},
        {"huge height wraps", {1, 0xffffffffu, 0, 0}, Edge::Left, {1, 0, 0, 0, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the wrap case INT32_MAX - 4 + 10 runs 6 past the maximum and lands on INT32_MIN + 5.
        // A height of 0xffffffff less 1 reads as -2.
        EXPECT_EQ(barrier_line(c.zone, c.edge, 1), c.line);
    }
}

TEST(PortalBarriers, IdsRunZoneAfterZoneOnePerEdgeOccurrence) {
    const std::vector<Zone> zones{{100, 100, 0, 0}, {100, 100, 100, 0}, {100, 100, 200, 0}};
    std::unordered_map<std::uint32_t, Edge> table;
    // Ids follow zone index * edge count + edge index + 1, so zone 2's top is 2 * 2 + 0 + 1 = 5.
    const auto barriers = plan_barriers(zones, {Edge::Top, Edge::Bottom}, table);
    ASSERT_EQ(barriers.size(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(barriers[i].id, i + 1);
    EXPECT_EQ(barriers[1], (Barrier{2, 0, 100, 99, 100}));    // zone 0, bottom
    EXPECT_EQ(barriers[2], (Barrier{3, 100, 0, 199, 0}));     // zone 1, top
    EXPECT_EQ(table.at(5), Edge::Top);
    EXPECT_EQ(table.at(6), Edge::Bottom);

    // Emptied so that the size below counts the second plan's entries alone.
    table.clear();
    // A repeated edge keeps its own id, so the table holds two entries for one edge.
    const auto repeated = plan_barriers({{50, 50, 0, 0}}, {Edge::Left, Edge::Left}, table);
    ASSERT_EQ(repeated.size(), 2u);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(plan_barriers({}, {Edge::Left}, table).empty());
}

TEST(PortalBarriers, EdgeListsPrintAsTheirNames) {
    EXPECT_EQ(edge_list_text({Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}), "[Left, Right, Top, Bottom]");
    EXPECT_EQ(edge_list_text({}), "[]");
}

}  // namespace
}  // namespace tandemdesk::platform
