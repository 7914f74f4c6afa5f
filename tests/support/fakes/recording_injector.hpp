#pragma once

// An injector that records every call in a journal and succeeds.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/input_injector.hpp"

namespace tandemdesk::testing {

class RecordingInjector final : public platform::InputInjector {
public:
    explicit RecordingInjector(std::vector<std::string>& journal) : journal_(journal) {}

    platform::PlatformResult move_relative(double dx, double dy) override { return note(fmt::format("inject.move {},{}", dx, dy)); }
    platform::PlatformResult move_absolute(double x, double y) override { return note(fmt::format("inject.warp {},{}", x, y)); }
    platform::PlatformResult button(core::PointerButton, bool pressed) override {
        return note(fmt::format("inject.button {}", pressed));
    }
    platform::PlatformResult wheel(double dx, double dy) override { return note(fmt::format("inject.wheel {},{}", dx, dy)); }
    platform::PlatformResult key(std::uint32_t usage, std::uint8_t, bool pressed) override {
        return note(fmt::format("inject.key {} {}", usage, pressed));
    }
    platform::PlatformResult release_held() override { return note("inject.release_held"); }

private:
    platform::PlatformResult note(std::string what) {
        journal_.push_back(std::move(what));
        return {};
    }
    std::vector<std::string>& journal_;
};

}  // namespace tandemdesk::testing
