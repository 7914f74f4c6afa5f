#pragma once

// Small file and text helpers shared by the stores.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::app {

bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A path as shown in logs and messages.
std::string display_path(const std::filesystem::path& path);

struct StoreReadOptions {
    // For keys and trust: a file that the group or others may read or write is reset to
    // 0600 with a WARN before it is read.
    bool owner_only = false;
    // Contents that are not valid UTF-8 make the file unreadable.
    bool utf8 = true;
};

struct StoreFileRead {
    enum class Found {
        Missing,     // nothing at the path (nor a folder above it)
        Contents,    // `bytes` holds the whole file
        Unreadable,  // something is there but could not be read: `why` says what
    };
    Found found = Found::Missing;
    std::string bytes;
    std::string why;
};

// One read of a store file; never blocks on a pipe in its place. Logs only the WARN of
// `owner_only` (target "tandemdesk_app::config_store").
StoreFileRead read_store_file(const std::filesystem::path& path, StoreReadOptions options = {});

// The whole contents of a regular file as UTF-8 text; none when it is missing, cannot
// be opened or read, is no regular file (a folder, a pipe) or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Wall-clock time since the Unix epoch; 0 before the epoch.
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

}  // namespace tandemdesk::app
