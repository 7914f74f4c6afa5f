#pragma once

// The clipboard change counter: a thread "tdx-clip-count" with its own X connection counts
// the XFixes selection events of CLIPBOARD (every owner change, this program's own
// included), so the clipboard watcher learns with one atomic read whether anything was
// copied since its last look. The thread sleeps in poll(2) on its connection and an
// eventfd; it wakes only when the selection changes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tandemdesk::platform {

class ClipChangeCounter {
public:
    // Opens `display` (none: $DISPLAY), subscribes to CLIPBOARD's owner changes and starts
    // the thread. None when that fails: no display (no message), no XFixes (INFO "XFixes
    // unavailable — clipboard change counter disabled"), a failed subscription, or a thread
    // that cannot start (WARN "cannot spawn the clipboard counter watcher").
    static std::unique_ptr<ClipChangeCounter> start(const std::optional<std::string>& display = std::nullopt);

    // Stops and joins the thread.
    ~ClipChangeCounter();
    ClipChangeCounter(const ClipChangeCounter&) = delete;
    ClipChangeCounter& operator=(const ClipChangeCounter&) = delete;

    // Events seen so far; none once the connection was lost (for good: no reconnect).
    std::optional<std::uint64_t> count() const;

    // count() once every owner change the server made before this call is counted: one
    // round trip on the counter's connection, then the events it brought in. Wakes waiters
    // and calls the hook as the thread would when that counted anything.
    std::optional<std::uint64_t> count_now() const;

    // Returns when count() differs from `before`, or after `timeout`; at once when
    // `before` is none.
    void wait_for_change(std::optional<std::uint64_t> before,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(150)) const;

    // Called on the counter's thread after each counted change and once when the
    // connection is lost, so that a waiter elsewhere can sleep until then. Must not block
    // and must not call back into the counter. Replaces an earlier hook; empty removes it.
    void set_on_change(std::function<void()> hook);

private:
    struct Private;
    explicit ClipChangeCounter(std::unique_ptr<Private> p);
    void run();
    // Counts the events already read from the connection; the hook is left to the caller.
    bool drain() const;
    void wake() const;

    std::unique_ptr<Private> p_;
    std::jthread thread_;
};

// The process-wide counter on $DISPLAY, started by the first call (once, whatever the
// outcome); none while it is not running.
std::optional<std::uint64_t> change_count();

// The process-wide counter's count_now.
std::optional<std::uint64_t> change_count_now();

// The process-wide counter's wait_for_change (at most 150 ms).
void wait_for_count_change(std::optional<std::uint64_t> before);

// The process-wide counter's set_on_change (starting it); false when it is not running.
bool set_count_change_hook(std::function<void()> hook);

}  // namespace tandemdesk::platform
