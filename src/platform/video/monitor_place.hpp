#pragma once

// Moves a new virtual monitor next to this computer's primary monitor through the
// compositor's display configuration (GNOME's DisplayConfig on the session bus). Any
// failure leaves the compositor's own placement; the text says why.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/types.hpp"

namespace tandemdesk::platform::video {

struct PlaceOptions {
    std::optional<std::string> bus_address;  // none: the session bus
    std::chrono::milliseconds call_timeout{5'000};
    std::chrono::milliseconds retry_interval{250};
};

std::expected<void, std::string> place_virtual_monitor(core::Edge edge, std::int32_t width, std::int32_t height,
                                                       const PlaceOptions& options = {});

}  // namespace tandemdesk::platform::video
