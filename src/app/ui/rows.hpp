#pragma once

// The plain rows that the main window's list models hold. The Qt side copies them
// into its models field by field; nothing here knows Qt. Texts are UTF-8.
//
//   DeviceRowData    one other computer of the last device snapshot (`computers`)
//   ArrangeTileData  one tile of the arrangement, or one chip of the unplaced strip
//   SetupRowData     one setup-guide item (`setup_items`)
//   TransferRowData  one transfer in progress or just ended (`transfers`)
//   SnapResult       where a dragged tile would land (the answer of `snap_tile`)

#include <cstdint>
#include <string>

namespace tandemdesk::app::ui {

struct DeviceRowData {
    std::string name;
    std::string id;     // hyphenated lower-case UUID
    std::string os;     // "macOS", "Windows", "Linux", "Unknown"
    std::string state;  // "discovered", "connecting", "authenticating", "connected", "reconnecting", "offline"
    std::string side;   // side of this computer's rectangle it touches: "left", "right", "top", "bottom" or ""
    float pointer_accel = 0;
    float pointer_gain = 0;
    float scroll_speed = 0;
    bool scroll_natural = false;
    bool translate_modifiers = false;
    bool placed = false;
    bool extending = false;
    bool trusted = false;

    friend bool operator==(const DeviceRowData&, const DeviceRowData&) = default;
};

struct ArrangeTileData {
    std::string id;
    std::string name;
    std::string os;
    std::string state;
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool extending = false;
    bool this_computer = false;
    bool reachable = false;

    friend bool operator==(const ArrangeTileData&, const ArrangeTileData&) = default;
};

struct SetupRowData {
    std::string action_label;  // empty: the item offers no action
    std::string commands;      // what the action copies, shown selectable; empty without one
    std::string detail;
    std::string key;    // the argument of `setup_action`
    std::string state;  // "ready", "needs-action" or "info"
    std::string title;

    friend bool operator==(const SetupRowData&, const SetupRowData&) = default;
};

struct TransferRowData {
    std::string error;  // the failure's reason when `state` is "failed", else empty
    std::string label;
    std::string state;      // "active", "done" or "failed"
    std::string device_id;  // hyphenated peer id
    // The whole 64-bit id: QML sees it as decimal text, since its numbers stop being exact at 2^53.
    std::uint64_t transfer_id = 0;
    float progress = 0;  // 0..1

    friend bool operator==(const TransferRowData&, const TransferRowData&) = default;
};

// All zero, empty or false is the default answer (an id that is not a UUID).
struct SnapResult {
    std::string edge;  // side of this computer's rectangle the tile would touch, or ""
    float guide_x = 0;
    float guide_y = 0;
    float span_from = 0;  // shared stretch of that side, fractions 0..1
    float span_to = 0;
    float x = 0;  // landing position, canvas units
    float y = 0;
    bool has_guide_x = false;
    bool has_guide_y = false;
    bool fits = false;  // the landing rectangle overlaps no other computer

    friend bool operator==(const SnapResult&, const SnapResult&) = default;
};

}  // namespace tandemdesk::app::ui
