#pragma once

// The "extend-capture" thread: one PipeWire video stream on the portal's remote, BGRx at
// the receiver's size, header and cursor metadata; per buffer the cursor, the counters,
// the NV12 conversion and the H.264 encoding (frame_path.hpp), the results handed to the
// host sink. It answers the starting thread through three handoffs and runs the PipeWire
// loop until a LoopStop message, a stream error, an encoder failure or the negotiation
// time-out ends it. No PipeWire headers here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/extend_host.hpp"
#include "platform/video/handoff.hpp"
#include "runtime/unique_fd.hpp"

namespace tandemdesk::platform::video {

// Wakes the capture thread's PipeWire loop from any thread and makes it quit; every
// message sent quits it once.
class LoopStop {
public:
    virtual ~LoopStop() = default;
    virtual void send() = 0;
};

struct NegotiatedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const NegotiatedSize&, const NegotiatedSize&) = default;
};

// The running host's cells, shared with the capture thread.
struct HostCells {
    std::shared_ptr<std::atomic<bool>> force_idr;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> wire_backlog;
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;
};

// Empty string: set up. Otherwise the set-up error's text.
using SetupResult = std::string;

struct CaptureConfig {
    ExtendHostConfig host;
    rt::UniqueFd remote;  // the portal's PipeWire remote; the thread owns it
    std::uint32_t node_id = 0;
    bool cursor_as_meta = true;
    HostSink sink;
    HostCells cells;
    HandoffSender<SetupResult> setup_reply;
    HandoffSender<std::shared_ptr<LoopStop>> stop_sender_reply;
    HandoffSender<NegotiatedSize> size_reply;
    // The time a stream has to negotiate a format before the pipeline fails.
    std::chrono::milliseconds negotiation_timeout{10'000};
};

// The thread body; its outcome shows only through the handoffs and the sink.
void run_capture_thread(CaptureConfig config);

}  // namespace tandemdesk::platform::video
