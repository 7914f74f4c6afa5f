#pragma once

// Crash records: when the program dies (std::terminate, which an exception escaping a
// thread reaches, or SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), the hook appends a
// record to logs/crashes.log and replaces logs/last-crash.txt with a one-line summary,
// then lets the previous terminate handler or signal action end the process. A task
// or runtime-thread crash that the runtime kit catches leaves the same record without
// ending anything.
//
//   install_crash_hook(logs_dir());   // once, early in the program entry
//
// The fatal paths are async-signal-safe: buffers and paths are made at install time,
// the record goes out with write(2), glibc's backtrace is primed at install, and the
// handlers run on an alternate signal stack so a stack overflow still leaves a record.
// Only the first fatal crash of the process writes a record.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::app {

inline constexpr std::string_view k_no_panic_message = "<non-string panic payload>";

std::filesystem::path crashes_log_path(const std::filesystem::path& logs_dir);
std::filesystem::path last_crash_path(const std::filesystem::path& logs_dir);

// Installs the terminate handler, the signal handlers and the runtime kit's crash
// hook, keeping the previous ones. A second call does nothing.
void install_crash_hook(const std::filesystem::path& logs_dir);

// Writes one record now (not from a signal handler). `thread` empty reads "unnamed".
void write_crash_record(const std::filesystem::path& logs_dir, std::string_view thread, std::string_view message);

// User names in home-folder paths ("/home/x", "/Users/x", "C:\Users\x") replaced by "<home>".
std::string redact_home_paths(std::string_view text);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit);

// The newest record of crashes.log (read from its last 256 KiB), trimmed; none when
// there is none.
std::optional<std::string> read_last_crash_record(const std::filesystem::path& logs_dir);

}  // namespace tandemdesk::app
