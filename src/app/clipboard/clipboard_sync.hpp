#pragma once

// A copy made on this computer, as the core passes it on: a text goes to every live
// session as ClipboardText, or as a Text transfer when it is long; an image as an
// ImagePng transfer; copied files only as a manifest, whose bytes move when a peer
// pastes. One buffer serves the transfers to every peer. A copy of a peer that crosses
// ours (within a second) is settled by device id, the same way on both computers.
// Core task only; log target "tandemdesk_app::core::clipboard".
//
//   handle_clipboard_change(state, std::move(event));   // the watcher's report
//   if (take_peer_copy(state, from, arrived)) { /* place it */ }

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/clipboard/clipboard_state.hpp"
#include "app/messages/core_sources.hpp"
#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// Longer texts go as a transfer.
inline constexpr std::size_t k_inline_text_max_bytes = 60'000;
// One manifest packet: entries (files and folders) and bytes of their names.
inline constexpr std::size_t k_manifest_part_entries = 1'000;
inline constexpr std::uint64_t k_manifest_part_name_bytes = 40'000;

// The watcher's report of a change of the local clipboard. An event for one peer
// (`only_to`) goes to that peer alone and changes nothing here.
void handle_clipboard_change(CoreState& state, ClipboardWatcherEvent event);

// Sends the manifest of `copy` to `device`: as many ClipFilesOfferPart packets as it
// needs, then the final ClipFilesOffer with the hash.
void announce_clip_files(CoreState& state, const core::DeviceId& device, const LocalClipCopy& copy);

// The manifest cut into packets: each file (in order), then each folder, goes into the
// current packet until it holds 1,000 entries or its names would pass 40,000 bytes.
// Every packet but the last is a part; the last carries the hash.
struct ManifestPackets {
    std::vector<core::ClipFilesOfferPart> parts;
    core::ClipFilesOffer last;
};
ManifestPackets cut_manifest(std::uint64_t clip_seq, std::span<const std::string> names,
                             std::span<const std::uint64_t> sizes, std::span<const std::string> dirs,
                             std::uint64_t hash);

// Whether every path lies in one of `roots`, component by component; false for no paths.
bool all_paths_under(std::span<const std::string> paths, std::span<const std::filesystem::path> roots);

// A copy of `from` that reached this computer at `arrived` (a ClipboardText, the offer
// of a text or image transfer, a file manifest): true when it goes on the clipboard here.
// A copy that reached us before the peer copy placed last is older and dropped (an image
// still in transfer when a text overtook it). Against our last copy: a peer's that is
// more than a second newer stays; one more than a second older is dropped (ours went to
// that peer after it); within a second the copy of the higher device id stays, and when
// that is ours it goes to the peer once more.
bool take_peer_copy(CoreState& state, const core::DeviceId& from, TimePoint arrived);

// Data of the pull answering the waiting paste arrived: the paste's bounds count from now.
void note_paste_progress(CoreState& state, const core::DeviceId& from, std::uint64_t clip_seq);

}  // namespace tandemdesk::app
