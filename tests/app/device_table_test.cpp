/*
 * Pins down the rules of the device table: merging sightings, bounding the untrusted ones,
 * changing state and trust, ageing silent entries, and the sorted snapshots, list rows and sample
 * devices built around it. Small builders make entries with known values, and each test changes
 * just the fields it cares about. Time is passed in as plain milliseconds, so the tests need no
 * waiting. Each test fills its own table, so none depends on another having run. Return values are
 * checked along with contents, since upsert, state change and ageing each report whether something
 * notable changed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/device_table.hpp"

namespace tandemdesk::app {
namespace {

// The same n has to give an equal Uuid on each call, because tests insert under id(1) and look it
// up with a second id(1). The high half of byte 6 is the version digit, so 0x40 marks version 4.
core::Uuid id(std::uint8_t n) {
    core::Uuid u;
    u.bytes[15] = n;
    u.bytes[6] = 0x40;
    return u;
}

// make_address throws on text that is not an IP address, so a mistyped literal ends the test
// instead of giving an empty address.
net::SessionAddress addr(const char* ip, std::uint16_t port) {
    return net::SessionAddress{asio::ip::make_address(ip), port};
}

// The baseline is trusted, has an address and was last seen at 1000 ms. Tests of untrusted or
// ageing entries have to override those fields, as sighting() does.
DeviceEntry entry(std::uint8_t n, std::string name, DeviceState state = DeviceState::Discovered) {
    DeviceEntry e;
    e.uuid = id(n);
    e.name = std::move(name);
    e.app_version = "0.1.0";
    e.addr = addr("10.0.0.1", 4000);
    e.last_seen_ms = 1000;
    e.trusted = true;
    e.os = core::OsKind::Linux;
    e.state = state;
    return e;
}

TEST(DeviceTable, UpsertRules) {
    struct Case {
        DeviceState before;
        const char* announced_name;
        bool republish;
        DeviceState after;
    };
    const Case cases[] = {
        {DeviceState::Discovered, "Desk", false, DeviceState::Discovered},
        {DeviceState::Discovered, "Desk 2", true, DeviceState::Discovered},
        {DeviceState::Offline, "Desk", true, DeviceState::Discovered},
        {DeviceState::Offline, "Desk 2", true, DeviceState::Discovered},
        {DeviceState::Connecting, "Desk", false, DeviceState::Connecting},
        {DeviceState::Authenticating, "Desk", false, DeviceState::Authenticating},
        {DeviceState::Connected, "Desk", false, DeviceState::Connected},
        {DeviceState::Connected, "desk", true, DeviceState::Connected},
        {DeviceState::Reconnecting, "Desk", false, DeviceState::Reconnecting},
    };
    for (const auto& c : cases) {
        DeviceTable table;
        // The known entry differs from the sighting in version, trust and OS, so a merge that
        // copied any of them across would show up below.
        auto known = entry(1, "Desk", c.before);
        known.host = "desk-host";
        known.app_version = "0.0.9";
        known.trusted = true;
        known.os = core::OsKind::MacOs;
        table.emplace(known.uuid, known);

        DeviceEntry seen;
        seen.uuid = known.uuid;
        seen.name = c.announced_name;
        seen.app_version = "0.1.0";
        seen.addr = addr("192.168.5.7", 5123);
        seen.last_seen_ms = 77'000;
        seen.trusted = false;
        seen.os = core::OsKind::Windows;

        const std::string label = std::string(device_state_text(c.before)) + " / " + c.announced_name;
        EXPECT_EQ(upsert_discovered_device(table, seen), c.republish) << label;
        const auto& now = table.at(known.uuid);
        EXPECT_EQ(now.state, c.after) << label;
        EXPECT_EQ(now.name, c.announced_name) << label;
        EXPECT_EQ(now.addr, seen.addr) << label;
        EXPECT_EQ(now.last_seen_ms, 77'000u) << label;
        EXPECT_EQ(now.host, "desk-host") << label;
        EXPECT_EQ(now.app_version, "0.0.9") << label;
        EXPECT_TRUE(now.trusted) << label;
        EXPECT_EQ(now.os, core::OsKind::MacOs) << label;
    }
}

// An unknown uuid is stored exactly as given, here even as Connected and without an address;
// insertion does not reset the state to Discovered. The repeat finds the same name and a state
// that is not Offline, so it returns false.
TEST(DeviceTable, UpsertInsertsNewEntriesUnchanged) {
    DeviceTable table;
    auto e = entry(2, "New", DeviceState::Connected);
    e.addr.reset();
    EXPECT_TRUE(upsert_discovered_device(table, e));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(e.uuid), e);
    // The same announcement again publishes nothing.
    EXPECT_FALSE(upsert_discovered_device(table, e));
}

// Spreads n over bytes 12 to 15, lowest byte first, so numbers above 255 stay distinct: 1000 is
// 0x3e8 and gives 0xe8 in byte 12 and 0x03 in byte 13. Without the mark in byte 0, n = 0x01000000
// would put 1 in byte 15 and equal id(1).
core::Uuid wide_id(std::uint32_t n) {
    core::Uuid u;
    for (std::size_t k = 0; k < 4; ++k) u.bytes[12 + k] = static_cast<std::uint8_t>(n >> (8 * k));
    u.bytes[6] = 0x40;
    u.bytes[0] = 0xd1;  // apart from id()
    return u;
}

// entry(0, ...) gives every sighting the same uuid, so it must be replaced by wide_id(n) before
// the entry is used. The state stays Discovered, which together with the missing trust makes the
// entry evictable.
DeviceEntry sighting(std::uint32_t n, std::uint64_t seen_ms) {
    auto e = entry(0, "Beacon " + std::to_string(n));
    e.uuid = wide_id(n);
    e.trusted = false;
    e.last_seen_ms = seen_ms;
    return e;
}

// A flood of made-up beacons: untrusted sightings are bounded, the one seen longest ago
// making way; trusted computers and those dialled or connected are never evicted.
TEST(DeviceTable, BoundsUntrustedSightingsEvictingTheOldestSeen) {
    DeviceTable table;
    // Kept whatever their age: trusted (idle or offline), and untrusted but busy.
    auto trusted = entry(1, "Trusted");
    trusted.last_seen_ms = 1;
    auto trusted_offline = entry(2, "Trusted offline", DeviceState::Offline);
    trusted_offline.last_seen_ms = 1;
    std::vector<DeviceEntry> kept{trusted, trusted_offline};
    for (const auto state : {DeviceState::Connecting, DeviceState::Authenticating, DeviceState::Connected,
                             DeviceState::Reconnecting}) {
        // kept already holds two entries and grows by one per pass, so the ids run 12, 13, 14, 15
        // and collide with neither 1 and 2 above nor 40 below.
        auto busy = entry(static_cast<std::uint8_t>(10 + kept.size()), "Pairing", state);
        busy.trusted = false;
        // Older than every sighting, which start at 10'000, so eviction by age alone would pick
        // these entries first and fail the test.
        busy.last_seen_ms = 2;
        kept.push_back(busy);
    }
    for (const auto& e : kept) ASSERT_TRUE(upsert_discovered_device(table, e));
    // Sightings seen at shuffled times, one of them offline by now.
    for (std::uint32_t n = 0; n < k_max_discovered_devices; ++n) {
        // Multiplying by 97 and wrapping at the limit mixes the times, so age does not follow
        // insertion order. Sighting 0 gets 10'000, the lowest time possible here. No time repeats
        // unless the limit is a multiple of 97.
        auto e = sighting(n, 10'000 + (n * 97) % k_max_discovered_devices);
        if (n == 5) e.state = DeviceState::Offline;
        ASSERT_TRUE(upsert_discovered_device(table, e));
    }
    ASSERT_EQ(table.size(), kept.size() + k_max_discovered_devices);
    // Refreshing a known one evicts nothing, and makes it the newest.
    auto refreshed = sighting(0, 50'000);
    EXPECT_FALSE(upsert_discovered_device(table, refreshed));
    EXPECT_EQ(table.size(), kept.size() + k_max_discovered_devices);
    // A new trusted computer takes no sighting's place.
    auto newly_trusted = entry(40, "New trusted");
    EXPECT_TRUE(upsert_discovered_device(table, newly_trusted));
    kept.push_back(newly_trusted);
    EXPECT_EQ(table.size(), kept.size() + k_max_discovered_devices);

    // The sighting seen longest ago, looked for the plain way.
    const auto oldest_sighting = [&] {
        std::optional<std::pair<std::uint64_t, core::Uuid>> oldest;
        // Inside this loop the name id means the map key and hides the id() helper.
        for (const auto& [id, e] : table) {
            if (e.trusted || !(e.state == DeviceState::Discovered || e.state == DeviceState::Offline)) continue;
            if (!oldest || e.last_seen_ms < oldest->first) oldest = std::make_pair(e.last_seen_ms, id);
        }
        return oldest->second;
    };
    // The first k_max_discovered_devices rounds push out the initial batch, whose times lie below
    // 61'000, the first time used here. The remaining two thirds push out sightings added by this
    // same loop, so eviction is also tested on its own results.
    for (std::uint32_t n = 1'000; n < 1'000 + 3 * k_max_discovered_devices; ++n) {
        // Has to be looked up before the insert, since afterwards the entry is gone and the scan
        // would return the next oldest.
        const auto gone = oldest_sighting();
        ASSERT_TRUE(upsert_discovered_device(table, sighting(n, 60'000 + n)));
        ASSERT_FALSE(table.contains(gone)) << n;
        ASSERT_TRUE(table.contains(wide_id(n))) << n;
        ASSERT_EQ(table.size(), kept.size() + k_max_discovered_devices) << n;
    }
    // Only the newest sightings are left, beside every kept entry.
    for (const auto& e : kept) EXPECT_EQ(table.at(e.uuid), e) << e.name;
    // Three batches went in and one batch fits, so the last third of the numbers is what must
    // remain.
    for (std::uint32_t n = 1'000 + 2 * k_max_discovered_devices; n < 1'000 + 3 * k_max_discovered_devices; ++n) {
        EXPECT_TRUE(table.contains(wide_id(n))) << n;
    }
    // The refresh only delayed its removal: 50'000 is newer than the rest of the first batch but
    // older than all the sightings from the loop.
    EXPECT_FALSE(table.contains(refreshed.uuid));
}

// Setting a state reports true only for a real change; repeating the value or naming an unknown
// uuid gives false. Neither setter may create an entry for an unknown uuid, which the size checks
// and the final lookup confirm.
TEST(DeviceTable, SetStateAndTrust) {
    DeviceTable table;
    table.emplace(id(1), entry(1, "A"));
    EXPECT_FALSE(set_device_state(table, id(1), DeviceState::Discovered)) << "same value";
    EXPECT_TRUE(set_device_state(table, id(1), DeviceState::Connecting));
    EXPECT_EQ(table.at(id(1)).state, DeviceState::Connecting);
    EXPECT_FALSE(set_device_state(table, id(9), DeviceState::Connecting)) << "unknown uuid";
    EXPECT_EQ(table.size(), 1u);

    set_device_trusted(table, id(1), false);
    EXPECT_FALSE(table.at(id(1)).trusted);
    set_device_trusted(table, id(9), true);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(find_device(table, id(9)), nullptr);
}

// Names compare byte by byte, without regard to language: capitals come before small letters (Z is
// 0x5a, a is 0x61), a name comes before its own extension, and 0xc3 follows all ASCII. A
// locale-aware or case-blind sort would put "alpha" next to "Alpha".
TEST(DeviceTable, SnapshotSortsNamesAsBytes) {
    DeviceTable table;
    std::uint8_t n = 1;
    for (const char* name : {"Beta", "alpha", "Alpha 2", "Alpha", "Zed", "\xc3\x84rger"}) {
        table.emplace(id(n), entry(n, name));
        ++n;
    }
    std::vector<std::string> names;
    for (const auto& e : device_table_snapshot(table)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha 2", "Beta", "Zed", "alpha", "\xc3\x84rger"}));
}

// Sorting by name must be stable: the ten entries called "Same" keep the order in which the table
// iterates them. Otherwise equally named computers could swap places between snapshots.
TEST(DeviceTable, SnapshotKeepsMapOrderForEqualNames) {
    DeviceTable table;
    for (std::uint8_t n = 1; n <= 20; ++n) table.emplace(id(n), entry(n, n % 2 ? "Same" : "Other"));
    std::vector<core::Uuid> same_in_map_order;
    for (const auto& [uuid, e] : table) {
        if (e.name == "Same") same_in_map_order.push_back(uuid);
    }
    std::vector<core::Uuid> same_in_snapshot;
    for (const auto& e : device_table_snapshot(table)) {
        if (e.name == "Same") same_in_snapshot.push_back(e.uuid);
    }
    EXPECT_EQ(same_in_snapshot, same_in_map_order);
}

// Only Discovered and Reconnecting age out, and only after more than 10'000 ms of silence: 15'000
// - 5'000 is exactly the limit and stays, 15'001 goes Offline. In the last row now is before the
// last sighting; a plain unsigned subtraction would wrap to a huge silence, so this case must
// count as not silent.
TEST(DeviceTable, SilentIdleEntriesGoOffline) {
    struct Case {
        DeviceState state;
        std::uint64_t last_seen;
        std::uint64_t now;
        DeviceState after;
    };
    const Case cases[] = {
        {DeviceState::Discovered, 5'000, 15'000, DeviceState::Discovered},  // exactly 10 s
        {DeviceState::Discovered, 5'000, 15'001, DeviceState::Offline},
        {DeviceState::Reconnecting, 5'000, 15'001, DeviceState::Offline},
        {DeviceState::Connecting, 0, 99'000, DeviceState::Connecting},
        {DeviceState::Authenticating, 0, 99'000, DeviceState::Authenticating},
        {DeviceState::Connected, 0, 99'000, DeviceState::Connected},
        {DeviceState::Offline, 0, 99'000, DeviceState::Offline},
        {DeviceState::Discovered, 50'000, 1'000, DeviceState::Discovered},  // clock went back
    };
    for (const auto& c : cases) {
        DeviceTable table;
        auto e = entry(1, "A", c.state);
        e.last_seen_ms = c.last_seen;
        table.emplace(e.uuid, e);
        const bool changed = mark_silent_devices_offline(table, c.now);
        EXPECT_EQ(table.at(e.uuid).state, c.after) << device_state_text(c.state) << " at " << c.now;
        // The result means that a state changed, so a row that was already Offline expects false.
        EXPECT_EQ(changed, c.after != c.state) << device_state_text(c.state) << " at " << c.now;
    }
}

// The session address joins the IP the announcement came from with the port inside it, and IPv6 is
// printed in brackets. Host stays empty, and time and trust come from the caller. OS names must
// match exactly: "windows" is known, "Linux" falls back to Unknown.
TEST(DeviceTable, EntryFromDiscovery) {
    net::DiscoveryEvent ev{{id(4), "Studio", "windows", "0.2.0", 6100}, asio::ip::make_address("2001:db8::5")};
    auto e = entry_from_discovery(ev, 123'456, true);
    EXPECT_EQ(e.name, "Studio");
    EXPECT_EQ(e.host, "");
    EXPECT_EQ(e.app_version, "0.2.0");
    ASSERT_TRUE(e.addr);
    EXPECT_EQ(e.addr->to_string(), "[2001:db8::5]:6100");
    EXPECT_EQ(e.uuid, id(4));
    EXPECT_EQ(e.last_seen_ms, 123'456u);
    EXPECT_TRUE(e.trusted);
    EXPECT_EQ(e.os, core::OsKind::Windows);
    EXPECT_EQ(e.state, DeviceState::Discovered);

    ev.announcement.os = "Linux";  // case matters
    EXPECT_EQ(entry_from_discovery(ev, 0, false).os, core::OsKind::Unknown);
}

// Each row joins a table entry with its settings, its layout place and the extension target. This
// computer spans x 0 to 1920 and the neighbour starts at 1920, so they touch and the side is
// Right. The place at 10000, 10000 touches nothing, so that row is placed but has no side.
TEST(DeviceList, RowsCarrySettingsPlacementAndExtension) {
    const core::Uuid self = id(100);
    DeviceTable table;
    table.emplace(id(1), entry(1, "Right neighbour", DeviceState::Connected));
    table.emplace(id(2), entry(2, "Far away"));
    table.emplace(id(3), entry(3, "Not placed"));

    Config config;
    config.layout.revision = 3;
    config.layout.places[self] = {0, 0, 1920, 1080};
    config.layout.places[id(1)] = {1920, 0, 1920, 1080};
    config.layout.places[id(2)] = {10000, 10000, 1920, 1080};
    DeviceSettings custom;
    custom.pointer_gain = 2.5;
    custom.scroll_natural = true;
    // Settings are keyed by the uuid as text, unlike places, which use the Uuid itself. Devices
    // without an entry get default settings.
    config.devices[id(3).to_string()] = custom;

    auto rows = build_device_list(table, config, self, id(2));
    ASSERT_EQ(rows.size(), 3u);
    // Snapshot order: by name.
    EXPECT_EQ(rows[0].entry.name, "Far away");
    EXPECT_EQ(rows[1].entry.name, "Not placed");
    EXPECT_EQ(rows[2].entry.name, "Right neighbour");

    EXPECT_TRUE(rows[0].placed);
    EXPECT_FALSE(rows[0].side);
    EXPECT_TRUE(rows[0].extending);
    EXPECT_EQ(rows[0].settings, DeviceSettings{});

    EXPECT_FALSE(rows[1].placed);
    EXPECT_FALSE(rows[1].side);
    EXPECT_FALSE(rows[1].extending);
    EXPECT_EQ(rows[1].settings, custom);

    EXPECT_TRUE(rows[2].placed);
    EXPECT_EQ(rows[2].side, core::Edge::Right);
    EXPECT_EQ(rows[2].entry, table.at(id(1)));

    for (const auto& r : build_device_list(table, config, self, std::nullopt)) EXPECT_FALSE(r.extending);
}

// The sample has six Connected, three Discovered and two Offline devices. None has an address, and
// all were last seen at t0, so ageing hits the three Discovered ones together.
TEST(DemonstrationDevices, ElevenInOrderThenIdleOnesExpire) {
    struct Want {
        const char* name;
        const char* host;
        core::OsKind os;
        DeviceState state;
        bool trusted;
    };
    const Want want[] = {
        {"Windows Gaming PC", "windows-gaming-pc", core::OsKind::Windows, DeviceState::Connected, true},
        {"Studio Display Mac", "studio-display-mac", core::OsKind::MacOs, DeviceState::Connected, true},
        {"Ubuntu Laptop", "ubuntu-laptop", core::OsKind::Linux, DeviceState::Connected, true},
        {"Render Node 01", "render-node-01", core::OsKind::Linux, DeviceState::Connected, true},
        {"Render Node 02", "render-node-02", core::OsKind::Linux, DeviceState::Connected, true},
        {"Reception PC", "reception-pc", core::OsKind::Windows, DeviceState::Discovered, true},
        {"Test Bench Win11", "test-bench-win11", core::OsKind::Windows, DeviceState::Discovered, true},
        {"Kiosk Pi", "kiosk-pi", core::OsKind::Linux, DeviceState::Offline, true},
        {"Design MacBook", "design-macbook", core::OsKind::MacOs, DeviceState::Connected, true},
        {"QA Surface", "qa-surface", core::OsKind::Windows, DeviceState::Offline, true},
        {"Unknown Laptop", "unknown-laptop", core::OsKind::Linux, DeviceState::Discovered, false},
    };
    const std::uint64_t t0 = 1'700'000'000'000;
    auto demo = demonstration_devices(t0);
    ASSERT_EQ(demo.size(), std::size(want));
    std::set<core::Uuid> ids;
    for (std::size_t i = 0; i < demo.size(); ++i) {
        const auto& d = demo[i];
        EXPECT_EQ(d.name, want[i].name);
        EXPECT_EQ(d.host, want[i].host);
        EXPECT_EQ(d.os, want[i].os) << d.name;
        EXPECT_EQ(d.state, want[i].state) << d.name;
        EXPECT_EQ(d.trusted, want[i].trusted) << d.name;
        EXPECT_EQ(d.app_version, "0.1.0");
        EXPECT_FALSE(d.addr);
        EXPECT_EQ(d.last_seen_ms, t0);
        EXPECT_EQ(d.uuid.bytes[6] >> 4, 4) << "version 4";
        // The top two bits of byte 8 must be 10, so values from 0x80 to 0xbf pass: 0x9c & 0xc0 is
        // 0x80.
        EXPECT_EQ(d.uuid.bytes[8] & 0xc0, 0x80) << "RFC 4122 variant";
        ids.insert(d.uuid);
    }
    // Eleven ids from the first call plus eleven from this one make 22 only if none repeats,
    // within a call or across both.
    for (const auto& d : demonstration_devices(t0)) ids.insert(d.uuid);
    EXPECT_EQ(ids.size(), 22u) << "every call makes fresh UUIDs";

    DeviceTable table;
    for (auto& d : demo) upsert_discovered_device(table, d);
    ASSERT_EQ(table.size(), 11u);
    // At t0 + 10'000 the silence equals the limit and nothing changes; one millisecond later the
    // three Discovered devices join the two that were Offline from the start, giving five names.
    EXPECT_FALSE(mark_silent_devices_offline(table, t0 + 10'000));
    EXPECT_TRUE(mark_silent_devices_offline(table, t0 + 10'001));
    std::set<std::string> offline;
    for (const auto& [uuid, e] : table) {
        if (e.state == DeviceState::Offline) offline.insert(e.name);
    }
    EXPECT_EQ(offline, (std::set<std::string>{"Reception PC", "Test Bench Win11", "Kiosk Pi", "QA Surface",
                                              "Unknown Laptop"}));
}

}  // namespace
}  // namespace tandemdesk::app
