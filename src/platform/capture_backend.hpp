#pragma once

// Captures the local mouse and keyboard while this computer controls another one.
// Called from the core task only, one call at a time; implementations that need a
// thread talk to it over channels and never block the caller. The defaults are what
// every backend of this platform answers for other platforms' features. Local drag and
// drop is a contract of its own (drag_drop.hpp), which a capture backend may implement
// beside this one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "platform/capture_event.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    virtual PlatformResult start(CaptureSink sink) = 0;
    virtual PlatformResult release() { return release_at(std::nullopt); }
    virtual PlatformResult release_at(std::optional<PointerPos> warp) = 0;
    // True when the backend reports edge hits itself (no pointer polling needed).
    virtual bool edge_triggered() const = 0;
    virtual PlatformResult arm_edges(std::vector<core::Edge> edges, CaptureSink sink) = 0;
    virtual PlatformResult arm_switch_chords(std::optional<CaptureSink> sink) = 0;
    virtual bool can_forward_keyboard() const { return false; }
    virtual bool modifier_snapshot_events() const { return false; }
    virtual PlatformResult set_keyboard_forward(std::optional<CaptureSink>) { return {}; }
    virtual bool is_ready() const = 0;
    virtual std::string unavailable_notice() const = 0;
    virtual void set_active_edges(std::vector<core::Edge>) {}
    virtual void set_hide_remote_cursor(bool) {}
    virtual std::optional<std::chrono::milliseconds> local_keys_idle() const { return std::nullopt; }
    virtual std::optional<std::chrono::milliseconds> local_pointer_idle() const { return std::nullopt; }
    virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> keyboard_hook_stats() const { return std::nullopt; }
    // Asks a backend that does not report edge hits to report local pointer motion
    // instead: capture::MotionWatch{true} once it can, then a capture::PointerMoved at most
    // every 10 ms while the pointer moves, and MotionWatch{false} if it has to stop. A
    // backend that never sends MotionWatch leaves the core polling the pointer.
    virtual void watch_motion(CaptureSink) {}
};

}  // namespace tandemdesk::platform
