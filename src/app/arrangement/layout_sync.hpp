#pragma once

// A peer's arrangement and desktop size on receipt. Arrangements merge by one rule on
// every computer (the higher revision wins; on a tie the lower editor, when the places
// differ), so two computers agree after one exchange and never ping-pong. Core task
// only; log target "tandemdesk_app::core::arrangement".

#include <asio/awaitable.hpp>

#include "app/arrangement/arrangement.hpp"
#include "app/state/core_state.hpp"
#include "core/packet.hpp"
#include "core/types.hpp"

namespace tandemdesk::app {

// How many of a LayoutSync's places are looked at; the rest are ignored.
inline constexpr std::size_t k_max_synced_places = 256;

// The arrangement a LayoutSync carries: its first 256 places, unusable ones dropped,
// a repeated id keeping the later entry.
core::Layout layout_from_sync(const core::LayoutSync& sync);

// Adopts the peer's arrangement when it wins (this computer keeps its own true size,
// stranded places are re-attached, saved, not re-broadcast), answers with ours when
// ours wins, else does nothing. A revision too large to be saved is refused.
asio::awaitable<void> on_packet(ArrangementOwner, CoreState& state, const core::DeviceId& from, core::LayoutSync&& sync);
asio::awaitable<void> on_packet(ArrangementOwner, CoreState& state, const core::DeviceId& from,
                                core::DesktopChanged&& changed);

asio::awaitable<void> handle_layout_sync(CoreState& state, core::DeviceId from, core::LayoutSync sync);

// A placed peer's new desktop size: its rectangle is resized, the others make room,
// and the change is committed as this computer's edit.
asio::awaitable<void> handle_desktop_changed(CoreState& state, core::DeviceId from, core::DesktopSize desktop);

}  // namespace tandemdesk::app
