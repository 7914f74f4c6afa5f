#pragma once

// The self-update: the release is checked again, its manifest signature verified,
// the archive fetched with curl, its SHA-256 checked, unpacked with tar into a
// private staging folder, and the executable replaced by rename and started. Every
// failure before the rename leaves the installed program untouched. Blocking: one
// blocking-pool thread for the whole update.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "app/service_settings.hpp"
#include "app/service/update_check.hpp"

namespace tandemdesk::app {

// The signed data's domain text: exactly 29 bytes, shared with the release tooling.
inline constexpr std::string_view k_manifest_domain = "tandemdesk update manifest v2";
static_assert(k_manifest_domain.size() == 29);

// Each item as its u64 little-endian length and its bytes: the domain text, version,
// tag, url, name, size (8 bytes), sha256, published_at (8 bytes).
std::vector<std::uint8_t> signed_manifest_data(const UpdateManifest& manifest, std::uint64_t published_at);

// True when sig2 (trimmed, URL-safe Base64 of 64 bytes) verifies against one of the keys.
bool manifest_signature_verifies(const UpdateManifest& manifest, const std::vector<UpdateKey>& keys);

// The user's cache folder: XDG_CACHE_HOME when absolute, else HOME (or the account's
// home folder) joined with ".cache". None when no home folder is known.
std::optional<std::filesystem::path> user_cache_dir();

// "update-{pid}" under the cache folder's "Tandemdesk".
std::filesystem::path staging_dir_for(const std::filesystem::path& cache_dir, pid_t pid);

// Removes the "update-{pid}" folders under `cache_dir`/Tandemdesk whose process no
// longer runs. Returns how many were removed.
std::size_t remove_stale_staging_dirs(const std::filesystem::path& cache_dir);

// SHA-256 of the file as 64 lower-case hex digits, compared byte for byte.
std::optional<UpdateError> verify_download(const std::filesystem::path& file, std::string_view expected);

struct SelfUpdateInputs {
    std::string base_url;
    std::vector<UpdateKey> keys;
    // The executable that is replaced; none: this process's own (/proc/self/exe).
    std::optional<std::filesystem::path> target;
    // The cache folder; none: user_cache_dir().
    std::optional<std::filesystem::path> cache_dir;
    std::string build_tag;
    std::function<void(std::string)> status;  // progress texts
};

// The whole update; none on success (the new executable has been started), else the
// failure text.
std::optional<std::string> self_update(const SelfUpdateInputs& inputs);

}  // namespace tandemdesk::app
