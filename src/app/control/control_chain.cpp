// What the controlling side hears back: EdgeLeave, EdgeHandoff, Focus and PointerHeld.
#include "app/control/control_chain.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/control/control.hpp"
#include "app/control/hotkeys.hpp"
#include "app/control/keyboard.hpp"
#include "app/control/local_hand.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

// An empty focus equals no id, so this is false for every sender while this computer drives
// nobody.
bool drives(const CoreState& state, const core::DeviceId& peer) { return state.control.focus == peer; }

std::string id_or_none(const std::optional<core::DeviceId>& id) { return id ? id->to_string() : "none"; }

}  // namespace

// The entry point is worked out before control is handed back, because the same point serves
// twice: as the warp for releasing capture and as the target of the injected move. Each failure on
// the way still ends in return_control_home, just without a warp.
void handle_peer_edge_leave(CoreState& state, const core::DeviceId& from, const core::EdgeLeave& leave) {
    if (!drives(state, from)) return;
    // The side comes from the layout as it is now, so a peer moved away from this computer during
    // the span yields no side and no warp.
    const auto side = core::side_of_neighbour(state.config().layout, state.self(), from);
    if (!side) {
        return_control_home(state, false, std::nullopt);
        return;
    }
    // The peer sends the position in our terms already; converting it again would
    // misplace the pointer wherever the two screens are not level.
    const double position = std::isfinite(leave.position) ? leave.position : 0.5;
    if (!state.geometry) {
        return_control_home(state, false, std::nullopt);
        return;
    }
    auto rects = state.geometry->monitor_rects();
    if (!rects) {
        return_control_home(state, false, std::nullopt);
        return;
    }
    const auto entry = entry_point_on_edge(*rects, *side, position);
    // The peer is not told, since its own EdgeLeave is what ended the span.
    return_control_home(state, false, entry);
    if (!entry || !state.injector) return;
    // A failed move is only logged: control is home by then, and the pointer stays where the
    // release left it.
    if (auto r = state.injector->move_absolute(entry->x, entry->y); !r) {
        rt::log::warn(log_target::control, fmt::format("warp on EdgeLeave failed: {}", r.error().text()));
    }
}

// The id and the packet are taken by value so that they live in the coroutine frame across the
// co_await.
asio::awaitable<void> handle_edge_handoff(CoreState& state, core::DeviceId from, core::EdgeHandoff handoff) {
    if (!drives(state, from)) {
        rt::log::debug(log_target::control, "stale EdgeHandoff ignored", {field("from", from.to_string())});
        co_return;
    }
    // A handoff naming this computer itself falls through to the homecoming below, as does one to
    // a computer without a session.
    if (handoff.to != state.self() && state.sessions.contains(handoff.to)) {
        const double position = std::isfinite(handoff.position) ? handoff.position : 0.5;
        co_await complete_edge_handoff(state, handoff.to, position, handoff.edge);
        co_return;
    }
    rt::log::info(log_target::control, "handoff target unreachable — control comes home",
                  {field("from", from.to_string()), field("to", handoff.to.to_string())});
    return_control_home(state, false, std::nullopt);
}

void handle_peer_focus(CoreState& state, const core::DeviceId& from, const core::Focus& focus) {
    if (focus.held) {
        state.control.active_peer = from;
        // Another computer's hand is on its own pointer: ours no longer holds the focus,
        // unless a controller drives us.
        if (!state.control.controlled_by) set_focus_held(state, false);
    } else if (state.control.active_peer == from) {
        // Only the recorded holder can clear the record: if A and then B report holding the focus,
        // a late "not held" from A leaves B in place.
        state.control.active_peer.reset();
    }
    rt::log::debug(log_target::control, "peer focus",
                   {field("from", from.to_string()), field("held", focus.held),
                    field("active_peer", id_or_none(state.control.active_peer))});
    update_follow_focus_keyboard(state);
}

void handle_pointer_held(CoreState& state, const core::DeviceId& from, const core::PointerHeld& held) {
    if (!drives(state, from)) {
        rt::log::debug(log_target::control, "PointerHeld from a peer we don't control — ignored",
                       {field("from", from.to_string())});
        return;
    }
    // An empty `by` means the hand has let go, so the only name accepted here is the sender's own.
    if (held.by && *held.by != from) {
        rt::log::debug(log_target::control, "PointerHeld naming a third machine — ignored",
                       {field("from", from.to_string()), field("by", held.by->to_string())});
        return;
    }
    set_peer_local_hand(state, from, held.by.has_value());
}

}  // namespace tandemdesk::app
