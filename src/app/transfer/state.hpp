#pragma once

// What file transfer and drag-and-drop own: the transfers in flight each way, the drop
// waiting for its release, the drag that crossed the edge, and the received-files folder.
// Written only by the files of app/transfer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/clipboard/clipboard_state.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/time.hpp"
#include "app/transfer/transfer_source.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// What the transfer, drag and paste subsystems leave in the state; only the fields the
// timers and session handling read are here yet.
struct TransferRecord {
    TimePoint last_activity{};
    std::optional<std::uint64_t> clip_seq;  // pulled clipboard files
    std::optional<TransferSource> source;   // what an outgoing transfer sends
    std::uint64_t received = 0;             // an incoming transfer's bytes so far
    std::uint64_t total = 0;
};
using TransferKey = std::pair<core::DeviceId, std::uint64_t>;

// Which release lands a drop: the controller's left release injected here, or the
// left release of this computer's own user.
enum class DropTrigger : std::uint8_t { RemoteRelease, LocalRelease };

struct PendingDrop {
    core::DeviceId from;
    std::uint64_t id = 0;
    TimePoint created{};
    DropTrigger trigger = DropTrigger::RemoteRelease;
    bool native = false;  // a native drag-and-drop session of the desktop carries it
    // The native session's promise to the drop target, the injected press that starts
    // its drag, and when the drop was released.
    std::shared_ptr<PastePromise> native_promise;
    bool press_fired = false;
    std::optional<TimePoint> released_at;
    std::uint32_t press_retries = 0;
    bool already_dropped = false;  // the payload landed before the release
};

struct DragCrossing {
    core::DeviceId peer;
    std::uint64_t id = 0;
};

struct TransferState {
    using Packets = core::TypeList<core::TransferOffer, core::TransferAccept, core::TransferReject, core::TransferChunk,
                                   core::TransferAck, core::TransferDone, core::TransferCancel, core::FileDragStart>;
    using Commands = core::TypeList<cmd::CancelTransfer>;
    using Events = core::TypeList<OutgoingTransferFinished, TransferProgress, IncomingTransferFinished>;

    std::map<TransferKey, TransferRecord> outgoing;
    std::map<TransferKey, TransferRecord> incoming;
    std::uint64_t next_id = 0;
    std::optional<PendingDrop> pending_drop;
    std::optional<DragCrossing> drag_crossing;
    std::filesystem::path drop_dir;
};

}  // namespace tandemdesk::app
