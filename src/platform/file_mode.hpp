#pragma once

// Small file helpers of the platform layer: permission bits, whole-file reads and
// writes, and the text of a system error.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace tandemdesk::platform {

// Sets the permission bits of the file or folder at `path` (following links),
// retrying when a signal interrupts the call. A path holding a NUL byte is an
// invalid-argument error.
std::expected<void, std::error_code> set_file_mode(const std::filesystem::path& path, mode_t mode);

// The whole content of a regular file; none when it is missing, unreadable or no
// regular file (a pipe in its place does not block).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, creating it with the default mode (0666
// less the umask) when it is missing.
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// "No such file or directory (os error 2)" for system errors, else the error's message.
std::string io_error_text(const std::error_code& code);

}  // namespace tandemdesk::platform
