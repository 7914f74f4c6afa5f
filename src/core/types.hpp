#pragma once

// Value types shared by every layer: the arrangement and the sizes carried in packets.

#include <cstdint>
#include <map>

#include "core/uuid.hpp"

namespace tandemdesk::core {

// The four sides of a screen rectangle. The numeric values are the wire indices.
enum class Edge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// One computer's rectangle on the shared plane, in desktop pixels; y grows downwards.
struct Place {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

// A computer's place as carried in packets.
struct LayoutPlace {
    Uuid uuid;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    friend bool operator==(const LayoutPlace&, const LayoutPlace&) = default;
};

struct DesktopSize {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    friend bool operator==(const DesktopSize&, const DesktopSize&) = default;
};

// The arrangement. `places` iterates in UUID byte order.
struct Layout {
    std::uint64_t revision = 0;
    Uuid edited_by;
    std::map<Uuid, Place> places;
    friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace tandemdesk::core
