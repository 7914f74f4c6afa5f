// Arrangement edits: auto-placing, snapping to a free spot, pushing overlaps apart, tidying.
#include "core/layout_edit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace tandemdesk::core {

namespace {

// A re-reported size this close to the stored one is no change, so it causes no commit.
constexpr double k_size_epsilon = 2.220446049250313e-16;

// Share of the shorter side that a snapped rectangle keeps in contact with its neighbour.
constexpr double k_min_contact = 0.15;

const Place k_default_anchor{0, 0, k_default_width, k_default_height};

std::array<Place, 8> candidates_around(const Place& p, double w, double h) {
    const double r = right_of(p);
    const double b = bottom_of(p);
    return {{
        {r, p.y, w, h},
        {r, b - h, w, h},
        {p.x - w, p.y, w, h},
        {p.x - w, b - h, w, h},
        {p.x, p.y - h, w, h},
        {r - w, p.y - h, w, h},
        {p.x, b, w, h},
        {r - w, b, w, h},
    }};
}

std::int64_t direction_rank(double dx, double dy) {
    if (std::fabs(dx) >= std::fabs(dy)) return dx >= 0 ? 0 : 1;
    return dy < 0 ? 2 : 3;
}

bool touches_any_other(const Layout& layout, const DeviceId& id, const Place& rect) {
    for (const auto& [other, p] : layout.places) {
        if (other != id && shared_edge(rect, p) > 0) return true;
    }
    return false;
}

}  // namespace

void auto_place(Layout& layout, const DeviceId& id, const DeviceId& anchor, double w_in, double h_in) {
    if (has_place(layout, id)) return;
    const auto [w, h] = size_or_default(w_in, h_in);
    const Place* anchor_place = place_of(layout, anchor);
    const Place a = anchor_place != nullptr ? *anchor_place : k_default_anchor;
    if (layout.places.empty()) {
        layout.places[id] = Place{right_of(a), a.y, w, h};
        return;
    }

    struct Candidate {
        std::array<std::int64_t, 5> key;
        std::size_t order;  // equal keys keep the order in which they were formed
        Place rect;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(layout.places.size() * 8);
    const double ax = a.w * 0.5 + a.x;
    const double ay = a.h * 0.5 + a.y;
    for (const auto& [other, p] : layout.places) {
        for (const Place& c : candidates_around(p, w, h)) {
            const double dx = (c.w * 0.5 + c.x) - ax;
            const double dy = (c.h * 0.5 + c.y) - ay;
            candidates.push_back(Candidate{{shared_edge(c, a) > 0 ? 0 : 1, direction_rank(dx, dy),
                                            half_pixel_key(std::hypot(dx, dy)), half_pixel_key(c.x),
                                            half_pixel_key(c.y)},
                                           candidates.size(),
                                           c});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
        return std::tie(l.key, l.order) < std::tie(r.key, r.order);
    });
    for (const auto& c : candidates) {
        if (!overlaps_any_other(layout, id, c.rect) && touches_any_other(layout, id, c.rect)) {
            layout.places[id] = c.rect;
            return;
        }
    }

    double x = right_of(a);
    for (const auto& [other, p] : layout.places) x = float_max(x, right_of(p));
    layout.places[id] = Place{x, a.y, w, h};
}

namespace {

// find_free_spot with the hosts given by a predicate (every other place, or those allowed).
template <typename IsHost>
Place free_spot_next_to(const Layout& layout, const DeviceId& id, const Place& rect, IsHost is_candidate_host) {
    if (place_is_unusable(rect)) return rect;
    // The hosts of the free spots searched below, gathered in the same pass.
    struct Host {
        double bound;
        std::size_t index;  // among the hosts in layout order; gives its spots' order
        const Place* place;
    };
    const bool finite_rect = std::isfinite(rect.w) && std::isfinite(rect.h);
    std::vector<Host> hosts;
    hosts.reserve(layout.places.size());
    // The other places sorted by their left edge: a crowded arrangement tests many spots, and
    // a spot can only overlap places whose left edge lies less than the widest place to its
    // left. Places without finite bounds are tested one by one.
    std::vector<Place> by_left;
    std::vector<Place> odd;
    by_left.reserve(layout.places.size());
    double widest = 0;
    for (const auto& [other, p] : layout.places) {
        if (is_candidate_host(other) && !place_is_unusable(p)) {
            double bound = 0;  // no bound for infinite sizes: such a host is always opened
            if (finite_rect && std::isfinite(p.w) && std::isfinite(p.h)) {
                const double dx = float_max(0, float_max((p.x - rect.w) - rect.x, rect.x - right_of(p)));
                const double dy = float_max(0, float_max((p.y - rect.h) - rect.y, rect.y - bottom_of(p)));
                // Shaved so that rounding in the spots' own distances cannot fall below it.
                bound = std::sqrt(dx * dx + dy * dy) * (1 - 1e-9);
                if (!std::isfinite(bound)) bound = 0;
            }
            hosts.push_back({bound, hosts.size(), &p});
        }
        if (other == id) continue;
        if (std::isfinite(p.x) && std::isfinite(p.w) && p.w >= 0) {
            by_left.push_back(p);
            widest = std::max(widest, p.w);
        } else {
            odd.push_back(p);
        }
    }
    std::sort(by_left.begin(), by_left.end(), [](const Place& a, const Place& b) { return a.x < b.x; });
    const auto overlaps_other = [&](const Place& c) {
        const auto overlaps = [&c](const Place& p) { return rects_overlap(c, p); };
        if (std::any_of(odd.begin(), odd.end(), overlaps)) return true;
        if (!std::isfinite(c.x) || !std::isfinite(c.w)) return std::any_of(by_left.begin(), by_left.end(), overlaps);
        // An overlap needs p.x < right_of(c) - slack and right_of(p) > c.x + slack.
        const auto left_of = [](const Place& p, double x) { return p.x < x; };
        const auto first = std::lower_bound(by_left.begin(), by_left.end(), c.x + k_edge_slack - widest, left_of);
        const auto last = std::lower_bound(first, by_left.end(), right_of(c) - k_edge_slack, left_of);
        return std::any_of(first, last, overlaps);
    };

    for (const auto& [other, p] : layout.places) {
        if (!is_candidate_host(other) || !(shared_edge(rect, p) > 0)) continue;
        if (!overlaps_other(rect)) return rect;
        break;
    }

    // The free spot with the smallest key wins, the first one met among equal keys. Spots come
    // out of a heap in that order, so only those up to the winner are tested for overlaps. A
    // host's spots all lie in the band [p.x - rect.w, right] x [p.y - rect.h, bottom], so the
    // distance to that band bounds their keys from below: hosts are opened nearest first, and
    // none is opened once its bound is past the best spot waiting in the heap.
    struct Spot {
        std::array<std::int64_t, 3> key;
        std::size_t order;
        Place place;
    };
    const auto farther = [](const Host& a, const Host& b) { return a.bound > b.bound; };
    const auto later = [](const Spot& a, const Spot& b) {
        if (a.key[0] != b.key[0]) return a.key[0] > b.key[0];
        if (a.key[1] != b.key[1]) return a.key[1] > b.key[1];
        if (a.key[2] != b.key[2]) return a.key[2] > b.key[2];
        return a.order > b.order;
    };
    // A spot at distance d >= bound has key[0] = round(2d) >= 2 * bound - 0.5.
    const auto may_reach = [](double bound, const Spot& best) {
        constexpr std::int64_t k_exact = std::int64_t{1} << 52;
        return best.key[0] >= k_exact || !(2 * bound - 0.5 > static_cast<double>(best.key[0]));
    };
    std::make_heap(hosts.begin(), hosts.end(), farther);
    auto hosts_end = hosts.end();
    std::vector<Spot> spots;
    spots.reserve(64);
    for (;;) {
        while (hosts_end != hosts.begin() && (spots.empty() || may_reach(hosts.front().bound, spots.front()))) {
            std::pop_heap(hosts.begin(), hosts_end, farther);
            --hosts_end;
            const Place& p = *hosts_end->place;
            const double my = k_min_contact * float_min(rect.h, p.h);
            const double mx = k_min_contact * float_min(rect.w, p.w);
            // Bounds may cross for infinite sizes; float_clamp stays defined then.
            const double yc = float_clamp(rect.y, p.y - rect.h + my, bottom_of(p) - my);
            const double xc = float_clamp(rect.x, p.x - rect.w + mx, right_of(p) - mx);
            std::size_t order = 4 * hosts_end->index;
            for (const Place& c : {Place{right_of(p), yc, rect.w, rect.h}, Place{p.x - rect.w, yc, rect.w, rect.h},
                                   Place{xc, p.y - rect.h, rect.w, rect.h}, Place{xc, bottom_of(p), rect.w, rect.h}}) {
                spots.push_back({{half_pixel_key(std::hypot(c.x - rect.x, c.y - rect.y)), half_pixel_key(c.x),
                                  half_pixel_key(c.y)},
                                 order++,
                                 c});
                std::push_heap(spots.begin(), spots.end(), later);
            }
        }
        if (spots.empty()) break;
        std::pop_heap(spots.begin(), spots.end(), later);
        if (!overlaps_other(spots.back().place)) return spots.back().place;
        spots.pop_back();
    }
    return rect;
}

}  // namespace

Place find_free_spot(const Layout& layout, const DeviceId& id, const Place& rect, const std::set<DeviceId>& allowed) {
    return free_spot_next_to(layout, id, rect,
                             [&](const DeviceId& other) { return other != id && allowed.contains(other); });
}

Place suggest_place(const Layout& layout, const DeviceId& id, const Place& rect) {
    return free_spot_next_to(layout, id, rect, [&](const DeviceId& other) { return other != id; });
}

std::size_t reattach_stranded(Layout& layout, const DeviceId& anchor) {
    std::size_t moved = 0;
    for (int pass = 0; pass < k_edit_max_passes; ++pass) {
        std::set<DeviceId> allowed = connected_places(layout, anchor);
        std::vector<DeviceId> stranded;
        for (const auto& [id, p] : layout.places) {
            if (id != anchor && !allowed.contains(id)) stranded.push_back(id);
        }
        if (stranded.empty()) break;
        allowed.insert(anchor);
        for (const DeviceId& q : stranded) {
            Place& current = layout.places.at(q);
            const Place spot = find_free_spot(layout, q, current, allowed);
            if (same_place(spot, current)) continue;
            current = spot;
            ++moved;
            allowed.insert(q);
        }
    }
    return moved;
}

void resolve_overlaps(Layout& layout, const DeviceId& fixed) {
    std::vector<DeviceId> ids;
    ids.reserve(layout.places.size());
    for (const auto& [id, p] : layout.places) ids.push_back(id);

    for (int pass = 0; pass < k_edit_max_passes; ++pass) {
        bool any_overlap = false;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            for (std::size_t j = i + 1; j < ids.size(); ++j) {
                const bool j_fixed = ids[j] == fixed;
                Place& m = layout.places.at(j_fixed ? ids[i] : ids[j]);
                const Place& f = layout.places.at(j_fixed ? ids[j] : ids[i]);
                if (!rects_overlap(m, f)) continue;
                any_overlap = true;
                const double right = right_of(f) - m.x;
                const double left = f.x - right_of(m);
                const double dx = std::fabs(right) < std::fabs(left) ? right : left;
                const double down = bottom_of(f) - m.y;
                const double up = f.y - bottom_of(m);
                const double dy = std::fabs(down) < std::fabs(up) ? down : up;
                if (std::fabs(dy) < std::fabs(dx)) {
                    m.y += dy;
                } else {
                    m.x += dx;
                }
            }
        }
        if (!any_overlap) break;
    }
}

bool set_place_size(Layout& layout, const DeviceId& id, double w_in, double h_in) {
    const auto [w, h] = size_or_default(w_in, h_in);
    if (Place* p = place_of(layout, id)) {
        if (std::fabs(p->w - w) <= k_size_epsilon && std::fabs(p->h - h) <= k_size_epsilon) return false;
        p->w = w;
        p->h = h;
        return true;
    }
    if (!layout.places.empty()) {
        const DeviceId anchor = layout.places.begin()->first;
        auto_place(layout, id, anchor, w, h);
        return true;
    }
    layout.places[id] = Place{0, 0, w, h};
    return true;
}

bool set_place_position(Layout& layout, const DeviceId& id, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    auto [it, inserted] = layout.places.try_emplace(id, k_default_anchor);
    it->second.x = x;
    it->second.y = y;
    return true;
}

void tidy_layout(Layout& layout, const DeviceId& own, double own_w, double own_h) {
    set_place_size(layout, own, own_w, own_h);
    const Place* own_place = place_of(layout, own);
    if (own_place == nullptr) return;
    const Place origin = *own_place;

    std::vector<DeviceId> items{own};
    for (const DeviceId& id : reading_order(layout, own)) {
        if (has_place(layout, id)) items.push_back(id);
    }
    const std::size_t n = items.size();
    std::size_t columns = 1;
    if (n <= 2) {
        columns = std::max<std::size_t>(n, 1);
    } else {
        while (columns * columns < n) ++columns;
    }

    double y = origin.y;
    for (std::size_t row_start = 0; row_start < n; row_start += columns) {
        double x = origin.x;
        double tallest = 0;
        for (std::size_t k = row_start; k < std::min(n, row_start + columns); ++k) {
            Place& p = layout.places.at(items[k]);
            p.x = x;
            p.y = y;
            x += p.w;
            tallest = float_max(tallest, p.h);
        }
        y += tallest;
    }

    resolve_overlaps(layout, own);
    reattach_stranded(layout, own);
}

}  // namespace tandemdesk::core
