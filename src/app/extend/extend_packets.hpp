#pragma once

// What the core does with a peer's screen-extension packets on the control session:
// as receiver it answers ExtendStart with its display catalog and takes the cursor the
// host sends; as host it dials the video connection once the receiver accepts. Handled
// with or without the platform layer; none is checked for sequence order. Answers are
// offered to the peer's first queue without waiting, cursor updates to the UI likewise.

#include <asio/awaitable.hpp>

#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/uuid.hpp"

namespace tandemdesk::app {

// ExtendStart, ExtendStop, ExtendState, CursorPos, CursorSprite, DisplayCatalog; other
// packets are ignored.
asio::awaitable<void> handle_extend_packet(CoreState& state, core::DeviceId from, core::Packet packet);

// The catalog this computer offers as receiver: its native mode when the platform knows
// it, else its first monitor when at least 640 × 480, else 1920 × 1080.
core::DisplayCatalog local_display_catalog(CoreState& state);

}  // namespace tandemdesk::app
