#pragma once

// What the links to other computers own beside the session table: whom not to dial
// again, whom to recover after a drop, what each peer advertises, where it was last
// reached from and how old its Pings are. Written only by the files of app/link.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// How old a peer's Pings were on arrival over the last 90 s: their minimum estimates
// transit time plus the difference of the two clocks. Shared with that peer's extend
// receiver, hence the lock.
struct PingWindow {
    static constexpr std::uint64_t k_span_ms = 90'000;

    struct Candidate {
        std::uint64_t seq;  // the sample's place in arrival order
        std::int64_t age_ms;
    };

    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, std::int64_t>> samples;  // (taken at, age), guarded by mutex
    std::optional<std::int64_t> min_age_ms;                       // guarded by mutex
    // The samples that may still become the minimum, ages rising from the front: one
    // with an older or equal age arrived later and outlives it. Each sample goes in and
    // out once, so a record costs O(1) amortised however full the window is.
    std::deque<Candidate> minima;  // guarded by mutex
    std::uint64_t next_seq = 0;    // guarded by mutex; that of samples.back() is next_seq - 1

    // Adds one sample taken at `now_ms` and drops those older than the span.
    void record(std::uint64_t now_ms, std::int64_t age_ms);
};

struct LinkState {
    using Packets = core::TypeList<core::Hello, core::Welcome, core::Features, core::Ping, core::Pong, core::Goodbye,
                                   core::Bye>;
    using Commands = core::TypeList<cmd::Connect, cmd::StartDiscovery, cmd::StopDiscovery>;
    using Events = core::TypeList<DialFailed, RoundTrip, PingAge>;

    std::set<core::DeviceId> user_disconnected;
    std::set<core::DeviceId> recover;
    std::map<core::DeviceId, std::vector<std::string>> peer_features;
    std::map<core::DeviceId, asio::ip::address> peer_addrs;
    std::map<core::DeviceId, std::shared_ptr<PingWindow>> ping_windows;
};

}  // namespace tandemdesk::app
