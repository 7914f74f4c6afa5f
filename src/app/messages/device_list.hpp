#pragma once

// The device list as it crosses to the UI: a known computer, its connection state, and a
// row of the list the UI shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "core/os.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "net/announcement.hpp"

namespace tandemdesk::app {

enum class DeviceState : std::uint8_t {
    Discovered = 0,
    Connecting = 1,
    Authenticating = 2,
    Connected = 3,
    Reconnecting = 4,
    Offline = 5,
};

// "discovered", "connecting", …, as the UI shows them.
std::string_view device_state_text(DeviceState state);

// Neither a dial nor a session holds it: the two low bits of the state are clear
// (Discovered and Reconnecting). Only such entries age out or are dialled automatically.
constexpr bool is_idle_state(DeviceState state) { return (static_cast<std::uint8_t>(state) & 0b11) == 0; }

// Silent for more than this while idle: offline.
inline constexpr std::uint64_t k_offline_after_ms = 10'000;

struct DeviceEntry {
    std::string name;
    std::string host;  // only demonstration devices have one
    std::string app_version;
    std::optional<net::SessionAddress> addr;  // last announced session address
    core::DeviceId uuid;
    std::uint64_t last_seen_ms = 0;
    bool trusted = false;
    core::OsKind os = core::OsKind::Unknown;
    DeviceState state = DeviceState::Discovered;

    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// One row of the device list.
struct DeviceListItem {
    DeviceEntry entry;
    DeviceSettings settings;
    bool placed = false;
    bool extending = false;
    std::optional<core::Edge> side;

    friend bool operator==(const DeviceListItem&, const DeviceListItem&) = default;
};

}  // namespace tandemdesk::app
