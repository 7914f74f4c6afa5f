#pragma once

// From the core's device snapshot to the main window's rows, and from those rows and
// the arrangement to what the arrangement view shows. Pure functions; the Qt side
// copies the results into the window.
//
// Only trusted computers that are live (connected, connecting, authenticating or
// reconnecting) become tiles or chips: an untrusted one is listed in `computers` but
// has no place on the arrangement page.

#include <string>
#include <string_view>
#include <vector>

#include "app/state/device_table.hpp"
#include "app/ui/rows.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app::ui {

inline constexpr float k_unplaced_tile_w = 1920;
inline constexpr float k_unplaced_tile_h = 1080;

std::string_view os_display_name(core::OsKind os);  // "macOS", "Windows", "Linux", "Unknown"
std::string_view side_name(core::Edge side);        // "left", "right", "top", "bottom"

DeviceRowData device_row(const DeviceListItem& item);
// One row per snapshot entry, in snapshot order.
std::vector<DeviceRowData> device_rows(const std::vector<DeviceListItem>& items);

// Rows whose state is "connected", trusted or not: the tray's count.
int connected_rows(const std::vector<DeviceRowData>& rows);

struct ComputersModel {
    std::vector<ArrangeTileData> tiles;     // `arrange_tiles`, this computer first when placed
    std::vector<ArrangeTileData> unplaced;  // `arrange_unplaced`
    float bounds_x = 0;
    float bounds_y = 0;
    float bounds_w = 0;
    float bounds_h = 0;
    float max_tile_w = 0;
    float max_tile_h = 0;
    int unreachable_count = 0;
    int connected_count = 0;  // trusted rows that are connected

    friend bool operator==(const ComputersModel&, const ComputersModel&) = default;
};

ComputersModel refresh_computers_model(const std::vector<DeviceRowData>& rows, std::string_view device_name_field,
                                       const core::DeviceId& own_id, const core::Layout& layout);

}  // namespace tandemdesk::app::ui
