#pragma once

// What the shared clipboard owns: the records of copies made here and offered by peers,
// the paste waiting for a peer's files, and the latest text for readers outside the core.
// Written only by the files of app/clipboard.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/clipboard/clipboard_state.hpp"
#include "app/state/time.hpp"
#include "app/transfer/transfer_source.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"
#include "runtime/watch.hpp"

namespace tandemdesk::app {

// A paste waits this long for the transfer of its files to start, counted from the
// pull's last progress.
inline constexpr std::chrono::seconds k_paste_wait{15};
// A peer's copy that arrives this close to one of ours crossed it: the copy of the
// computer with the higher device id stays on both.
inline constexpr std::chrono::seconds k_crossing_window{1};

struct PendingPaste {
    core::DeviceId peer;
    std::uint64_t clip_seq = 0;
    TimePoint started{};
    rt::Sender<PullReply> reply;  // answered once: the pulled entries or the failure
    // The pull's start, then the last data of its transfer.
    std::optional<TimePoint> last_progress;

    TimePoint progressed() const { return last_progress.value_or(started); }
};

// The last copy made here and sent to the peers, kept to settle a copy of a peer that
// crosses it and to send it once more then.
struct SentCopy {
    TimePoint at{};
    std::uint64_t hash = 0;
    // A text sent inline, the shared bytes of a long text or an image; none for files,
    // whose manifest is the held local copy.
    std::variant<std::monostate, std::string, TransferSource::Bytes> content;
    std::vector<core::DeviceId> resent_to;  // once each
};

struct ClipboardState {
    using Packets = core::TypeList<core::ClipboardText, core::ClipFilesOffer, core::ClipFilesOfferPart,
                                   core::ClipFilesPull, core::ClipFilesPullNack>;
    using Commands = core::TypeList<>;
    using Events = core::TypeList<>;

    ClipboardRecords records;
    std::optional<PendingPaste> pending_paste;
    std::optional<SentCopy> sent_copy;
    // The newest peer copy placed here: when it reached this computer, and whose it was. A
    // copy that reached us earlier (an image still in transfer when a text overtook it) is
    // older and stays out; a copy of ours reported just after it crossed it.
    struct TakenCopy {
        TimePoint at{};
        core::DeviceId from;
    };
    std::optional<TakenCopy> peer_copy;
    // The generation of the last announced file copy; incremented before use.
    std::uint64_t clip_seq = 0;
    // The latest clipboard text, local or received, for readers outside the core.
    rt::Watch<std::string> text_tx{std::string()};
};

}  // namespace tandemdesk::app
