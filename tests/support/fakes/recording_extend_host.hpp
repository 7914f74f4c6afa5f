#pragma once

// An extend host that records every call in a journal, answers start as told and keeps
// the sink of a successful start, so a test can play the pipeline's events as its
// capture thread would.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/extend_host.hpp"

namespace tandemdesk::testing {

class RecordingExtendHost final : public platform::ExtendHost {
public:
    explicit RecordingExtendHost(std::vector<std::string>& journal) : journal_(journal) {}
    // As every host: releasing it shuts it down first.
    ~RecordingExtendHost() override { shutdown(); }
    RecordingExtendHost(const RecordingExtendHost&) = delete;
    RecordingExtendHost& operator=(const RecordingExtendHost&) = delete;

    std::optional<platform::PlatformError> start_fails;
    std::optional<platform::ExtendHostConfig> config;  // of the running pipeline
    std::shared_ptr<std::atomic<std::uint64_t>> wire_backlog;
    std::uint32_t target_bitrate = 0;

    bool running() const { return config.has_value(); }
    // Calls the sink of the running pipeline.
    void emit(platform::HostEvent event) const { sink_(std::move(event)); }

    platform::PlatformResult start(platform::ExtendHostConfig c, platform::HostSink sink) override {
        journal_.push_back(fmt::format("extend_host.start {}x{}", c.width_px, c.height_px));
        if (start_fails) return std::unexpected(*start_fails);
        config = c;
        sink_ = std::move(sink);
        return {};
    }
    void request_keyframe() override { journal_.push_back("extend_host.keyframe"); }
    void shutdown() override {
        if (!running()) return;
        journal_.push_back("extend_host.shutdown");
        config.reset();
        sink_ = nullptr;
    }
    void replace_shared_cell(std::shared_ptr<std::atomic<std::uint64_t>> cell) override {
        journal_.push_back("extend_host.replace_shared_cell");
        wire_backlog = std::move(cell);
    }
    void set_target_bitrate(std::uint32_t bps) override {
        journal_.push_back(fmt::format("extend_host.bitrate {}", bps));
        target_bitrate = bps;
    }

private:
    std::vector<std::string>& journal_;
    platform::HostSink sink_;
};

}  // namespace tandemdesk::testing
