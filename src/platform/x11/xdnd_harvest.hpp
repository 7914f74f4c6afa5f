#pragma once

// The process-wide drag-harvest slot: the file list of a local drag source, read by the
// edge-strip thread and taken by the X11 capture backend at a crossing. Only the holder of
// lock_xdnd_harvest() touches the slot; taking it always leaves it empty.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tandemdesk::platform {

struct XdndHarvest {
    std::chrono::steady_clock::time_point at;
    std::vector<std::filesystem::path> files;
};

class XdndHarvestLock {
public:
    // A new harvest replaces (and drops) any earlier one.
    void store(XdndHarvest harvest) { slot_ = std::move(harvest); }
    std::optional<XdndHarvest> take() { return std::exchange(slot_, std::nullopt); }

private:
    friend XdndHarvestLock lock_xdnd_harvest();
    XdndHarvestLock(std::unique_lock<std::mutex> lock, std::optional<XdndHarvest>& slot)
        : lock_(std::move(lock)), slot_(slot) {}

    std::unique_lock<std::mutex> lock_;
    std::optional<XdndHarvest>& slot_;
};

XdndHarvestLock lock_xdnd_harvest();

// Empties the slot; the files of a harvest made less than 2 s before `now` (whole seconds
// of the age at most 1) with at least one path, else none. Logs which it was.
std::optional<std::vector<std::filesystem::path>> take_drag_harvest(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tandemdesk::platform
