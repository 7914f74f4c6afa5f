#pragma once

// The selection walk: turns the paths of a copy or a drag into the manifest a transfer
// offers (relative names and sizes of the regular files in stream order, the folders
// nothing lands in) and the local path of each file. One blocking pass that follows no
// symbolic link; run it on the blocking pool or the clipboard watcher thread, never on
// the core task. Log target "tandemdesk_app::transfer::walk".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandemdesk::app {

// What a drag may carry; a copy of files allows the manifest limits instead.
inline constexpr std::uint64_t k_drag_walk_items = 1'000;
inline constexpr std::uint64_t k_drag_walk_name_bytes = 40'000;
// A folder at this depth (the selected folders have depth 1) ends the walk.
inline constexpr std::uint64_t k_walk_depth_limit = 16;

struct WalkedSelection {
    std::vector<std::string> names;  // "/"-separated, starting with the selected item's name
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;  // folders in which nothing was taken
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;  // local path, size; one per name
    std::uint64_t total_bytes = 0;
    friend bool operator==(const WalkedSelection&, const WalkedSelection&) = default;
};

// Walks `paths` in order, folders last-pushed first, each folder's entries in byte order
// of their names. Sizes are those seen now; the sender reads exactly these. The failure
// is the user-facing sentence.
std::expected<WalkedSelection, std::string> walk_selection(const std::vector<std::filesystem::path>& paths,
                                                           std::uint64_t item_limit, std::uint64_t name_byte_limit);

// Adds `added` to the running `name_bytes` first, then checks the item count (files and
// dirs so far, before the one being added) and the name bytes against the limits.
std::optional<std::string> check_walk_limits(std::uint64_t item_limit, std::uint64_t name_byte_limit,
                                             std::uint64_t files, std::uint64_t dirs, std::uint64_t& name_bytes,
                                             std::uint64_t added);

}  // namespace tandemdesk::app
