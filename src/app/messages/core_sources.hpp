#pragma once

// The items of the core's channels that belong to subsystems still to come (network
// probes, the clipboard watcher, paste pulls, the web bridge). The core already
// selects on their channels; their handlers arrive with those subsystems.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "app/messages/core_event.hpp"
#include "core/uuid.hpp"
#include "net/bridge/events.hpp"
#include "runtime/channel.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_net_probe_queue = 8;

struct NetProbeResult {
    asio::ip::tcp::endpoint addr;
    std::uint64_t ms = 0;
    bool denied = false;
};

namespace clip {
struct Text {
    std::string text;
};
struct Image {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// A copy of files as walk_selection sees it: the copied top-level paths, the manifest
// (names with sizes, folder names) and the local file behind each name, in name order.
struct Files {
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> dirs;  // relative folder names, as WalkedSelection::dirs
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> sources;  // WalkedSelection::files
    std::uint64_t total_bytes = 0;
};
}  // namespace clip

struct ClipboardWatcherEvent {
    std::variant<clip::Text, clip::Image, clip::Files> content;
    std::uint64_t hash = 0;
    // Set when this is the current content offered again to a peer that just connected:
    // it goes to that peer alone and is no new copy (nothing superseded, no new sequence).
    std::optional<core::DeviceId> only_to;
};

class PastePromise;

// What a landing moved into the drop folder, and the error that stopped it early, if any.
struct LandedFiles {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> error;
};

// Whether the clipboard took a text, or why not.
using ClipboardAnswer = std::expected<void, std::string>;

namespace clipcmd {
// Puts the text on the local clipboard unless its hash was the last one seen. When
// `answer` is connected the watcher answers on it once; a command dropped unapplied
// (no watcher, or one that stopped) closes it instead.
struct SetText {
    std::string text;
    std::uint64_t hash = 0;
    rt::Sender<ClipboardAnswer> answer;
};
// Puts a peer's copied image (PNG bytes as received) on the local clipboard unless its
// hash was the last one seen. The bytes are shared, never null: an image of hundreds of
// megabytes goes from the core to the watcher without a copy, also while the core keeps it.
struct SetImage {
    std::shared_ptr<const core::Bytes> png;
    std::uint64_t hash = 0;
};
// Puts our own copied files back on the clipboard (a crossing ours won) unless they are
// what the clipboard holds now.
struct SetFiles {
    std::vector<std::filesystem::path> paths;
};
// A session to `peer` came up: the next check offers the current text or image to that
// peer alone (never what was on the clipboard at start and has not changed since).
struct Reannounce {
    core::DeviceId peer;
};
struct SetDropFolder {
    std::filesystem::path folder;
};
// Puts a peer's copied files on the local clipboard as promises; a paste fetches them
// through `promise`. `hash` is the peer's fingerprint of the copy.
struct SetPromisedFiles {
    std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
    std::vector<std::string> dirs;
    std::shared_ptr<PastePromise> promise;
    std::uint64_t hash = 0;
};
// Moves received files (name, path in a staging tree) into the drop folder. When `answer`
// is connected the watcher tells what landed on it once.
struct LandFiles {
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    rt::Sender<LandedFiles> answer;
};
}  // namespace clipcmd

using ClipboardWatcherCommand =
    std::variant<clipcmd::SetText, clipcmd::SetImage, clipcmd::SetFiles, clipcmd::Reannounce, clipcmd::SetDropFolder,
                 clipcmd::SetPromisedFiles, clipcmd::LandFiles>;

// The core's one answer to a pull: the pulled top-level entries, or why there are none.
using PullReply = std::expected<std::vector<ReceivedEntry>, std::string>;

struct PullRequest {
    core::DeviceId from;
    std::uint64_t clip_seq = 0;
    rt::Sender<PullReply> reply;  // a fresh unbounded channel; a dropped one fails the paste
};

// What a web bridge reported, tagged with the start it belongs to: a bridge stopped since
// may still have events queued, and they must not open rows nobody will close.
struct BridgeEvent {
    std::uint64_t bridge = 0;
    net::bridge::BridgeEvent event;
};

}  // namespace tandemdesk::app
