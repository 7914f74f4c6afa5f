// The log file writer: one file per local day, the oldest dated files pruned past seven.
#include "app/daily_log_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tandemdesk::app {

namespace {

// Uses localtime_r, which fills the caller's struct, because plain localtime shares one buffer
// between threads.
std::tm local_tm(LogClock::time_point stamp) {
    const std::time_t t = LogClock::to_time_t(std::chrono::floor<std::chrono::seconds>(stamp));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// The local civil day as one number (20250307), for telling days apart.
int day_key(const std::tm& tm) { return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday; }

// "<prefix>.DDDD-DD-DD": the files this writer made, the only ones its limit counts.
bool is_dated_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    auto rest = name.substr(prefix.size());
    // The length must match exactly: with prefix "app", "app.2025-03-07" leaves 11 characters and
    // passes, while "app.2025-03-07.gz" is left alone. Only the shape is checked, not whether the
    // date exists.
    if (rest.size() != 11 || rest[0] != '.') return false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const bool dash = i == 5 || i == 8;
        // The cast is needed because isdigit is undefined for negative char values.
        if (dash ? rest[i] != '-' : !std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
    return true;
}

// Failing to open the directory is an error, but a failure partway through ends the listing with
// the names found so far. The order is whatever the directory gives.
std::expected<std::vector<std::string>, std::string> dated_files(const std::filesystem::path& dir,
                                                                 std::string_view prefix) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        if (!is_dated_name(name, prefix)) continue;
        struct stat st{};
        // lstat does not follow links, so a symbolic link with a dated name is neither counted nor
        // pruned.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::string daily_log_file_name(std::string_view prefix, LogClock::time_point stamp) {
    const auto tm = local_tm(stamp);
    // Zero padding keeps text order equal to date order, which prune relies on when it sorts.
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::expected<std::unique_ptr<DailyLogWriter>, std::string> DailyLogWriter::create(
    std::filesystem::path dir, std::string prefix, std::optional<std::size_t> max_files) {
    // A slash would make the file name reach into another directory.
    if (prefix.empty() || prefix.find('/') != std::string::npos) {
        return std::unexpected(fmt::format("invalid log file prefix \"{}\"", prefix));
    }
    if (max_files) {
        if (*max_files == 0) return std::unexpected(std::string("a file limit of 0 keeps no log file"));
        // A trial listing whose names are discarded: a directory that cannot be listed could not
        // be pruned, so creation fails here and open_log_file_writer can fall back to no limit.
        if (auto listed = dated_files(dir, prefix); !listed) return std::unexpected(listed.error());
    }
    return std::unique_ptr<DailyLogWriter>(new DailyLogWriter(std::move(dir), std::move(prefix), max_files));
}

DailyLogWriter::DailyLogWriter(std::filesystem::path dir, std::string prefix, std::optional<std::size_t> max_files)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_files_(max_files) {}

DailyLogWriter::~DailyLogWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

void DailyLogWriter::write(LogClock::time_point stamp, std::string_view line) {
    // localtime_r for each line, not day bounds from mktime: mktime re-reads the zone
    // and would race with every thread formatting a time stamp.
    const int day = day_key(local_tm(stamp));
    // Any change of day switches files, including a step back when the clock is corrected. After a
    // failed open file_ stays null, so the next line tries again and lines are lost until an open
    // succeeds.
    if (file_ == nullptr || day != day_) open_for(stamp, day);
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
}

void DailyLogWriter::flush() {
    if (file_ != nullptr) std::fflush(file_);
}

void DailyLogWriter::open_for(LogClock::time_point stamp, int day) {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    day_ = day;
    current_path_ = dir_ / daily_log_file_name(prefix_, stamp);
    // O_APPEND continues the day's file after a restart, mode 0600 gives a new file to its owner
    // alone, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(current_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
    // must be closed by hand.
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
        ::close(fd);
        return;
    }
    // Runs after the open so that the new file counts towards the limit. With a limit of 7 and
    // seven older files, today's makes eight and the oldest goes.
    prune();
}

void DailyLogWriter::prune() {
    if (!max_files_) return;
    auto listed = dated_files(dir_, prefix_);
    // Pruning is best effort: a failed listing leaves the old files until the next open.
    if (!listed) return;
    auto& names = *listed;
    if (names.size() <= *max_files_) return;
    // The date in the name sorts as text; the file in use is counted but never deleted.
    std::sort(names.begin(), names.end());
    const auto current = current_path_.filename().string();
    std::size_t excess = names.size() - *max_files_;
    for (const auto& name : names) {
        if (excess == 0) break;
        // Skipping the current file does not lower the excess, so the next oldest is removed
        // instead. This matters when the clock went back and the current file sorts first.
        if (name == current) continue;
        std::error_code ec;
        std::filesystem::remove(dir_ / name, ec);
        // Counted even when the removal failed, so a newer file is not deleted in place of one
        // that could not be.
        --excess;
    }
}

std::expected<std::unique_ptr<LineWriter>, std::string> build_daily_log_writer(const std::filesystem::path& dir,
                                                                                std::optional<std::size_t> max_files) {
    auto made = DailyLogWriter::create(dir, std::string(k_log_file_prefix), max_files);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<LineWriter>(std::move(*made));
}

std::expected<std::unique_ptr<LineWriter>, std::string> open_log_file_writer(const std::filesystem::path& dir,
                                                                              const FileWriterBuilder& build) {
    // The limited writer comes first; if it fails, a writer without a limit is tried, which skips
    // the listing and never prunes. If both fail, the error carries both reasons.
    auto limited = build(dir, k_log_files_kept);
    if (limited) return limited;
    auto unlimited = build(dir, std::nullopt);
    if (unlimited) return unlimited;
    return std::unexpected(fmt::format("{}; without a file limit: {}", limited.error(), unlimited.error()));
}

}  // namespace tandemdesk::app
