#include "app/core/inbound.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/core/clipboard_packets.hpp"
#include "app/core/control.hpp"
#include "app/core/control_chain.hpp"
#include "app/core/controlled.hpp"
#include "app/core/diagnostics.hpp"
#include "net/intro.hpp"
#include "app/core/extend_packets.hpp"
#include "app/core/layout_sync.hpp"
#include "runtime/log.hpp"

// g++ 12 warns falsely about asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandemdesk::app {

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// Diagnostics requests are answered at most once a second, whoever asks.
constexpr auto k_diag_answer_every = 1s;

template <typename... Ts>
bool holds_any(const core::Packet& p) {
    return (std::holds_alternative<Ts>(p) || ...);
}

// The input and control packets numbered from the peer's one counter.
std::optional<std::uint64_t> filtered_seq(const core::Packet& packet) {
    return std::visit(
        [](const auto& p) -> std::optional<std::uint64_t> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, core::MouseMove> || std::is_same_v<T, core::MouseWarp> ||
                          std::is_same_v<T, core::MouseButton> || std::is_same_v<T, core::Scroll> ||
                          std::is_same_v<T, core::KeyDown> || std::is_same_v<T, core::KeyUp> ||
                          std::is_same_v<T, core::KeyText> || std::is_same_v<T, core::ClipboardText> ||
                          std::is_same_v<T, core::ClipFilesOffer> || std::is_same_v<T, core::ClipFilesOfferPart> ||
                          std::is_same_v<T, core::EdgeEnter> || std::is_same_v<T, core::EdgeLeave> ||
                          std::is_same_v<T, core::EdgeHandoff> || std::is_same_v<T, core::InputLockToggle> ||
                          std::is_same_v<T, core::Focus> || std::is_same_v<T, core::PointerHeld>) {
                return p.seq;
            } else {
                return std::nullopt;
            }
        },
        packet);
}

// A position that is not a number counts as the middle of the edge; pointer values
// that are not numbers would move the pointer nowhere sensible.
bool has_finite_values(core::Packet& packet) {
    const auto mid = [](double& v) {
        if (!std::isfinite(v)) v = 0.5;
    };
    if (auto* e = std::get_if<core::EdgeEnter>(&packet)) mid(e->position);
    if (auto* e = std::get_if<core::EdgeLeave>(&packet)) mid(e->position);
    if (auto* e = std::get_if<core::EdgeHandoff>(&packet)) mid(e->position);
    if (const auto* m = std::get_if<core::MouseMove>(&packet)) return std::isfinite(m->dx) && std::isfinite(m->dy);
    if (const auto* w = std::get_if<core::MouseWarp>(&packet)) return std::isfinite(w->x) && std::isfinite(w->y);
    if (const auto* s = std::get_if<core::Scroll>(&packet)) return std::isfinite(s->dx) && std::isfinite(s->dy);
    return true;
}

// Handlers that come with their own subsystems; until then the packet is only noted.
void not_handled_yet(const core::DeviceId& from, const core::Packet& packet, std::string_view handler) {
    rt::log::debug(log_target::control, "inbound packet not handled yet",
                   {field("from", from.to_string()), field("packet", core::packet_name(packet)),
                    field("handler", handler)});
}
void on_transfer_packet(const core::DeviceId& from, const core::Packet& packet) {
    not_handled_yet(from, packet, "transfer");
}
// EdgeLeave and EdgeHandoff from the computer this one drives, Focus, PointerHeld.
asio::awaitable<void> on_control_chain_packet(CoreState& state, core::DeviceId from, core::Packet packet) {
    if (const auto* leave = std::get_if<core::EdgeLeave>(&packet)) {
        handle_peer_edge_leave(state, from, *leave);
    } else if (const auto* handoff = std::get_if<core::EdgeHandoff>(&packet)) {
        co_await handle_edge_handoff(state, from, *handoff);
    } else if (const auto* focus = std::get_if<core::Focus>(&packet)) {
        handle_peer_focus(state, from, *focus);
    } else if (const auto* held = std::get_if<core::PointerHeld>(&packet)) {
        handle_pointer_held(state, from, *held);
    }
}
asio::awaitable<void> on_arrangement_packet(CoreState& state, const core::DeviceId& from, core::Packet packet) {
    if (auto* sync = std::get_if<core::LayoutSync>(&packet)) {
        co_await handle_layout_sync(state, from, std::move(*sync));
    } else if (const auto* changed = std::get_if<core::DesktopChanged>(&packet)) {
        co_await handle_desktop_changed(state, from, changed->desktop);
    }
}

asio::awaitable<void> on_features(CoreState& state, core::DeviceId from, core::Features features) {
    rt::log::info(log_target::lifecycle, "peer features",
                  {field("from", from.to_string()), field("features", fmt::format("{}", fmt::join(features.features, ",")))});
    const bool hides =
        std::ranges::find(features.features, "pref:hide-stats-overlay") != features.features.end();
    state.peer_features[from] = std::move(features.features);
    if (state.extend && state.extend->peer == from && state.extend->receiver) {
        UiEvent overlay = ui::StatsOverlay{hides};
        co_await send_ui_event(state.net.ui_tx, std::move(overlay));
    }
}

void on_bye(CoreState& state, const core::DeviceId& from, const core::Bye& bye) {
    rt::log::info(log_target::lifecycle,
                  bye.reason == core::ByeReason::AutoConnectOff ? "peer does not auto-connect — not dialing it again"
                                                                : "peer disconnected us — not dialing back",
                  {field("from", from.to_string())});
    state.user_disconnected.insert(from);
    state.recover.erase(from);
}

void on_diag_request(CoreState& state, const core::DeviceId& from, std::uint64_t id) {
    const auto now = state.now();
    if (state.last_diag_answer && now - *state.last_diag_answer < k_diag_answer_every) return;
    state.last_diag_answer = now;
    auto report = diagnostics_report(state);
    if (auto it = state.sessions.find(from); it != state.sessions.end()) {
        (void)it->second.second.try_send(core::DiagReply{id, std::move(report)});
    }
}

void on_diag_reply(CoreState& state, const core::DeviceId& from, core::DiagReply reply) {
    auto& pending = state.pending_diag;
    if (!pending || pending->id != reply.id || pending->waiting.erase(from) == 0) return;
    std::string name = "?";
    if (const auto* e = find_device(state.net.devices, from)) name = e->name;
    // The parts of the report are joined with one line feed each.
    pending->report += fmt::format("\n== peer {} ({}) ==\n{}", name, from.to_string(), reply.report);
    if (!pending->waiting.empty()) return;
    // Everybody answered: nothing is left to time out.
    auto done = *std::exchange(pending, std::nullopt);
    (void)done.reply.try_send(std::move(done.report));
}

bool platform_present(const CoreState& state) { return state.capture && state.injector && state.geometry; }

asio::awaitable<void> route_with_platform(CoreState& state, core::Packet packet, core::DeviceId from) {
    if (holds_any<core::KeyDown, core::KeyUp, core::KeyText>(packet)) {
        keyboard_gate(state, from, std::move(packet));
    } else if (const auto* held = std::get_if<core::InputHeld>(&packet)) {
        confirm_held_keys(state, from, *held);
    } else if (const auto* enter = std::get_if<core::EdgeEnter>(&packet)) {
        accept_edge_enter(state, from, *enter);
    } else if (std::holds_alternative<core::EdgeLeave>(packet)) {
        if (state.focus == from) {
            co_await on_control_chain_packet(state, from, std::move(packet));
        } else {
            controller_edge_leave(state, from);
        }
    } else if (holds_any<core::EdgeHandoff, core::Focus, core::PointerHeld>(packet)) {
        co_await on_control_chain_packet(state, from, std::move(packet));
    } else if (holds_any<core::DesktopChanged, core::LayoutSync>(packet)) {
        co_await on_arrangement_packet(state, from, std::move(packet));
    } else if (std::holds_alternative<core::InputLockToggle>(packet)) {
        co_await toggle_input_lock_from(state, from);
    } else {
        route_controller_input(state, from, std::move(packet));
    }
}

}  // namespace

bool accept_inbound_seq(CoreState& state, const core::DeviceId& from, const core::Packet& packet) {
    const auto seq = filtered_seq(packet);
    if (!seq) return true;
    auto it = state.sessions.find(from);
    if (it == state.sessions.end()) return true;
    if (*seq <= it->second.last_inbound_seq) {
        rt::log::debug(log_target::control, "dropping stale/duplicate input packet",
                       {field("from", from.to_string()), field("seq", *seq)});
        return false;
    }
    it->second.last_inbound_seq = *seq;
    return true;
}

bool can_merge_inbound_move(const CoreState& state, const core::DeviceId& from, const core::MouseMove& run,
                            const core::MouseMove& more) {
    if (more.seq <= run.seq || !std::isfinite(run.dx + more.dx) || !std::isfinite(run.dy + more.dy)) return false;
    const auto it = state.sessions.find(from);
    return it == state.sessions.end() || run.seq > it->second.last_inbound_seq;
}

asio::awaitable<void> handle_inbound_packet(CoreState& state, core::Packet packet, core::DeviceId from) {
    if (!accept_inbound_seq(state, from, packet)) co_return;
    if (!has_finite_values(packet)) {
        rt::log::debug(log_target::control, "input packet with a non-finite value dropped",
                       {field("from", from.to_string()), field("packet", core::packet_name(packet))});
        co_return;
    }
    if (auto* features = std::get_if<core::Features>(&packet)) {
        co_await on_features(state, from, std::move(*features));
    } else if (const auto* bye = std::get_if<core::Bye>(&packet)) {
        on_bye(state, from, *bye);
    } else if (holds_any<core::ClipboardText, core::ClipFilesOffer, core::ClipFilesOfferPart, core::ClipFilesPull,
                         core::ClipFilesPullNack>(packet)) {
        handle_clipboard_packet(state, from, std::move(packet));
    } else if (holds_any<core::TransferOffer, core::TransferAccept, core::TransferReject, core::TransferChunk,
                         core::TransferAck, core::TransferDone, core::TransferCancel, core::FileDragStart>(packet)) {
        on_transfer_packet(from, packet);
    } else if (const auto* request = std::get_if<core::DiagRequest>(&packet)) {
        on_diag_request(state, from, request->id);
    } else if (auto* reply = std::get_if<core::DiagReply>(&packet)) {
        on_diag_reply(state, from, std::move(*reply));
    } else if (holds_any<core::ExtendStart, core::ExtendStop, core::ExtendState, core::CursorPos, core::CursorSprite,
                         core::DisplayCatalog>(packet)) {
        co_await handle_extend_packet(state, from, std::move(packet));
    } else if (platform_present(state)) {
        co_await route_with_platform(state, std::move(packet), from);
    }
    // Without a platform layer the rest is dropped without a word.
}

}  // namespace tandemdesk::app
