#pragma once

// What the core does with the clipboard packets of a peer: a copied text goes on the
// local clipboard, a copied-files manifest (in parts, then a final offer) becomes
// promised files, a pull of this computer's copied files starts a transfer or is
// refused, a refused pull ends this computer's paste. Manifests that pass the caps or
// hold an unsafe path are refused whole, with a log line. Core task only; nothing here
// waits: the watcher and the sessions are only offered work.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/core_state.hpp"
#include "app/state/peer_gone.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// ClipboardText, ClipFilesOffer, ClipFilesOfferPart, ClipFilesPull, ClipFilesPullNack;
// other packets are ignored.
void handle_clipboard_packet(CoreState& state, const core::DeviceId& from, core::Packet packet);

template <typename P>
    requires core::list_holds<ClipboardState::Packets, P>
void on_packet(Owner<ClipboardState>, CoreState& state, const core::DeviceId& from, P&& packet) {
    handle_clipboard_packet(state, from, core::Packet(std::forward<P>(packet)));
}

// A session came up: it is sent the held offer of files copied here, and the watcher
// offers the current text or image again, to that peer alone. Nothing while sharing is off.
void clipboard_session_admitted(CoreState& state, const core::DeviceId& peer);
void clipboard_peer_gone(CoreState& state, const core::DeviceId& peer, PeerGone why);
bool clipboard_busy_with(const CoreState& state, const core::DeviceId& peer);
// A paste whose pull has had no transfer and no progress for 15 s ends.
void clipboard_housekeeping(CoreState& state);
// A pull of this computer's paste: answered from the last landed pull, refused, or sent
// on to the copying computer as ClipFilesPull.
void handle_pull_request(CoreState& state, PullRequest request);
// The pulled files landed for the waiting paste: it gets their entries, and they stay as
// the last landed pull (whose older folder goes).
void complete_paste_pull(CoreState& state, PulledClipFiles pulled);

// Sets the clipboard text watch; texts over 65,536 bytes are not published.
void publish_clipboard_text(CoreState& state, const std::string& text);

// Whether promised files can be offered here (an X display answers); asked once per run
// unless the core's services answer it.
bool x11_file_clipboard_available(const CoreState& state);

// Tells the device that its pull of `clip_seq` cannot be served.
void send_pull_nack(CoreState& state, const core::DeviceId& device, std::uint64_t clip_seq, std::string reason);

// Ends the waiting paste with a failure; the user hears of it unless it was cancelled
// or superseded.
void fail_pending_paste(CoreState& state, std::string_view reason);
// The pull failed but the offer stands: the promise is failed and a fresh one armed.
void end_paste_pull(CoreState& state, std::string_view reason);
// The offer is gone: the pull's transfers are cancelled, the paste fails, the promise
// is revoked.
void cancel_paste_pull(CoreState& state, std::string_view reason);

}  // namespace tandemdesk::app
