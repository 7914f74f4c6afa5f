// The table of known computers and their states, the UI's device list, the demo devices.
#include "app/state/device_table.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "core/layout.hpp"
#include "net/intro.hpp"

namespace tandemdesk::app {

// Keeps the table of other computers in step with sightings and connection changes, and turns it
// into rows for the UI. A sighting becomes an entry in entry_from_discovery and enters through
// upsert_discovered_device, which bounds the untrusted ones; later state changes and silence edit
// that entry in place. The bool results tell the caller whether there is something new to publish,
// and build_device_list then works on a sorted copy, never on the table itself. The demo devices
// are ordinary entries meant for the same insertion path.
std::string_view device_state_text(DeviceState state) {
    switch (state) {
        case DeviceState::Discovered: return "discovered";
        case DeviceState::Connecting: return "connecting";
        case DeviceState::Authenticating: return "authenticating";
        case DeviceState::Connected: return "connected";
        case DeviceState::Reconnecting: return "reconnecting";
        case DeviceState::Offline: return "offline";
    }
    return "unknown";
}

std::size_t DeviceIdHash::operator()(const core::DeviceId& id) const noexcept {
    // FNV-1a over the 16 bytes.
    std::uint64_t h = 1469598103934665603ull;
    // The xor comes before the multiplication, so a byte's position matters as well as its value.
    // The product wraps modulo 2^64, which is defined for unsigned types.
    for (auto b : id.bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

// The pointer leads into the table. Inserting other entries, even with a rehash, leaves it valid,
// but erasing this entry does not, and upsert_discovered_device may erase a mere sighting.
const DeviceEntry* find_device(const DeviceTable& table, const core::DeviceId& id) {
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}

DeviceEntry* find_device(DeviceTable& table, const core::DeviceId& id) {
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}

bool is_discovered_only(const DeviceEntry& entry) {
    // Offline counts too, so an untrusted computer that was once connected can be evicted after it
    // goes offline. Reconnecting does not count.
    return !entry.trusted && (entry.state == DeviceState::Discovered || entry.state == DeviceState::Offline);
}

bool upsert_discovered_device(DeviceTable& table, DeviceEntry entry) {
    auto it = table.find(entry.uuid);
    if (it == table.end()) {
        // Only a new untrusted, idle entry is held to the limit; a trusted one goes in even when
        // the sightings are full.
        if (is_discovered_only(entry)) {
            // One pass over a table that stays small, and only for a new id.
            std::size_t sightings = 0;
            auto oldest = table.end();
            for (auto e = table.begin(); e != table.end(); ++e) {
                if (!is_discovered_only(e->second)) continue;
                ++sightings;
                // The strict comparison keeps the first one met when times are equal. With last
                // sightings at 500, 200 and 900, the entry at 200 is chosen.
                if (oldest == table.end() || e->second.last_seen_ms < oldest->second.last_seen_ms) oldest = e;
            }
            // The limit is above zero, so reaching it means oldest points at a real entry. At 256
            // sightings one leaves and the new one makes 256 again. Just one is erased per
            // insertion, so a count already above the limit, say after trust was withdrawn, holds
            // level instead of shrinking.
            if (sightings >= k_max_discovered_devices) table.erase(oldest);
        }
        const auto id = entry.uuid;
        table.emplace(id, std::move(entry));
        return true;
    }
    DeviceEntry& known = it->second;
    // Time and address are refreshed without reporting a change, so a steady beacon alone does not
    // cause a new list. The trust flag of the incoming entry is ignored: for a known computer only
    // set_device_trusted alters it here.
    known.last_seen_ms = entry.last_seen_ms;
    known.addr = entry.addr;
    bool changed = false;
    if (known.name != entry.name) {
        known.name = std::move(entry.name);
        changed = true;
    }
    // Other states stay as they are, so a beacon from a connected or connecting computer cannot
    // throw it back to discovered.
    if (known.state == DeviceState::Offline) {
        known.state = DeviceState::Discovered;
        changed = true;
    }
    return changed;
}

bool set_device_state(DeviceTable& table, const core::DeviceId& id, DeviceState state) {
    auto* e = find_device(table, id);
    if (!e || e->state == state) return false;
    e->state = state;
    return true;
}

void set_device_trusted(DeviceTable& table, const core::DeviceId& id, bool trusted) {
    if (auto* e = find_device(table, id)) e->trusted = trusted;
}

std::vector<DeviceEntry> device_table_snapshot(const DeviceTable& table) {
    std::vector<DeviceEntry> out;
    out.reserve(table.size());
    for (const auto& [id, entry] : table) out.push_back(entry);
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    std::stable_sort(out.begin(), out.end(),
                     [](const DeviceEntry& a, const DeviceEntry& b) { return a.name < b.name; });
    return out;
}

bool mark_silent_devices_offline(DeviceTable& table, std::uint64_t now_ms) {
    bool changed = false;
    for (auto& [id, entry] : table) {
        if (!is_idle_state(entry.state)) continue;
        // The wall clock may step back, and the unsigned subtraction would then wrap to a huge
        // age. With now at 5000 and the last sighting at 7000 the age becomes 0, and the entry
        // stays.
        const std::uint64_t age = now_ms > entry.last_seen_ms ? now_ms - entry.last_seen_ms : 0;
        if (age > k_offline_after_ms) {
            entry.state = DeviceState::Offline;
            changed = true;
        }
    }
    return changed;
}

DeviceEntry entry_from_discovery(const net::DiscoveryEvent& event, std::uint64_t now_ms, bool trusted) {
    const auto& a = event.announcement;
    DeviceEntry e;
    e.name = a.device_name;
    e.app_version = a.app_version;
    // The IP comes from the event and the port from the announcement. A port of 0 is stored as it
    // is, and dial_device refuses it later.
    e.addr = net::SessionAddress{event.addr, a.session_port};
    e.uuid = a.uuid;
    e.last_seen_ms = now_ms;
    e.trusted = trusted;
    e.os = core::os_from_str(a.os);
    e.state = DeviceState::Discovered;
    return e;
}

std::vector<DeviceListItem> build_device_list(const DeviceTable& table, const Config& config,
                                              const core::DeviceId& self,
                                              const std::optional<core::DeviceId>& extend_peer) {
    std::vector<DeviceListItem> items;
    auto snapshot = device_table_snapshot(table);
    items.reserve(snapshot.size());
    for (auto& entry : snapshot) {
        DeviceListItem item;
        item.settings = device_settings_for(config, entry.uuid);
        item.placed = core::has_place(config.layout, entry.uuid);
        // An empty extend_peer ends the test before it is dereferenced, so no row is then marked.
        item.extending = extend_peer && *extend_peer == entry.uuid;
        item.side = core::side_of_neighbour(config.layout, self, entry.uuid);
        // Moved last, because the lookups above still read entry.uuid.
        item.entry = std::move(entry);
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

core::Uuid random_v4_uuid() {
    // Kept between calls so that the random source is not opened anew for each UUID; one per
    // thread, so threads do not share it.
    static thread_local std::random_device rd;
    core::Uuid u;
    for (std::size_t i = 0; i < u.bytes.size(); i += 4) {
        const std::uint32_t r = rd();
        // Each 32-bit draw fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11.
        for (std::size_t k = 0; k < 4; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // Puts version 4 in the high nibble and keeps the low one: 0xab becomes 0x4b.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
    // Sets the top two bits to 10, the standard variant: 0xff becomes 0xbf and 0x12 becomes 0x92.
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
    return u;
}

std::string demo_host(std::string_view name) {
    std::string host;
    host.reserve(name.size());
    for (char c : name) {
        if (c == ' ') {
            host.push_back('-');
        } else {
            // The cast matters where char is signed, since tolower is undefined for negative
            // values other than EOF. "Render Node 01" ends up as "render-node-01".
            host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return host;
}

struct DemoDevice {
    std::string_view name;
    core::OsKind os;
    DeviceState state;
    bool trusted;
};

// Only the last row is untrusted, so it alone counts as a sighting against
// k_max_discovered_devices.
constexpr DemoDevice k_demo_devices[] = {
    {"Windows Gaming PC", core::OsKind::Windows, DeviceState::Connected, true},
    {"Studio Display Mac", core::OsKind::MacOs, DeviceState::Connected, true},
    {"Ubuntu Laptop", core::OsKind::Linux, DeviceState::Connected, true},
    {"Render Node 01", core::OsKind::Linux, DeviceState::Connected, true},
    {"Render Node 02", core::OsKind::Linux, DeviceState::Connected, true},
    {"Reception PC", core::OsKind::Windows, DeviceState::Discovered, true},
    {"Test Bench Win11", core::OsKind::Windows, DeviceState::Discovered, true},
    {"Kiosk Pi", core::OsKind::Linux, DeviceState::Offline, true},
    {"Design MacBook", core::OsKind::MacOs, DeviceState::Connected, true},
    {"QA Surface", core::OsKind::Windows, DeviceState::Offline, true},
    {"Unknown Laptop", core::OsKind::Linux, DeviceState::Discovered, false},
};

}  // namespace

std::vector<DeviceEntry> demonstration_devices(std::uint64_t now_ms) {
    std::vector<DeviceEntry> out;
    out.reserve(std::size(k_demo_devices));
    for (const auto& d : k_demo_devices) {
        DeviceEntry e;
        e.name = std::string(d.name);
        e.host = demo_host(d.name);
        e.app_version = std::string(net::k_app_version);
        // A fresh id means that inserting a second batch adds entries beside the first instead of
        // refreshing them. No address is set on any of them.
        e.uuid = random_v4_uuid();
        e.last_seen_ms = now_ms;
        e.trusted = d.trusted;
        e.os = d.os;
        e.state = d.state;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace tandemdesk::app
