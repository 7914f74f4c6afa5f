// The way out to a peer: numbered, priority and bulk sends, parked packets and their drain.
#include "app/state/outbound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

// Sets the packet's sequence field, when it has one.
void stamp_seq(core::Packet& packet, std::uint64_t seq) {
    // The lambda is instantiated for each packet type, and the `if constexpr` discards the
    // assignment for types without a `seq`. Those pass through unchanged, though
    // send_control_packet has still taken a number for them.
    std::visit(
        [seq](auto& p) {
            if constexpr (requires { p.seq; }) p.seq = seq;
        },
        packet);
}

// A button packet counts only when `pressed` is false. park_outbound_packet relies on this to
// choose what may be shed.
bool is_release(const core::Packet& p) {
    if (std::holds_alternative<core::KeyUp>(p)) return true;
    const auto* b = std::get_if<core::MouseButton>(&p);
    return b && !b->pressed;
}

void log_dropped(const core::DeviceId& device, std::string_view why) {
    rt::log::debug(log_target::keyboard, fmt::format("coalescible input packet dropped: {}", why),
                   {rt::log::field("target", device.to_string())});
}

}  // namespace

void send_control_packet(CoreState& state, const core::DeviceId& device, core::Packet packet) {
    // Set before the lookup, so input for a device without a session still counts as the latest
    // outbound input.
    state.last_outbound_input = state.now();
    auto it = state.sessions.find(device);
    if (it == state.sessions.end()) return;
    auto& session = it->second;
    // Motion is never parked: newer motion replaces it soon enough.
    const bool motion = std::holds_alternative<core::MouseMove>(packet);
    // Sent now, the motion would overtake the parked packets. Leaving before the stamp means no
    // number is used.
    if (motion && !session.deferred.empty()) return;
    // The counter holds the last number given out: at 41, this packet carries 42. It belongs to
    // the state, not the session, so numbers sent to one peer can skip those used for another.
    stamp_seq(packet, ++state.outbound_seq);
    // Once anything is parked, later packets must queue behind it, or they would arrive ahead of
    // lower numbers.
    if (!session.deferred.empty()) {
        park_outbound_packet(session, device, std::move(packet));
        return;
    }
    auto sent = session.priority.try_send(std::move(packet));
    if (sent) return;
    if (sent.error().is_full() && !motion) {
        // The failed send hands the packet back in its error. It is parked with the number it
        // already has, which drain_deferred_queues does not change.
        park_outbound_packet(session, device, std::move(sent.error().value));
        return;
    }
    // Reached by motion on a full queue or by any packet on a closed one. Stepping back from 42 to
    // 41 is right only because no other packet was numbered in between.
    --state.outbound_seq;
    log_dropped(device, sent.error().is_full() ? "no available capacity" : "channel closed");
}

// This does not look at the deferred queue, so the packet can overtake parked input.
bool send_to_peer(CoreState& state, const core::DeviceId& device, core::Packet packet) {
    auto it = state.sessions.find(device);
    return it != state.sessions.end() && it->second.priority.try_send(std::move(packet)).has_value();
}

bool send_bulk(CoreState& state, const core::DeviceId& device, core::Packet packet) {
    auto it = state.sessions.find(device);
    return it != state.sessions.end() && it->second.second.try_send(std::move(packet)).has_value();
}

void send_bye(rt::Sender<core::Packet> priority, core::ByeReason reason) {
    (void)priority.try_send(core::Bye{reason});
}

void abort_task_entry(SessionEntry entry) { entry.runner.abort(); }

void park_outbound_packet(SessionEntry& session, const core::DeviceId& device, core::Packet packet) {
    auto& queue = session.deferred;
    // Warns only when parking begins, so a long stall does not log every packet.
    if (queue.empty()) {
        rt::log::warn(log_target::keyboard, "outbound input queue full — parking key/control packets",
                      {rt::log::field("target", device.to_string())});
    }
    if (queue.size() >= k_max_deferred_packets) {
        rt::log::warn(log_target::keyboard, "deferred input overflow — oldest packet shed",
                      {rt::log::field("target", device.to_string())});
        // The front is the oldest. With a key release, a key press and a button release parked,
        // the press in the middle goes and the releases keep their order.
        const auto victim = std::ranges::find_if_not(queue, is_release);
        if (victim != queue.end()) {
            queue.erase(victim);
        } else if (!is_release(packet)) {
            return;  // nothing but releases parked: the newcomer is the oldest non-release
        } else {
            queue.pop_front();  // a full queue of releases; the bound still holds
        }
    }
    queue.push_back(std::move(packet));
}

void drain_deferred_queues(CoreState& state) {
    for (auto& [id, session] : state.sessions) {
        while (!session.deferred.empty()) {
            auto sent = session.priority.try_send(std::move(session.deferred.front()));
            // Popped before the result is checked, since the packet was moved out. If the queue
            // was full, it returns to the front and the order holds.
            session.deferred.pop_front();
            if (sent) continue;
            if (sent.error().is_full()) {
                session.deferred.push_front(std::move(sent.error().value));
            } else {
                session.deferred.clear();
            }
            break;
        }
    }
}

std::vector<core::DeviceId> collect_session_ids(const CoreState& state) {
    std::vector<core::DeviceId> ids;
    ids.reserve(state.sessions.size());
    for (const auto& [id, session] : state.sessions) ids.push_back(id);
    return ids;
}

std::optional<Bounds> bounding_box(std::span<const platform::ScreenRect> rects) {
    if (rects.empty()) return std::nullopt;
    // fmin and fmax return the other argument when one is NaN, so the first real coordinate
    // replaces this seed. Seeding with 0 would wrongly stretch the box to the origin.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Bounds b{nan, nan, nan, nan};
    for (const auto& r : rects) {
        b.min_x = std::fmin(b.min_x, r.x);
        b.min_y = std::fmin(b.min_y, r.y);
        b.max_x = std::fmax(b.max_x, r.x + r.w);
        b.max_y = std::fmax(b.max_y, r.y + r.h);
    }
    return b;
}

namespace {

std::pair<double, double> desktop_size_of(const std::expected<std::vector<platform::ScreenRect>, platform::PlatformError>& rects) {
    if (rects && !rects->empty()) {
        // The size is a difference, so monitors left of the origin count: x from -1280 to 1920
        // gives a width of 3200.
        if (auto b = bounding_box(*rects)) return {b->max_x - b->min_x, b->max_y - b->min_y};
    }
    return {1920.0, 1080.0};
}

}  // namespace

std::pair<double, double> local_desktop_size(CoreState& state) {
    if (!state.geometry) return {1920.0, 1080.0};
    return desktop_size_of(state.geometry->monitor_rects());
}

std::pair<double, double> local_desktop_size_lagged(CoreState& state) {
    if (!state.geometry) return {1920.0, 1080.0};
    return desktop_size_of(state.geometry->monitor_rects_lagged());
}

}  // namespace tandemdesk::app
