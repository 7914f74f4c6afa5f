#pragma once

// Landing received files: moving the top-level entries of a received tree into the drop
// folder under free names. Runs on the clipboard watcher thread; blocking.
//
// A name already taken gets the next free number ("a.txt" → "a (2).txt"). The move is a
// rename that never replaces (a file made after the look is kept and the next number
// taken); across file systems the entry is copied to a hidden temporary name in the drop
// folder and renamed into place only once complete, so a failed copy never leaves a
// truncated file under the real name.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/messages/core_sources.hpp"

namespace tandemdesk::app {

using LandEntries = std::vector<std::pair<std::string, std::filesystem::path>>;  // name, source
using NotifyDesktop = std::function<void(std::string_view title, std::string_view body)>;

// Moves each entry into `drop_dir` (made with its parents), then clears the emptied staging
// folders above the first source, logs "dropped files landed" and shows "Tandemdesk — files
// received". A failure stops the landing: WARN "cannot land dropped files: {}", no
// notification; what moved stays in the drop folder, the rest in staging.
LandedFiles land_files(const std::filesystem::path& drop_dir, const LandEntries& entries,
                       const NotifyDesktop& notify);

// Copies the folder `source` to `destination` (made with its parents): sub-folders by
// recursion, regular files copied, links and other entries skipped. The first error ends
// the copy and is returned.
std::error_code copy_folder_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// The name tried after `name` is taken: "{stem} ({n}).{ext}", or "{name} ({n})" when the
// only "." is the first character or there is none.
std::string numbered_name(std::string_view name, unsigned n);

namespace land_detail {
// The rename that lands an entry: never replaces what is at `to` (EEXIST then). Tests
// swap it to fake another file system or a file that appears just before the rename.
using RenameNoReplace = std::function<std::error_code(const std::filesystem::path& from,
                                                      const std::filesystem::path& to)>;
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
LandedFiles land_files(const std::filesystem::path& drop_dir, const LandEntries& entries, const NotifyDesktop& notify,
                       const RenameNoReplace& rename);
}  // namespace land_detail

}  // namespace tandemdesk::app
