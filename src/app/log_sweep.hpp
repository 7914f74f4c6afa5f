#pragma once

// The start-up sweep of the log folder: while the log files hold more than the log
// budget, the oldest (by modification time) are deleted. It runs before logging is set
// up and logs nothing itself; the program entry hands the count to install_logging.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <dirent.h>

namespace tandemdesk::app {

inline constexpr std::uint64_t k_log_budget_bytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t k_log_budget_mb = 256;

struct LogFileEntry {
    std::uint64_t mtime_sec = 0;  // since the Unix epoch
    std::uint32_t mtime_nsec = 0;
    std::uint64_t size = 0;
    std::filesystem::path path;
};

// An opened folder, read entry by entry. Move-only; closes the folder when dropped.
class LogFolder {
public:
    static std::optional<LogFolder> open(const std::filesystem::path& dir);
    ~LogFolder();
    LogFolder(LogFolder&& other) noexcept;
    LogFolder& operator=(LogFolder&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }

private:
    LogFolder(::DIR* dir, std::filesystem::path path) : dir_(dir), path_(std::move(path)) {}
    friend std::optional<LogFileEntry> next_log_file(LogFolder& folder);

    ::DIR* dir_ = nullptr;  // null once exhausted
    std::filesystem::path path_;
};

// The next entry that is a log file: its name, read as UTF-8 with bad sequences
// replaced, starts with "tandemdesk.log"; it is a regular file itself (a symbolic link
// is not followed); its metadata can be read and its time is not before the epoch.
// Other entries are skipped silently. Once exhausted, always none.
std::optional<LogFileEntry> next_log_file(LogFolder& folder);

// Deletes one file; true on success. Injected by tests to make deletes fail.
using LogFileRemover = std::function<bool(const std::filesystem::path&)>;
bool remove_log_file(const std::filesystem::path& path);

// Creates the folder (parents too; a failure is ignored), then deletes the oldest log
// files while they hold more than k_log_budget_bytes. Files that cannot be deleted are
// passed over. Returns the number deleted; 0 when the folder cannot be opened.
std::size_t sweep_logs(const std::filesystem::path& dir, const LogFileRemover& remove = remove_log_file);

}  // namespace tandemdesk::app
