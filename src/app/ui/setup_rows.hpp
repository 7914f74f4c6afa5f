#pragma once

// The setup guide's rows, and the rule that the guide opens by itself at most once per
// run: the first report in which some item needs action opens it, later reports do
// not, even in a main window built afresh after a release. The memory of that first
// time therefore lives here, for the run, not in a window.

#include <vector>

#include "app/ui/rows.hpp"

namespace tandemdesk::app::ui {

struct Setup;

// One row per item, in order; state "needs-action" or "ready".
std::vector<SetupRowData> setup_rows(const Setup& setup);
bool setup_needs_action(const std::vector<SetupRowData>& rows);

// UI thread only, like the windows it serves.
class SetupGuideOnce {
public:
    // True exactly once per instance: the first time it is given rows that need action.
    bool should_open(const std::vector<SetupRowData>& rows);
    bool opened() const { return opened_; }
    // A new run: the end of the UI run, and between tests.
    void reset() { opened_ = false; }

private:
    bool opened_ = false;
};

// The run's one instance.
SetupGuideOnce& setup_guide_once();

}  // namespace tandemdesk::app::ui
