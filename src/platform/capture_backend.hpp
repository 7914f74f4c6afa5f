#pragma once

// Captures the local mouse and keyboard while this computer controls another one.
// Called from the core task only, one call at a time; implementations that need a
// thread talk to it over channels and never block the caller. The defaults are what
// every backend of this platform answers for other platforms' features.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "platform/capture_event.hpp"
#include "platform/platform_error.hpp"

namespace tandemdesk::platform {

// How a drop that a backend synthesised itself ended (no backend here synthesises one).
enum class NativeDropOutcome : std::uint8_t { Delivered, Cancelled, NeverEngaged };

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
    virtual std::optional<bool> left_button_held() const { return std::nullopt; }
    virtual std::optional<std::vector<std::filesystem::path>> drag_files_at_crossing() { return std::nullopt; }
    virtual void cancel_local_drag() {}
    virtual void note_left_press() {}
    virtual void set_active_edges(std::vector<core::Edge>) {}
    virtual void set_hide_remote_cursor(bool) {}
    // `progress` is the transfer's record, opaque here; a backend that cannot drop
    // releases it at once.
    virtual PlatformResult begin_native_drop(std::vector<std::filesystem::path> /*files*/,
                                             std::shared_ptr<void> /*progress*/) {
        return std::unexpected(PlatformError::unsupported("native drop synthesis on this platform"));
    }
    virtual void cancel_native_drop() {}
    virtual std::optional<NativeDropOutcome> native_drop_outcome() const { return std::nullopt; }
    virtual bool native_drop_awaiting_press() const { return false; }
    virtual std::optional<std::chrono::milliseconds> local_keys_idle() const { return std::nullopt; }
    virtual std::optional<std::chrono::milliseconds> local_pointer_idle() const { return std::nullopt; }
    virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> keyboard_hook_stats() const { return std::nullopt; }
};

}  // namespace tandemdesk::platform
