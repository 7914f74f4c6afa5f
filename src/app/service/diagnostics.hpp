#pragma once

// This computer's plain-text diagnostics report: remote-control state, transfers,
// sessions and the most recent log lines, at most 32,768 bytes. Built on the core
// task from scratch each time; never waits. Log target
// "tandemdesk_app::core::diagnostics".

#include <string>
#include <string_view>

#include "app/state/core_state.hpp"

namespace tandemdesk::app {

inline constexpr std::size_t k_diag_report_cap = 32'768;
inline constexpr std::size_t k_diag_report_log_lines = 200;

std::string diagnostics_report(const CoreState& state);

// The report's head (its first twelve lines) followed by as much of the log section as
// fits the cap, cut to whole lines from the end.
std::string cap_diagnostics_report(std::string head, std::string_view log);

}  // namespace tandemdesk::app
