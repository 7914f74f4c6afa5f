// The clipboard packets of peers: texts, file manifests in parts, pulls and refusals.
#include "app/clipboard/clipboard_packets.hpp"

#include <algorithm>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/clipboard/clipboard_state.hpp"
#include "app/clipboard/clipboard_sync.hpp"
#include "app/state/outbound.hpp"
#include "core/overloaded.hpp"
#include "app/transfer/transfer_start.hpp"
#include "platform/x11/x11_connection.hpp"
#include "app/transfer/transfer.hpp"
#include "runtime/log.hpp"

namespace tandemdesk::app {

namespace {

using rt::log::field;

// Moves the elements out of `from`, so the caller must not read them afterwards.
template <typename T>
void append(std::vector<T>& to, std::vector<T>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

bool sync_on(const CoreState& state) { return state.config().clipboard_sync; }

// With sharing off this returns before take_peer_copy, so an unwanted text is not put to it
// either.
void on_clipboard_text(CoreState& state, const core::DeviceId& from, core::ClipboardText packet) {
    if (!sync_on(state)) return;
    if (!take_peer_copy(state, from, state.now())) return;
    // Published before the hand-over to the watcher, because packet.text is moved into that
    // command.
    publish_clipboard_text(state, packet.text);
    // The hash goes along so that the watcher does not report the text back as a copy.
    (void)state.clipboard_tx.try_send(clipcmd::SetText{std::move(packet.text), packet.hash});
}

// Gathers one announcement at a time in records.partial_offer, keyed by sender and clip_seq;
// nothing is promised until on_offer takes the list. A part whose names and sizes differ in number
// is passed over whole, since names and sizes are paired by position.
void on_offer_part(CoreState& state, const core::DeviceId& from, core::ClipFilesOfferPart part) {
    if (!sync_on(state) || part.names.size() != part.sizes.size()) return;
    auto& partial = state.clipboard.records.partial_offer;
    if (!partial || partial->from != from || partial->clip_seq != part.clip_seq) {
        partial = ManifestPart{from, part.clip_seq, {}, {}, {}, false};
    }
    append(partial->names, std::move(part.names));
    append(partial->sizes, std::move(part.sizes));
    append(partial->dirs, std::move(part.dirs));
    // The caps are tested on the running totals after each part, so many small parts are stopped
    // as well as one large part. A total exactly at a cap still passes.
    const auto items = partial->names.size() + partial->dirs.size();
    const auto bytes = manifest_text_bytes(partial->names, partial->dirs);
    if (items <= k_manifest_max_entries && bytes <= k_manifest_max_name_bytes) return;
    rt::log::warn(log_target::clipboard, "manifest exceeds the total caps — announcement dropped",
                  {field("from", from.to_string()), field("clip_seq", part.clip_seq), field("items", items),
                   field("bytes", bytes)});
    // The flag outlives the emptied lists: later parts with the same key add to this record, and
    // on_offer then refuses the announcement instead of promising the entries that came after the
    // drop.
    partial->over_cap = true;
    partial->names = {};
    partial->sizes = {};
    partial->dirs = {};
}

// Why a received manifest cannot be promised; none when it can.
std::optional<std::string_view> manifest_fault(const std::vector<std::string>& names,
                                               const std::vector<std::uint64_t>& sizes,
                                               const std::vector<std::string>& dirs) {
    // The joined manifest is measured again here because the final offer brings entries of its
    // own: parts within the caps may exceed them once these are added.
    if (names.empty() && dirs.empty()) return "no entries";
    // promised_files reads sizes by the index of the name, so unequal lists must stop here;
    // on_offer_part compares only the lists of the parts.
    if (names.size() != sizes.size()) return "sizes do not match the names";
    if (names.size() + dirs.size() > k_manifest_max_entries) return "too many entries";
    if (manifest_text_bytes(names, dirs) > k_manifest_max_name_bytes) return "names too long";
    return cleaned_manifest_fault(names, dirs);
}

// Copies out of the offer rather than moving, as the offer stays in the records and end_paste_pull
// builds the command from it again. Needs a size for each name, which manifest_fault establishes
// before an offer is stored.
clipcmd::SetPromisedFiles promised_files(const PeerClipOffer& offer, std::shared_ptr<PastePromise> promise) {
    clipcmd::SetPromisedFiles cmd;
    cmd.files.reserve(offer.names.size());
    for (std::size_t i = 0; i < offer.names.size(); ++i) cmd.files.emplace_back(offer.names[i], offer.sizes[i]);
    cmd.dirs = offer.dirs;
    cmd.promise = std::move(promise);
    cmd.hash = offer.hash;
    return cmd;
}

// Joins the gathered parts with the final offer's entries, checks the whole, and only then
// replaces the present promise: parts with two names and an offer with one make a manifest of
// three. The refusals come before cancel_paste_pull, so a manifest that is turned down leaves a
// waiting paste and the earlier offer as they were.
void on_offer(CoreState& state, const core::DeviceId& from, core::ClipFilesOffer offer) {
    PeerClipOffer manifest{from, offer.clip_seq, {}, {}, {}, offer.hash};
    // Taken out of the records at once, so a matching list is used up even when the offer is then
    // refused or sharing is off.
    if (auto partial = std::exchange(state.clipboard.records.partial_offer, std::nullopt)) {
        if (partial->from == from && partial->clip_seq == offer.clip_seq) {
            if (partial->over_cap) {
                rt::log::warn(log_target::clipboard, "announcement over the total caps — ignored",
                              {field("from", from.to_string()), field("clip_seq", offer.clip_seq)});
                return;
            }
            manifest.names = std::move(partial->names);
            manifest.sizes = std::move(partial->sizes);
            manifest.dirs = std::move(partial->dirs);
        } else {
            state.clipboard.records.partial_offer = std::move(partial);  // another announcement's, still gathering
        }
    }
    append(manifest.names, std::move(offer.names));
    append(manifest.sizes, std::move(offer.sizes));
    append(manifest.dirs, std::move(offer.dirs));

    if (!sync_on(state)) return;
    if (!x11_file_clipboard_available(state)) {
        rt::log::info(log_target::clipboard,
                      "peer announced clipboard files, but promised pastes are not supported here yet — ignored",
                      {field("from", from.to_string()), field("files", manifest.names.size())});
        return;
    }
    if (const auto fault = manifest_fault(manifest.names, manifest.sizes, manifest.dirs)) {
        rt::log::warn(log_target::clipboard, "invalid clipboard file manifest — ignored",
                      {field("from", from.to_string()), field("reason", *fault)});
        return;
    }
    if (!take_peer_copy(state, from, state.now())) return;
    rt::log::info(log_target::clipboard, "peer clipboard holds files — promising",
                  {field("from", from.to_string()), field("clip_seq", manifest.clip_seq),
                   field("files", manifest.names.size()), field("dirs", manifest.dirs.size())});
    // Has to come before the new records are written: it clears peer_offer, promise and
    // promise_hash, and would wipe the new ones if it ran later.
    cancel_paste_pull(state, "superseded by a newer copy");
    // The records and the watcher's command share one promise object, so a later fail_promise by
    // the core reaches a paste waiting on it.
    auto promise = new_clipboard_promise(state.pull_tx, from, manifest.clip_seq);
    state.clipboard.records.promise = promise;
    state.clipboard.records.promise_hash = manifest.hash;
    state.clipboard.records.peer_offer = std::move(manifest);
    (void)state.clipboard_tx.try_send(promised_files(*state.clipboard.records.peer_offer, std::move(promise)));
}

// Serves only the copy held now, matched by clip_seq. The refusal lets the peer end its paste in
// on_pull_nack instead of waiting for the limit in clipboard_housekeeping.
void on_pull(CoreState& state, const core::DeviceId& from, const core::ClipFilesPull& pull) {
    const auto& copy = state.clipboard.records.local_copy;
    if (!copy || copy->clip_seq != pull.clip_seq) {
        rt::log::info(log_target::clipboard, "pull for a stale clipboard generation — nack",
                      {field("from", from.to_string()), field("clip_seq", pull.clip_seq)});
        send_pull_nack(state, from, pull.clip_seq, "clipboard changed on the copying machine");
        return;
    }
    rt::log::info(log_target::clipboard, "peer pasted — streaming clipboard files",
                  {field("from", from.to_string()), field("clip_seq", pull.clip_seq), field("files", copy->files.size())});
    TransferSource::Files files{pull.clip_seq, copy->files, 0};
    // Sums the sizes recorded with the copy: files of 100 and 250 bytes give 350.
    for (const auto& [path, size] : files.files) files.total_bytes += size;
    start_transfer_with_new_id(state, from, TransferSource{std::move(files)});
}

// Both peer and clip_seq must match, so a late refusal of an earlier pull cannot end a newer
// paste.
void on_pull_nack(CoreState& state, const core::DeviceId& from, const core::ClipFilesPullNack& nack) {
    const auto& paste = state.clipboard.pending_paste;
    if (paste && paste->peer == from && paste->clip_seq == nack.clip_seq) end_paste_pull(state, nack.reason);
}

}  // namespace

// The packet is taken by value and visited as an lvalue, so texts and lists can be moved out of
// it. A new clipboard packet type needs its own branch; the generic last one would swallow it
// silently.
void handle_clipboard_packet(CoreState& state, const core::DeviceId& from, core::Packet packet) {
    std::visit(core::Overloaded{
                   [&](core::ClipboardText& p) { on_clipboard_text(state, from, std::move(p)); },
                   [&](core::ClipFilesOfferPart& p) { on_offer_part(state, from, std::move(p)); },
                   [&](core::ClipFilesOffer& p) { on_offer(state, from, std::move(p)); },
                   [&](core::ClipFilesPull& p) { on_pull(state, from, p); },
                   [&](core::ClipFilesPullNack& p) { on_pull_nack(state, from, p); },
                   [](auto&) {},
               },
               packet);
}

// When a text is too long, the watch keeps its previous value. The local clipboard is not
// affected, as on_clipboard_text hands the text to the watcher either way.
void publish_clipboard_text(CoreState& state, const std::string& text) {
    if (text.size() <= k_published_text_max_bytes) state.clipboard.text_tx.set(text);
}

// A hook in the services is asked at each call, and no display is opened then. Without it the
// static keeps the first answer: a display that comes up later goes unnoticed until a restart.
bool x11_file_clipboard_available(const CoreState& state) {
    if (state.services.file_clipboard_available) return state.services.file_clipboard_available();
    static const bool reachable = platform::open_x11_display(std::nullopt).has_value();
    return reachable;
}

void send_pull_nack(CoreState& state, const core::DeviceId& device, std::uint64_t clip_seq, std::string reason) {
    send_control_packet(state, device, core::ClipFilesPullNack{clip_seq, std::move(reason)});
}

// Empties pending_paste first, so the reply is used once and a second call returns at once. The
// PastePromise::fetch waiting on that reply gets the reason as its error.
void fail_pending_paste(CoreState& state, std::string_view reason) {
    auto paste = std::exchange(state.clipboard.pending_paste, std::nullopt);
    if (!paste) return;
    rt::log::info(log_target::clipboard, "paste failed",
                  {field("from", paste->peer.to_string()), field("clip_seq", paste->clip_seq), field("reason", reason)});
    // The silent reasons are compared by their exact text, so the wording passed by
    // handle_pull_request has to stay the same as here.
    if (reason != "cancelled" && reason != "superseded by a newer paste" && state.services.notify_desktop) {
        state.services.notify_desktop("Tandemdesk — paste failed", reason);
    }
    (void)paste->reply.try_send(std::unexpected(std::string(reason)));
}

// The new promise is needed because a revoked one stays revoked: fetch returns its reason at once,
// so pasting again would fail without asking the peer. The offer and its number are kept, as the
// files are the same.
void end_paste_pull(CoreState& state, std::string_view reason) {
    auto& clip = state.clipboard.records;
    if (clip.promise) fail_promise(*clip.promise, std::string(reason));
    fail_pending_paste(state, reason);
    if (!clip.peer_offer) return;
    const auto& offer = *clip.peer_offer;
    rt::log::info(log_target::clipboard, "pull ended — re-arming the promise fresh",
                  {field("from", offer.from.to_string()), field("clip_seq", offer.clip_seq), field("reason", reason)});
    clip.promise = new_clipboard_promise(state.pull_tx, offer.from, offer.clip_seq);
    (void)state.clipboard_tx.try_send(promised_files(offer, clip.promise));
}

// Arms nothing afterwards, in contrast to end_paste_pull. The transfers are dropped first, while
// pending_paste still names the peer.
void cancel_paste_pull(CoreState& state, std::string_view reason) {
    if (state.clipboard.pending_paste) {
        const auto peer = state.clipboard.pending_paste->peer;
        drop_incoming_pulls(state, peer, reason);
    }
    fail_pending_paste(state, reason);
    auto& clip = state.clipboard.records;
    // The record goes together with the folder, so handle_pull_request cannot answer a later paste
    // with entries whose files were removed.
    if (auto pulled = std::exchange(clip.pulled, std::nullopt)) remove_transfer_folder(state, std::move(pulled->folder));
    clip.peer_offer.reset();
    if (auto promise = std::exchange(clip.promise, nullptr)) fail_promise(*promise, std::string(reason));
    clip.promise_hash = 0;
}

void clipboard_session_admitted(CoreState& state, const core::DeviceId& peer) {
    // Nothing of the clipboard goes out while sharing is off, a held offer neither.
    if (!state.config().clipboard_sync) return;
    if (const auto& copy = state.clipboard.records.local_copy) announce_clip_files(state, peer, *copy);
    (void)state.clipboard_tx.try_send(clipcmd::Reannounce{peer});
}

// The peer's offer remains. A paste tried before the peer returns is refused by the session check
// in handle_pull_request, unless its files have landed already.
void clipboard_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone) {
    if (state.clipboard.pending_paste && state.clipboard.pending_paste->peer == peer) {
        end_paste_pull(state, "the copying machine disconnected");
    }
}

bool clipboard_busy_with(const CoreState& state, const core::DeviceId& peer) {
    return state.clipboard.pending_paste && state.clipboard.pending_paste->peer == peer;
}

// Once an incoming transfer with the same peer and clip_seq exists, this check leaves the paste
// alone, however long it is quiet. At a limit of 15 s, a paste quiet for exactly 15 s still waits;
// the next tick after that ends it.
void clipboard_housekeeping(CoreState& state) {
    const auto& paste = state.clipboard.pending_paste;
    if (!paste || state.now() - paste->progressed() <= k_paste_wait) return;
    const bool started = std::ranges::any_of(state.transfer.incoming, [&](const auto& kv) {
        return kv.first.first == paste->peer && kv.second.clip_seq() == paste->clip_seq;
    });
    if (!started) end_paste_pull(state, "the copying machine did not answer the paste");
}

// PastePromise::fetch blocks on the reply, so each path either answers it or stores it in
// pending_paste. The order of the checks matters: landed files are looked up before the session,
// so a repeated paste works even after the copying computer has disconnected.
void handle_pull_request(CoreState& state, PullRequest request) {
    const auto& clip = state.clipboard.records;
    const auto& offer = clip.peer_offer;
    if (!offer || offer->from != request.from || offer->clip_seq != request.clip_seq) {
        const auto promised = offer ? fmt::format("{} #{}", offer->from.to_string(), offer->clip_seq) : std::string("none");
        rt::log::info(log_target::clipboard, "pull for a stale promise generation — refused (clipboard changed)",
                      {field("from", request.from.to_string()), field("clip_seq", request.clip_seq),
                       field("promised", promised)});
        if (state.services.notify_desktop) {
            state.services.notify_desktop("Tandemdesk — paste failed", "the clipboard changed since that copy — copy it again");
        }
        (void)request.reply.try_send(std::unexpected(std::string("clipboard changed")));
        return;
    }
    if (clip.pulled && clip.pulled->from == request.from && clip.pulled->clip_seq == request.clip_seq) {
        (void)request.reply.try_send(clip.pulled->entries);
        return;
    }
    if (!state.sessions.contains(request.from)) {
        (void)request.reply.try_send(std::unexpected(std::string("the copying machine is no longer connected")));
        return;
    }
    rt::log::info(log_target::clipboard, "paste — pulling clipboard files",
                  {field("from", request.from.to_string()), field("clip_seq", request.clip_seq)});
    // Must precede the assignment below: one paste waits at a time, and this call would otherwise
    // fail the new one and leave the old without its answer.
    fail_pending_paste(state, "superseded by a newer paste");
    const auto now = state.now();
    state.clipboard.pending_paste = PendingPaste{request.from, request.clip_seq, now, std::move(request.reply), now};
    send_control_packet(state, request.from, core::ClipFilesPull{request.clip_seq});
}

// Works without a waiting paste too: the files are kept, and the next pull with the same peer and
// number is answered at once.
void complete_paste_pull(CoreState& state, PulledClipFiles pulled) {
    auto paste = std::exchange(state.clipboard.pending_paste, std::nullopt);
    if (paste) (void)paste->reply.try_send(pulled.entries);
    auto& clip = state.clipboard.records;
    // Compared because a landing in the folder already held must not delete the files about to be
    // recorded.
    if (clip.pulled && clip.pulled->folder != pulled.folder) remove_transfer_folder(state, std::move(clip.pulled->folder));
    clip.pulled = std::move(pulled);
}

}  // namespace tandemdesk::app
