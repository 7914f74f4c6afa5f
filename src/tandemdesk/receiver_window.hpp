#pragma once

// The receiving side of screen extension in the shell: the display window opened for a session
// (or the demo), the pictures put into it, the host's cursor marker, and its status line with
// the optional stream statistics. UI thread only; log target "tandemdesk::receiver".
//
//   open_receiver_window(peer_name, on_stop);       // an active receiver session
//   present_stream_frame(handle, bytes, w, h);      // the frame-ready event's picture
//   show_stream_stats({fps, mbps, dropped});
//   close_receiver_window();                        // the session ended, or Esc

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandemdesk::ui {

struct StreamStatsLine {
    double fps = 0;
    double mbps = 0;
    std::uint64_t dropped = 0;
};

// The status line: empty when not shown; the short form until statistics are known.
std::string receiver_status_text(std::string_view peer_name, const std::optional<StreamStatsLine>& stats, bool show);

// Statistics are shown when the user's setting is on and the host did not ask to hide them.
bool stats_line_shown();
// The host's wish for this session; the status line follows at once. Closing forgets it.
void set_stats_suppressed(bool suppress);
// The status line again in its short form (or empty): the statistics come back with the next
// stream-stats event.
void refresh_receiver_status();
void show_stream_stats(const StreamStatsLine& stats);

// Opens the display window for `peer_name` unless one is open (which only takes the name), and
// installs `on_stop` as what Esc does. False when no window is open afterwards.
bool open_receiver_window(const std::string& peer_name, std::function<void()> on_stop);
// Hides and drops the window, forgets the stream and sprite sizes and the host's wish to hide
// the statistics.
void close_receiver_window();

// A stream picture into the open window (the caller checked its size against its bytes);
// `keep` holds its buffer until it is copied. Nothing without a window.
void present_stream_frame(std::shared_ptr<const void> keep, const std::uint8_t* rgba, std::uint32_t width,
                          std::uint32_t height);
// One colour over the whole window; the label of the path taken ("gpu", "shared"), "-"
// without a window.
std::string present_receiver_frame(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// The host's cursor picture (bytes already multiplied by alpha) and position in stream pixels.
void set_cursor_sprite(const std::uint8_t* rgba, std::size_t bytes, std::uint32_t width, std::uint32_t height,
                       double hot_x, double hot_y);
void place_cursor_marker(double x, double y);

// Demo mode: a colour cycle at 60 Hz in a display window without a peer; Esc only closes it.
bool receiver_demo_requested();
void open_demo_window();
// The colour of demo tick `tick` (counted from 0): one hue cycle in 180 ticks.
std::array<std::uint8_t, 3> demo_colour(std::uint64_t tick);

// Forgets everything above: the end of a UI run, and between tests.
void reset_receiver_window();

}  // namespace tandemdesk::ui
