#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace tandemdesk::platform {

// Sets the permission bits of the file or folder at `path` (following links),
// retrying when a signal interrupts the call. A path holding a NUL byte is an
// invalid-argument error.
std::expected<void, std::error_code> set_file_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace tandemdesk::platform
