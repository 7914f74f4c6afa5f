// The drag-harvest slot: a local drag's files, taken at a crossing if at most a second old.
#include "platform/x11/xdnd_harvest.hpp"

#include "runtime/log.hpp"

namespace tandemdesk::platform {

namespace {

constexpr std::string_view k_target = "tandemdesk_platform::linux::x11";

struct HarvestSlot {
    std::mutex mutex;
    std::optional<XdndHarvest> harvest;  // guarded by mutex
};

HarvestSlot& harvest_slot() {
    static HarvestSlot slot;
    return slot;
}

}  // namespace

XdndHarvestLock lock_xdnd_harvest() {
    auto& slot = harvest_slot();
    return XdndHarvestLock(std::unique_lock(slot.mutex), slot.harvest);
}

std::optional<std::vector<std::filesystem::path>> take_drag_harvest(std::chrono::steady_clock::time_point now) {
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
