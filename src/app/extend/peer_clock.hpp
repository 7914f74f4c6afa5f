#pragma once

// How far the peer's clock is from ours, as the core learns it from pings: the smallest
// ping age (our Unix milliseconds minus the peer's `sent_at_ms`) of the last 90 seconds.
// Written by the core task, read by the extend receiver's threads to age frames.

#include <atomic>
#include <cstdint>
#include <optional>

namespace tandemdesk::app {

class PeerClock {
public:
    void set(std::int64_t smallest_age_ms) {
        age_ms_.store(smallest_age_ms, std::memory_order_relaxed);
        known_.store(true, std::memory_order_release);
    }
    void forget() { known_.store(false, std::memory_order_release); }
    std::optional<std::int64_t> smallest_age_ms() const {
        if (!known_.load(std::memory_order_acquire)) return std::nullopt;
        return age_ms_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::int64_t> age_ms_{0};
    std::atomic<bool> known_{false};
};

}  // namespace tandemdesk::app
