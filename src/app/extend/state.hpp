#pragma once

// What screen extension owns: the one extend session, whether this computer can host
// one, the session to ask for again after an unexpected end, the peers asked and not
// answered yet, and each peer's display catalogue. Written only by the files of app/extend.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/state/time.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

struct ExtendSession {
    core::DeviceId peer;
    TimePoint started{};
    bool has_video = false;
    bool receiver = false;
    std::uint32_t attempt = 0;
    std::shared_ptr<const core::DeviceId> shared_id;  // handed to the stream tasks
};

// A host session to be asked for again after it ended unexpectedly.
struct PendingResume {
    TimePoint deadline{};
    core::DeviceId peer;
    std::uint32_t attempt = 0;  // 1 to 5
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
