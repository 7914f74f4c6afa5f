#pragma once

// Dial management: whether a dial to a computer may start, and the redial that
// replaces a live session by a fresh one. The core never connects itself: the dialling
// task reports its outcome later as a core event. Log target
// "tandemdesk_app::core::lifecycle".

#include <asio/awaitable.hpp>

#include <string>

#include "app/state/network_state.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "net/intro.hpp"

namespace tandemdesk::app {

// This computer's name, UUID and feature strings for its intro packets.
net::IntroInfo local_intro_info(const NetworkState& state);

// Starts a dial unless a session or pairing exists or one is under way. An unknown
// computer, or one without a session address, is refused with a UI error.
asio::awaitable<void> dial_device(NetworkState& state, core::DeviceId peer, core::DialIntent intent);

// Ends the live session as if it had closed, then dials again with intent recover.
// Without a session nothing happens.
asio::awaitable<void> redial_session(NetworkState& state, core::DeviceId peer, std::string why);

}  // namespace tandemdesk::app
