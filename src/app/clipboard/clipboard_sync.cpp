// A local copy on its way to the peers, and the copies of peers that cross it.
#include "app/clipboard/clipboard_sync.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "app/clipboard/clipboard_packets.hpp"
#include "app/state/log_targets.hpp"
#include "app/state/outbound.hpp"
#include "app/transfer/transfer_start.hpp"
#include "core/overloaded.hpp"
#include "platform/fuse/clip_folder_fuse.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;
using Content = decltype(SentCopy::content);

bool sync_on(const CoreState& state) { return state.config().clipboard_sync; }

// What goes on the wire for a copy: the text itself, or one buffer that the transfers
// to every peer share. Files (monostate) are announced from the held local copy.
Content content_of(ClipboardWatcherEvent& event) {
    return std::visit(core::Overloaded{
                          [&](clip::Text& t) -> Content {
                              if (t.text.size() <= k_inline_text_max_bytes) return std::move(t.text);
                              return TransferSource::Bytes(std::vector<std::uint8_t>(t.text.begin(), t.text.end()),
                                                           core::TransferKind::Text{}, event.hash);
                          },
                          [&](clip::Image& i) -> Content {
                              return TransferSource::Bytes(std::move(i.png), core::TransferKind::ImagePng{i.width, i.height},
                                                           event.hash);
                          },
                          [](clip::Files&) -> Content { return std::monostate{}; },
                      },
                      event.content);
}

void send_content(CoreState& state, const core::DeviceId& device, const Content& content, std::uint64_t hash) {
    std::visit(core::Overloaded{
                   [&](const std::string& text) { send_control_packet(state, device, core::ClipboardText{0, hash, text}); },
                   [&](const TransferSource::Bytes& bytes) {
                       start_transfer_with_new_id(state, device, TransferSource{bytes});
                   },
                   [&](std::monostate) {
                       if (const auto& copy = state.clipboard.records.local_copy) announce_clip_files(state, device, *copy);
                   },
               },
               content);
}

// The copy we sent before: its shared buffer (an image, a long text) may be its last hold.
void let_go_of_content(CoreState& state, std::optional<SentCopy> previous) {
    if (!previous) return;
    if (auto* bytes = std::get_if<TransferSource::Bytes>(&previous->content)) let_go_off_core(state, std::move(bytes->data));
}

bool transfer_running_to(const CoreState& state, const core::DeviceId& peer) {
    return std::ranges::any_of(state.transfer.outgoing, [&](const auto& kv) { return kv.first.first == peer; });
}

// A copy that goes nowhere: an image's bytes are let go off the core.
void drop_event(CoreState& state, ClipboardWatcherEvent event) {
    if (auto* image = std::get_if<clip::Image>(&event.content)) {
        let_go_off_core(state, std::make_shared<const core::Bytes>(std::move(image->png)));
    }
}

// The copy for the peer that just connected, which is no new copy.
void offer_again(CoreState& state, const core::DeviceId& peer, ClipboardWatcherEvent event) {
    // Files: the admission already announced the held offer to this peer.
    if (std::holds_alternative<clip::Files>(event.content)) return;
    if (!state.sessions.contains(peer)) {
        drop_event(state, std::move(event));
        return;
    }
    const auto hash = event.hash;
    auto content = content_of(event);
    // A transfer already running to the peer (a paste of our files, say) is worth more
    // than this courtesy, which would supersede it.
    auto* bytes = std::get_if<TransferSource::Bytes>(&content);
    if (!bytes || !transfer_running_to(state, peer)) send_content(state, peer, content, hash);
    if (bytes) let_go_off_core(state, std::move(bytes->data));
}

// Our copy came within a second of a peer's that was placed here, and ours wins the
// crossing. The watcher reports a copy before it carries out the commands that came with
// it, so the peer's may still be placed over ours after this report.
bool crossed_a_lower_peers_copy(const CoreState& state) {
    const auto& taken = state.clipboard.peer_copy;
    return taken && state.now() - taken->at <= k_crossing_window && state.self().bytes > taken->from.bytes;
}

// Ours back on the clipboard, after whatever the watcher still has to place; the watcher
// drops it when ours is still there.
void place_again(CoreState& state, const Content& content, std::uint64_t hash) {
    rt::log::info(log_target::clipboard, "copies crossed — ours placed again");
    std::visit(core::Overloaded{
                   [&](const std::string& text) { (void)state.clipboard_tx.try_send(clipcmd::SetText{text, hash, {}}); },
                   [&](const TransferSource::Bytes& bytes) {
                       if (bytes.kind.is<core::TransferKind::ImagePng>()) {
                           (void)state.clipboard_tx.try_send(clipcmd::SetImage{bytes.data, hash});
                       } else {
                           (void)state.clipboard_tx.try_send(
                               clipcmd::SetText{std::string(bytes.data->begin(), bytes.data->end()), hash, {}});
                       }
                   },
                   [](std::monostate) {},
               },
               content);
}

// The clipboard holding the promised files of a peer: paths in the clip folder, or in
// the staging of the pull that fetched them.
bool reads_back_promised_files(const CoreState& state, const clip::Files& files) {
    if (!state.clipboard.records.peer_offer || files.paths.empty()) return false;
    const std::filesystem::path roots[] = {platform::clip_mountpoint(), state.transfer.drop_dir / ".partial"};
    return all_paths_under(files.paths, roots);
}

void copy_files(CoreState& state, clip::Files files, std::uint64_t hash, const std::vector<core::DeviceId>& devices) {
    const auto clip_seq = ++state.clipboard.clip_seq;
    rt::log::info(log_target::clipboard, "files copied — announcing manifest (bytes move on paste)",
                  {field("clip_seq", clip_seq), field("files", files.names.size()), field("dirs", files.dirs.size())});
    auto& copy = state.clipboard.records.local_copy;
    copy = LocalClipCopy{clip_seq, std::move(files.sources), std::move(files.names), std::move(files.sizes),
                         std::move(files.dirs), hash};
    for (const auto& device : devices) announce_clip_files(state, device, *copy);
}

std::filesystem::path without_trailing_separator(std::filesystem::path p) {
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

bool path_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    if (root.empty() || !root.is_absolute()) return false;
    const auto p = without_trailing_separator(path);
    const auto r = without_trailing_separator(root);
    const auto [in_root, in_path] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    return in_root == r.end();
}

}  // namespace

void handle_clipboard_change(CoreState& state, ClipboardWatcherEvent event) {
    if (event.only_to) {
        const auto peer = *event.only_to;
        if (sync_on(state)) {
            offer_again(state, peer, std::move(event));
        } else {
            drop_event(state, std::move(event));
        }
        return;
    }
    if (const auto* text = std::get_if<clip::Text>(&event.content)) publish_clipboard_text(state, text->text);
    if (!sync_on(state)) {
        drop_event(state, std::move(event));
        return;
    }
    if (const auto* files = std::get_if<clip::Files>(&event.content); files && reads_back_promised_files(state, *files)) {
        rt::log::info(log_target::clipboard, "ignoring clipboard read-back of our own promised files");
        return;
    }

    state.clipboard.records.local_copy.reset();
    cancel_paste_pull(state, "clipboard changed");
    const auto devices = collect_session_ids(state);
    const auto hash = event.hash;
    if (auto* files = std::get_if<clip::Files>(&event.content)) {
        std::vector<std::filesystem::path> paths(files->paths.begin(), files->paths.end());
        copy_files(state, std::move(*files), hash, devices);
        let_go_of_content(state, std::exchange(state.clipboard.sent_copy, SentCopy{state.now(), hash, std::monostate{}, {}}));
        if (crossed_a_lower_peers_copy(state)) {
            rt::log::info(log_target::clipboard, "copies crossed — ours placed again");
            (void)state.clipboard_tx.try_send(clipcmd::SetFiles{std::move(paths)});
        }
        return;
    }
    auto& sent = state.clipboard.sent_copy;
    let_go_of_content(state, std::exchange(sent, SentCopy{state.now(), hash, content_of(event), {}}));
    for (const auto& device : devices) send_content(state, device, sent->content, hash);
    if (crossed_a_lower_peers_copy(state)) place_again(state, sent->content, hash);
}

ManifestPackets cut_manifest(std::uint64_t clip_seq, std::span<const std::string> names,
                             std::span<const std::uint64_t> sizes, std::span<const std::string> dirs,
                             std::uint64_t hash) {
    std::vector<core::ClipFilesOfferPart> parts(1);
    parts.back().clip_seq = clip_seq;
    std::uint64_t part_bytes = 0;
    // A name longer than a whole part still gets a part of its own, never an empty one.
    const auto room_for = [&](std::size_t length) {
        auto& part = parts.back();
        const auto entries = part.names.size() + part.dirs.size();
        if (entries == 0) return;
        if (entries < k_manifest_part_entries && part_bytes + length <= k_manifest_part_name_bytes) return;
        parts.emplace_back().clip_seq = clip_seq;
        part_bytes = 0;
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        room_for(names[i].size());
        parts.back().names.push_back(names[i]);
        parts.back().sizes.push_back(i < sizes.size() ? sizes[i] : 0);
        part_bytes += names[i].size();
    }
    for (const auto& dir : dirs) {
        room_for(dir.size());
        parts.back().dirs.push_back(dir);
        part_bytes += dir.size();
    }
    auto final_part = std::move(parts.back());
    parts.pop_back();
    return ManifestPackets{std::move(parts),
                           core::ClipFilesOffer{0, clip_seq, std::move(final_part.names), std::move(final_part.sizes), hash,
                                                std::move(final_part.dirs)}};
}

void announce_clip_files(CoreState& state, const core::DeviceId& device, const LocalClipCopy& copy) {
    auto packets = cut_manifest(copy.clip_seq, copy.names, copy.sizes, copy.dirs, copy.hash);
    if (!packets.parts.empty()) {
        rt::log::info(log_target::clipboard, "manifest split across packets",
                      {field("target", device.to_string()), field("clip_seq", copy.clip_seq),
                       field("parts", packets.parts.size() + 1)});
    }
    for (auto& part : packets.parts) send_control_packet(state, device, std::move(part));
    send_control_packet(state, device, std::move(packets.last));
}

bool all_paths_under(std::span<const std::string> paths, std::span<const std::filesystem::path> roots) {
    if (paths.empty()) return false;
    return std::ranges::all_of(paths, [&](const std::string& p) {
        return std::ranges::any_of(roots, [&](const std::filesystem::path& root) { return path_under(p, root); });
    });
}

namespace {

// A peer's copy against our last one; true when the peer's goes on the clipboard.
bool settle_with_ours(CoreState& state, const core::DeviceId& from, TimePoint arrived) {
    auto& sent = state.clipboard.sent_copy;
    if (!sent || arrived > sent->at + k_crossing_window) return true;
    if (sent->at > arrived + k_crossing_window) {
        // Ours is the newer copy, and it went to that peer too.
        rt::log::info(log_target::clipboard, "peer copy older than ours — not placed", {field("from", from.to_string())});
        return false;
    }
    if (!(state.self().bytes > from.bytes)) {
        rt::log::info(log_target::clipboard, "copies crossed — the peer's stays", {field("from", from.to_string())});
        return true;
    }
    rt::log::info(log_target::clipboard, "copies crossed — ours stays", {field("from", from.to_string())});
    // Once more, so that the peer ends with ours even when its own copy was reported
    // after ours reached it.
    if (std::ranges::find(sent->resent_to, from) == sent->resent_to.end()) {
        sent->resent_to.push_back(from);
        // A transfer still running to the peer is ours on its way (or a paste); starting
        // another would only supersede it.
        if (!std::holds_alternative<TransferSource::Bytes>(sent->content) || !transfer_running_to(state, from)) {
            send_content(state, from, sent->content, sent->hash);
        }
    }
    return false;
}

}  // namespace

bool take_peer_copy(CoreState& state, const core::DeviceId& from, TimePoint arrived) {
    auto& taken = state.clipboard.peer_copy;
    if (taken && arrived < taken->at) {
        rt::log::info(log_target::clipboard, "peer copy older than the one placed — not placed",
                      {field("from", from.to_string())});
        return false;
    }
    if (!settle_with_ours(state, from, arrived)) return false;
    taken = ClipboardState::TakenCopy{arrived, from};
    return true;
}

void note_paste_progress(CoreState& state, const core::DeviceId& from, std::uint64_t clip_seq) {
    auto& paste = state.clipboard.pending_paste;
    if (!paste || paste->peer != from || paste->clip_seq != clip_seq) return;
    paste->last_progress = state.now();
    const auto& promise = state.clipboard.records.promise;
    if (promise && promise->from() == from && promise->clip_seq() == clip_seq) promise->note_progress();
}

}  // namespace tandemdesk::app
