// The process-wide stamps of injected input and paste chords, on their own monotonic clock.
#include "platform/injection_stamps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace tandemdesk::platform {

namespace {

// Relaxed: each stamp stands alone, nothing is published through it.
std::atomic<std::uint64_t> g_input{0};
std::atomic<std::uint64_t> g_press{0};
std::atomic<std::uint64_t> g_paste{0};

}  // namespace

std::uint64_t injection_clock_ms() {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(elapsed.count()));
}

std::uint64_t last_injected_input_ms() { return g_input.load(std::memory_order_relaxed); }
std::uint64_t last_injected_press_ms() { return g_press.load(std::memory_order_relaxed); }
std::uint64_t last_paste_chord_ms() { return g_paste.load(std::memory_order_relaxed); }

void stamp_injected_input() { g_input.store(injection_clock_ms(), std::memory_order_relaxed); }
void stamp_injected_press() { g_press.store(injection_clock_ms(), std::memory_order_relaxed); }
void stamp_paste_chord() { g_paste.store(injection_clock_ms(), std::memory_order_relaxed); }

void clear_injection_stamps() {
    g_input.store(0, std::memory_order_relaxed);
    g_press.store(0, std::memory_order_relaxed);
    g_paste.store(0, std::memory_order_relaxed);
}

}  // namespace tandemdesk::platform
