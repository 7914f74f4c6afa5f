#pragma once

// The newest picture of an extend session on its way to the display window: one slot,
// no queue. A newer picture replaces an untaken one whole, so a UI that paints slower
// than pictures arrive shows the latest and skips the rest.
//
//   auto gen = open_frame_generation();                  // a decode pipeline starts
//   publish_frame(take_rgba_buffer(n), w, h, gen);       // its conversion thread
//   if (auto f = take_frame()) show(*f);                 // UI thread, on the frame-ready event
//   note_frame_rendered();                               // UI thread, once it is on screen
//   close_frame_generation(gen);                         // the pipeline was released
//
// Around the slot lies a pool of at most three large RGBA buffers: the last reference to
// a picture gives its buffer back there, so full-screen pictures do not allocate a new
// buffer each. A picture published under a generation that is no longer current (its
// pipeline was released, a newer one started) is freed, never shown or pooled.
//
// Process-wide (there is at most one extend session). The slot, the present stamp and
// the pool each have a lock, held only to move fields and never two at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tandemdesk::app::ui {

// With DEBUG on for this target, each frame's steady-clock stamps (microseconds) are
// logged where they are taken, so one frame's time can be followed from its last piece
// to the screen. Off, nothing is stamped or logged per frame.
inline constexpr std::string_view k_frame_times_target = "tandemdesk_app::extend::frames";

// Buffers of at least this capacity are pooled; smaller ones are not worth keeping.
inline constexpr std::size_t k_pooled_rgba_min = 524'288;
inline constexpr std::size_t k_rgba_pool_buffers = 3;

// width × height × 4 as a 64-bit product; nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height);

// A non-empty picture whose bytes hold at least width × height × 4.
bool rgba_fits(std::size_t bytes, std::uint64_t width, std::uint64_t height);

// One RGBA picture; the last reference to go hands a large buffer back to the pool.
using FrameHandle = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Frame {
    FrameHandle rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::chrono::steady_clock::time_point arrival;
};

enum class Published {
    Stored,      // the slot was empty (or its picture had been taken)
    Superseded,  // an untaken picture was replaced and recycled
    Stale,       // the generation is not current: the picture was freed
};

// A new generation becomes current: what an older one publishes from now on is freed.
// The slot's picture of the older one is dropped.
std::uint64_t open_frame_generation();

// The generation's pipeline is gone: when it is still current, the slot, the present
// stamp and the pool are emptied and no generation is current. An older one changes
// nothing, so the release of a previous session never empties a newer one's slot.
void close_frame_generation(std::uint64_t generation);

// Stores the picture (width × height × 4 bytes) under `generation`.
Published publish_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                        std::uint64_t generation);

// Under whichever generation is current. True when an untaken picture was replaced.
bool publish_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The picture published since the last take, once. Starts the present stamp.
std::optional<Frame> take_frame();

// Lets go of a picture; its buffer goes back to the pool once nobody holds it.
void release_frame(FrameHandle&& frame);

// The picture taken last is on screen: its render lag is counted (once).
void note_frame_rendered();

// The render thread has put the picture taken last into a texture: with frame times on,
// the next rendered frame is the one that shows it.
void note_frame_written();

// A buffer of exactly `bytes` bytes for a converted picture: a pooled one when the size
// is worth pooling and one fits, else a new one. Its contents are not cleared.
std::vector<std::uint8_t> take_rgba_buffer(std::size_t bytes);

// Buffers now in the pool.
std::size_t pooled_rgba_buffers();

struct LagCounter {
    std::uint64_t count = 0;
    std::uint64_t total_us = 0;
    std::uint64_t max_us = 0;
    friend bool operator==(const LagCounter&, const LagCounter&) = default;
};

struct FrameCounters {
    std::uint64_t presented = 0;
    std::uint64_t superseded = 0;
    LagCounter present_lag;  // publish to take
    LagCounter render_lag;   // take to rendered
    friend bool operator==(const FrameCounters&, const FrameCounters&) = default;
};

// The counters since the last call, zeroing them.
FrameCounters take_frame_counters();

// Drops an untaken picture (not counted as superseded), the present stamp and every
// pooled buffer; the generation stays. The display window calls it when a session ends.
void reset_frame_slot();

}  // namespace tandemdesk::app::ui
