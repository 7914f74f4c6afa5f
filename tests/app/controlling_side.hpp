#pragma once

// A core that drives one connected peer, for the tests of the controlling side's
// input path: captured events go in, the peer's first queue is read back.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/packet.hpp"
#include "platform/capture_event.hpp"
#include "../support/core_harness.hpp"

namespace tandemdesk::testing {

struct Controlling {
    explicit Controlling(CoreHarness::Options options = {})
        : h(std::move(options)), peer_id(id_above(h.self(), 1)) {
        h.trust(peer_id);
        h.start();
        peer = h.establish(peer_id);
        h.state().control.focus = peer_id;
        peer.take_priority();
        peer.take_second();
        h.logs.sink().clear();
    }

    // Queues captured input as a backend would and lets the core handle it.
    void capture(platform::InputEvent event) {
        (void)h.capture_events.try_send(platform::capture::Input{std::move(event)});
        h.settle();
    }
    void key(std::uint32_t usage, bool pressed) { capture(platform::input::Key{usage, 0, pressed}); }
    void modifier(platform::ModifierKind kind, bool pressed) { capture(platform::input::Modifier{pressed, kind}); }

    // The peer's first queue until it refuses more (the core sees it full).
    void fill_first_queue() {
        auto& tx = h.state().sessions.at(peer_id).priority;
        while (tx.try_send(core::Ping{})) {
        }
    }

    CoreHarness h;
    core::DeviceId peer_id;
    FakePeer peer;
};

inline std::uint64_t seq_of(const core::Packet& packet) {
    return std::visit(
        [](const auto& p) -> std::uint64_t {
            if constexpr (requires { p.seq; }) {
                return p.seq;
            } else {
                return 0;
            }
        },
        packet);
}

// Log records with exactly this message.
inline std::vector<rt::log::Record> records_of(const CoreHarness& h, std::string_view message) {
    std::vector<rt::log::Record> out;
    for (auto& r : h.logs->records()) {
        if (r.message == message) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tandemdesk::testing
