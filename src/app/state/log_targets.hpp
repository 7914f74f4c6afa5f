/*
 * Gathers the logger's target names as compile-time constants, so that code logging for the same
 * part can share one spelling. Being inline, each is a single object across the whole program,
 * however many sources include it.
 */
#pragma once

// Log targets of the core and its parts.

#include <string_view>

namespace tandemdesk::app::log_target {

inline constexpr std::string_view startup = "tandemdesk_app::core::startup";
// dial.cpp and lifecycle.cpp hold this same text in their own k_target constants, so a change here
// must be repeated there or their lines part ways.
inline constexpr std::string_view lifecycle = "tandemdesk_app::core::lifecycle";
inline constexpr std::string_view command = "tandemdesk_app::core::command";
inline constexpr std::string_view control = "tandemdesk_app::core::control";
inline constexpr std::string_view keyboard = "tandemdesk_app::core::keyboard";
inline constexpr std::string_view arrangement = "tandemdesk_app::core::arrangement";
inline constexpr std::string_view local_hand = "tandemdesk_app::core::local_hand";
inline constexpr std::string_view hold_guard = "tandemdesk_app::core::hold_guard";
inline constexpr std::string_view dragdrop = "tandemdesk_app::core::dragdrop";
// This target, the two transfer ones and land lack the core segment, so a match on the prefix
// "tandemdesk_app::core" does not cover them.
inline constexpr std::string_view trust_store = "tandemdesk_app::trust_store";
inline constexpr std::string_view clipboard = "tandemdesk_app::core::clipboard";
inline constexpr std::string_view transfers = "tandemdesk_app::core::transfers";
inline constexpr std::string_view transfer_walk = "tandemdesk_app::transfer::walk";
inline constexpr std::string_view transfer_send = "tandemdesk_app::transfer::send";
inline constexpr std::string_view extend_session = "tandemdesk_app::core::extend_session";
inline constexpr std::string_view updates = "tandemdesk_app::core::updates";
inline constexpr std::string_view diagnostics = "tandemdesk_app::core::diagnostics";
inline constexpr std::string_view bridge = "tandemdesk_app::core::bridge";
inline constexpr std::string_view land = "tandemdesk_app::clipboard_sync::land";

}  // namespace tandemdesk::app::log_target
