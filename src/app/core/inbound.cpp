// The inbound router: the sequence filter and the finite-value check, then each packet
// to the one part that owns it.
#include "app/core/inbound.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/arrangement/layout_sync.hpp"
#include "app/clipboard/clipboard_packets.hpp"
#include "app/control/control_part.hpp"
#include "app/core/parts.hpp"
#include "app/core/router.hpp"
#include "app/extend/extend.hpp"
#include "app/link/link.hpp"
#include "app/service/service_part.hpp"
#include "app/transfer/transfer.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

// The build stops here when the parts' packet lists do not pass check_owners for core::Packet.
static_assert(check_owners<core::Packet, PacketLists, Parts>);

namespace {

using namespace std::chrono_literals;
using rt::log::field;

// The input and control packets numbered from the peer's one counter.
std::optional<std::uint64_t> filtered_seq(const core::Packet& packet) {
    return std::visit(
        [](const auto& p) -> std::optional<std::uint64_t> {
            using T = std::decay_t<decltype(p)>;
            // A packet type missing from this list yields no number and passes unfiltered, even if
            // it has a `seq` field; a new numbered type must be added here.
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
    // Repairs the value inside the packet, which is why the packet is not const: an edge packet
    // with a NaN position goes on with 0.5 instead of being dropped.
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

}  // namespace

bool accept_inbound_seq(CoreState& state, const core::DeviceId& from, const core::Packet& packet) {
    const auto seq = filtered_seq(packet);
    if (!seq) return true;
    auto it = state.sessions.find(from);
    if (it == state.sessions.end()) return true;
    // Numbers must rise but may skip. With 41 as the last number, 40 and 41 are dropped; 45 passes
    // and becomes the last, after which 44 is stale.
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
    // Two finite values can still add up to infinity, so the sums are tested; a NaN or infinity in
    // either packet shows up there too.
    if (more.seq <= run.seq || !std::isfinite(run.dx + more.dx) || !std::isfinite(run.dy + more.dy)) return false;
    const auto it = state.sessions.find(from);
    // Only compares, and leaves the session's last number alone. With 6 as the last, a run at 7
    // may take in 8; a run at 6 is stale and must not carry fresh motion with it. Without a
    // session there is no number to compare, as in accept_inbound_seq.
    return it == state.sessions.end() || run.seq > it->second.last_inbound_seq;
}

asio::awaitable<void> handle_inbound_packet(CoreState& state, core::Packet packet, core::DeviceId from) {
    // Runs before the value check, so a numbered packet dropped there has already used up its
    // number.
    if (!accept_inbound_seq(state, from, packet)) co_return;
    if (!has_finite_values(packet)) {
        rt::log::debug(log_target::control, "input packet with a non-finite value dropped",
                       {field("from", from.to_string()), field("packet", core::packet_name(packet))});
        co_return;
    }
    // A handler that returns void has finished by the time std::visit returns; a waiting one comes
    // back as `work`. The item it is given refers into `packet`, which lives in this coroutine's
    // frame until the await below is over.
    auto route = [&state, &from](auto& p) {
        return hand_to_owner<PacketLists>(p, [&state, &from](auto owner, auto&& item) -> decltype(auto) {
            return on_packet(owner, state, from, std::forward<decltype(item)>(item));
        });
    };
    // The awaitable as a named local: g++ 12 mishandles temporaries in co_await.
    std::optional<asio::awaitable<void>> work = std::visit(route, packet);
    if (work) co_await std::move(*work);
}

}  // namespace tandemdesk::app
