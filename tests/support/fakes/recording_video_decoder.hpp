#pragma once

// A video decoder that keeps every access unit it is given, answers each decode with the
// next scripted result (success once the script is empty) and hands pictures to its
// publisher when the test says so.

#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "platform/video_decoder.hpp"

namespace tandemdesk::testing {

class RecordingVideoDecoder final : public platform::VideoDecoder {
public:
    explicit RecordingVideoDecoder(platform::FramePublisher publish) : publish_(std::move(publish)) {}

    std::deque<platform::DecodeResult> script;
    std::vector<std::vector<std::uint8_t>> units;

    platform::DecodeResult decode(std::span<const std::uint8_t> unit) override {
        units.emplace_back(unit.begin(), unit.end());
        if (script.empty()) return {};
        auto result = std::move(script.front());
        script.pop_front();
        return result;
    }
    // As the conversion thread would.
    void publish(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) const {
        publish_(std::move(rgba), width, height);
    }

private:
    platform::FramePublisher publish_;
};

}  // namespace tandemdesk::testing
