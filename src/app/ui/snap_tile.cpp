// Where a dragged arrangement tile lands: axis snaps, guides and a free spot.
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

// The nearest candidate within the tolerance on one axis; an earlier candidate keeps a tie.
struct AxisSnap {
    double best;
    double best_distance = k_snap_tolerance;
    bool found = false;

    void offer(const std::array<double, 5>& cs, double proposed) {
        for (double c : cs) {
            const double d = std::fabs(c - proposed);
            if (d <= k_snap_tolerance && (!found || d < best_distance)) {
                best = c;
                best_distance = d;
                found = true;
            }
        }
    }
};

// The first of a place's lines (start, end, centre) within k_guide_tolerance of one of ours.
struct Guide {
    double at = 0;
    bool found = false;

    void offer(double ps, double pl, double start, double size) {
        if (found) return;
        for (double line : {ps, ps + pl, ps + pl / 2}) {
            for (double mine : {start, start + size, start + size / 2}) {
                if (std::fabs(line - mine) <= k_guide_tolerance) {
                    at = line;
                    found = true;
                    return;
                }
            }
        }
    }
};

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

    // Runs on every drag step, so each pass over the places serves both axes.
    AxisSnap ax{x};
    AxisSnap ay{y};
    for (const auto& [other, p] : layout.places) {
        if (other == *dragged || core::place_is_unusable(p)) continue;
        ax.offer(candidates(p.x, p.w, w), x);
        ay.offer(candidates(p.y, p.h, h), y);
    }
    const core::Place land = core::suggest_place(layout, *dragged, core::Place{ax.best, ay.best, w, h});

    Guide gx;
    Guide gy;
    bool overlaps = false;
    for (const auto& [other, p] : layout.places) {
        if (other == *dragged) continue;
        overlaps = overlaps || core::rects_overlap(land, p);
        if (core::place_is_unusable(p)) continue;
        gx.offer(p.x, p.w, land.x, land.w);
        gy.offer(p.y, p.h, land.y, land.h);
    }
    r.guide_x = static_cast<float>(gx.at);
    r.has_guide_x = gx.found;
    r.guide_y = static_cast<float>(gy.at);
    r.has_guide_y = gy.found;
    r.fits = !overlaps;

    // The side of this computer the tile would touch, with the tile at its landing place.
    const core::Place* own = core::place_of(layout, own_id);
    if (own != nullptr && own_id != *dragged && std::isfinite(land.x) && std::isfinite(land.y)) {
        const core::Place landed{land.x, land.y, w, h};
        for (core::Edge side : {core::Edge::Right, core::Edge::Left, core::Edge::Top, core::Edge::Bottom}) {
            if (const auto n = core::side_contact(*own, *dragged, landed, side)) {
                r.edge = side_name(side);
                r.span_from = static_cast<float>(n->start);
                r.span_to = static_cast<float>(n->end);
                break;
            }
        }
    }

    r.x = static_cast<float>(land.x);
    r.y = static_cast<float>(land.y);
    return r;
}

}  // namespace tandemdesk::app::ui
