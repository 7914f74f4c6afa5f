// The core's device snapshot into the main window's rows, tiles and chips.
#include "app/ui/computers_model.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/layout.hpp"
#include "core/os.hpp"

namespace tandemdesk::app::ui {
namespace {

// These texts must stay in step with what device_state_text returns, since rows carry the state as
// text. A text not listed here counts as not live, and its computer gets neither tile nor chip.
bool is_live(std::string_view state) {
    return state == "connected" || state == "connecting" || state == "authenticating" || state == "reconnecting";
}

// A NaN operand loses: the other one wins.
float nan_min(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
// nan_max(NaN, 5) gives 5; the result is NaN only when both operands are.
float nan_max(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

void place_tile(ArrangeTileData& tile, const core::Place& p) {
    tile.x = static_cast<float>(p.x);
    tile.y = static_cast<float>(p.y);
    tile.w = static_cast<float>(p.w);
    tile.h = static_cast<float>(p.h);
}

}  // namespace

std::string_view os_display_name(core::OsKind os) {
    switch (os) {
        case core::OsKind::MacOs: return "macOS";
        case core::OsKind::Windows: return "Windows";
        case core::OsKind::Linux: return "Linux";
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumerators.
        case core::OsKind::Unknown: break;
    }
    return "Unknown";
}

std::string_view side_name(core::Edge side) {
    switch (side) {
        case core::Edge::Left: return "left";
        case core::Edge::Right: return "right";
        case core::Edge::Top: return "top";
        case core::Edge::Bottom: return "bottom";
    }
    // Reached only by a value outside the four edges; device_row uses the same empty text for a
    // computer without a side.
    return "";
}

DeviceRowData device_row(const DeviceListItem& item) {
    DeviceRowData row;
    row.name = item.entry.name;
    // The id travels as text and refresh_computers_model parses it back to look up the place.
    row.id = item.entry.uuid.to_string();
    row.os = os_display_name(item.entry.os);
    row.state = device_state_text(item.entry.state);
    row.side = item.side ? side_name(*item.side) : "";
    row.pointer_accel = static_cast<float>(item.settings.pointer_accel);
    row.pointer_gain = static_cast<float>(item.settings.pointer_gain);
    row.scroll_speed = static_cast<float>(item.settings.scroll_speed);
    row.scroll_natural = item.settings.scroll_natural;
    row.translate_modifiers = item.settings.translate_modifiers;
    row.placed = item.placed;
    row.extending = item.extending;
    row.trusted = item.entry.trusted;
    return row;
}

std::vector<DeviceRowData> device_rows(const std::vector<DeviceListItem>& items) {
    std::vector<DeviceRowData> rows;
    rows.reserve(items.size());
    for (const auto& item : items) rows.push_back(device_row(item));
    return rows;
}

int connected_rows(const std::vector<DeviceRowData>& rows) {
    return static_cast<int>(std::ranges::count_if(rows, [](const DeviceRowData& r) { return r.state == "connected"; }));
}

ComputersModel refresh_computers_model(const std::vector<DeviceRowData>& rows, std::string_view device_name_field,
                                       const core::DeviceId& own_id, const core::Layout& layout) {
    ComputersModel m;
    // Worked out once from this computer's place in the layout, then asked for each placed row
    // below.
    const std::set<core::DeviceId> reachable = core::connected_places(layout, own_id);

    // A place that cannot be drawn (NaN or infinite, from a peer's sync or a hand-edited file)
    // is no place: its computer is listed as a chip, whose click places it again.
    const auto usable_place = [&](const core::DeviceId& id) -> const core::Place* {
        const core::Place* p = core::place_of(layout, id);
        return p != nullptr && !core::place_is_unusable(*p) ? p : nullptr;
    };

    // Without a usable place this computer gets no tile, and no chip either. It goes in before the
    // rows so that it is the first tile.
    if (const core::Place* own = usable_place(own_id)) {
        ArrangeTileData self;
        self.id = own_id.to_string();
        self.name = device_name_field.empty() ? "This computer" : std::string(device_name_field);
        self.os = os_display_name(core::current_os());
        // This computer has no connection to itself, so the state is fixed. It does not add to
        // connected_count, which counts rows.
        self.state = "connected";
        place_tile(self, *own);
        self.this_computer = true;
        self.reachable = true;
        m.tiles.push_back(std::move(self));
    }

    for (const auto& row : rows) {
        if (!row.trusted || !is_live(row.state)) continue;
        const auto id = core::DeviceId::parse(row.id);
        // A row whose id does not parse is left out of both lists.
        if (!id) continue;
        ArrangeTileData tile;
        tile.id = row.id;
        tile.name = row.name;
        tile.os = row.os;
        tile.state = row.state;
        tile.extending = row.extending;
        if (const core::Place* p = usable_place(*id)) {
            place_tile(tile, *p);
            tile.reachable = reachable.contains(*id);
            m.tiles.push_back(std::move(tile));
        } else {
            // A chip has no place to take a size from, so it gets the default 1920 by 1080. Its
            // reachable flag is not set here and does not matter to the count below, which looks
            // only at tiles.
            tile.w = k_unplaced_tile_w;
            tile.h = k_unplaced_tile_h;
            m.unplaced.push_back(std::move(tile));
        }
    }

    m.unreachable_count =
        static_cast<int>(std::ranges::count_if(m.tiles, [](const ArrangeTileData& t) { return !t.reachable; }));

    // With no tiles the bounds and the largest sizes stay 0.
    if (!m.tiles.empty()) {
        const auto& first = m.tiles.front();
        // Starts from the first tile rather than from 0, so a lone tile at x 100 with width 50
        // gives bounds from 100 to 150 and not from 0.
        float left = first.x, top = first.y, right = first.x + first.w, bottom = first.y + first.h;
        for (const auto& t : m.tiles) {
            left = nan_min(left, t.x);
            top = nan_min(top, t.y);
            right = nan_max(right, t.x + t.w);
            bottom = nan_max(bottom, t.y + t.h);
            // The largest width and height are found separately and may come from different tiles.
            // Tiles of 1920 by 1080 at (0, 0) and 2560 by 1440 at (1920, -200) give 2560 and 1440
            // here, and bounds that start at (0, -200) and measure 4480 by 1440.
            m.max_tile_w = nan_max(m.max_tile_w, t.w);
            m.max_tile_h = nan_max(m.max_tile_h, t.h);
        }
        m.bounds_x = left;
        m.bounds_y = top;
        m.bounds_w = right - left;
        m.bounds_h = bottom - top;
    }

    // Counts rows and not tiles, so a connected trusted computer that is still a chip is included.
    // Unlike connected_rows, it leaves out untrusted ones.
    m.connected_count = static_cast<int>(
        std::ranges::count_if(rows, [](const DeviceRowData& r) { return r.trusted && r.state == "connected"; }));
    return m;
}

}  // namespace tandemdesk::app::ui
