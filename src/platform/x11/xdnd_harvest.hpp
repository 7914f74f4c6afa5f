#pragma once

// The process-wide drag-harvest slot: the file list of a local drag source, read by the
// edge-strip thread and taken by the X11 capture backend at a crossing. Only the holder of
// lock_xdnd_harvest() touches the slot; taking it always leaves it empty.
//
// The strip at an edge and the crossing there are met by the same motion, so the crossing
// can come a moment before the list: the strip thread also says what it is doing, and the
// crossing waits for a list on its way (wait_for_pending_harvest).

#include <chrono>
#include <cstdint>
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
    // A new harvest replaces (and drops) any earlier one; a waiting crossing wakes.
    void store(XdndHarvest harvest);
    std::optional<XdndHarvest> take() { return std::exchange(slot_, std::nullopt); }

private:
    friend XdndHarvestLock lock_xdnd_harvest();

// What the strip thread is doing: nothing a crossing could wait for, strips up with no drag
// over them yet, or a drag's file list asked for and not yet answered.
enum class XdndActivity : std::uint8_t { None, StripsUp, Converting };
void set_xdnd_activity(XdndActivity activity);

// Returns once the slot holds a harvest, or when none is on its way: at once when the strip
// thread does nothing, after at most `enter_wait` while the strips are up with no drag over
// them, after at most `convert_wait` (from the call) while a list is being asked for.
void wait_for_pending_harvest(std::chrono::milliseconds enter_wait, std::chrono::milliseconds convert_wait);
    XdndHarvestLock(std::unique_lock<std::mutex> lock, std::optional<XdndHarvest>& slot)
        : lock_(std::move(lock)), slot_(slot) {}

    std::unique_lock<std::mutex> lock_;
    std::optional<XdndHarvest>& slot_;
};

XdndHarvestLock lock_xdnd_harvest();

// What the strip thread is doing: nothing a crossing could wait for, strips up with no drag
// over them yet, or a drag's file list asked for and not yet answered.
enum class XdndActivity : std::uint8_t { None, StripsUp, Converting };
void set_xdnd_activity(XdndActivity activity);

// Returns once the slot holds a harvest, or when none is on its way: at once when the strip
// thread does nothing, after at most `enter_wait` while the strips are up with no drag over
// them, after at most `convert_wait` (from the call) while a list is being asked for.
void wait_for_pending_harvest(std::chrono::milliseconds enter_wait, std::chrono::milliseconds convert_wait);

// Empties the slot; the files of a harvest made less than 2 s before `now` (whole seconds
// of the age at most 1) with at least one path, else none. Logs which it was.
std::optional<std::vector<std::filesystem::path>> take_drag_harvest(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tandemdesk::platform
