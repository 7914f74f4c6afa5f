// Portal pointer barriers: the line guarding each zone edge, and arming them for a list of edges.
#include "platform/portal/portal_barriers.hpp"

#include <string_view>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

// Turns zones and wanted edges into numbered barrier lines and installs them over the portal bus.
// arm_barriers drives the sequence: plan_barriers numbers each pairing of zone and edge, and
// barrier_line works out its coordinates. The id is the link between the two sides, since the bus
// reports refusals by id and the map in PortalState turns an id back into an edge.
constexpr std::string_view k_target = "tandemdesk_platform::linux::portal";

// Signed offset plus unsigned size, wrapping: done on unsigned values, where overflow is
// defined, and read back as two's complement.
std::int32_t wrap(std::int32_t base, std::uint32_t add, std::uint32_t sub = 0) {
    // For base -1920, add 1920 and sub 1, the unsigned sum is 0xFFFFFFFF, which reads back as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + add - sub);
}

}  // namespace

std::string_view edge_name(core::Edge e) {
    switch (e) {
        case core::Edge::Left:
            return "Left";
        case core::Edge::Right:
            return "Right";
        case core::Edge::Top:
            return "Top";
        case core::Edge::Bottom:
            return "Bottom";
    }
    return "?";
}

// End points are inclusive, hence the 1 taken off along the side. A 1920x1080 zone at (1920, 0)
// gives Left (1920, 0) to (1920, 1079), Right at x 3840 and Bottom (1920, 1080) to (3839, 1080).
portal::Barrier barrier_line(const portal::Zone& z, core::Edge edge, std::uint32_t id) {
    switch (edge) {
        case core::Edge::Left:
            return {id, z.x, z.y, z.x, wrap(z.y, z.height, 1)};
        case core::Edge::Right:
            return {id, wrap(z.x, z.width), z.y, wrap(z.x, z.width), wrap(z.y, z.height, 1)};
        case core::Edge::Top:
            return {id, z.x, z.y, wrap(z.x, z.width, 1), z.y};
        case core::Edge::Bottom:
            return {id, z.x, wrap(z.y, z.height), wrap(z.x, z.width, 1), wrap(z.y, z.height)};
    }
    return {id, 0, 0, 0, 0};
}

std::vector<portal::Barrier> plan_barriers(const std::vector<portal::Zone>& zones, const std::vector<core::Edge>& edges,
                                           std::unordered_map<std::uint32_t, core::Edge>& barrier_edges) {
    std::vector<portal::Barrier> out;
    const auto n = static_cast<std::uint32_t>(edges.size());
    for (std::uint32_t z = 0; z < zones.size(); ++z) {
        for (std::uint32_t e = 0; e < n; ++e) {
            // As e stays below n, no two pairs share an id: with two edges, the second zone gets 3
            // and 4.
            const std::uint32_t id = 1 + z * n + e;
            // Entries are added without emptying the map, so the caller clears it first.
            barrier_edges[id] = edges[e];
            out.push_back(barrier_line(zones[z], edges[e], id));
        }
    }
    return out;
}

std::string edge_list_text(const std::vector<core::Edge>& edges) {
    std::string out = "[";
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (i > 0) out += ", ";
        out += edge_name(edges[i]);
    }
    return out + "]";
}

std::expected<void, std::string> arm_barriers(portal::Bus& bus, const std::string& session, PortalState& state,
                                              const std::vector<core::Edge>& edges) {
    if (auto off = bus.disable(session); !off) return off;
    // Cleared before the empty check, so disarming also leaves no ids behind.
    state.barrier_edges.clear();
    if (edges.empty()) {
        rt::log::info(k_target, "capture barriers disarmed");
        return {};
    }
    if (!state.zones) {
        auto zones = bus.get_zones(session);
        if (!zones) return std::unexpected(zones.error());
        state.zones = std::move(*zones);
    }
    const auto barriers = plan_barriers(state.zones->zones, edges, state.barrier_edges);
    // The zone_set goes with the zones the lines were computed from, so both come from the same
    // cached reply.
    auto failed = bus.set_pointer_barriers(session, barriers, state.zones->zone_set);
    if (!failed) return std::unexpected(failed.error());
    // A refused barrier is not an error: its id is dropped and the remaining ones are still
    // enabled.
    for (const auto id : *failed) {
        rt::log::debug(k_target, "barrier rejected (inner edge?)", {rt::log::field("id", id)});
        state.barrier_edges.erase(id);
    }
    if (auto on = bus.enable(session); !on) return on;
    rt::log::info(k_target, "capture barriers armed",
                  {rt::log::field("edges", edge_list_text(edges)), rt::log::field("armed", state.barrier_edges.size())});
    return {};
}

}  // namespace tandemdesk::platform
