#pragma once

// The log file writer: one file per local day, "<prefix>.YYYY-MM-DD" in the log folder,
// appended to. The day of a line is the day of its time stamp, so a test can write a
// week's lines in a moment. When a day's file is opened (at the first line and at each
// change of day) the oldest dated files of the prefix beyond the limit are deleted.
//
// Used by one thread at a time (the background writer's thread); not thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::app {

inline constexpr std::string_view k_log_file_prefix = "tandemdesk.log";
inline constexpr std::size_t k_log_files_kept = 7;

using LogClock = std::chrono::system_clock;

// Where formatted lines go in the end. Called from the background writer's thread only.
class LineWriter {
public:
    virtual ~LineWriter() = default;
    // `line` ends without a line feed; `stamp` is the time the line was logged.
    virtual void write(LogClock::time_point stamp, std::string_view line) = 0;
    // Called after each batch of lines, so nothing waits in a buffer while the queue is idle.
    virtual void flush() {}
};

// "<prefix>.YYYY-MM-DD" for the local day of `stamp`.
std::string daily_log_file_name(std::string_view prefix, LogClock::time_point stamp);

class DailyLogWriter final : public LineWriter {
public:
    // Fails when the prefix is empty or holds a '/', or, with a limit, when the folder
    // cannot be listed (the limit could not be kept). No file is opened before the first line.
    static std::expected<std::unique_ptr<DailyLogWriter>, std::string> create(
        std::filesystem::path dir, std::string prefix, std::optional<std::size_t> max_files);

    ~DailyLogWriter() override;
    DailyLogWriter(const DailyLogWriter&) = delete;
    DailyLogWriter& operator=(const DailyLogWriter&) = delete;

    // A line whose file cannot be opened or written is lost; the next line tries again.
    void write(LogClock::time_point stamp, std::string_view line) override;
    void flush() override;

    // The file of the current day, empty before the first line.
    const std::filesystem::path& current_file() const { return current_path_; }

private:
    DailyLogWriter(std::filesystem::path dir, std::string prefix, std::optional<std::size_t> max_files);
    void open_for(LogClock::time_point stamp, int day);
    void prune();

    std::filesystem::path dir_;
    std::string prefix_;
    std::optional<std::size_t> max_files_;
    std::FILE* file_ = nullptr;
    std::filesystem::path current_path_;
    int day_ = 0;  // the local day (yyyymmdd) the open file belongs to
};

// How the program builds its file writer; tests put their own in its place.
using FileWriterBuilder = std::function<std::expected<std::unique_ptr<LineWriter>, std::string>(
    const std::filesystem::path& dir, std::optional<std::size_t> max_files)>;

// DailyLogWriter::create with the program's prefix.
std::expected<std::unique_ptr<LineWriter>, std::string> build_daily_log_writer(const std::filesystem::path& dir,
                                                                                std::optional<std::size_t> max_files);

// The limited writer, else (that failing) one without a file limit. Both errors when neither builds.
std::expected<std::unique_ptr<LineWriter>, std::string> open_log_file_writer(const std::filesystem::path& dir,
                                                                              const FileWriterBuilder& build);

}  // namespace tandemdesk::app
