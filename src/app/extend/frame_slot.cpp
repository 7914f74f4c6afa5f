// The one-picture slot between an extend session and the display window.
#include "app/extend/frame_slot.hpp"

#include <mutex>
#include <utility>

namespace tandemdesk::app::ui {
namespace {

struct Slot {
    std::mutex mutex;
    std::optional<Frame> frame;  // guarded by mutex
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height) {
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes))
        return std::nullopt;
    return bytes;
}

bool rgba_fits(std::size_t bytes, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return false;
    const auto need = rgba_byte_count(width, height);
    return need && *need <= bytes;
}

bool publish_frame(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    Frame fresh{std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba)), width, height,
                std::chrono::steady_clock::now()};
    std::optional<Frame> old;
    {
        std::lock_guard lock(slot().mutex);
        old = std::exchange(slot().frame, std::move(fresh));
    }
    // The superseded picture is freed here, outside the lock.
    return old.has_value();
}

std::optional<Frame> take_frame() {
    std::lock_guard lock(slot().mutex);
    return std::exchange(slot().frame, std::nullopt);
}

void reset_frame_slot() {
    std::optional<Frame> old;
    std::lock_guard lock(slot().mutex);
    old = std::exchange(slot().frame, std::nullopt);
}

}  // namespace tandemdesk::app::ui
