#include "platform/file_mode.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace tandemdesk::platform {

std::expected<void, std::error_code> set_file_mode(const std::filesystem::path& path, mode_t mode) {
    const auto& native = path.native();
    // chmod would see only the part before the NUL and change some other file.
    if (native.find('\0') != std::string::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    while (::chmod(native.c_str(), mode) != 0) {
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

}  // namespace tandemdesk::platform
