// The drag-harvest slot: a local drag's files, taken at a crossing if at most a second old.
#include "platform/x11/xdnd_harvest.hpp"

#include <condition_variable>

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

// Passes a drag's file list from the thread that stores it to the one that takes it, through a
// single slot under a mutex. store() and set_xdnd_activity() both signal one condition variable;
// wait_for_pending_harvest() sleeps on it and picks its deadline from the current activity.
// Waiting leaves the list in place, and take_drag_harvest() then removes it.
constexpr std::string_view k_target = "tandemdesk_platform::linux::x11";

struct HarvestSlot {
    std::mutex mutex;
    std::condition_variable changed;     // a harvest stored, or the activity changed
    std::optional<XdndHarvest> harvest;  // guarded by mutex
    XdndActivity activity = XdndActivity::None;  // guarded by mutex
};

HarvestSlot& harvest_slot() {
    static HarvestSlot slot;
    return slot;
}

}  // namespace

void XdndHarvestLock::store(XdndHarvest harvest) {
    slot_ = std::move(harvest);
    // lock_ still holds the mutex, so a woken waiter can look at the slot only once this object is
    // gone.
    harvest_slot().changed.notify_all();
}

void set_xdnd_activity(XdndActivity activity) {
    auto& slot = harvest_slot();
    {
        std::lock_guard lock(slot.mutex);
        slot.activity = activity;
    }
    slot.changed.notify_all();
}

void wait_for_pending_harvest(std::chrono::milliseconds enter_wait, std::chrono::milliseconds convert_wait) {
    auto& slot = harvest_slot();
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(slot.mutex);
    // Both deadlines count from the same start: with waits of 50 and 300 ms, a conversion that
    // begins at 40 ms moves the limit to 300 ms, not 340.
    while (!slot.harvest) {
        std::chrono::steady_clock::time_point until;
        if (slot.activity == XdndActivity::Converting) {
            until = start + convert_wait;
        } else if (slot.activity == XdndActivity::StripsUp) {
            until = start + enter_wait;
        } else {
            return;
        }
        if (std::chrono::steady_clock::now() >= until) return;
        slot.changed.wait_until(lock, until);
    }
}

XdndHarvestLock lock_xdnd_harvest() {
    auto& slot = harvest_slot();
    return XdndHarvestLock(std::unique_lock(slot.mutex), slot.harvest);
}

std::optional<std::vector<std::filesystem::path>> take_drag_harvest(std::chrono::steady_clock::time_point now) {
    // The temporary lock ends with this statement; a list too old to use is removed all the same.
    auto harvest = lock_xdnd_harvest().take();
    if (harvest && !harvest->files.empty() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - harvest->at).count() <= 1) {
        rt::log::info(k_target, "drag detection at edge crossing", {rt::log::field("files", harvest->files.size())});
        return std::move(harvest->files);
    }
    rt::log::info(k_target, "no drag at edge crossing (no XDND harvest)");
    return std::nullopt;
}

}  // namespace tandemdesk::platform
