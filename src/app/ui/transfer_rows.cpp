// A transfer report into its row, its toast values and the toast's next step.
#include "app/ui/transfer_rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "app/messages/ui_event.hpp"

namespace tandemdesk::app::ui {

float transfer_progress(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<float>(std::min(static_cast<double>(done) / static_cast<double>(total), 1.0));
}

TransferRowData transfer_row(const Transfer& report) {
    TransferRowData row;
    row.label = report.label;
    row.peer = report.uuid.to_string();
    row.id = report.transfer_id;
    row.progress = transfer_progress(report.bytes_done, report.bytes_total);
    std::visit(core::Overloaded{
                   [&](const TransferInProgress&) {
                       row.status = "active";
                       row.detail = fmt::format("{:.0f}%", static_cast<double>(row.progress) * 100.0);
                   },
                   [&](const TransferDone&) {
                       row.status = "done";
                       row.detail = "Done";
                   },
                   [&](const TransferFailed& f) {
                       row.status = "failed";
                       row.detail = f.reason;
                   },
               },
               report.status);
    return row;
}

ToastStep toast_step(const TransferRowData& row, std::uint64_t total_bytes, bool toast_visible) {
    if (!transfer_running(row)) return toast_visible ? ToastStep::HideAfterDelay : ToastStep::None;
    if (toast_visible) return ToastStep::None;
    return total_bytes >= k_toast_now_bytes ? ToastStep::ShowNow : ToastStep::ShowAfterDelay;
}

}  // namespace tandemdesk::app::ui
