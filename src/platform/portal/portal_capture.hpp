#pragma once

// The capture backend of a Wayland session. Capture is edge-triggered: the core names the
// edges that lead to a neighbour (arm_edges), the thread "tandemdesk-portal" has the
// compositor put pointer barriers there through the InputCapture portal, and a barrier hit
// arrives as EdgeActivated; input then streams from EIS until release_at or the
// compositor's Deactivated.
//
// This object is a thin handle: each call queues one command to the thread without waiting
// and reads one atomic flag. The thread runs detached; dropping the handle closes the queue,
// which ends the thread at its next wait. A command queued after the thread is gone fails
// with "portal thread is gone" and its sink is dropped uncalled.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/capture_backend.hpp"
#include "platform/portal/portal_bus.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::platform {

class WakeFd;

inline constexpr std::string_view k_portal_unavailable_notice =
    "controlling other computers from Wayland needs the InputCapture desktop portal (a desktop release that provides "
    "it). If this notice stays: update the desktop, or log into an X11 session at the login screen";

namespace portal_command {
struct Arm {
    std::vector<core::Edge> edges;
    CaptureSink sink;
};
struct Release {
    std::optional<PointerPos> cursor_position;
};
}  // namespace portal_command

using PortalCommand = std::variant<portal_command::Arm, portal_command::Release>;

struct PortalOptions {
    portal::BusOptions bus;
    std::chrono::milliseconds reconnect_delay{1000};
    std::chrono::milliseconds handshake_timeout{5000};
    // Starts the thread; throws std::system_error when it cannot (as std::jthread does).
    // Tests replace it.
    std::function<std::jthread(std::string name, std::function<void()> body)> spawn;
    // Called on the thread as its last act (tests wait for it).
    std::function<void()> on_thread_end;
};

class PortalCapture final : public CaptureBackend {
public:
    // Starts "tandemdesk-portal"; when it cannot: ERROR "cannot spawn portal thread: {}", and
    // the backend answers every queued operation with the thread-gone text.
    explicit PortalCapture(PortalOptions options = {});
    ~PortalCapture() override;
    PortalCapture(const PortalCapture&) = delete;
    PortalCapture& operator=(const PortalCapture&) = delete;

    PlatformResult start(CaptureSink sink) override;
    PlatformResult release_at(std::optional<PointerPos> cursor) override;
    bool edge_triggered() const override { return true; }
    PlatformResult arm_edges(std::vector<core::Edge> edges, CaptureSink sink) override;
    PlatformResult arm_switch_chords(std::optional<CaptureSink>) override { return {}; }
    bool is_ready() const override { return ready_->load(); }
    std::string unavailable_notice() const override { return std::string(k_portal_unavailable_notice); }

private:
    PlatformResult send(PortalCommand command);

    std::optional<rt::Sender<PortalCommand>> commands_;
    std::shared_ptr<WakeFd> wake_;
    std::shared_ptr<std::atomic<bool>> ready_;
};

// The thread's body: serves portal sessions until the queue closes.
void portal_main(rt::Receiver<PortalCommand> commands, std::shared_ptr<WakeFd> wake,
                 std::shared_ptr<std::atomic<bool>> ready, const PortalOptions& options);

}  // namespace tandemdesk::platform
