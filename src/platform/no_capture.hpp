#pragma once

// The capture backends this build can construct today. NoCapture is the backend of a
// session without a usable display: this computer can be controlled but cannot control
// others. ThreadlessCapture is an X11 or portal backend whose capture thread is not
// running: every request fails with the backend's "thread is gone" text.

#include <string>

#include "platform/capture_backend.hpp"

namespace tandemdesk::platform {

inline constexpr std::string_view k_no_session_notice =
    "no supported graphical session detected — this machine can be controlled, but cannot control others";

class NoCapture final : public CaptureBackend {
public:
    explicit NoCapture(std::string notice = std::string(k_no_session_notice)) : notice_(std::move(notice)) {}

    PlatformResult start(CaptureSink) override {
        return std::unexpected(PlatformError::unsupported("input capture in this session type"));
    }
    PlatformResult release_at(std::optional<PointerPos>) override { return {}; }
    bool edge_triggered() const override { return false; }
    PlatformResult arm_edges(std::vector<core::Edge>, CaptureSink) override { return {}; }
    PlatformResult arm_switch_chords(std::optional<CaptureSink>) override { return {}; }
    bool is_ready() const override { return false; }
    std::string unavailable_notice() const override { return notice_; }

private:
    std::string notice_;
};

class ThreadlessCapture final : public CaptureBackend {
public:
    // X11: gone "X11 capture thread is gone", not edge-triggered, can forward the
    // keyboard. Portal: gone "portal thread is gone", edge-triggered.
    static ThreadlessCapture x11();
    static ThreadlessCapture portal();

    PlatformResult start(CaptureSink) override;
    PlatformResult release_at(std::optional<PointerPos>) override { return gone(); }
    bool edge_triggered() const override { return edge_triggered_; }
    PlatformResult arm_edges(std::vector<core::Edge>, CaptureSink) override;
    PlatformResult arm_switch_chords(std::optional<CaptureSink>) override;
    bool can_forward_keyboard() const override { return !edge_triggered_; }
    PlatformResult set_keyboard_forward(std::optional<CaptureSink> sink) override;
    bool is_ready() const override { return false; }
    std::string unavailable_notice() const override { return notice_; }

private:
    ThreadlessCapture(std::string gone, std::string notice, bool edge_triggered)
        : gone_(std::move(gone)), notice_(std::move(notice)), edge_triggered_(edge_triggered) {}
    PlatformResult gone() const { return std::unexpected(PlatformError::api(gone_)); }

    std::string gone_;
    std::string notice_;
    bool edge_triggered_;
};

}  // namespace tandemdesk::platform
