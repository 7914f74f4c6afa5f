// The only file that sees the address build settings, so changing one rebuilds one file.

#include "app/ui/ui_commands.hpp"

#ifndef TANDEMDESK_ISSUES_URL
#define TANDEMDESK_ISSUES_URL "https://github.com/tandemdesk/tandemdesk"
#endif
#ifndef TANDEMDESK_WEBSITE_URL
#define TANDEMDESK_WEBSITE_URL "https://github.com/tandemdesk/tandemdesk"
#endif

namespace tandemdesk::app::ui {

std::string_view issue_tracker_base() { return TANDEMDESK_ISSUES_URL; }
std::string_view website_address() { return TANDEMDESK_WEBSITE_URL; }

}  // namespace tandemdesk::app::ui
