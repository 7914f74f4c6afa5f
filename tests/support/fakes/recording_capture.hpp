#pragma once

// A capture backend that records every call in a journal and answers as told. It sees
// local drags as well, as the X11 backend does: hand it out as the set's DragDrop too.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/packet.hpp"
#include "platform/capture_backend.hpp"
#include "platform/drag_drop.hpp"

namespace tandemdesk::testing {

class RecordingCapture final : public platform::CaptureBackend, public platform::DragDrop {
public:
    explicit RecordingCapture(std::vector<std::string>& journal) : journal_(journal) {}

    bool ready = true;
    bool edges_reported = false;
    bool start_fails = false;
    std::optional<bool> left_held;
    std::optional<std::chrono::milliseconds> keys_idle;  // since the last local key
    std::string notice = "capture is not available here";
    // The keyboard-forward grab and the modifier snapshots (X11 has the first, no
    // backend here the second).
    bool forwards_keyboard = false;
    bool forward_fails = false;
    bool snapshots = false;
    bool chords_fail = false;

    platform::PlatformResult start(platform::CaptureSink) override {
        journal_.push_back("capture.start");
        if (start_fails) return std::unexpected(platform::PlatformError::unsupported("input capture in this session type"));
        return {};
    }
    platform::PlatformResult release_at(std::optional<platform::PointerPos> warp) override {
        journal_.push_back(warp ? fmt::format("capture.release_at {},{}", warp->x, warp->y) : "capture.release_at none");
        return {};
    }
    bool edge_triggered() const override { return edges_reported; }
    platform::PlatformResult arm_edges(std::vector<core::Edge> edges, platform::CaptureSink) override {
        journal_.push_back(fmt::format("capture.arm_edges {}", edges.size()));
        return {};
    }
    platform::PlatformResult arm_switch_chords(std::optional<platform::CaptureSink> sink) override {
        journal_.push_back(sink ? "capture.arm_switch_chords on" : "capture.arm_switch_chords off");
        if (chords_fail) return std::unexpected(platform::PlatformError::api("tap refused"));
        return {};
    }
    bool can_forward_keyboard() const override { return forwards_keyboard; }
    bool modifier_snapshot_events() const override { return snapshots; }
    platform::PlatformResult set_keyboard_forward(std::optional<platform::CaptureSink> sink) override {
        journal_.push_back(sink ? "capture.keyboard_forward on" : "capture.keyboard_forward off");
        if (forward_fails) return std::unexpected(platform::PlatformError::api("grab refused"));
        return {};
    }
    bool is_ready() const override { return ready; }
    std::string unavailable_notice() const override { return notice; }
    std::optional<bool> left_button_held() const override { return left_held; }
    std::optional<std::chrono::milliseconds> local_keys_idle() const override { return keys_idle; }
    // A native drop session that still waits for its injected press.
    bool awaiting_press = false;
    bool native_drop_awaiting_press() const override { return awaiting_press; }
    void cancel_native_drop() override { journal_.push_back("capture.cancel_native_drop"); }
    // The keyboard hook's counters (seen, forwarded); none: the backend keeps none.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> hook_stats;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> keyboard_hook_stats() const override { return hook_stats; }
    // Files of a local drag in progress when the pointer crosses.
    std::optional<std::vector<std::filesystem::path>> drag_files;
    std::optional<std::vector<std::filesystem::path>> drag_files_at_crossing() override { return drag_files; }
    void cancel_local_drag() override { journal_.push_back("capture.cancel_local_drag"); }
    void set_hide_remote_cursor(bool hide) override {
        journal_.push_back(fmt::format("capture.hide_remote_cursor {}", hide));
    }

private:
    std::vector<std::string>& journal_;
};

}  // namespace tandemdesk::testing
