#pragma once

// Where a tile dragged on the arrangement page would land. Runs on every drag step on
// the UI thread, from the UI's copy of the arrangement; it sends nothing and changes
// nothing.
//
// Each axis snaps to the nearest of the other usable places' edges, aligned edges and
// centres within k_snap_tolerance (the earlier candidate keeps a tie); the snapped
// rectangle then goes through suggest_place, so it never lands overlapping.

#include <string_view>

#include "app/ui/rows.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app::ui {

inline constexpr double k_snap_tolerance = 220;
inline constexpr double k_guide_tolerance = 1;

// An id text that is not a UUID, or a non-finite position, gives the default answer
// with `x`, `y` as proposed.
SnapResult snap_tile(const core::Layout& layout, const core::DeviceId& own_id, std::string_view id_text, double x,
                     double y);

}  // namespace tandemdesk::app::ui
