#pragma once

// The newest picture of an extend session on its way to the display window: one slot,
// no queue. A newer picture replaces an untaken one whole, so a UI that paints slower
// than pictures arrive shows the latest and skips the rest.
//
//   publish_frame(std::move(rgba), w, h);   // any thread
//   if (auto f = take_frame()) show(*f);    // UI thread, on the frame-ready event
//
// Process-wide (there is at most one extend session); the lock is held only to move
// the fields.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tandemdesk::app::ui {

// width × height × 4 as a 64-bit product; nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height);

// A non-empty picture whose bytes hold at least width × height × 4.
bool rgba_fits(std::size_t bytes, std::uint64_t width, std::uint64_t height);

struct Frame {
    std::shared_ptr<const std::vector<std::uint8_t>> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::chrono::steady_clock::time_point arrival;
};

// Replaces whatever the slot holds. Returns true when that was a picture nobody took.
bool publish_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The picture published since the last take, once.
std::optional<Frame> take_frame();

// Drops an untaken picture: the session ended, and between tests.
void reset_frame_slot();

}  // namespace tandemdesk::app::ui
