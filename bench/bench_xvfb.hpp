#pragma once

// A private Xvfb for a benchmark: started on a free display number that it reports
// itself, ended with the object. display() is empty when it could not start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tandemdesk::bench {

class BenchXvfb {
public:
    BenchXvfb() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string number;
        pollfd fd{out[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&fd, 1, 20000) > 0) {
            char c[16];
            const auto n = ::read(out[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, static_cast<std::size_t>(n));
        }
        // Kept open: Xvfb may write to it again, and a closed pipe would end it.
        out_ = out[0];
        if (const auto nl = number.find('\n'); nl != std::string::npos && nl > 0) display_ = ":" + number.substr(0, nl);
    }
    ~BenchXvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    BenchXvfb(const BenchXvfb&) = delete;
    BenchXvfb& operator=(const BenchXvfb&) = delete;
    const std::optional<std::string>& display() const { return display_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<std::string> display_;
};

}  // namespace tandemdesk::bench
