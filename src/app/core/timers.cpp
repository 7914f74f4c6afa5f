#include "app/core/timers.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/core/arrangement.hpp"
#include "app/core/command.hpp"
#include "app/core/control.hpp"
#include "app/core/controlled.hpp"
#include "app/core/dial.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/local_hand.hpp"
#include "core/layout.hpp"
#include "runtime/log.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif


namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

constexpr auto k_claim_window = 300ms;
constexpr double k_claim_threshold = 8.0;
constexpr double k_edge_band = 1.0;
constexpr double k_arm_distance = 8.0;
constexpr double k_stray_distance = 8.0;
constexpr std::uint64_t k_local_hand_crossing_ms = 150;
constexpr auto k_travel_blocked_every = 8s;
constexpr auto k_input_held_every = 150ms;
constexpr auto k_pairing_wait = 90s;
constexpr auto k_transfer_stall = 30s;
constexpr auto k_paste_wait = 15s;
constexpr auto k_drag_abandoned = 60s;
constexpr auto k_session_age = 3600s;
constexpr auto k_keep_awake_input = 600s;
constexpr auto k_extend_video_wait = 10s;

double distance_to_edge(const Bounds& b, core::Edge e, const platform::PointerPos& p) {
    switch (e) {
        case core::Edge::Left:
            return p.x - b.min_x;
        case core::Edge::Right:
            return b.max_x - p.x;
        case core::Edge::Top:
            return p.y - b.min_y;
        case core::Edge::Bottom:
            return b.max_y - p.y;
    }
    return 0;
}

double relative(double v, double lo, double hi) {
    if (!(hi - lo > 0)) return 0;
    return core::float_clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

bool strayed_from_expected(const CoreState& state, const platform::PointerPos& p) {
    return state.pointer_estimate &&
           std::hypot(p.x - state.pointer_estimate->x, p.y - state.pointer_estimate->y) > k_stray_distance;
}

// Part D: the pointer reaching an edge that leads to another computer.
asio::awaitable<void> poll_edges(CoreState& state) {
    auto edges = placed_edges(state);
    if (edges.empty()) co_return;
    auto rects = state.geometry->monitor_rects();
    auto pos = state.geometry->pointer_position();
    if (!rects || !pos) co_return;
    const auto previous = std::exchange(state.last_polled_pointer, *pos);
    const auto now = state.now();
    if (!state.focus_held && !state.controlled_by && previous) {
        if (now - state.focus_claim_window_start > k_claim_window) {
            state.focus_claim_window_start = now;
            state.focus_claim_travel = 0;
        }
        state.focus_claim_travel += std::abs(pos->x - previous->x) + std::abs(pos->y - previous->y);
        if (state.focus_claim_travel >= k_claim_threshold) {
            state.focus_claim_travel = 0;
            rt::log::info(log_target::local_hand, "local pointer in use — claiming the active-machine fact");
            set_focus_held(state, true);
            update_follow_focus_keyboard(state);
        }
    } else if (state.focus_held || state.controlled_by) {
        state.focus_claim_travel = 0;
    }
    const auto box = bounding_box(*rects);
    if (!state.edge_armed && !state.controlled_by) {
        if (!box) co_return;
        bool away = true;
        for (auto e : edges) away = away && distance_to_edge(*box, e, *pos) > k_arm_distance;
        state.edge_armed = away;
        co_return;
    }
    if (!box) co_return;
    std::optional<core::Edge> edge;
    if (pos->x <= box->min_x + k_edge_band) {
        edge = core::Edge::Left;
    } else if (pos->x >= box->max_x - k_edge_band) {
        edge = core::Edge::Right;
    } else if (pos->y <= box->min_y + k_edge_band) {
        edge = core::Edge::Top;
    } else if (pos->y >= box->max_y - k_edge_band) {
        edge = core::Edge::Bottom;
    }
    if (!edge) co_return;
    const bool vertical = *edge == core::Edge::Left || *edge == core::Edge::Right;
    const double position = vertical ? relative(pos->y, box->min_y, box->max_y) : relative(pos->x, box->min_x, box->max_x);
    if (state.controlled_by) {
        const bool hand_recent =
            state.local_hand_detector.stamp != 0 && state.wall_ms() - state.local_hand_detector.stamp <= k_local_hand_crossing_ms;
        if (!strayed_from_expected(state, *pos) && !hand_recent) co_return;
    }
    const auto& layout = state.config().layout;
    const core::Place* own = core::place_of(layout, state.self());
    std::optional<core::SideNeighbour> first_covering;
    if (own) {
        const double p = std::min(position, 1.0);
        for (const auto& n : core::neighbours_on_side(layout, state.self(), *edge)) {
            if (!(n.start - 1e-6 <= p && p <= n.end + 1e-6)) continue;
            if (!first_covering) first_covering = n;
            if (!state.sessions.contains(n.uuid)) continue;
            const core::Place* target = core::place_of(layout, n.uuid);
            const double entry = target ? position_on_target(*own, *target, *edge, position) : 0.5;
            if (state.extend && state.extend->peer == n.uuid) co_return;
            if (state.controlled_by) {
                if (!strayed_from_expected(state, *pos)) co_return;
                const auto controller = state.controlled_by->first;
                end_controlled_span(state);
                state.last_outbound_input = state.now();
                queue_input_packet(state, controller, core::EdgeLeave{0, position});
                rt::log::info(log_target::control, "local mouse crossed out while controlled — flipping control",
                              {field("controller", controller.to_string()), field("edge", core::debug_name(*edge))});
            }
            co_await start_capture_and_take_control(state, n.uuid, *edge, entry);
            co_return;
        }
    }
    if (first_covering && !state.sessions.contains(first_covering->uuid)) state.unreachable_neighbour = first_covering->uuid;
    if (state.controlled_by) {
        const auto controller = state.controlled_by->first;
        end_controlled_span(state);
        state.last_outbound_input = state.now();
        queue_input_packet(state, controller, core::EdgeLeave{0, position});
        rt::log::info(log_target::control,
                      "local hand pushed an unreachable edge while controlled — releasing the controller",
                      {field("controller", controller.to_string()), field("edge", core::debug_name(*edge))});
        notify_local_hand_takeover(state, controller, true);
    }
}

asio::awaitable<void> blocked_crossing(CoreState& state) {
    auto device = std::exchange(state.unreachable_neighbour, std::nullopt);
    if (!device) co_return;
    const auto now = state.now();
    if (auto it = state.travel_blocked_at.find(*device); it != state.travel_blocked_at.end() &&
                                                          now - it->second < k_travel_blocked_every) {
        co_return;
    }
    state.travel_blocked_at[*device] = now;
    if (state.trusted_devices.is_trusted(*device)) {
        rt::log::info(log_target::lifecycle, "travel blocked on a trusted peer — redialing",
                      {field("uuid", device->to_string())});
        co_await dial_device(state.net, *device, core::DialIntent::Manual);
        co_return;
    }
    std::string name = "That computer";
    if (const auto* e = find_device(state.net.devices, *device)) name = e->name;
    rt::log::info(log_target::lifecycle, "travel blocked — the two machines have never paired",
                  {field("uuid", device->to_string()), field("name", name)});
    UiEvent hint = ui::NeverPairedHint{name, *device};
    co_await send_ui_event(state.net.ui_tx, std::move(hint));
}

void held_keys(CoreState& state) {
    if (state.outbound_held_keys.empty()) return;
    if (!state.outbound_held_source) {
        state.outbound_held_keys.clear();
        return;
    }
    const auto target = *state.outbound_held_source;
    const bool valid = state.focus == target ||
                       (state.config().share_keyboard && keyboard_target(state) == target && !state.focus_held &&
                        !state.controlled_by && !state.focus);
    if (!valid) {
        state.outbound_held_keys.clear();
        state.outbound_held_source.reset();
        return;
    }
    const auto now = state.now();
    if (now - state.last_input_held < k_input_held_every) return;
    state.last_input_held = now;
    queue_input_packet(state, target, core::InputHeld{0, state.outbound_held_keys});
}

void crossed_drag_released(CoreState& state) {
    if (!state.drag_crossing || state.focus || !state.capture) return;
    const auto held = state.capture->left_button_held();
    if (!held || *held) return;
    const auto drag = *std::exchange(state.drag_crossing, std::nullopt);
    rt::log::info(log_target::dragdrop, "drag released at home — cancelling the crossed drag",
                  {field("peer", drag.peer.to_string()), field("id", drag.id)});
    if (auto it = state.sessions.find(drag.peer); it != state.sessions.end()) {
        (void)it->second.priority.try_send(core::TransferCancel{drag.id, "the drag ended on the source machine"});
    }
}

void diag_deadline(CoreState& state) {
    if (!state.pending_diag || state.now() < state.pending_diag->deadline) return;
    auto diag = *std::exchange(state.pending_diag, std::nullopt);
    std::string text = diag.report;
    for (const auto& id : diag.waiting) text += fmt::format("\n== peer {} — no DiagReply within 2s ==", id.to_string());
    (void)diag.reply.try_send(std::move(text));
}

bool is_older(TimePoint now, TimePoint then, Duration limit) { return now - then > limit; }

}  // namespace

Duration fast_timer_period(const CoreState& state) {
    const bool active = !state.sessions.empty() || !state.outbound_held_keys.empty() || state.drag_crossing ||
                        state.pending_drop || !state.injected_held.empty() || state.repeat_slot || state.pending_diag;
    return active ? Duration(k_fast_period) : Duration(k_idle_period);
}

asio::awaitable<void> poll_pointer(CoreState& state) {
    const bool polled = state.capture && state.geometry && !state.capture->edge_triggered();
    if (polled) detect_local_hand(state);
    // These two need no pointer: backends that report edges themselves get them too.
    lapse_local_hand(state);
    release_peer_kept_by_local_hand(state);
    if (!polled || state.focus || state.sessions.empty() || state.input_locked) co_return;
    co_await poll_edges(state);
}

asio::awaitable<void> fast_tick(CoreState& state) {
    state.last_fast_tick = state.now();
    drain_deferred_queues(state);
    co_await poll_pointer(state);
    co_await blocked_crossing(state);
    held_keys(state);
    release_stalled_keys(state);
    repeat_guarded_key(state);
    // Native drops: no backend of this platform synthesises one, so nothing to time.
    crossed_drag_released(state);
    diag_deadline(state);
}

asio::awaitable<void> housekeeping_tick(CoreState& state) {
    co_await arrangement_upkeep(state);

    if (mark_silent_devices_offline(state.net.devices, state.wall_ms())) co_await publish_device_list(state.net);

    const auto now = state.now();
    bool evicted = false;
    for (auto it = state.pending_pairings.begin(); it != state.pending_pairings.end();) {
        if (!is_older(now, it->second.since, k_pairing_wait)) {
            ++it;
            continue;
        }
        const auto id = it->first;
        it = state.pending_pairings.erase(it);  // dropping the handle closes its session
        set_device_state(state.net.devices, id, DeviceState::Discovered);
        rt::log::info(log_target::lifecycle, "evicting unanswered pending pairing", {field("uuid", id.to_string())});
        state.evicted_pairings.push_back(id);
        if (state.evicted_pairings.size() > k_evicted_pairings_kept) state.evicted_pairings.pop_front();
        evicted = true;
    }
    if (evicted) co_await publish_device_list(state.net);

    for (auto it = state.incoming_transfers.begin(); it != state.incoming_transfers.end();) {
        if (!is_older(now, it->second.last_activity, k_transfer_stall)) {
            ++it;
            continue;
        }
        rt::log::info(log_target::lifecycle, "dropping stale incoming transfer",
                      {field("peer", it->first.first.to_string()), field("id", it->first.second)});
        const bool answers_paste = state.pending_paste && state.pending_paste->peer == it->first.first &&
                                   it->second.clip_seq == state.pending_paste->clip_seq;
        it = state.incoming_transfers.erase(it);
        if (answers_paste) state.pending_paste.reset();
    }
    if (state.pending_paste && is_older(now, state.pending_paste->started, k_paste_wait)) {
        const auto& paste = *state.pending_paste;
        const bool started = std::ranges::any_of(state.incoming_transfers, [&](const auto& kv) {
            return kv.first.first == paste.peer && kv.second.clip_seq == paste.clip_seq;
        });
        if (!started) state.pending_paste.reset();
    }
    if (state.pending_drop && is_older(now, state.pending_drop->created, k_drag_abandoned)) {
        const auto drop = *std::exchange(state.pending_drop, std::nullopt);
        rt::log::info(log_target::lifecycle, "dropping abandoned drag (never dropped)",
                      {field("from", drop.from.to_string()), field("id", drop.id)});
        if (state.incoming_transfers.erase({drop.from, drop.id}) > 0) {
            if (auto it = state.sessions.find(drop.from); it != state.sessions.end()) {
                (void)it->second.priority.try_send(core::TransferCancel{drop.id, "drag abandoned"});
            }
        }
    }

    if (state.capture_notice_sent && state.capture && state.capture->is_ready()) {
        state.capture_notice_sent = false;
        UiEvent resolved = ui::CaptureNotice{"", true};
        co_await send_ui_event(state.net.ui_tx, std::move(resolved));
        rt::log::info(log_target::control, "input-capture permission granted");
        arm_switch_hotkeys(state);
    }
    if (!state.chords_applied) arm_switch_hotkeys(state);

    ++state.housekeeping_ticks;
    const bool needs = std::ranges::any_of(state.setup_items, [](const auto& row) { return row.needs_action; });
    if (needs || state.setup_items.empty() || state.housekeeping_ticks % 10 == 0) co_await post_setup_items(state);

    const auto lan = state.services.lan_address ? state.services.lan_address() : std::nullopt;
    if (state.net.discovery && lan) {
        if (!state.lan_address) {
            state.lan_address = lan;
        } else if (*state.lan_address != *lan) {
            rt::log::info(log_target::lifecycle, "network changed — restarting discovery",
                          {field("old", state.lan_address->to_string()), field("new", lan->to_string())});
            net::stop_discovery(std::move(*std::exchange(state.net.discovery, std::nullopt)));
            co_await discovery_start(state.net);
            state.lan_address = lan;
        }
    }
    co_await restart_web_bridge(state, lan);

    const bool linked = state.focus || state.controlled_by || !state.outgoing_transfers.empty() ||
                        !state.incoming_transfers.empty() || state.extend ||
                        now - state.last_outbound_input < k_keep_awake_input;
    const bool awake = !state.sessions.empty() && state.config().keep_awake && linked;
    if (state.services.set_keep_awake) state.services.set_keep_awake(awake);

    std::vector<core::DeviceId> aged;
    for (const auto& [id, session] : state.sessions) {
        if (!is_older(now, session.registered, k_session_age)) continue;
        if (!(state.self().bytes < id.bytes)) continue;
        if (state.focus == id || (state.controlled_by && state.controlled_by->first == id)) continue;
        const auto involves = [&](const auto& kv) { return kv.first.first == id; };
        if (std::ranges::any_of(state.outgoing_transfers, involves) || std::ranges::any_of(state.incoming_transfers, involves)) {
            continue;
        }
        if ((state.pending_drop && state.pending_drop->from == id) || (state.pending_paste && state.pending_paste->peer == id) ||
            (state.extend && state.extend->peer == id)) {
            continue;
        }
        // A redial needs an address to dial: without one it would only end the session.
        const auto* entry = find_device(state.net.devices, id);
        if (!entry || !entry->addr || entry->addr->port == 0) continue;
        aged.push_back(id);
    }
    for (const auto& id : aged) {
        std::string why = "rotating aged session to fresh keys (S5)";
        co_await redial_session(state.net, id, std::move(why));
    }

    if (state.extend && !state.extend->has_video && now - state.extend->started >= k_extend_video_wait) {
        UiEvent error = ui::Error{"the extend session timed out waiting for its video connection"};
        co_await send_ui_event(state.net.ui_tx, std::move(error));
        state.extend.reset();
    }
}

}  // namespace tandemdesk::app
