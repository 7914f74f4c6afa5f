// The main window's update section: its callbacks.
#include "main_update.hpp"

namespace tandemdesk::ui {

void MainUpdate::check_updates() { return detail::call(handlers_.check_updates); }
void MainUpdate::update_now() { return detail::call(handlers_.update_now); }
void MainUpdate::open_url(const QString& address) { return detail::call(handlers_.open_url, address); }

}  // namespace tandemdesk::ui
