// The setup guide's rows, and the guide opening by itself at most once per run.
#include "app/ui/setup_rows.hpp"

#include <algorithm>

#include "app/messages/ui_event.hpp"

namespace tandemdesk::app::ui {

// Turns the setup report into plain rows and decides when the guide may open by itself. Each
// item's needs_action flag becomes a state text, which setup_needs_action later compares
// literally, so the spelling must stay the same in both. SetupGuideOnce combines that test with a
// remembered flag shared for the whole run.
std::vector<SetupRowData> setup_rows(const Setup& setup) {
    std::vector<SetupRowData> rows;
    rows.reserve(setup.rows.size());
    for (const auto& item : setup.rows) {
        rows.push_back(SetupRowData{
            .action_label = item.button_label,
            .commands = item.commands,
            .detail = item.detail,
            .key = item.key,
            .state = item.needs_action ? "needs-action" : "ready",
            .title = item.title,
        });
    }
    return rows;
}

bool setup_needs_action(const std::vector<SetupRowData>& rows) {
    return std::ranges::any_of(rows, [](const SetupRowData& r) { return r.state == "needs-action"; });
}

bool SetupGuideOnce::should_open(const std::vector<SetupRowData>& rows) {
    // Rows that need nothing leave opened_ unset, so a later report can still open the guide.
    if (opened_ || !setup_needs_action(rows)) return false;
    opened_ = true;
    return true;
}

SetupGuideOnce& setup_guide_once() {
    static SetupGuideOnce once;
    return once;
}

}  // namespace tandemdesk::app::ui
