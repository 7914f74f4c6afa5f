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
#include "app/messages/device_list.hpp"
#include "core/os.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "net/announcement.hpp"

namespace tandemdesk::app {

struct DeviceIdHash {
    std::size_t operator()(const core::DeviceId& id) const noexcept;
};

using DeviceTable = std::unordered_map<core::DeviceId, DeviceEntry, DeviceIdHash>;

const DeviceEntry* find_device(const DeviceTable& table, const core::DeviceId& id);
DeviceEntry* find_device(DeviceTable& table, const core::DeviceId& id);

// Untrusted computers only seen, never dialled, kept at most: a flood of made-up
// beacons must not grow the table without end.
inline constexpr std::size_t k_max_discovered_devices = 256;

// Whether an entry is only a sighting: untrusted, and neither dialled nor connected.
bool is_discovered_only(const DeviceEntry& entry);

// Inserts a new computer, or refreshes a known one's address and time, takes a new
// name and brings it back from offline. A new sighting that would be one too many
// takes the place of the one seen longest ago (trusted and busy entries stay). True when
// the device list must be republished.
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

// The rows for the UI, in snapshot order. `extend_peer` is the peer of this computer's
// screen-extension session, when one exists.
std::vector<DeviceListItem> build_device_list(const DeviceTable& table, const Config& config,
                                              const core::DeviceId& self,
                                              const std::optional<core::DeviceId>& extend_peer);

// Made-up computers for demonstrations: eleven fresh entries (new random UUIDs each
// call), all stamped `now_ms`.
std::vector<DeviceEntry> demonstration_devices(std::uint64_t now_ms);

}  // namespace tandemdesk::app
