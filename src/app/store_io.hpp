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

// The whole contents of a regular file as UTF-8 text; none when it is missing, cannot
// be opened or read, is no regular file (a folder, a pipe) or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Wall-clock time since the Unix epoch; 0 before the epoch.
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

}  // namespace tandemdesk::app
