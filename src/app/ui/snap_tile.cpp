#include "app/ui/snap_tile.hpp"

#include <array>
#include <cmath>

#include "app/ui/computers_model.hpp"
#include "core/layout.hpp"
#include "core/layout_edit.hpp"

namespace tandemdesk::app::ui {
namespace {

constexpr double k_default_w = 1920;
constexpr double k_default_h = 1080;

// Candidates of one axis for a tile of length `len` beside a place spanning [start, start + size].
std::array<double, 5> candidates(double start, double size, double len) {
    const double end = start + size;
    return {end, start - len, start, end - len, start + size / 2 - len / 2};
}

double snap_axis(const core::Layout& layout, const core::DeviceId& dragged, double proposed, double len,
                 bool horizontal) {
    double best = proposed;
    double best_distance = k_snap_tolerance;
    bool found = false;
    for (const auto& [id, p] : layout.places) {
        if (id == dragged || core::place_is_unusable(p)) continue;
        const auto cs = horizontal ? candidates(p.x, p.w, len) : candidates(p.y, p.h, len);
        for (double c : cs) {
            const double d = std::fabs(c - proposed);
            // Within the tolerance; a later candidate wins only when strictly nearer.
            if (d <= k_snap_tolerance && (!found || d < best_distance)) {
                best = c;
                best_distance = d;
                found = true;
            }
        }
    }
    return best;
}

struct Guide {
    double at = 0;
    bool found = false;
};

Guide find_guide(const core::Layout& layout, const core::DeviceId& dragged, double start, double size,
                 bool horizontal) {
    const std::array<double, 3> own = {start, start + size, start + size / 2};
    for (const auto& [id, p] : layout.places) {
        if (id == dragged || core::place_is_unusable(p)) continue;
        const double ps = horizontal ? p.x : p.y;
        const double pl = horizontal ? p.w : p.h;
        for (double line : {ps, ps + pl, ps + pl / 2}) {
            for (double mine : own) {
                if (std::fabs(line - mine) <= k_guide_tolerance) return {line, true};
            }
        }
    }
    return {};
}

}  // namespace

SnapResult snap_tile(const core::Layout& layout, const core::DeviceId& own_id, std::string_view id_text, double x,
                     double y) {
    SnapResult r;
    r.x = static_cast<float>(x);
    r.y = static_cast<float>(y);
    const auto dragged = core::DeviceId::parse(id_text);
    if (!dragged || !std::isfinite(x) || !std::isfinite(y)) return r;

    double w = k_default_w;
    double h = k_default_h;
    if (const core::Place* p = core::place_of(layout, *dragged)) {
        w = p->w;
        h = p->h;
    }

    const double sx = snap_axis(layout, *dragged, x, w, true);
    const double sy = snap_axis(layout, *dragged, y, h, false);
    const core::Place land = core::suggest_place(layout, *dragged, core::Place{sx, sy, w, h});

    const Guide gx = find_guide(layout, *dragged, land.x, land.w, true);
    const Guide gy = find_guide(layout, *dragged, land.y, land.h, false);
    r.guide_x = static_cast<float>(gx.at);
    r.has_guide_x = gx.found;
    r.guide_y = static_cast<float>(gy.at);
    r.has_guide_y = gy.found;
    r.fits = !core::overlaps_any_other(layout, *dragged, land);

    core::Layout moved = layout;
    if (core::set_place_position(moved, *dragged, land.x, land.y)) {
        for (core::Edge side : {core::Edge::Right, core::Edge::Left, core::Edge::Top, core::Edge::Bottom}) {
            bool hit = false;
            for (const auto& n : core::neighbours_on_side(moved, own_id, side)) {
                if (n.uuid != *dragged) continue;
                r.edge = side_name(side);
                r.span_from = static_cast<float>(n.start);
                r.span_to = static_cast<float>(n.end);
                hit = true;
                break;
            }
            if (hit) break;
        }
    }

    r.x = static_cast<float>(land.x);
    r.y = static_cast<float>(land.y);
    return r;
}

}  // namespace tandemdesk::app::ui
