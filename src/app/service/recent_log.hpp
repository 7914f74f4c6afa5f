#pragma once

// The process-wide ring of recent log events: at most 300 entries, oldest first, one
// deque behind one mutex. The logging pipeline appends every event that passes the
// filter, after the file writer; the diagnostics report and the pipeline's own view of
// its recent lines both read this one ring.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_recent_log_entries = 300;
inline constexpr std::size_t k_recent_log_text_bytes = 500;

struct RecentLogEntry {
    rt::log::Level level = rt::log::Level::Info;
    std::string target;
    std::string text;         // message, then " name=value" per field; cut at 500 bytes + "…"
    std::int64_t seconds = 0;  // wall clock, since the Unix epoch
    std::uint32_t nanos = 0;
};

// The event's text: the message and its fields, cut on a character boundary.
std::string recent_log_text(const rt::log::Record& record);

// Appends one event stamped now (or at the given time). Any thread.
void record_recent_log(const rt::log::Record& record);
void record_recent_log(const rt::log::Record& record, std::int64_t seconds, std::uint32_t nanos);

// The newest `count` entries, oldest first, each formatted as a report line
// "HH:MM:SS.mmm LEVEL target: text\n" (UTC). Any thread.
std::string format_recent_log(std::size_t count);
std::string format_recent_log_entry(const RecentLogEntry& entry);

// Every entry appended so far, kept or pushed out; a mark for recent_log_since.
std::uint64_t recent_log_appended();
// The entries still in the ring that were appended at or after `mark`, oldest first.
std::vector<RecentLogEntry> recent_log_since(std::uint64_t mark);

std::size_t recent_log_size();
// For tests only: the ring lives for the whole process otherwise.
void clear_recent_log_for_tests();

// The ring's cut of an entry's text: at most k_recent_log_text_bytes, else its longest
// prefix that fits and ends on a UTF-8 character boundary, followed by "…".
std::string cut_log_line(std::string line);

}  // namespace tandemdesk::app
