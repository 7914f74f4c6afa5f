#pragma once

// What screen extension owns: the one extend session, whether this computer can present
// one, the session to ask for again after an unexpected end, the peers asked and not
// answered yet, and each peer's display catalogue. Written only by the files of app/extend.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/extend/peer_clock.hpp"
#include "app/state/time.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "net/session.hpp"
#include "runtime/task.hpp"

namespace tandemdesk::app {

// The control session's round trips while an extend session lives. The core stores
// `rtt_ms`, then increments `samples`; the host task reads `rtt_ms` once `samples` moved.
struct LinkHealth {
    std::atomic<std::uint64_t> rtt_ms{0};
    std::atomic<std::uint64_t> samples{0};
};

inline std::shared_ptr<LinkHealth> new_link_health() { return std::make_shared<LinkHealth>(); }

struct ExtendSession {
    TimePoint started{};
    std::shared_ptr<LinkHealth> link = new_link_health();
    core::DeviceId peer;
    // The host or receiver task; none until the video session is up.
    std::optional<rt::TaskHandle> task;
    bool receiver = false;
    // Consecutive auto-resumes that led here; 0 for a session the user started.
    std::uint8_t attempts = 0;
    // The receiver's view of the peer's clock, kept from the peer's ping ages.
    std::shared_ptr<PeerClock> peer_clock;
};

// A host session to be asked for again after it ended unexpectedly.
struct PendingResume {
    TimePoint deadline{};
    core::DeviceId peer;
    std::uint8_t attempt = 0;  // 1 to 5
};

// The stream the host sends: the receiver's logical size, capped in size and area.
struct StreamMode {
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::uint32_t refresh_mhz = 0;
    std::uint32_t scale_milli = 1000;
    std::uint8_t codec = 1;
    friend bool operator==(const StreamMode&, const StreamMode&) = default;
};

// What the extend host task starts with; it owns the video session.
struct ExtendHostStart {
    core::DeviceId peer;
    net::SessionHandle session;
    CoreEventSender events;
    std::shared_ptr<LinkHealth> link;
    StreamMode mode;
    std::uint32_t serial = 0;
    // The side of this computer's screen that the receiver's touches; none when apart.
    std::optional<core::Edge> side;
};

struct ExtendState {
    using Packets = core::TypeList<core::ExtendStart, core::ExtendStop, core::ExtendState, core::CursorPos,
                                   core::CursorSprite, core::DisplayCatalog, core::VideoFrame, core::VideoConfig,
                                   core::VideoNack>;
    using Commands = core::TypeList<cmd::ExtendStart, cmd::ExtendStop, cmd::SetExtendCapable>;
    using Events = core::TypeList<VideoSessionUp, VideoDialFailed, VideoSessionEnded, DisplayStatus, StreamStats,
                                  FrameReady, ExtendFailed, VirtualDisplayVerified, CursorMoved, CursorShape>;

    std::optional<ExtendSession> session;
    bool capable = false;
    std::optional<PendingResume> resume;
    std::set<core::DeviceId> awaiting;  // asked to extend, not answered yet
    std::map<core::DeviceId, core::DisplayCatalog> peer_catalogs;
};

}  // namespace tandemdesk::app
