#pragma once

// The computers this one trusts, kept in trusted_devices.toml. Owned by the core task
// and touched only there. Log target "tandemdesk_app::trust_store".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/config_store.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

struct TrustedDevice {
    std::string name;
    std::string public_key;  // hex_encode of the static key: 64 lowercase digits as written
    std::uint64_t added_at_ms = 0;

    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

using TrustedDevices = std::map<core::DeviceId, TrustedDevice>;

class TrustStore {
public:
    TrustStore() = default;
    explicit TrustStore(std::filesystem::path path, TrustedDevices devices = {})
        : path_(std::move(path)), devices_(std::move(devices)) {}

    const std::filesystem::path& path() const { return path_; }
    const TrustedDevices& devices() const { return devices_; }

    bool is_trusted(const core::DeviceId& id) const { return devices_.contains(id); }
    std::optional<TrustedDevice> get(const core::DeviceId& id) const;
    // True when there is an entry whose key text equals hex_encode(public_key) exactly.
    bool key_matches(const core::DeviceId& id, std::span<const std::uint8_t> public_key) const;

    // Adds or replaces the entry, stamped with the current time, then saves.
    void trust(const core::DeviceId& id, std::string name, std::span<const std::uint8_t> public_key);
    // Removes the entry and saves; false (and nothing written) when there was none.
    bool forget(const core::DeviceId& id);

private:
    std::filesystem::path path_;
    TrustedDevices devices_;
};

// Loads config_dir()/trusted_devices.toml (or the given file): missing gives an empty
// store silently; unreadable (no permission, a folder, not UTF-8) or unparsable is
// logged, set aside, and gives an empty store. A file open to other users is reset to
// 0600 with a WARN.
TrustStore load_trust_store();
TrustStore load_trust_store_from(const std::filesystem::path& path);

// Writes the store; a failure is logged and the store in memory keeps its entries.
void save_trusted_devices(const TrustStore& store);

std::expected<TrustedDevices, std::string> deserialize_trusted_devices(std::string_view text);
std::expected<std::string, StoreError> serialize_trusted_devices(const TrustedDevices& devices);

}  // namespace tandemdesk::app
