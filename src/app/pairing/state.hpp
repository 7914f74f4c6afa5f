#pragma once

// What pairing owns: the trusted computers and the sessions of untrusted ones that wait
// for the user's answer. Written only by the files of app/pairing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>

#include "app/state/time.hpp"
#include "app/trust_store.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"

namespace tandemdesk::app {

// Any host can finish a handshake with a throwaway key; this many may wait for an
// answer at once, the rest are refused.
inline constexpr std::size_t k_max_pending_pairings = 16;
inline constexpr std::chrono::seconds k_pairing_overflow_log_every{10};
// Computers whose pairing the tick evicted, remembered so a late answer can be told.
inline constexpr std::size_t k_evicted_pairings_kept = 64;

// A session with an untrusted computer that waits for the user's answer; no runner
// runs for it.
struct PendingPairing {
    net::PeerIntro intro;
    TimePoint since{};
    net::SessionHandle session;
    bool initiated_by_us = false;
};

struct PairingState {
    // The answers and the sessions that wait for them are routed by the core's session
    // flows, which admit a session once it is trusted.
    using Packets = core::TypeList<>;
    using Commands = core::TypeList<>;
    using Events = core::TypeList<>;

    TrustStore trusted;
    std::map<core::DeviceId, PendingPairing> pending;
    std::deque<core::DeviceId> evicted;
    std::optional<TimePoint> overflow_logged_at;
};

}  // namespace tandemdesk::app
