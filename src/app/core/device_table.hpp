#pragma once

// Every other computer the core knows of in this run, keyed by its UUID, with its
// connection state; and the device list the UI is sent whenever that changes.
// Not persistent: it starts empty at every start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

struct DeviceIdHash {
    std::size_t operator()(const core::DeviceId& id) const noexcept;
};

using DeviceTable = std::unordered_map<core::DeviceId, DeviceEntry, DeviceIdHash>;

const DeviceEntry* find_device(const DeviceTable& table, const core::DeviceId& id);
DeviceEntry* find_device(DeviceTable& table, const core::DeviceId& id);

// Inserts a new computer, or refreshes a known one's address and time, takes a new
// name and brings it back from offline. True when the device list must be republished.
bool upsert_discovered_device(DeviceTable& table, DeviceEntry entry);

// True only when the entry exists and its state changed.
bool set_device_state(DeviceTable& table, const core::DeviceId& id, DeviceState state);

void set_device_trusted(DeviceTable& table, const core::DeviceId& id, bool trusted);

// Copies of every entry, sorted by name as bytes (stable).
std::vector<DeviceEntry> device_table_snapshot(const DeviceTable& table);

// Marks offline every idle entry last seen more than ten seconds before `now_ms`.
// True when any changed.
bool mark_silent_devices_offline(DeviceTable& table, std::uint64_t now_ms);

// The entry the core makes of one sighting.
DeviceEntry entry_from_discovery(const net::DiscoveryEvent& event, std::uint64_t now_ms, bool trusted);

// One row of the device list.
struct DeviceListItem {
    DeviceEntry entry;
    DeviceSettings settings;
    bool placed = false;
    bool extending = false;
    std::optional<core::Edge> side;

    friend bool operator==(const DeviceListItem&, const DeviceListItem&) = default;
};

// The rows for the UI, in snapshot order. `extend_peer` is the peer of this computer's
// screen-extension session, when one exists.
std::vector<DeviceListItem> build_device_list(const DeviceTable& table, const Config& config,
                                              const core::DeviceId& self,
                                              const std::optional<core::DeviceId>& extend_peer);

// Made-up computers for demonstrations: eleven fresh entries (new random UUIDs each
// call), all stamped `now_ms`.
std::vector<DeviceEntry> demonstration_devices(std::uint64_t now_ms);

}  // namespace tandemdesk::app
