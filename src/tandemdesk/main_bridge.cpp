// The main window's web-bridge card: its callback.
#include "main_bridge.hpp"

namespace tandemdesk::ui {

void MainBridge::request_web_bridge(bool enabled) { return detail::call(handlers_.request_web_bridge, enabled); }

}  // namespace tandemdesk::ui
