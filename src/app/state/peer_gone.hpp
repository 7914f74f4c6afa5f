#pragma once

// Why a peer's session went away: every part's clean-up of a peer takes it, so the
// user's Disconnect and a closed session clear the same records.

#include <cstdint>

namespace tandemdesk::app {

enum class PeerGone : std::uint8_t {
    UserDisconnect,  // the user pressed Disconnect here: the peer is told
    SessionLost,     // the session ended without the peer's Goodbye
    PeerSaidGoodbye, // the peer ended the session
};

constexpr bool by_user(PeerGone why) { return why == PeerGone::UserDisconnect; }

}  // namespace tandemdesk::app
