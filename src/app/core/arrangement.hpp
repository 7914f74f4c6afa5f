#pragma once

// Admission of a trusted control session, and the arrangement of computers: what
// every arrangement edit ends with (commit, LayoutSync to every peer, the UI copy) and
// the upkeep the housekeeping tick runs. Log target "tandemdesk_app::core::arrangement"
// unless named.

#include <cstdint>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "app/core/core_state.hpp"
#include "core/packet.hpp"
#include "net/intro.hpp"
#include "net/session.hpp"

namespace tandemdesk::app {

// Registers the session with a new generation, starts its runner, marks the computer
// connected, places it when it has no place and brings it up to date.
asio::awaitable<void> admit_session(CoreState& state, net::PeerIntro intro, net::SessionHandle session,
                                    bool initiated_by_us);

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
