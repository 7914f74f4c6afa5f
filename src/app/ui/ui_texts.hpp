#pragma once

// The short texts the shell writes into the tray and the main window.

#include <chrono>
#include <string>
#include <string_view>

namespace tandemdesk::app::ui {

// A hint or error stays this long unless something else replaced it meanwhile.
inline constexpr std::chrono::milliseconds k_hint_lifetime{6000};

inline constexpr std::string_view k_build_tag = "b152";

// "Controlling {name}" while a computer is controlled from here; otherwise from the
// number of connected computers of the last device snapshot: "Ready",
// "1 computer connected", "{n} computers connected".
std::string tray_status_text(int connected, std::string_view controlling_name);

std::string never_paired_hint(std::string_view name);

// Shown when the computer whose pairing dialog is up gave up before an answer.
std::string pairing_withdrawn_hint(std::string_view name);

// The application version with its build tag: "0.1.0 (b152)".
std::string version_text();

// Whether a hint timer armed for `armed` clears the window's `current` hint: only when
// nothing replaced it since.
inline bool hint_timer_clears(std::string_view current, std::string_view armed) { return current == armed; }

}  // namespace tandemdesk::app::ui
