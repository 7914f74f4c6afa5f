#pragma once

// Pointer barriers on the compositor's zones: which line guards which edge of a zone, and
// arm_barriers, which makes the portal session's barriers match a list of edges. Runs on
// the portal thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"
#include "platform/portal/portal_bus.hpp"

namespace tandemdesk::platform {

// The state of one portal session; a fresh one for every session.
struct PortalState {
    // The zones of the last GetZones of this session; forgotten on ZonesChanged.
    std::optional<portal::Zones> zones;
    std::optional<std::uint32_t> activation_id;
    // The barriers in force after the last arming, minus those the compositor refused.
    std::unordered_map<std::uint32_t, core::Edge> barrier_edges;
    // Our Release was sent: its Deactivated is ours to swallow.
    bool release_pending = false;
    bool capture_active = false;
};

// The line of `edge` on `zone`: left and top on the zone's first column or row, right and
// bottom just past it, each spanning the zone's full side. Sums wrap in 32 bits.
portal::Barrier barrier_line(const portal::Zone& zone, core::Edge edge, std::uint32_t id);

// One barrier per zone and edge, ids 1, 2, … zone after zone; fills `barrier_edges`.
std::vector<portal::Barrier> plan_barriers(const std::vector<portal::Zone>& zones, const std::vector<core::Edge>& edges,
                                           std::unordered_map<std::uint32_t, core::Edge>& barrier_edges);

// "Left", "Right", "Top", "Bottom".
std::string_view edge_name(core::Edge edge);

// "[Left, Right]".
std::string edge_list_text(const std::vector<core::Edge>& edges);

// Disable; with no edges that is all ("capture barriers disarmed"). Otherwise the zones
// (GetZones when none are cached), SetPointerBarriers with every barrier, the refused ones
// dropped, Enable ("capture barriers armed"). The first failing call's error is returned.
std::expected<void, std::string> arm_barriers(portal::Bus& bus, const std::string& session, PortalState& state,
                                              const std::vector<core::Edge>& edges);

}  // namespace tandemdesk::platform
