#pragma once

// What remote control owns: who drives whom, the edge poll, the keyboard and its
// forwarding, pointer motion on its way out, the local hand, the hold guard and the
// hotkeys. Written only by the files of app/control.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/messages/core_command.hpp"
#include "app/state/time.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "platform/screen_geometry.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_max_held_keys = 16;

// The Ctrl double-tap detector: armed after a press that did not complete a double,
// with the wall-clock time of the last counted press.
struct DoubleTap {
    bool armed = false;
    std::uint64_t last_press_ms = 0;
};

// The hold guard's pending repeat.
struct RepeatSlot {
    std::uint32_t usage = 0;
    std::uint8_t modifiers = 0;
    std::optional<std::string> text;
    TimePoint deadline{};
};

struct LocalHandSample {
    platform::PointerPos at;
    std::uint64_t at_ms = 0;
    bool had_expected = false;
    double distance_to_expected = 0;
};

// The local-hand detection of a controlled computer. Its expected pointer is
// `pointer_estimate`, which the injected motion keeps up to date.
struct LocalHandDetector {
    std::optional<LocalHandSample> sample;
    double travel = 0;
    std::uint64_t travel_ms = 0;  // wall-clock ms the travel was last added to
    std::uint64_t stamp = 0;      // wall-clock ms the local hand was last seen; 0: never
};

// The inbound move cadence of one window (TANDEMDESK_INPUT_STATS).
struct MoveStats {
    TimePoint started{};
    std::uint64_t moves = 0;
    std::optional<TimePoint> last_move;
    double max_gap_ms = 0;
    double max_step_px = 0;
    std::uint32_t gaps_over_20ms = 0;
};

// What one controlled span did with the controller's keys; logged when the span ends.
struct InputTally {
    std::uint32_t text = 0;
    std::uint32_t downs = 0;
    std::uint32_t dropped = 0;
    std::uint32_t bare_ups = 0;
};

struct ControlState {
    using Packets = core::TypeList<core::MouseMove, core::MouseWarp, core::MouseButton, core::Scroll, core::KeyDown,
                                   core::KeyUp, core::KeyText, core::InputHeld, core::EdgeEnter, core::EdgeLeave,
                                   core::EdgeHandoff, core::Focus, core::PointerHeld, core::InputLockToggle>;
    using Commands = core::TypeList<cmd::SetInputLock>;
    using Events = core::TypeList<>;

    std::optional<core::DeviceId> focus;  // none: Local; else the computer this one drives
    std::optional<std::pair<core::DeviceId, core::Edge>> controlled_by;
    std::optional<core::DeviceId> active_peer;
    bool input_locked = false;
    bool focus_held = false;
    bool forwarding_keyboard = false;
    std::optional<std::pair<core::DeviceId, TimePoint>> kbd_owner;
    bool edge_armed = false;
    // A placed neighbour the pointer ran into while no session leads to it; the tick takes it.
    std::optional<core::DeviceId> unreachable_neighbour;
    std::map<core::DeviceId, TimePoint> travel_blocked_at;
    std::vector<std::uint32_t> outbound_held_keys;
    // Buttons pressed on the driven peer and not yet released; InputHeld goes on while
    // they are, so a pointer held still keeps its button down there.
    std::vector<core::PointerButton> outbound_held_buttons;
    std::optional<core::DeviceId> outbound_held_source;
    std::uint8_t outbound_modifiers = 0;
    std::uint8_t injected_modifiers = 0;
    DoubleTap double_tap;
    std::pair<double, double> motion_accum{0, 0};
    Duration move_interval = std::chrono::milliseconds(4);
    TimePoint motion_deadline{};
    TimePoint last_motion_flush{};
    TimePoint last_captured_input{};
    TimePoint last_input_held{};
    std::uint64_t last_injection_ms = 0;
    std::optional<platform::PointerPos> last_polled_pointer;
    // The capture backend reports local pointer motion (MotionWatch): the pointer is then
    // polled every 10 ms only for a while after it last moved, or after control last
    // changed hands.
    bool motion_reported = false;
    TimePoint pointer_moved_at{};
    TimePoint pointer_polled_at{};
    std::optional<platform::PointerPos> pointer_estimate;
    LocalHandDetector local_hand_detector;
    double focus_claim_travel = 0;
    TimePoint focus_claim_window_start{};
    bool local_hand_active = false;
    std::optional<TimePoint> last_takeover_notice;
    std::optional<std::pair<core::DeviceId, TimePoint>> peer_local_hand;
    std::map<std::uint32_t, TimePoint> injected_held;
    std::set<std::uint32_t> stall_released;
    // Buttons injected down for the controller, and when the source of the injected
    // input was last heard from (any input or InputHeld): the hold guard lets go of
    // buttons and modifiers when it falls silent.
    std::vector<core::PointerButton> injected_buttons;
    TimePoint driver_heard{};
    std::optional<RepeatSlot> repeat_slot;
    bool control_notice_shown = false;

    // The controlling side's input path: the modifiers captured while controlling, for
    // the chord check (cleared when control is taken or returned), and the keys
    // forwarded in this controlling span.
    struct ChordModifiers {
        bool ctrl = false;
        bool alt = false;
        bool shift = false;
        bool meta = false;
    };
    ChordModifiers chord_modifiers;
    std::uint32_t keys_sent = 0;
    // The capture backend's keyboard-hook counters (seen, forwarded) when control was
    // taken; the span's share is logged when control returns.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> hook_stats_baseline;

    // The controlled side: the controller's packets as this computer applies them, and
    // the person at this computer whose own mouse wins over them.
    bool moves_suppressed = false;  // motion dropped for the local hand, until the next applied one
    InputTally input_tally;
    bool takeover_named = false;  // once per controlled span
    std::optional<MoveStats> move_stats;

    bool capture_notice_sent = false;  // waiting for capture permission
    bool chords_applied = false;
    bool chords_warned = false;
};

}  // namespace tandemdesk::app
