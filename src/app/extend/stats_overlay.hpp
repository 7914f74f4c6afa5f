#pragma once

// Whether this computer shows the statistics line of the display window: one flag for
// the process, set from the settings and read by whoever writes the window's status.
//
//   set_stats_overlay_refresh([] { refresh_display_status(); });  // UI thread, once
//   set_stats_overlay(show_stats_switch);                          // settings saved
//   if (stats_overlay_shown()) ...                                 // any thread
//
// The flag starts on, as the setting does. The refresh runs only when the flag really
// changed, on the thread that changed it, after the new value is visible, and outside
// every lock here, so it may read the flag or set another refresh.

#include <functional>

namespace tandemdesk::app::ui {

// Sets the flag; true when that changed it (the refresh has then run).
bool set_stats_overlay(bool shown);
bool stats_overlay_shown();

// Replaces the refresh; an empty function removes it.
void set_stats_overlay_refresh(std::function<void()> refresh);

}  // namespace tandemdesk::app::ui
