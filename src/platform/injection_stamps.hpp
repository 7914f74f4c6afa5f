#pragma once

// Process-wide time stamps of injected input, read by the clipboard code to tell the
// user's own paste from one the controller typed, and to keep its watcher quiet while
// input is being injected.
//
// Each is milliseconds on one monotonic clock that starts at its first use in the
// process: at least 1 once set, 0 for never. Any thread may write or read them; they
// are single values, and readers only compare them with injection_clock_ms().

#include <cstdint>

namespace tandemdesk::platform {

// Now on the stamps' clock (at least 1).
std::uint64_t injection_clock_ms();

// Every injected key or button, press or release, mapped or not.
std::uint64_t last_injected_input_ms();
// Every injected button press and key press that is not a paste chord.
std::uint64_t last_injected_press_ms();
// An injected Ctrl+V or Shift+Insert press, and the paste replay's own chords.
std::uint64_t last_paste_chord_ms();

void stamp_injected_input();
void stamp_injected_press();
void stamp_paste_chord();

// Back to "never" for all three; a test starts from here.
void clear_injection_stamps();

}  // namespace tandemdesk::platform
