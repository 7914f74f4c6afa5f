#pragma once

// Geometry of the screen arrangement: which rectangles touch, what lies across an edge,
// what the pointer can reach, and which of two arrangements wins. Every function is
// pure and total: absent devices, unusable places and non-finite values give defined
// results instead of errors.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "core/types.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::core {

inline constexpr double k_default_width = 1920.0;
inline constexpr double k_default_height = 1080.0;

// Pixel slack for touching and overlapping: desktop sizes are reported by different
// machines and rounded differently, so a 1-pixel gap or overlap still counts as touching.
inline constexpr double k_edge_slack = 1.0;

// The part of one side of a rectangle that a neighbour covers, as fractions 0..1
// measured from the side's top (left/right sides) or left end (top/bottom sides).
struct SideNeighbour {
    DeviceId uuid;
    double start = 0;
    double end = 0;
    friend bool operator==(const SideNeighbour&, const SideNeighbour&) = default;
};

// The computer across an edge and the relative position 0..1 on its facing side.
struct EdgeTarget {
    DeviceId uuid;
    double position = 0;
    friend bool operator==(const EdgeTarget&, const EdgeTarget&) = default;
};

struct PlaceSize {
    double w = 0;
    double h = 0;
    friend bool operator==(const PlaceSize&, const PlaceSize&) = default;
};

// Float min/max that ignore a NaN operand (the other one wins); both NaN gives NaN.
inline double float_min(double a, double b) { return std::fmin(a, b); }
inline double float_max(double a, double b) { return std::fmax(a, b); }

// min(hi, max(lo, v)). Unlike std::clamp this is defined for reversed bounds and NaN.
inline double float_clamp(double v, double lo, double hi) { return float_min(hi, float_max(lo, v)); }

// Float to i64 without undefined behaviour: saturates at both ends, NaN gives 0.
inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double k_limit = 9223372036854775808.0;
    if (v >= k_limit) return std::numeric_limits<std::int64_t>::max();
    if (v < -k_limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Sort key at half-pixel resolution; non-finite values sort last.
inline std::int64_t half_pixel_key(double v) {
    if (!std::isfinite(v)) return std::numeric_limits<std::int64_t>::max();
    return saturating_i64(std::round(v * 2.0));
}

inline double right_of(const Place& p) { return p.x + p.w; }
inline double bottom_of(const Place& p) { return p.y + p.h; }

// Equal in all four values, a NaN matching a NaN: "did this move" checks must not
// count an untouched NaN place as moved.
bool same_place(const Place& a, const Place& b);

PlaceSize size_or_default(double w, double h);
bool place_is_unusable(const Place& p);
inline bool rects_overlap(const Place& a, const Place& b) {
    return a.x < right_of(b) - k_edge_slack && b.x < right_of(a) - k_edge_slack && a.y < bottom_of(b) - k_edge_slack &&
           b.y < bottom_of(a) - k_edge_slack;
}
double shared_edge(const Place& a, const Place& b);

bool has_place(const Layout& layout, const DeviceId& id);
Place* place_of(Layout& layout, const DeviceId& id);
const Place* place_of(const Layout& layout, const DeviceId& id);

bool overlaps_any_other(const Layout& layout, const DeviceId& id, const Place& rect);
std::vector<SideNeighbour> neighbours_on_side(const Layout& layout, const DeviceId& id, Edge side);
// The stretch of `own`'s side that `other` covers, as neighbours_on_side reports it; nothing
// when the two do not touch there or either is unusable.
std::optional<SideNeighbour> side_contact(const Place& own, const DeviceId& other_id, const Place& other, Edge side);
std::optional<Edge> side_of_neighbour(const Layout& layout, const DeviceId& id, const DeviceId& other);
std::optional<EdgeTarget> edge_target(const Layout& layout, const DeviceId& id, Edge side, double position);
std::set<DeviceId> connected_places(const Layout& layout, const DeviceId& start);
std::vector<DeviceId> reading_order(const Layout& layout, const DeviceId& reference);
bool layout_supersedes(const Layout& a, const Layout& b);

}  // namespace tandemdesk::core
