#pragma once

// Child processes: no shell, arguments as a vector, PATH lookup, only
// descriptors 0-2 reach the child (asio sockets are not close-on-exec), the
// child starts with default signal handling and an empty signal mask, and
// every child is reaped. Nothing else in the process may wait for arbitrary
// children (waitpid(-1)), or it would steal these exit statuses.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace tandemdesk::rt {

// Starts argv[0] (PATH lookup) with stdin/stdout/stderr on /dev/null; does not wait.
// The child is reaped in the background and runs in a session of its own, so it
// may outlive us. Errors: could not start (ENOENT etc.; EINVAL for an empty argv).
// Thread-safe.
std::expected<pid_t, std::error_code> spawn_detached(const std::vector<std::string>& argv);

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;      // the terminating signal, else 0
    std::string out;
    std::string err;
    bool timed_out = false;
    bool output_capped = false;  // stdout and stderr together passed max_output: the child was killed
};

// Runs argv, writes `input` to its stdin, collects stdout/stderr, kills it
// (and its process group) after `timeout`. Blocks the calling thread: from a
// task, run it through Runtime::spawn_blocking. Thread-safe.
std::expected<ProcessResult, std::error_code> run_process(const std::vector<std::string>& argv,
                                                          std::string_view input,
                                                          std::chrono::milliseconds timeout);
// The same, killing the child once its stdout and stderr together hold more than
// `max_output` bytes, so a hostile or broken child cannot exhaust our memory.
std::expected<ProcessResult, std::error_code> run_process(const std::vector<std::string>& argv,
                                                          std::string_view input,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t max_output);

}  // namespace tandemdesk::rt
