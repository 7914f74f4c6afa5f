#pragma once

// An injector that records every call in a journal and succeeds, or, while `fails` holds an
// error, records the call and returns that error.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/input_injector.hpp"

namespace tandemdesk::testing {

class RecordingInjector final : public platform::InputInjector {
public:
    explicit RecordingInjector(std::vector<std::string>& journal) : journal_(journal) {}

    // A pointer (a fake geometry's) that follows the moves and warps, as the real one would.
    void follow(platform::PointerPos* pointer) { follows_ = pointer; }

    platform::PlatformResult move_relative(double dx, double dy) override {
        if (follows_) *follows_ = {follows_->x + dx, follows_->y + dy};
        return note(fmt::format("inject.move {},{}", dx, dy));
    }
    platform::PlatformResult move_absolute(double x, double y) override {
        if (follows_) *follows_ = {x, y};
        return note(fmt::format("inject.warp {},{}", x, y));
    }
    platform::PlatformResult button(core::PointerButton, bool pressed) override {
        return note(fmt::format("inject.button {}", pressed));
    }
    platform::PlatformResult wheel(double dx, double dy) override { return note(fmt::format("inject.wheel {},{}", dx, dy)); }
    platform::PlatformResult key(std::uint32_t usage, std::uint8_t, bool pressed) override {
        return note(fmt::format("inject.key {} {}", usage, pressed));
    }
    platform::PlatformResult release_held() override { return note("inject.release_held"); }

    std::optional<platform::PlatformError> fails;

private:
    platform::PlatformResult note(std::string what) {
        journal_.push_back(std::move(what));
        if (fails) return std::unexpected(*fails);
        return {};
    }
    std::vector<std::string>& journal_;
    platform::PointerPos* follows_ = nullptr;
};

}  // namespace tandemdesk::testing
