#pragma once

// A file descriptor owned by one object: closed when it goes, or by close(), which reports
// what close(2) said (a file's last write-back error).

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tandemdesk::rt {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    std::error_code close() {
        if (fd_ < 0) return {};
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 || errno == EINTR ? std::error_code{} : std::error_code(errno, std::generic_category());
    }

private:
    int fd_ = -1;
};

}  // namespace tandemdesk::rt
