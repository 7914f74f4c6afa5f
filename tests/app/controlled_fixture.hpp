#pragma once

// A core with trusted peers connected through fake sessions, fed packets through the
// real inbound path (core event, dispatcher, handlers). Each peer numbers its
// packets from its own counter, as a real peer does.
//
//   Link link;                       // started, one peer connected
//   link.send(core::EdgeEnter{0, core::Edge::Right, 0.5});   // seq stamped
//   EXPECT_EQ(link.injected(), (Lines{"inject.warp 12,540"}));

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "support/core_harness.hpp"

namespace tandemdesk::app::controlled_test {

using Lines = std::vector<std::string>;

// Sets the packet's sequence field, when it has one.
inline core::Packet with_seq(core::Packet packet, std::uint64_t seq) {
    std::visit(
        [seq](auto& p) {
            if constexpr (requires { p.seq; }) p.seq = seq;
        },
        packet);
    return packet;
}

class Link {
public:
    // `tweak` may change the core's services before it starts.
    explicit Link(testing::CoreHarness::Options options = {}, int peers = 1,
                  const std::function<void(CoreServices&)>& tweak = {})
        : h(std::move(options)) {
        for (int i = 0; i < peers; ++i) ids.push_back(testing::id_above(h.self(), static_cast<std::uint8_t>(i)));
        for (const auto& id : ids) h.trust(id, "Studio");
        auto services = h.services();
        if (tweak) tweak(services);
        h.start(std::move(services));
        for (const auto& id : ids) {
            far.emplace(id, h.establish(id));
            far.at(id).take_priority();
            far.at(id).take_second();
        }
        h.journal.clear();
        h.logs.sink().clear();
    }

    const core::DeviceId& peer(std::size_t i = 0) const { return ids.at(i); }

    // From peer `i`, with that peer's next sequence number.
    void send(core::Packet packet, std::size_t i = 0) { send_as(packet, ++seq[ids.at(i)], i); }
    // With this exact sequence number (it also becomes the peer's counter).
    void send_as(core::Packet packet, std::uint64_t n, std::size_t i = 0) {
        seq[ids.at(i)] = std::max(seq[ids.at(i)], n);
        h.event(Inbound{ids.at(i), with_seq(std::move(packet), n)});
        h.settle();
    }
    // From a computer without a session.
    void send_from(const core::DeviceId& from, core::Packet packet) {
        h.event(Inbound{from, std::move(packet)});
        h.settle();
    }

    // This computer becomes controlled by peer `i`, which sent EdgeEnter across its
    // right edge (our left) at `position`.
    void enter(std::size_t i = 0, double position = 0.5) {
        send(core::EdgeEnter{0, core::Edge::Right, position}, i);
        h.journal.clear();
        for (auto& [id, p] : far) p.take_priority();
    }

    // What the core queued for peer `i` since the last look.
    std::vector<core::Packet> to_peer(std::size_t i = 0) { return far.at(ids.at(i)).take_priority(); }
    std::vector<core::Packet> second_to_peer(std::size_t i = 0) { return far.at(ids.at(i)).take_second(); }

    // The injector calls since the last look.
    Lines injected() {
        Lines out;
        for (const auto& j : h.journal) {
            if (j.starts_with("inject.")) out.push_back(j);
        }
        h.journal.clear();
        return out;
    }

    // How many records carry this exact message (since the last clear).
    int logged(std::string_view message) const {
        const auto records = h.logs->records();
        return static_cast<int>(std::ranges::count_if(records, [&](const auto& r) { return r.message == message; }));
    }
    // The named field of every record with this message.
    Lines field_of(std::string_view message, std::string_view name) const {
        Lines out;
        for (const auto& r : h.logs->records()) {
            if (r.message == message) out.emplace_back(r.get(name));
        }
        return out;
    }

    void place(const core::DeviceId& id, core::Place p) { h.state().config().layout.places[id] = p; }
    void place_self(core::Place p) { place(h.self(), p); }
    void clear_places() { h.state().config().layout.places.clear(); }

    testing::CoreHarness h;
    std::vector<core::DeviceId> ids;
    std::map<core::DeviceId, testing::FakePeer> far;
    std::map<core::DeviceId, std::uint64_t> seq;
};

}  // namespace tandemdesk::app::controlled_test
