// The process-wide statistics-line flag and the refresh of the display window's status.
#include "app/extend/stats_overlay.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace tandemdesk::app::ui {
namespace {

struct Overlay {
    std::atomic<bool> shown{true};
    std::mutex mutex;
    std::function<void()> refresh;  // guarded by mutex
};

Overlay& overlay() {
    static Overlay o;
    return o;
}

}  // namespace

bool set_stats_overlay(bool shown) {
    auto& o = overlay();
    if (o.shown.exchange(shown) == shown) return false;
    std::function<void()> refresh;
    {
        std::lock_guard lock(o.mutex);
        refresh = o.refresh;
    }
    if (refresh) refresh();
    return true;
}

bool stats_overlay_shown() { return overlay().shown.load(); }

void set_stats_overlay_refresh(std::function<void()> refresh) {
    auto& o = overlay();
    std::function<void()> old;
    {
        std::lock_guard lock(o.mutex);
        old = std::exchange(o.refresh, std::move(refresh));
    }
    // `old` may own captures whose destruction calls back in here.
}

}  // namespace tandemdesk::app::ui
