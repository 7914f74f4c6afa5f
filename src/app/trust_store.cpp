// The trusted computers in trusted_devices.toml: reading, writing and the key check.
#include "app/trust_store.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/store_io.hpp"
#include "app/toml_read.hpp"
#include "app/toml_writer.hpp"
#include "net/identity.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_target = "tandemdesk_app::trust_store";
constexpr std::string_view k_file_name = "trusted_devices.toml";

using toml_read::Read;

// The index handed to the callback follows the order of the field list: 0 is name, 1 is
// public_key, 2 is added_at_ms. Reordering the list without changing the tests on i would put
// values in the wrong members.
Read<TrustedDevice> read_entry(const toml::node& node, std::string_view key) {
    TrustedDevice d;
    auto r = toml_read::read_record(
        node, key, {{"name", true}, {"public_key", true}, {"added_at_ms", true}},
        [&](std::size_t i, const toml::node& v) -> Read<void> {
            if (i == 2) {
                // The lower bound of 0 turns a negative time into an error here, before the cast
                // below could make it a huge unsigned number.
                auto n = toml_read::as_integer(v, "added_at_ms", 0, std::numeric_limits<std::int64_t>::max());
                if (!n) return std::unexpected(n.error());
                d.added_at_ms = static_cast<std::uint64_t>(*n);
                return {};
            }
            auto s = toml_read::as_string(v, i == 0 ? "name" : "public_key");
            if (!s) return std::unexpected(s.error());
            (i == 0 ? d.name : d.public_key) = std::move(*s);
            return {};
        });
    if (!r) return std::unexpected(r.error());
    return d;
}

}  // namespace

std::optional<TrustedDevice> TrustStore::get(const core::DeviceId& id) const {
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

// The given key is encoded and compared as text, so a stored key with the right digits in upper
// case does not match. An id without an entry gives false, the same answer as a wrong key.
bool TrustStore::key_matches(const core::DeviceId& id, std::span<const std::uint8_t> public_key) const {
    auto it = devices_.find(id);
    return it != devices_.end() && it->second.public_key == net::hex_encode(public_key);
}

void TrustStore::trust(const core::DeviceId& id, std::string name, std::span<const std::uint8_t> public_key) {
    // Clamped so that the store stays writable whatever the clock says.
    auto now = std::min(unix_millis_now(), k_max_saved_integer);
    // An existing entry is replaced whole, so its old name, key and time are gone. The map changes
    // before the save, and a failed save is only logged, so the new trust then holds in memory for
    // this run.
    devices_[id] = TrustedDevice{std::move(name), net::hex_encode(public_key), now};
    save_trusted_devices(*this);
}

bool TrustStore::forget(const core::DeviceId& id) {
    // An unknown id returns before the save, so the file is not rewritten for nothing.
    if (devices_.erase(id) == 0) return false;
    save_trusted_devices(*this);
    return true;
}

// All or nothing: the first bad id or entry fails the whole text and the entries read before it
// are dropped. Text without `devices` is valid and gives an empty map.
std::expected<TrustedDevices, std::string> deserialize_trusted_devices(std::string_view text) {
    auto doc = toml_read::parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    TrustedDevices out;
    const auto* devices_node = doc->get("devices");
    if (devices_node == nullptr) return out;
    const auto* devices = devices_node->as_table();
    if (!devices) {
        return std::unexpected(fmt::format("invalid type for `devices`{}: {}, expected a table",
                                           toml_read::position(*devices_node), toml_read::kind_name(*devices_node)));
    }
    for (const auto& [key, node] : *devices) {
        auto id = core::Uuid::parse(key.str());
        if (!id) {
            return std::unexpected(
                fmt::format("invalid device id `{}`{}", key.str(), toml_read::position(node)));
        }
        auto entry = read_entry(node, key.str());
        if (!entry) return std::unexpected(entry.error());
        // If two keys parse to the same id, the one visited later replaces the earlier.
        out[*id] = std::move(*entry);
    }
    return out;
}

std::expected<std::string, StoreError> serialize_trusted_devices(const TrustedDevices& devices) {
    TomlWriter w;
    // The loop writes no header when there are no entries, so the empty table is written here.
    // With entries, each header names `devices` as its parent.
    if (devices.empty()) w.header({"devices"});
    for (const auto& [id, d] : devices) {
        auto key = id.to_string();
        w.header({"devices", key});
        w.string_value("name", d.name);
        w.string_value("public_key", d.public_key);
        // A time the writer refuses fails the whole text, so the save stops before the file is
        // touched rather than leaving out one entry.
        if (auto r = w.uint_value("added_at_ms", d.added_at_ms); !r) {
            return std::unexpected(StoreError::invalid_data(r.error()));
        }
    }
    return w.take();
}

TrustStore load_trust_store() { return load_trust_store_from(config_dir() / k_file_name); }

TrustStore load_trust_store_from(const fs::path& path) {
    auto read = read_store_file(path, {.owner_only = true});
    // The empty store keeps the path, so the first trust() writes the file there.
    if (read.found == StoreFileRead::Found::Missing) return TrustStore(path);
    if (read.found == StoreFileRead::Found::Unreadable) {
        // Set aside, or else held: a trust change must not write over entries never read.
        set_aside_unreadable(path, read.why, "starting with none trusted");
        return TrustStore(path);
    }
    auto devices = deserialize_trusted_devices(read.bytes);
    if (!devices) {
        rt::log::error(k_target, fmt::format("corrupt trust store, starting with none trusted: {}", devices.error()));
        // This comes before the empty store is handed out, because the next trust() saves to the
        // same path and would replace the old text.
        preserve_corrupt_file(path);
        return TrustStore(path);
    }
    return TrustStore(path, std::move(*devices));
}

void save_trusted_devices(const TrustStore& store) {
    // The lambda brings the failures of serializing, making the folder and writing into one
    // result, so a single log line below covers them all.
    auto saved = [&]() -> std::expected<void, StoreError> {
        auto text = serialize_trusted_devices(store.devices());
        if (!text) return std::unexpected(text.error());
        // A bare file name has an empty parent, and then there is no folder to make.
        if (auto parent = store.path().parent_path(); !parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(StoreError{ec, {}});
        }
        return write_file_atomic(store.path(), *text);
    }();
    if (!saved) rt::log::error(k_target, fmt::format("failed to save trust store: {}", saved.error().text()));
}

}  // namespace tandemdesk::app
