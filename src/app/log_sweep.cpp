// The start-up sweep that deletes the oldest log files while they pass the 256 MiB budget.
#include "app/log_sweep.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/daily_log_writer.hpp"
#include "core/packet_text.hpp"

namespace tandemdesk::app {

std::optional<LogFolder> LogFolder::open(const std::filesystem::path& dir) {
    ::DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    return LogFolder(d, dir);
}

LogFolder::~LogFolder() {
    if (dir_ != nullptr) ::closedir(dir_);
}

LogFolder::LogFolder(LogFolder&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

LogFolder& LogFolder::operator=(LogFolder&& other) noexcept {
    // Without this check a self-assignment would close the handle it is about to keep.
    if (this != &other) {
        if (dir_ != nullptr) ::closedir(dir_);
        dir_ = std::exchange(other.dir_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::optional<LogFileEntry> next_log_file(LogFolder& folder) {
    while (folder.dir_ != nullptr) {
        const ::dirent* entry = ::readdir(folder.dir_);
        if (entry == nullptr) {
            // The end, or an error we cannot step past: either way nothing more comes.
            ::closedir(folder.dir_);
            // Makes later calls return none at once and keeps the destructor from closing the
            // handle a second time.
            folder.dir_ = nullptr;
            break;
        }
        const std::string_view raw(entry->d_name);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
        if (!core::text::lossy_utf8(bytes).starts_with(k_log_file_prefix)) continue;
        // Looked up relative to the open handle, so the name is resolved in the folder being read
        // even if its path has since come to mean another.
        struct stat st{};
        if (::fstatat(::dirfd(folder.dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        // Cast to unsigned, a negative time would become a huge one and sort as the newest file.
        if (st.st_mtim.tv_sec < 0) continue;
        // The path is built from the raw name, not the repaired text, which might name no existing
        // file.
        return LogFileEntry{static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                            static_cast<std::uint32_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_size),
                            folder.path_ / std::string(raw)};
    }
    return std::nullopt;
}

bool remove_log_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A file that is already gone gives false without an error, so it is not counted as deleted.
    return std::filesystem::remove(path, ec) && !ec;
}

std::size_t sweep_logs(const std::filesystem::path& dir, const LogFileRemover& remove) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto folder = LogFolder::open(dir);
    if (!folder) return 0;

    std::vector<LogFileEntry> entries;
    std::uint64_t total = 0;
    // Everything is listed before anything is deleted, because the total and the age order need
    // the full set.
    while (auto entry = next_log_file(*folder)) {
        total += entry->size;
        entries.push_back(std::move(*entry));
    }
    if (total <= k_log_budget_bytes) return 0;

    // Stable: files with the same time go in the folder's order.
    std::stable_sort(entries.begin(), entries.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
        return std::pair(a.mtime_sec, a.mtime_nsec) < std::pair(b.mtime_sec, b.mtime_nsec);
    });
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        if (total <= k_log_budget_bytes) break;
        // The size stays in the total, so newer files go instead. With 100, 90 and 80 MiB, oldest
        // first, deleting the first leaves 170 and ends the loop; if it cannot be deleted, the
        // second goes and leaves 180.
        if (!remove(entry.path)) continue;
        ++removed;
        total -= std::min(total, entry.size);
    }
    return removed;
}

}  // namespace tandemdesk::app
