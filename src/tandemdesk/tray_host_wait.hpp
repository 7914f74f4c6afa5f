#pragma once

// The wait for a tray host before a hidden start: asks the session bus every 250 ms whether
// org.kde.StatusNotifierWatcher has an owner, for at most 15 s from connecting. A hidden start
// that finds none keeps its window visible, so the user is never left with nothing to click.
//
// Runs before the toolkit's application object exists (the answer decides how the UI starts),
// so it talks to the bus through sd-bus, not Qt. Blocks the calling thread; nothing else runs
// on it meanwhile.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tandemdesk::ui {

struct TrayHostWaitTiming {
    std::chrono::milliseconds limit{15'000};
    std::chrono::milliseconds interval{250};
};

// True when a tray host was seen. No session bus: false, and nothing is logged. No host by
// the deadline: false, with the INFO line "no system-tray host appeared — keeping the window
// visible". `bus_address` empty: the session bus of the environment.
bool wait_for_tray_host();
bool wait_for_tray_host(const TrayHostWaitTiming& timing, const std::string& bus_address = {});

// The loop itself, over any question and clock. `ask` answers whether the name has an owner,
// none when the question failed (then it counts as "not yet").
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
bool wait_for_owner(const std::function<std::optional<bool>()>& ask, const TrayHostWaitTiming& timing,
                    const WaitClock& clock);

}  // namespace tandemdesk::ui
