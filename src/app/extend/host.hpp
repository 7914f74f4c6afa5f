#pragma once

// The sending side of one extend session: starts the screen-cast pipeline on a thread of
// its own ("extend-host", on the runtime's blocking pool), cuts its encoded frames into
// VideoFrame packets on the video session, answers keyframe requests, steps the bitrate
// with the wire's backlog and the control session's round trips, and reports stream
// statistics and the pipeline's events to the core. Log target
// "tandemdesk_app::extend::host".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "app/extend/state.hpp"
#include "core/packet.hpp"
#include "platform/extend_host.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::rt {
class Clock;
class Runtime;
}  // namespace tandemdesk::rt

namespace tandemdesk::app {

using ExtendHostMaker = std::function<std::unique_ptr<platform::ExtendHost>(platform::ExtendHostOptions)>;

struct HostTaskStart {
    ExtendHostStart start;       // the task owns its video session
    rt::Clock* clock = nullptr;  // none: the system clock
    // Its blocking pool runs extend-host, so the runtime's stop joins it; none: a thread
    // of its own, joined as the task ends (which blocks the task's executor).
    rt::Runtime* runtime = nullptr;
    // Builds the pipeline, on extend-host; none: platform::make_extend_host.
    ExtendHostMaker make_host;
    // The synthetic test stream instead of the pipeline; none: TANDEMDESK_EXTEND_SYNTH decides.
    std::optional<bool> synthetic;
};

// TANDEMDESK_EXTEND_SYNTH is set (to anything).
bool synthetic_stream_requested();

// The encoder's start rate for a codec (1 H.264, 2 HEVC) and stream size.
std::uint32_t start_bitrate(std::uint8_t codec, std::uint32_t width_px, std::uint32_t height_px);

inline constexpr std::size_t k_video_piece_bytes = 49'152;

enum class Split : int { queued = 0, full = 1, closed = 2 };

// Queues one frame as VideoFrame pieces of at most k_video_piece_bytes, without waiting.
// A full or closed queue stops it: the pieces already queued stay, the rest are dropped.
Split split_video_frame(const rt::Sender<core::Packet>& queue, std::uint64_t frame_seq, std::uint8_t flags,
                        std::uint64_t stamp_ms, std::span<const std::uint8_t> data);

// Ends by itself (with a core event) or when aborted; either way extend-host notices
// within 50 ms, shuts the pipeline down and ends.
asio::awaitable<void> extend_host_task(HostTaskStart start);

}  // namespace tandemdesk::app
