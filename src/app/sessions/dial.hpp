#pragma once

// The two dialling tasks: one for a computer's control session, one for the video
// session of screen extension. Each reports its outcome as exactly one core event and
// ends. Log target "tandemdesk_app::sessions".

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/messages/core_event.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"
#include "net/dial.hpp"
#include "net/identity.hpp"
#include "net/intro.hpp"

namespace tandemdesk::app::sessions {

// SessionEstablished, or DialFailed with the failure's text; a peer that proves to be
// another computer than `expected` is refused and its session closed. The session lives
// on `session_executor` (see net::connect_peer); its handle's `executor` says where.
asio::awaitable<void> dial_session(net::IntroInfo info, asio::ip::tcp::endpoint address,
                                   std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                   core::DeviceId expected, core::DialIntent intent,
                                   net::SessionTimeouts timeouts = {}, asio::any_io_executor session_executor = {});

// VideoSessionUp, or VideoDialFailed.
asio::awaitable<void> dial_video_session(net::IntroInfo info, asio::ip::tcp::endpoint address,
                                         std::shared_ptr<const net::DeviceIdentity> identity, CoreEventSender events,
                                         core::DeviceId expected, net::SessionTimeouts timeouts = {},
                                         asio::any_io_executor session_executor = {});

}  // namespace tandemdesk::app::sessions
