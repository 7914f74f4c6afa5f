#pragma once

// A ManualClock that also counts every timer armed on it, so a test can tell one
// deadline re-armed lazily from a timer armed (and cancelled) per packet.

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include "runtime/clock.hpp"

namespace tandemdesk::net::testing {

class CountingClock final : public rt::Clock {
public:
    time_point now() const override { return manual.now(); }
    rt::TimerToken call_at(time_point deadline, const asio::any_io_executor& ex, std::function<void()> fire) override {
        // Counted once the timer is pending, so a count seen implies the timer is there.
        auto token = manual.call_at(deadline, ex, std::move(fire));
        armed.fetch_add(1);
        return token;
    }

    std::size_t timers_armed() const { return armed.load(); }

    rt::ManualClock manual;

private:
    std::atomic<std::size_t> armed{0};
};

}  // namespace tandemdesk::net::testing
