#pragma once

// What the shared clipboard owns: the records of copies made here and offered by peers,
// the paste waiting for a peer's files, and the latest text for readers outside the core.
// Written only by the files of app/clipboard.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/clipboard/clipboard_state.hpp"
#include "app/state/time.hpp"
#include "core/packet.hpp"
#include "core/type_list.hpp"
#include "core/uuid.hpp"
#include "runtime/watch.hpp"

namespace tandemdesk::app {

// A paste waits this long for the transfer of its files to start.
inline constexpr std::chrono::seconds k_paste_wait{15};

struct PendingPaste {
    core::DeviceId peer;
    std::uint64_t clip_seq = 0;
    TimePoint started{};
    rt::Sender<PullReply> reply;  // answered once: the pulled entries or the failure
};

struct ClipboardState {
    using Packets = core::TypeList<core::ClipboardText, core::ClipFilesOffer, core::ClipFilesOfferPart,
                                   core::ClipFilesPull, core::ClipFilesPullNack>;
    using Commands = core::TypeList<>;
    using Events = core::TypeList<>;

    ClipboardRecords records;
    std::optional<PendingPaste> pending_paste;
    // The latest clipboard text, local or received, for readers outside the core.
    rt::Watch<std::string> text_tx{std::string()};
};

}  // namespace tandemdesk::app
