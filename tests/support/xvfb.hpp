#pragma once

// A private X server for tests: one Xvfb per fixture on a display number of its own
// (a random high one, kept across restarts), no TCP, never reset between clients (so what one client set, such as
// RandR monitors, stays for the next), and helpers to drive it with independent clients (xdotool, the
// x11_peer program of this build). Children get DISPLAY through `env`, never through this
// process's environment, so fixtures in one process do not see each other.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandemdesk::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// A child with pipes on its stdin and stdout; killed and reaped when dropped.
class ChildProcess {
public:
    // Fails (returns none) when the program cannot start. `quiet`: its stderr goes to /dev/null.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv, bool quiet = false);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // The next line of its stdout without the line feed; none at end of file or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    // Writes `line` and a line feed to its stdin; false when it cannot take it.
    bool write_line(std::string_view line);
    // Closes its stdin (peers end on end of file).
    void close_stdin();
    // SIGTERM, then waits for it; returns the exit status (-1: killed by a signal).
    int stop();
    pid_t pid() const { return pid_; }

private:
    ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class Xvfb {
public:
    // Starts Xvfb with one screen of `width` x `height` and the extra arguments (such as
    // "-extension", "RANDR"). Fails the calling test when it does not come up.
    explicit Xvfb(int width = 1280, int height = 1024, std::vector<std::string> extra = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return server_.has_value(); }
    // ":N".
    const std::string& display() const { return display_; }

    // Ends the server (its clients lose their connections) and waits until it is gone.
    void kill();
    // Starts it again on the same display number.
    bool restart();

    // Runs a client on this display to completion; its exit status (-1 when it could not
    // run or timed out).
    int run(std::vector<std::string> argv) const;
    // Starts a client on this display with pipes (for long-running peers).
    std::optional<ChildProcess> spawn(std::vector<std::string> argv) const;

private:
    bool launch(int number);

    int width_;
    int height_;
    std::vector<std::string> extra_;
    std::optional<ChildProcess> server_;
    std::string display_;
};

// A program of this build: $TD_BIN_DIR/<name>.
std::string build_program(const std::string& name);

}  // namespace tandemdesk::testing
