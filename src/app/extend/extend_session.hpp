#pragma once

// The one screen-extension session this computer takes part in, as host or receiver,
// and the operations that start and end it. The record lives in CoreState::extend; a
// host session that ended unexpectedly may be asked for again (CoreState::extend_resume).
// Core task only; packets to the peer are offered without waiting, the UI is waited for.
// Log target "tandemdesk_app::core::extend_session".

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

std::shared_ptr<const core::DeviceId> new_shared_device_id(const core::DeviceId& id);

// Tells the UI the extend status with that device, then sends a fresh device list.
asio::awaitable<void> publish_extend_status(CoreState& state, core::DeviceId device, std::string text, bool active,
                                            bool receiver);

// Host side: asks the device to show this computer's extended display. Refused, with an
// error for the user, while a session exists, without a session to the device or when
// its queue is full.
asio::awaitable<void> request_extend(CoreState& state, core::DeviceId device);

// Ends the session, whoever it is with; nothing without one. `notify_peer` sends
// ExtendStop with the reason; `auto_resume` lets a host ask again 2 s later, at most
// five times in a row.
asio::awaitable<void> end_extend_session(CoreState& state, std::string reason, bool notify_peer, bool auto_resume);

// The user's stop: ends the session with that device, or cancels its pending resume.
asio::awaitable<void> stop_extend(CoreState& state, core::DeviceId device);

}  // namespace tandemdesk::app
