#pragma once

// The keep-awake thread's state and loop, apart from the process-wide request side
// (keep_awake.hpp) so that they can be driven step by step.
//
//   KeepAwakeWorker worker;              // opens the session bus on the first "on"
//   run_keep_awake_loop(rx, worker);     // until every sender is gone
//
// A worker belongs to one thread. Logs under "tandemdesk_platform::power" (the INFO
// line of each change) and "tandemdesk_platform::power::imp" (failed calls).

#include <cstdint>
#include <optional>

#include "platform/desktop/power_screensaver.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::platform {

class KeepAwakeWorker {
public:
    explicit KeepAwakeWorker(ScreenSaverOpener open = open_session_screensaver);

    // Acts on one wanted state. Only a change does anything: on takes the inhibition
    // (opening the connection first when there is none), off returns a held cookie;
    // either way the change is logged and becomes the current state. A failed Inhibit
    // is not tried again until the state has gone off and back on.
    void apply(bool wanted);

    bool current() const { return current_; }
    std::optional<std::uint32_t> cookie() const { return cookie_; }
    bool connected() const { return screensaver_ != nullptr; }

private:
    ScreenSaverOpener open_;
    ScreenSaverPtr screensaver_;  // once opened, kept for the worker's lifetime
    std::optional<std::uint32_t> cookie_;
    bool current_ = false;
};

// Waits for requests without a time-out; of the requests queued by then the newest one
// wins. Returns once the channel is closed and drained; the caller drops the worker
// (and with it the connection).
void run_keep_awake_loop(rt::Receiver<bool>& requests, KeepAwakeWorker& worker);

}  // namespace tandemdesk::platform
