// Arrangement geometry: touching sides, the computer across an edge, reachability, precedence.
#include "core/layout.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace tandemdesk::core {

namespace {

// A fraction of a side, not pixels: edge_target widens each covered stretch by this much at both
// ends, so rounding cannot make a position exactly on an end miss its neighbour.
constexpr double k_target_tolerance = 0.000001;

// The four sides in the order neighbour searches try them.
constexpr std::array<Edge, 4> k_search_sides = {Edge::Right, Edge::Left, Edge::Top, Edge::Bottom};

bool is_vertical(Edge side) { return side == Edge::Left || side == Edge::Right; }

// Start and length of a rectangle along the axis that runs along `side`.
double axis_start(const Place& p, Edge side) { return is_vertical(side) ? p.y : p.x; }
double axis_length(const Place& p, Edge side) { return is_vertical(side) ? p.h : p.w; }

// The sign depends on the side: a gap comes out negative on Left and Top but positive on Right and
// Bottom, and an overlap the other way round. Compare the absolute value, as side_contact does.
double side_gap(const Place& own, const Place& p, Edge side) {
    switch (side) {
        case Edge::Left: return right_of(p) - own.x;
        case Edge::Right: return p.x - right_of(own);
        case Edge::Top: return bottom_of(p) - own.y;
        case Edge::Bottom: return p.y - bottom_of(own);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

bool same_place(const Place& a, const Place& b) {
    auto same = [](double u, double v) { return u == v || (std::isnan(u) && std::isnan(v)); };
    return same(a.x, b.x) && same(a.y, b.y) && same(a.w, b.w) && same(a.h, b.h);
}

// Each dimension is judged on its own: 0.5 by 900 becomes 1920 by 900. NaN and infinity also fall
// back to the default.
PlaceSize size_or_default(double w, double h) {
    auto keep = [](double v) { return std::isfinite(v) && v >= 1.0; };
    return PlaceSize{keep(w) ? w : k_default_width, keep(h) ? h : k_default_height};
}

// The negated comparisons make a NaN size unusable too. An infinite positive size still passes, so
// callers must cope with it.
bool place_is_unusable(const Place& p) {
    return !(p.w > 0) || !(p.h > 0) || !std::isfinite(p.x) || !std::isfinite(p.y);
}

// Length of the contact in pixels, 0 for none, with left/right contact tried first. Places (0, 0,
// 1920, 1080) and (1920, 500, 1280, 1024) share 1080 - 500 = 580. Rectangles meeting only at a
// corner give 0, because the span must exceed the slack.
double shared_edge(const Place& a, const Place& b) {
    if (place_is_unusable(a) || place_is_unusable(b)) return 0;
    if (std::fabs(a.x - right_of(b)) <= k_edge_slack || std::fabs(b.x - right_of(a)) <= k_edge_slack) {
        const double span = float_min(bottom_of(a), bottom_of(b)) - float_max(a.y, b.y);
        if (span > k_edge_slack) return span;
    }
    if (std::fabs(a.y - bottom_of(b)) <= k_edge_slack || std::fabs(b.y - bottom_of(a)) <= k_edge_slack) {
        const double span = float_min(right_of(a), right_of(b)) - float_max(a.x, b.x);
        if (span > k_edge_slack) return span;
    }
    return 0;
}

bool has_place(const Layout& layout, const DeviceId& id) { return layout.places.contains(id); }

// The pointer leads into the layout itself, so writes through it edit the arrangement, and it must
// not be used after its entry is removed.
Place* place_of(Layout& layout, const DeviceId& id) {
    auto it = layout.places.find(id);
    return it == layout.places.end() ? nullptr : &it->second;
}

const Place* place_of(const Layout& layout, const DeviceId& id) {
    auto it = layout.places.find(id);
    return it == layout.places.end() ? nullptr : &it->second;
}

// The entry of `id` is skipped so that a new spot can be tested while the device's old place is
// still in the layout.
bool overlaps_any_other(const Layout& layout, const DeviceId& id, const Place& rect) {
    for (const auto& [other, p] : layout.places) {
        // The cheap test first: most places are nowhere near.
        if (rects_overlap(rect, p) && other != id) return true;
    }
    return false;
}

std::optional<SideNeighbour> side_contact(const Place& own, const DeviceId& other_id, const Place& other, Edge side) {
    if (place_is_unusable(own) || place_is_unusable(other)) return std::nullopt;
    if (std::fabs(side_gap(own, other, side)) > k_edge_slack) return std::nullopt;
    const double c = axis_start(own, side);
    const double d = axis_length(own, side);
    // The covered stretch is found in layout coordinates, then scaled to the own side: an own side
    // from 0 to 1000 and a neighbour from 250 to 750 give 0.25 to 0.75.
    const double lo = float_max(axis_start(other, side), c);
    const double hi = float_min(axis_start(other, side) + axis_length(other, side), c + d);
    if (hi - lo <= k_edge_slack) return std::nullopt;
    // d > 0 because own is usable; the clamp turns the NaN of an infinite side into 0.
    return SideNeighbour{other_id, float_clamp((lo - c) / d, 0, 1), float_clamp((hi - c) / d, 0, 1)};
}

std::vector<SideNeighbour> neighbours_on_side(const Layout& layout, const DeviceId& id, Edge side) {
    std::vector<SideNeighbour> out;
    const Place* own = place_of(layout, id);
    if (own == nullptr || place_is_unusable(*own)) return out;
    for (const auto& [other, p] : layout.places) {
        if (other == id) continue;
        if (auto n = side_contact(*own, other, p, side)) out.push_back(*n);
    }
    // The clamps never yield NaN, so this is a strict weak order.
    std::sort(out.begin(), out.end(), [](const SideNeighbour& a, const SideNeighbour& b) {
        return std::tie(a.start, a.uuid) < std::tie(b.start, b.uuid);
    });
    return out;
}

// The answer is seen from `id`: Right means that `other` lies to the right of it.
std::optional<Edge> side_of_neighbour(const Layout& layout, const DeviceId& id, const DeviceId& other) {
    for (Edge side : k_search_sides) {
        for (const auto& n : neighbours_on_side(layout, id, side)) {
            if (n.uuid == other) return side;
        }
    }
    return std::nullopt;
}

std::optional<EdgeTarget> edge_target(const Layout& layout, const DeviceId& id, Edge side, double position) {
    const Place* own = place_of(layout, id);
    if (own == nullptr) return std::nullopt;
    // Positions out of range move to the nearer end, and NaN becomes 0.
    const double t = float_clamp(position, 0, 1);
    for (const auto& n : neighbours_on_side(layout, id, side)) {
        // Neighbours come sorted by start, so where two stretches meet at 0.5, the one that starts
        // earlier takes that position.
        if (!(n.start - k_target_tolerance <= t && t <= n.end + k_target_tolerance)) continue;
        const Place* target = place_of(layout, n.uuid);
        if (target == nullptr) return std::nullopt;
        const double crossing = t * axis_length(*own, side) + axis_start(*own, side);
        const double length = axis_length(*target, side);
        const double rel = length > 0 ? (crossing - axis_start(*target, side)) / length : 0.5;
        return EdgeTarget{n.uuid, float_clamp(rel, 0, 1)};
    }
    return std::nullopt;
}

std::set<DeviceId> connected_places(const Layout& layout, const DeviceId& start) {
    std::set<DeviceId> visited;
    if (!has_place(layout, start)) return visited;
    visited.insert(start);
    std::vector<DeviceId> stack{start};
    while (!stack.empty()) {
        const DeviceId u = stack.back();
        stack.pop_back();
        for (Edge side : k_search_sides) {
            for (const auto& n : neighbours_on_side(layout, u, side)) {
                // A device is pushed only on its first visit, so the walk ends even when places
                // touch in a ring.
                if (visited.insert(n.uuid).second) stack.push_back(n.uuid);
            }
        }
    }
    // The start was in the set only to keep the walk from returning to it; callers get the other
    // devices.
    visited.erase(start);
    return visited;
}

std::vector<DeviceId> reading_order(const Layout& layout, const DeviceId& reference) {
    const Place* ref = place_of(layout, reference);
    // The row height is at least 1, which keeps the division below defined for a zero, negative or
    // NaN height.
    const double ref_h = ref != nullptr ? float_max(ref->h, 1.0) : k_default_height;
    struct Entry {
        std::int64_t row;
        std::int64_t column;
        DeviceId uuid;
    };
    std::vector<Entry> entries;
    for (const auto& [id, p] : layout.places) {
        if (id == reference) continue;
        // Rows are bands of the reference's height counted from y = 0, chosen by the centre: with
        // height 1080, a centre at 1450 is in row 1. Flooring puts a centre at -100 in row -1
        // instead of merging it into row 0.
        const std::int64_t row = saturating_i64(std::floor((p.y + p.h * 0.5) / ref_h));
        const std::int64_t column = saturating_i64(std::trunc(p.x + p.w * 0.5));
        entries.push_back(Entry{row, column, id});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.row, a.column, a.uuid) < std::tie(b.row, b.column, b.uuid);
    });
    std::vector<DeviceId> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.uuid);
    return out;
}

// The higher revision wins. At equal revisions the smaller `edited_by` wins, but only if the
// places differ, so two conflicting edits by different editors are decided the same way whichever
// is passed first.
bool layout_supersedes(const Layout& a, const Layout& b) {
    if (a.revision != b.revision) return a.revision > b.revision;
    if (!(a.edited_by < b.edited_by)) return false;
    if (a.places.size() != b.places.size()) return true;
    // The sizes are equal here, so checking one iterator for the end covers both.
    for (auto ia = a.places.begin(), ib = b.places.begin(); ia != a.places.end(); ++ia, ++ib) {
        const Place& pa = ia->second;
        const Place& pb = ib->second;
        // Plain float equality on purpose: a NaN never equals, so it counts as a difference.
        if (ia->first != ib->first || !(pa.x == pb.x && pa.y == pb.y && pa.w == pb.w && pa.h == pb.h)) return true;
    }
    return false;
}

}  // namespace tandemdesk::core
