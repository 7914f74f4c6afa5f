#pragma once

// A transfer report turned into its row, its toast values and what the toast does next.
//
// A small transfer usually ends before the user could read a toast, so one under
// k_toast_now_bytes waits k_toast_show_delay and shows only if a transfer is still
// running then; a larger one shows at once. After the last transfer ends the toast
// hides k_toast_hide_delay later, and its row leaves the list k_row_linger after.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/rows.hpp"

namespace tandemdesk::app::ui {

struct Transfer;

inline constexpr std::uint64_t k_toast_now_bytes = 4ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds k_toast_show_delay{800};
inline constexpr std::chrono::milliseconds k_toast_hide_delay{1600};
inline constexpr std::chrono::milliseconds k_row_linger{4000};

// 0 for an unknown total; never above 1.
float transfer_progress(std::uint64_t done, std::uint64_t total);

// state "active", "done", or "failed" with the reason as `error`.
TransferRowData transfer_row(const Transfer& report);

inline bool transfer_running(const TransferRowData& row) { return row.state == "active"; }

// The toast's status line: "42%" while running, "Done", or the failure's reason.
std::string transfer_status_text(const TransferRowData& row);

// A transfer id as the UI holds it: plain decimal digits, the whole 64 bits. Anything else
// (sign, spaces, overflow, empty) is no id.
std::string transfer_id_text(std::uint64_t id);
std::optional<std::uint64_t> parse_transfer_id(std::string_view text);

enum class ToastStep {
    None,            // leave the toast as it is
    ShowNow,         // a large running transfer: show it now
    ShowAfterDelay,  // a small running transfer: show after k_toast_show_delay if still live
    HideAfterDelay,  // it ended: hide after k_toast_hide_delay if nothing is live
};

ToastStep toast_step(const TransferRowData& row, std::uint64_t total_bytes, bool toast_visible);

}  // namespace tandemdesk::app::ui
