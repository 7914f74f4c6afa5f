#pragma once

// The core's session flows: a session's admission and end, the user's Disconnect, and
// the user's answer to a pairing. Core task only; log target
// "tandemdesk_app::core::lifecycle".

#include <asio/awaitable.hpp>

#include "app/core/parts.hpp"
#include "app/messages/core_command.hpp"
#include "app/messages/core_event.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"

namespace tandemdesk::app {

// Registers the session with a new generation, starts its runner, marks the computer
// connected, then every part takes it up (on_session_admitted).
asio::awaitable<void> admit_session(CoreState& state, net::PeerIntro intro, net::SessionHandle session,
                                    bool initiated_by_us);

// A trusted computer with its key is admitted; one with another key is refused; an
// untrusted one waits for the user's answer. Duplicate sessions keep the newer or the
// one the lower id dialled.
asio::awaitable<void> on_event(Owner<CoreFlows>, CoreState& state, SessionEstablished&& ev);
asio::awaitable<void> on_event(Owner<CoreFlows>, CoreState& state, SessionClosed&& ev);
// The close of a replaced session is ignored; otherwise every part forgets the peer and
// the device is left reconnecting or discovered.
asio::awaitable<void> handle_session_closed(CoreState& state, SessionClosed closed);

asio::awaitable<void> disconnect_by_user(CoreState& state, core::DeviceId device);
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::Disconnect c);
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::TrustDevice c);
asio::awaitable<void> on_command(Owner<CoreFlows>, CoreState& state, cmd::ForgetDevice c);

}  // namespace tandemdesk::app
