/*
 * Checks the steps from device data to the arrangement shown on screen. Snapshot items become rows
 * of text and numbers; rows and a layout become tiles, chips for computers without a usable place,
 * and the bounds around the tiles; a dragged position becomes a snapped one with guides and a
 * touching edge. The tests build their input through small helpers and need no window. Places are
 * given as x, y, width and height, with y growing downwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/ui/computers_model.hpp"
#include "app/ui/snap_tile.hpp"

namespace tandemdesk::app::ui {
namespace {

// Sets the version 4 and variant bits, so the text form is a regular UUID. With n in the last
// byte, ids sort by n, and the tie cases for snapping depend on that.
core::DeviceId id(std::uint8_t n) {
    core::DeviceId u;
    u.bytes[6] = 0x40;
    u.bytes[8] = 0x80;
    u.bytes[15] = n;
    return u;
}

// A repeated id overwrites the earlier place, so list each computer once.
core::Layout layout_of(std::initializer_list<std::pair<core::DeviceId, core::Place>> places) {
    core::Layout l;
    for (const auto& [who, p] : places) l.places[who] = p;
    return l;
}

// The system is the same in each row, so "Linux" on this computer's own tile cannot have come from
// one of them.
DeviceRowData row(std::uint8_t n, const char* name, const char* state, bool trusted = true) {
    DeviceRowData r;
    r.id = id(n).to_string();
    r.name = name;
    r.os = "Windows";
    r.state = state;
    r.trusted = trusted;
    return r;
}

// Keeps the order, so comparing the result checks order and count along with the names.
std::vector<std::string> names(const std::vector<ArrangeTileData>& tiles) {
    std::vector<std::string> out;
    for (const auto& t : tiles) out.push_back(t.name);
    return out;
}

TEST(DeviceRows, SnapshotFieldsBecomeTexts) {
    struct Case {
        core::OsKind os;
        DeviceState state;
        std::optional<core::Edge> side;
        const char* os_text;
        const char* state_text;
        const char* side_text;
    };
    // Together the cases go through four systems, six states and four sides. A computer without a
    // side gives an empty text.
    const Case cases[] = {
        {core::OsKind::MacOs, DeviceState::Discovered, core::Edge::Left, "macOS", "discovered", "left"},
        {core::OsKind::Windows, DeviceState::Connecting, core::Edge::Right, "Windows", "connecting", "right"},
        {core::OsKind::Linux, DeviceState::Authenticating, core::Edge::Top, "Linux", "authenticating", "top"},
        {core::OsKind::Unknown, DeviceState::Connected, core::Edge::Bottom, "Unknown", "connected", "bottom"},
        {core::OsKind::Linux, DeviceState::Reconnecting, std::nullopt, "Linux", "reconnecting", ""},
        {core::OsKind::Linux, DeviceState::Offline, std::nullopt, "Linux", "offline", ""},
    };
    for (const auto& c : cases) {
        DeviceListItem item;
        item.entry.name = "Laptop";
        item.entry.uuid = id(7);
        item.entry.os = c.os;
        item.entry.state = c.state;
        item.entry.trusted = true;
        item.settings.pointer_gain = 2.5;
        item.settings.pointer_accel = 0.1;  // not exact as a float: narrowed, not truncated to 0
        item.settings.scroll_speed = 1.25;
        item.settings.scroll_natural = true;
        item.settings.translate_modifiers = true;
        item.placed = true;
        item.extending = true;
        item.side = c.side;
        const auto r = device_row(item);
        EXPECT_EQ(r.os, c.os_text);
        EXPECT_EQ(r.state, c.state_text);
        EXPECT_EQ(r.side, c.side_text);
        EXPECT_EQ(r.name, "Laptop");
        EXPECT_EQ(r.id, "00000000-0000-4000-8000-000000000007");
        // 2.5 and 1.25 are exact in binary, so they survive the narrowing unchanged; 0.1 has to
        // become the nearest float.
        EXPECT_EQ(r.pointer_gain, 2.5f);
        EXPECT_EQ(r.pointer_accel, 0.1f);
        EXPECT_EQ(r.scroll_speed, 1.25f);
        EXPECT_TRUE(r.scroll_natural && r.translate_modifiers && r.placed && r.extending && r.trusted);
    }
}

TEST(DeviceRows, KeepSnapshotOrderAndCountConnected) {
    std::vector<DeviceListItem> items(3);
    const DeviceState states[] = {DeviceState::Connected, DeviceState::Offline, DeviceState::Connected};
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Ids fall from 9 to 7 while names rise from c0 to c2, so sorting by id would turn the
        // list round and be noticed.
        items[i].entry.uuid = id(static_cast<std::uint8_t>(9 - i));
        items[i].entry.name = "c" + std::to_string(i);
        items[i].entry.state = states[i];
        items[i].entry.trusted = i == 0;  // the tray counts untrusted computers too
    }
    const auto rows = device_rows(items);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "c0");
    EXPECT_EQ(rows[2].name, "c2");
    // Counts c0 and c2, although c2 is not trusted. The count in the computers model differs here:
    // it leaves untrusted computers out.
    EXPECT_EQ(connected_rows(rows), 2);
    EXPECT_TRUE(device_rows({}).empty());
}

// This computer at the origin; A on its right, B right of A only, C far away.
class ComputersModelTest : public ::testing::Test {
protected:
    const core::DeviceId own = id(1);
    // B touches A but not this computer, which makes it reachable only through A. The untrusted
    // computer touches the left side, so counting it by mistake would move the bounds to x -1920.
    const core::Layout layout = layout_of({
        {id(1), {0, 0, 1920, 1080}},
        {id(2), {1920, 0, 1920, 1080}},
        {id(3), {3840, 0, 2560, 1440}},
        {id(4), {10000, 9000, 1280, 800}},
        {id(6), {-1920, 0, 1920, 1080}},
    });
    const std::vector<DeviceRowData> rows = {
        row(2, "A", "connected"),
        row(3, "B", "reconnecting"),
        row(4, "C", "connecting"),
        row(5, "D", "authenticating"),        // no place: a chip
        row(6, "Untrusted", "connected", false),  // placed, but never a tile
        row(7, "Offline", "offline"),
        row(8, "Found", "discovered"),
        row(9, "Also connected", "connected"),  // no place: a chip
    };
};

TEST_F(ComputersModelTest, OnlyTrustedLiveComputersBecomeTilesOrChips) {
    const auto m = refresh_computers_model(rows, "Studio", own, layout);
    // This computer comes first and the others follow in row order. Offline and merely discovered
    // computers are neither tiles nor chips.
    EXPECT_EQ(names(m.tiles), (std::vector<std::string>{"Studio", "A", "B", "C"}));
    EXPECT_EQ(names(m.unplaced), (std::vector<std::string>{"D", "Also connected"}));

    const auto& self = m.tiles[0];
    EXPECT_TRUE(self.this_computer);
    EXPECT_TRUE(self.reachable);
    EXPECT_EQ(self.state, "connected");
    EXPECT_EQ(self.os, "Linux");
    EXPECT_EQ(self.id, own.to_string());

    EXPECT_TRUE(m.tiles[1].reachable);
    EXPECT_TRUE(m.tiles[2].reachable);  // joined through A
    EXPECT_FALSE(m.tiles[3].reachable);
    EXPECT_EQ(m.unreachable_count, 1);
    EXPECT_EQ(m.tiles[2].w, 2560);
    EXPECT_EQ(m.tiles[2].state, "reconnecting");

    for (const auto& chip : m.unplaced) {
        EXPECT_EQ(chip.x, 0);
        EXPECT_EQ(chip.y, 0);
        // A chip has no place to take a size from, so it gets 1920 by 1080 at the origin.
        EXPECT_EQ(chip.w, 1920);
        EXPECT_EQ(chip.h, 1080);
        EXPECT_FALSE(chip.reachable);
        EXPECT_FALSE(chip.this_computer);
    }

    EXPECT_EQ(m.bounds_x, 0);
    EXPECT_EQ(m.bounds_y, 0);
    // C reaches furthest on both axes: 10000 + 1280 = 11280 and 9000 + 800 = 9800.
    EXPECT_EQ(m.bounds_w, 11280);
    EXPECT_EQ(m.bounds_h, 9800);
    // The largest width and height both come from B. They are maxima over single tiles, not over
    // the bounds.
    EXPECT_EQ(m.max_tile_w, 2560);
    EXPECT_EQ(m.max_tile_h, 1440);
    EXPECT_EQ(m.connected_count, 2);  // A and "Also connected"; the untrusted one is not counted
}

TEST_F(ComputersModelTest, EmptyNameFieldReadsThisComputer) {
    const auto m = refresh_computers_model(rows, "", own, layout);
    ASSERT_FALSE(m.tiles.empty());
    EXPECT_EQ(m.tiles[0].name, "This computer");
}

TEST_F(ComputersModelTest, WithoutOwnPlaceThereIsNoSelfTileAndPeersWithoutPlacesAreChips) {
    const auto m = refresh_computers_model(rows, "Studio", own, core::Layout{});
    EXPECT_TRUE(m.tiles.empty());
    // With an empty layout A, B and C join the chips, still in row order.
    EXPECT_EQ(names(m.unplaced), (std::vector<std::string>{"A", "B", "C", "D", "Also connected"}));
    EXPECT_EQ(m.bounds_w, 0);
    EXPECT_EQ(m.max_tile_w, 0);
    // Only tiles can count as unreachable; the five chips do not.
    EXPECT_EQ(m.unreachable_count, 0);
}

TEST_F(ComputersModelTest, UnparsableIdIsSkippedAndAnUnusablePlaceBecomesAChip) {
    auto odd_rows = rows;
    odd_rows.push_back(row(10, "NaN", "connected"));
    // Without a valid id the row cannot be matched to a place, so it is dropped altogether, not
    // even shown as a chip.
    odd_rows.back().id = "not-a-uuid";
    auto odd_layout = layout;
    // One NaN coordinate makes the whole place unusable. Let through, it would spread into the
    // bounds by arithmetic.
    odd_layout.places[id(2)].x = std::numeric_limits<double>::quiet_NaN();
    const auto m = refresh_computers_model(odd_rows, "Studio", own, odd_layout);
    EXPECT_EQ(names(m.unplaced), (std::vector<std::string>{"A", "D", "Also connected"}));
    EXPECT_EQ(m.unplaced[0].w, 1920);
    EXPECT_EQ(m.unplaced[0].x, 0);
    EXPECT_EQ(m.bounds_x, 0);
    // C still sets the right end, so the width is the same as with A in place.
    EXPECT_EQ(m.bounds_w, 11280);
    EXPECT_FALSE(std::isnan(m.bounds_w));
}

TEST(SnapTile, SnapsWithinToleranceAndKeepsTheEarlierCandidateOnATie) {
    // Wide computer below, far from every candidate near x 2000, so only this computer's
    // right edge can catch the dragged tile; the tile rests on its top either way.
    const auto below = layout_of({{id(1), {0, 0, 1920, 1080}}, {id(3), {-2000, 1080, 9000, 1080}}});
    // A computer 2120 units right of this one's right edge: both edges 100 away from 2020.
    const auto gap = [](std::uint8_t own_n, std::uint8_t other_n) {
        return layout_of({{id(own_n), {0, 0, 1920, 1080}}, {id(other_n), {4040, 0, 1920, 1080}}});
    };
    struct Case {
        const char* what;
        core::Layout layout;
        core::DeviceId own;
        double x;
        float want_x;
        const char* edge;
        float guide_x;
    };
    // The first two cases enclose the tolerance: 200 units snap and 230 do not. In the ties the
    // tile is 1920 wide, so its spot before the other computer is 4040 - 1920 = 2120, as far from
    // 2020 as 1920 is. The lower id is tried first and wins.
    const Case cases[] = {
        {"200 from the right edge: snaps", below, id(1), 1920 + 200, 1920, "right", 1920},
        {"230 from the right edge: stays", below, id(1), 1920 + 230, 2150, "", 0},
        {"tie, this computer's edge first", gap(1, 2), id(1), 2020, 1920, "right", 1920},
        {"tie, the other computer first", gap(2, 1), id(2), 2020, 2120, "", 4040},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The dragged id 5 has no place in these layouts, so the default size of 1920 by 1080
        // applies.
        const auto r = snap_tile(c.layout, c.own, id(5).to_string(), c.x, 0);
        EXPECT_EQ(r.x, c.want_x);
        EXPECT_EQ(r.y, 0);
        EXPECT_EQ(r.edge, c.edge);
        EXPECT_TRUE(r.fits);
        // In the table 0 stands for no guide, which works because no case expects a vertical guide
        // at x 0.
        EXPECT_EQ(r.has_guide_x, c.guide_x != 0);
        EXPECT_EQ(r.guide_x, c.guide_x);
        EXPECT_TRUE(r.has_guide_y);
        EXPECT_EQ(r.guide_y, 0);
        // The edge names a side of this computer only. Next to another computer it stays empty and
        // the span stays at 0.
        if (*c.edge != '\0') {
            EXPECT_EQ(r.span_from, 0);
            EXPECT_EQ(r.span_to, 1);
        } else {
            EXPECT_EQ(r.span_to, 0);
        }
    }
}

TEST(SnapTile, UsesThePlacedSizeAndReportsTheSharedStretch) {
    // A half-height tile beside the lower half of this computer's right side.
    const auto l = layout_of({{id(1), {0, 0, 1920, 1080}}, {id(2), {5000, 5000, 1000, 540}}});
    // The placed size counts: 1080 - 540 = 540 is the spot with both bottoms level, 20 away from
    // 560. The tile then covers y 540 to 1080, which is 0.5 to 1 of this computer's height.
    const auto r = snap_tile(l, id(1), id(2).to_string(), 1950, 560);
    EXPECT_EQ(r.x, 1920);
    EXPECT_EQ(r.y, 540);  // its bottom aligned with this computer's bottom
    EXPECT_EQ(r.edge, "right");
    EXPECT_FLOAT_EQ(r.span_from, 0.5f);
    EXPECT_FLOAT_EQ(r.span_to, 1.0f);
    EXPECT_TRUE(r.fits);
}

TEST(SnapTile, ATileOfAnotherSizeRestsFlushLeftOfOrAboveAHost) {
    // The spot before a host on either axis is one tile length before its start, whatever
    // the host's own length. A wide computer below (or a tall one on the left) holds the
    // tile where the snap puts it, so a missed snap shows as a gap.
    const core::Place base{-6000, 1080, 12000, 1080};
    // Ends at x 0, exactly where the left edge of the two upper tiles lands, and is tall enough to
    // touch them at either height.
    const core::Place wall{-3000, -6000, 3000, 12000};
    struct Case {
        const char* what;
        core::Place support;
        core::Place tile;
        double x, y;
        float want_x, want_y;
        const char* edge;
        float span_from, span_to;
    };
    // The first tile lands at 0 - 1000 = -1000, where the host's width would have given -1920. The
    // third lands at y 0 - 540 = -540 and covers 1000 of the 1920 units along the top, hence its
    // span.
    const Case cases[] = {
        {"narrower tile on the left", base, {5000, 5000, 1000, 540}, -1050, 540, -1000, 540, "left", 0.5f, 1},
        {"wider and taller tile on the left", base, {5000, 5000, 2560, 1440}, -2500, -360, -2560, -360, "left", 0, 1},
        {"lower tile on top", wall, {5000, 5000, 1000, 540}, 0, -600, 0, -540, "top", 0, 1000.0f / 1920},
        {"taller tile on top", wall, {5000, 5000, 1920, 1600}, 0, -1500, 0, -1600, "top", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = layout_of({{id(1), {0, 0, 1920, 1080}}, {id(2), c.tile}, {id(3), c.support}});
        const auto r = snap_tile(l, id(1), id(2).to_string(), c.x, c.y);
        EXPECT_EQ(r.x, c.want_x);
        EXPECT_EQ(r.y, c.want_y);
        EXPECT_EQ(r.edge, c.edge);
        EXPECT_FLOAT_EQ(r.span_from, c.span_from);
        EXPECT_FLOAT_EQ(r.span_to, c.span_to);
        EXPECT_TRUE(r.fits);
    }
}

TEST(SnapTile, DefaultAnswerForBadInputAndNoEdgeForThisComputer) {
    const auto l = layout_of({{id(1), {0, 0, 1920, 1080}}, {id(2), {1920, 0, 1920, 1080}}});
    struct Case {
        const char* what;
        std::string id_text;
        double x;
        double y;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first position is only 20 units from the right edge, so a usable id would have snapped.
    // Bad input hands back the position as given and leaves the other fields at their defaults.
    for (const auto& c : {Case{"not a uuid", "laptop", 1900, 10}, Case{"empty", "", -5, 7},
                          Case{"NaN x", id(2).to_string(), nan, 7}}) {
        SCOPED_TRACE(c.what);
        auto r = snap_tile(l, id(1), c.id_text, c.x, c.y);
        SnapResult want;
        want.x = static_cast<float>(c.x);
        want.y = static_cast<float>(c.y);
        // NaN is unequal even to itself, so it is checked separately and then set to 0 on both
        // sides before the results are compared as a whole.
        if (std::isnan(c.x)) {
            EXPECT_TRUE(std::isnan(r.x));
            want.x = r.x = 0;
        }
        EXPECT_EQ(r, want);
    }
    // The edge is measured against this computer, so dragging this computer itself has none to
    // report.
    EXPECT_EQ(snap_tile(l, id(1), id(1).to_string(), 0, 0).edge, "");
}

}  // namespace
}  // namespace tandemdesk::app::ui
