#pragma once

// Operations that change an arrangement: placing a new computer, snapping a dropped
// rectangle, pushing overlaps apart, re-attaching unreachable places and tidying.
// None touches `revision` or `edited_by`; committing is the caller's step.

#include <cstddef>
#include <set>

#include "core/layout.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::core {

// Both loops stop after this many passes even if overlaps or stranded places remain.
inline constexpr int k_edit_max_passes = 8;

// Inserts a place for `id` (unless it has one) beside the anchor, or beside anything
// reachable, without overlapping; falls back to the right of everything.
void auto_place(Layout& layout, const DeviceId& id, const DeviceId& anchor, double w, double h);

// Where `id` may go near `rect`: `rect` itself when it touches an allowed place and
// overlaps nothing, else the nearest free spot beside an allowed place, else `rect`.
Place find_free_spot(const Layout& layout, const DeviceId& id, const Place& rect, const std::set<DeviceId>& allowed);

Place suggest_place(const Layout& layout, const DeviceId& id, const Place& rect);

// Moves places that cannot be reached from the anchor next to ones that can.
// Returns how many places moved.
std::size_t reattach_stranded(Layout& layout, const DeviceId& anchor);

void resolve_overlaps(Layout& layout, const DeviceId& fixed);

// True when the arrangement changed.
bool set_place_size(Layout& layout, const DeviceId& id, double w, double h);

// Ignores non-finite coordinates; returns whether the position was stored.
bool set_place_position(Layout& layout, const DeviceId& id, double x, double y);

void tidy_layout(Layout& layout, const DeviceId& own, double own_w, double own_h);

}  // namespace tandemdesk::core
