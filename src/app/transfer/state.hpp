#pragma once

// What file transfer and drag-and-drop own: the transfers in flight each way, the drop
// waiting for its release, the drag that crossed the edge, and the received-files folder.
// Written only by the files of app/transfer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/clipboard/clipboard_state.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/time.hpp"
#include "app/transfer/receive.hpp"
#include "app/transfer/send.hpp"
#include "app/transfer/transfer_source.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

using TransferKey = std::pair<core::DeviceId, std::uint64_t>;

// An outgoing transfer while its send task runs: what it sends, for the log and the
// rows, and the task's control queue.
struct OutgoingTransfer {
    std::string label;
    rt::Sender<TransferControl> control;
};

// An accepted incoming transfer. Text and images gather in memory, files on disk, each
// in a receive task that acknowledges every chunk once it is appended or written: the
// core only hands the chunks on.
struct IncomingTransfer {
    struct Memory {
        // Bytes handed to the receive task. Without an initializer, so that the variant
        // below can be default-constructed inside this still incomplete class.
        std::uint64_t received;
        rt::Sender<ReceiveFeed> feed;
    };
    struct Streamed {
        std::uint64_t received = 0;  // bytes handed to the receive task
        rt::Sender<ReceiveFeed> feed;
        // Bytes handed over and not yet written: the core adds, the task subtracts.
        std::shared_ptr<std::atomic<std::uint64_t>> unwritten;
    };
    using Mode = std::variant<Memory, Streamed>;

    Mode mode;
    core::TransferKind kind;  // after the manifest fill
    TimePoint last_activity{};
    TimePoint last_progress{};
    std::uint64_t hash = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t next_seq = 0;
    // When the offer came: a copied text or image counts as copied then.
    TimePoint offered_at{};

    // What arrived so far.
    std::uint64_t bytes_so_far() const {
        if (const auto* m = std::get_if<Memory>(&mode)) return m->received;
        return std::get<Streamed>(mode).received;
    }
    // The clipboard generation of a pulled-files transfer.
    std::optional<std::uint64_t> clip_seq() const {
        if (const auto* p = kind.get_if<core::TransferKind::PulledFiles>()) return p->clip_seq;
        return std::nullopt;
    }
};

// Which release lands a drop: the controller's left release injected here, or the
// left release of this computer's own user.
enum class DropTrigger : std::uint8_t { RemoteRelease, LocalRelease };

struct PendingDrop {
    core::DeviceId from;
    std::uint64_t id = 0;
    TimePoint stamp{};  // the last activity: creation, a chunk, the release, the completion
    DropTrigger trigger = DropTrigger::RemoteRelease;
    bool native = false;  // a native drag-and-drop session of the desktop carries it
    // The native session's promise to the drop target, the injected press that starts
    // its drag, and when the drop was released.
    std::shared_ptr<PastePromise> native_promise;
    bool press_fired = false;
    std::optional<TimePoint> released_at;
    std::uint32_t press_retries = 0;
    bool already_dropped = false;  // released before the transfer completed
    // The completed transfer's top-level entries, waiting for the release.
    std::optional<std::vector<ReceivedEntry>> entries;
};

struct DragCrossing {
    core::DeviceId peer;
    std::uint64_t id = 0;
};

struct TransferState {
    using Packets = core::TypeList<core::TransferOffer, core::TransferAccept, core::TransferReject, core::TransferChunk,
                                   core::TransferAck, core::TransferDone, core::TransferCancel, core::FileDragStart>;
    using Commands = core::TypeList<cmd::CancelTransfer>;
    using Events = core::TypeList<OutgoingTransferFinished, TransferProgress, IncomingTransferFinished,
                                  IncomingBytesFinished>;

    std::map<TransferKey, OutgoingTransfer> outgoing;
    std::map<TransferKey, IncomingTransfer> incoming;
    // The last id taken. Each run starts it at a random value below 2^62, so a restarted
    // peer's ids do not meet the ones it used before, nor ours.
    std::uint64_t next_id = 0;
    std::optional<PendingDrop> pending_drop;
    std::optional<DragCrossing> drag_crossing;
    std::filesystem::path drop_dir;
};

}  // namespace tandemdesk::app
