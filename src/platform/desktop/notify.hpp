#pragma once

#include <string_view>

namespace tandemdesk::platform {

// Shows a desktop notification through `notify-send` and returns at once: the child
// is not waited for here (the spawn helper reaps it) and its outcome is not observed.
// A start failure is only logged at DEBUG. Safe on any thread.
void notify_desktop(std::string_view title, std::string_view body);

}  // namespace tandemdesk::platform
