#pragma once

// The logging pipeline behind rt::log. Use:
//     auto swept = sweep_logs(logs_dir());
//     auto guard = install_logging(logs_dir(), swept);   // kept until the very end
// Each record that passes the filter (TANDEMDESK_LOG, else "info") is formatted once on
// the thread that logs and visits, in order: the console (standard error, only when
// TANDEMDESK_LOG is present at all), the daily log file through a bounded queue and one
// writer thread (a full queue drops the line; the caller never waits for the disk), and
// the process-wide recent-log ring (app/service/recent_log.hpp) that the diagnostics
// report reads. Releasing the guard writes what is queued, ends
// the writer thread and puts back the sink and filter that were there before.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/daily_log_writer.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

inline constexpr std::string_view k_log_filter_variable = "TANDEMDESK_LOG";
inline constexpr std::size_t k_log_queue_lines = 128'000;
inline constexpr std::size_t k_log_ring_lines = 300;
inline constexpr std::size_t k_log_ring_line_bytes = 500;

// The folder "logs" inside config_dir().
std::filesystem::path logs_dir();

// The filter text: directives separated by commas, each "level" (every target) or
// "target=level". Levels: error, warn, info, debug, trace, in any case. An entry covers its target and the target's
// "::" children; the longest covering entry wins, and of equal ones the last. Blank directives are skipped; none at all
// leaves "info". One directive that does not parse: none.
std::optional<rt::log::Filter> parse_log_filter(std::string_view text);

// The filter the program runs with: the variable's when present and parsable, else "info".
rt::log::Filter log_filter_for(const std::optional<std::string>& variable);

// What the pipeline reads from the environment, so tests can hand in their own.
struct LogEnvironment {
    std::optional<std::string> filter;    // TANDEMDESK_LOG, when present (even empty)
    std::optional<std::string> no_color;  // NO_COLOR: read, and changes nothing: lines never carry colour
    static LogEnvironment from_environment();
};

// "2026-03-07T14:05:09.123456+01:00  INFO target: message name=value …" in local time.
std::string format_log_line(LogClock::time_point stamp, const rt::log::Record& record);


// A bounded queue of lines in front of a LineWriter, drained by one thread.
class BackgroundWriter {
public:
    // Fails only when the thread cannot be started.
    static std::expected<std::unique_ptr<BackgroundWriter>, std::string> start(
        std::unique_ptr<LineWriter> out, std::size_t capacity = k_log_queue_lines);
    ~BackgroundWriter();  // stop()
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the line; false (the line dropped, counted) when the queue is full or stopped.
    // Never waits for the writer. Any thread.
    bool offer(LogClock::time_point stamp, std::string_view line);
    std::uint64_t dropped() const;

    // Writes every queued line, then ends the thread. Later offers are dropped.
    void stop();

    struct State;

private:
    explicit BackgroundWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

struct LoggingOptions {
    LogEnvironment env = LogEnvironment::from_environment();
    // Where console lines go (without their line feed); empty: standard error.
    std::function<void(std::string_view line)> console;
    // The time stamp of each line; empty: the system clock.
    std::function<LogClock::time_point()> clock;
    FileWriterBuilder build_file_writer = build_daily_log_writer;
};

class PipelineSink;

class LogGuard {
public:
    LogGuard() = default;
    ~LogGuard();
    LogGuard(LogGuard&& other) noexcept;
    LogGuard& operator=(LogGuard&& other) noexcept;

    // What the destructor does: flush the queue, end the writer thread, uninstall.
    void release();

    bool has_console() const;
    bool has_file() const;
    std::uint64_t dropped_lines() const;
    // This pipeline's lines still in the recent-log ring, oldest first, written like the
    // file's lines with their text cut.
    std::vector<std::string> recent_lines() const;

private:
    friend LogGuard install_logging(const std::filesystem::path&, std::size_t, LoggingOptions);
    std::shared_ptr<PipelineSink> sink_;
    std::shared_ptr<rt::log::Sink> previous_sink_;
    rt::log::Filter previous_filter_;
    std::optional<std::uint64_t> previous_mark_;
};

// Builds the pipeline in `dir` (a daily writer keeping 7 files, else one keeping all,
// else no file at all, said once on standard error), installs it as rt::log's sink and
// filter and, when `swept` > 0, logs the sweep's result.
LogGuard install_logging(const std::filesystem::path& dir, std::size_t swept);
LogGuard install_logging(const std::filesystem::path& dir, std::size_t swept, LoggingOptions options);

// The installed pipeline's recent lines, oldest first; empty when none is installed.
std::vector<std::string> recent_log_lines();

}  // namespace tandemdesk::app
