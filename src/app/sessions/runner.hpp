#pragma once

// The runner of an established control session: the only reader of its inbound queue.
// It keeps the session alive with Ping and Pong, measures latency, notices a dead or
// sleeping peer, and hands every other packet to the core. Log target
// "tandemdesk_app::sessions::runner".

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace tandemdesk::app::sessions {

struct RunnerConfig {
    std::chrono::steady_clock::duration ping_period = std::chrono::seconds(5);
    // Silent for longer than this at a tick: lost.
    std::chrono::steady_clock::duration liveness = std::chrono::seconds(15);
    // A wall clock that leapt further than this between ticks means the system slept.
    std::chrono::milliseconds wall_jump{15'000};
    // How long a peer has to answer after such a leap.
    std::chrono::steady_clock::duration probe = std::chrono::seconds(4);

    // Monotonic time for ticks and liveness; must outlive the runner.
    rt::Clock* clock = &rt::system_clock();
    // Unix milliseconds for Ping stamps, round trips and the sleep check.
    std::function<std::uint64_t()> wall_ms = rt::now_unix_ms;
};

// Ends by itself only when the peer says Goodbye, the inbound queue closes, the write
// pump is gone or the peer is lost, each time after one SessionClosed; otherwise the
// core aborts it.
asio::awaitable<void> run_session(core::DeviceId uuid, std::uint64_t gen, rt::Receiver<core::Packet> inbound,
                                  rt::Sender<core::Packet> priority, CoreEventSender events,
                                  RunnerConfig config = {});

}  // namespace tandemdesk::app::sessions
