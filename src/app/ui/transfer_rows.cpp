// A transfer report into its row, its toast values and the toast's next step.
#include "app/ui/transfer_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "app/messages/ui_event.hpp"

namespace tandemdesk::app::ui {

// Reduces a transfer report to a row of plain values, then derives the toast's text and next step
// from that row. The state text set in transfer_row is what transfer_status_text and
// transfer_running compare, so a changed spelling must change in all of them. Ids travel as
// decimal text and are read back strictly by parse_transfer_id.
float transfer_progress(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    // The division is done in double and capped before narrowing: 150 of 100 bytes gives 1.5,
    // hence 1.
    return static_cast<float>(std::min(static_cast<double>(done) / static_cast<double>(total), 1.0));
}

TransferRowData transfer_row(const Transfer& report) {
    TransferRowData row;
    row.label = report.label;
    row.device_id = report.uuid.to_string();
    row.transfer_id = report.transfer_id;
    row.progress = transfer_progress(report.bytes_done, report.bytes_total);
    // A status alternative without a handler here does not compile.
    std::visit(core::Overloaded{
                   [&](const TransferInProgress&) { row.state = "active"; },
                   [&](const TransferDone&) { row.state = "done"; },
                   [&](const TransferFailed& f) {
                       row.state = "failed";
                       row.error = f.reason;
                   },
               },
               report.status);
    return row;
}

std::string transfer_status_text(const TransferRowData& row) {
    if (row.state == "done") return "Done";
    if (row.state == "failed") return row.error;
    // Rounds to a whole percent, so 0.996 already reads "100%" while the transfer is still active.
    return fmt::format("{:.0f}%", static_cast<double>(row.progress) * 100.0);
}

std::string transfer_id_text(std::uint64_t id) { return fmt::format("{}", id); }

std::optional<std::uint64_t> parse_transfer_id(std::string_view text) {
    std::uint64_t id = 0;
    // from_chars takes no sign or blank, and reports overflow instead of wrapping.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The end check refuses trailing text: "12x" parses as 12 but stops at the x.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

ToastStep toast_step(const TransferRowData& row, std::uint64_t total_bytes, bool toast_visible) {
    if (!transfer_running(row)) return toast_visible ? ToastStep::HideAfterDelay : ToastStep::None;
    if (toast_visible) return ToastStep::None;
    // An unknown total of 0 counts as small and takes the delayed path.
    return total_bytes >= k_toast_now_bytes ? ToastStep::ShowNow : ToastStep::ShowAfterDelay;
}

}  // namespace tandemdesk::app::ui
