#pragma once

// Cleaning of file and folder names that arrive from other machines, before anything is
// created on disk. Pure text functions: nothing here touches the file system.
//
// Input is taken as bytes that should be UTF-8. Each ill-formed sequence (its maximal
// invalid subpart) is replaced by U+FFFD before cleaning, the same display form the rest
// of the program uses for bad bytes, so every returned name is valid UTF-8.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::core {

// Device names that some file systems refuse as a stem, whatever the case.
inline constexpr std::array<std::string_view, 22> k_reserved_file_stems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

inline constexpr std::size_t k_max_file_name_bytes = 200;
inline constexpr std::size_t k_max_path_components = 16;
inline constexpr std::string_view k_fallback_file_name = "received-file";

struct NamedCount {
    std::string name;
    std::uint64_t amount = 0;
    friend bool operator==(const NamedCount&, const NamedCount&) = default;
};
using NamedCounts = std::vector<NamedCount>;

// A safe, non-empty single path component of at most 200 bytes.
std::string sanitize_file_name(std::string_view name);

// The cleaned components of a relative path, or none when the path must be refused.
std::optional<std::vector<std::string>> sanitize_relative_path(std::string_view path);

// The text before the first '/', or none when that is empty.
std::optional<std::string> first_path_component(std::string_view path);

// Adds `amount` to the entry called `name` (saturating), or appends a new entry.
void add_named_count(NamedCounts& list, std::string_view name, std::uint64_t amount);

// Text helpers shared with other parsers of outside text.
std::string to_valid_utf8(std::string_view bytes);
bool is_white_space(char32_t c);
// Trims Unicode white space from both ends; bytes that are not valid UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace tandemdesk::core
