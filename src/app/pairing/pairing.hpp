#pragma once

// Pairing: which computers are trusted, and the sessions of untrusted ones that wait
// for the user's answer (at most 16, unanswered ones evicted after 90 s). Core task
// only; log targets "tandemdesk_app::core::lifecycle" and "tandemdesk_app::trust_store".

#include <optional>

#include <asio/awaitable.hpp>

#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"

namespace tandemdesk::app {

void load_trusted_devices(CoreState& state);

// An untrusted computer's session: held for the user's answer, the UI asked; or, past
// the limit of waiting pairings, told Bye and dropped.
asio::awaitable<void> hold_for_answer(CoreState& state, SessionEstablished ev);

// The user's answer. Accepted: the computer is trusted and saved, and its waiting
// session is handed back for admission. Rejected: it is told Bye. An answer the
// eviction overtook is told to the user; other strays stay silent.
asio::awaitable<std::optional<PendingPairing>> take_pairing_answer(CoreState& state, cmd::TrustDevice answer);

// Removes the computer from the trusted devices and saves them; nothing if it was not trusted.
void revoke_trust(CoreState& state, const core::DeviceId& device);

// Evicts pairings unanswered for 90 s (dropping the handle closes the session) and
// drops those whose session the peer closed; the UI hears PairingWithdrawn for each.
asio::awaitable<void> pairing_housekeeping(CoreState& state);

}  // namespace tandemdesk::app
