#pragma once

// The host side of screen extension: a virtual monitor, its captured frames and their
// H.264 encoding, as one pipeline started once per extend session.
//
//   host->replace_shared_cell(backlog);         // once, before any start
//   host->start(config, sink);                  // blocks until the stream is set up
//   host->request_keyframe();  host->set_target_bitrate(bps);   // while it streams
//   host->shutdown();                            // waits for the pipeline's threads
//
// Owned by the extend host task's "extend-host" thread, the only caller of every
// operation; releasing a host shuts it down first, there too. `shutdown` must not be
// called from the pipeline's own threads. The sink is called from the pipeline's capture
// thread and must never block it: a frame it cannot hand on is dropped and answered
// with a keyframe request.
//
// `start` fails with Unsupported for what this host can never do (another codec, no
// session that can host a virtual monitor) and with Api for a failure of this attempt;
// either way nothing is left running and the host can be started again. A pipeline that
// breaks later says so once through the sink (host_event::Failed).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// The receiver's display mode and the session's choices; `start` copies it unchanged
// to the capture thread.
struct ExtendHostConfig {
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::uint32_t refresh_mhz = 0;
    std::uint32_t scale_milli = 0;
    std::uint32_t bitrate_bps = 0;  // the encoder's start rate
    std::uint32_t serial = 0;       // echoed in host_event::Negotiated
    // Where on the receiver's screen the virtual monitor is placed; none: not placed.
    std::optional<core::Edge> place_edge;
    bool hevc = false;  // the session asked for H.265
    friend bool operator==(const ExtendHostConfig&, const ExtendHostConfig&) = default;
};

namespace host_event {
// The first usable format: even width and height, once per start.
struct Negotiated {
    std::uint32_t serial = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Negotiated&, const Negotiated&) = default;
};
// One H.264 access unit, Annex-B with 4-byte start codes.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    bool keyframe = false;
    friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};
// In stream pixels; (-1, -1) while the cursor is hidden.
struct CursorPos {
    double x = 0;
    double y = 0;
    friend bool operator==(const CursorPos&, const CursorPos&) = default;
};
struct CursorSprite {
    std::vector<std::uint8_t> rgba;
    float hotspot_x = 0;
    float hotspot_y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const CursorSprite&, const CursorSprite&) = default;
};
struct Paused {
    std::string reason;
    friend bool operator==(const Paused&, const Paused&) = default;
};
struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
};
// The pipeline cannot go on.
struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace host_event

// The consumer dispatches on the alternative's index: append only.
using HostEvent = std::variant<host_event::Negotiated, host_event::EncodedFrame, host_event::CursorPos,
                               host_event::CursorSprite, host_event::Paused, host_event::Resumed, host_event::Failed>;

// Called from the pipeline's capture thread only; `start` takes it over.
using HostSink = std::function<void(HostEvent)>;

class ExtendHost {
public:
    virtual ~ExtendHost() = default;

    // Builds the pipeline; blocks until the desktop answered its dialog, the capture is
    // set up and, with `place_edge`, the virtual monitor is placed (or 5 s passed).
    virtual PlatformResult start(ExtendHostConfig config, HostSink sink) = 0;
    // The next encoded frame is a keyframe; nothing while not started.
    virtual void request_keyframe() = 0;
    // Stops the pipeline and joins its threads; nothing while not started.
    virtual void shutdown() = 0;
    // The count of frames waiting for the network, kept by the host task: the encoder
    // holds frames back while it is 3 or more. A new cell reaches the encoder at the
    // next start.
    virtual void replace_shared_cell(std::shared_ptr<std::atomic<std::uint64_t>> cell) = 0;
    // Kept across starts, also when asked while not started.
    virtual void set_target_bitrate(std::uint32_t bits_per_second) = 0;
};

struct ExtendHostOptions {
    // Asked while `start` waits (the dialog, the capture's set-up): true once nobody wants
    // the pipeline any more, which ends the wait and closes what was opened.
    std::function<bool()> abandoned;
};

// The pipeline lives in the video library, which only the desktop module and the tests
// link: a headless run never maps the codec or PipeWire libraries. Until one is installed,
// `make_extend_host` gives none.
using ExtendHostFactory = std::unique_ptr<ExtendHost> (*)(ExtendHostOptions);
void install_extend_host(ExtendHostFactory factory);
std::unique_ptr<ExtendHost> make_extend_host(ExtendHostOptions options);
bool extend_host_installed();
// The video library's own: the ScreenCast portal, PipeWire and H.264.
std::unique_ptr<ExtendHost> open_extend_host(ExtendHostOptions options);

}  // namespace tandemdesk::platform
