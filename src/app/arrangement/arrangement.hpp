#pragma once

// The arrangement of computers: what
// every arrangement edit ends with (commit, LayoutSync to every peer, the UI copy) and
// the upkeep the housekeeping tick runs. Log target "tandemdesk_app::core::arrangement"
// unless named.

#include <cstdint>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "app/messages/core_command.hpp"
#include "app/state/core_state.hpp"
#include "app/state/route.hpp"
#include "core/packet.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"

namespace tandemdesk::app {

using ArrangementOwner = Owner<ArrangementState>;

// Moves a peer's place (never this computer's own), snapped to a free spot.
asio::awaitable<void> on_command(ArrangementOwner, CoreState& state, cmd::PlaceDevice c);
asio::awaitable<void> on_command(ArrangementOwner, CoreState& state, cmd::UnplaceDevice c);
asio::awaitable<void> on_command(ArrangementOwner, CoreState& state, cmd::TidyLayout c);

// A session came up: a computer without a place gets one, and it is sent this
// computer's desktop size and the arrangement.
asio::awaitable<void> arrangement_session_admitted(CoreState& state, const core::DeviceId& peer);

core::Packet layout_sync_packet(const CoreState& state);
void send_layout_to_peer(CoreState& state, const core::DeviceId& device);
asio::awaitable<void> post_layout_to_ui(CoreState& state);
// Revision plus one (held at the largest savable value), this computer as editor,
// saved, sent to every session and to the UI, edges re-armed.
asio::awaitable<void> commit_layout_change(CoreState& state);
asio::awaitable<void> arrangement_upkeep(CoreState& state);

// Saves config.toml; a failure is told to the UI ("failed to save settings: {}").
asio::awaitable<void> save_config_or_report(CoreState& state);

// folder/.partial/<first 8 characters of the peer id>-<transfer id>
std::filesystem::path partial_path(const std::filesystem::path& folder, const core::DeviceId& peer,
                                   std::uint64_t transfer_id);

}  // namespace tandemdesk::app
