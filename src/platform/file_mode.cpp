// The platform's file helpers: permission bits, whole-file reads and writes, error texts.
#include "platform/file_mode.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tandemdesk::platform {

namespace {

// Wraps the POSIX file calls so that failures come back as values: an error code from the setters,
// none from the reader. Each path is checked for an embedded NUL before it reaches a system call,
// and errno is captured through one helper right after a call fails.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::expected<void, std::error_code> set_file_mode(const std::filesystem::path& path, mode_t mode) {
    // chmod would see only the part before the NUL and change some other file.
    if (holds_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    while (::chmod(path.c_str(), mode) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// O_NONBLOCK lets the open of a pipe with no writer return at once, and the type check then turns
// it away. That check uses the open descriptor, so it describes the very file that is read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    if (holds_nul(path)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Set before the first read, so an empty regular file gives an empty string and not none.
        text.emplace();
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A read error drops what was gathered; callers never get part of a file.
                text.reset();
                break;
            }
            if (n == 0) break;
            text->append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

// The old content is gone as soon as the open succeeds, so after a later error the file holds only
// what was written until then.
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    if (holds_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const auto error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        // A write may take less than asked: if 4096 of 10000 bytes go out, the next call starts at
        // 4096 with 5904 left.
        done += static_cast<std::size_t>(n);
    }
    // A full disk can show only here (network file systems report late).
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
}

std::string io_error_text(const std::error_code& code) {
    // Only in these two categories is the value an errno number; elsewhere "os error" would
    // mislead.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return fmt::format("{} (os error {})", code.message(), code.value());
    }
    return code.message();
}

}  // namespace tandemdesk::platform
