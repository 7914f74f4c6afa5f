// The transfer toast's state object: its two callbacks.
#include "toast_state.hpp"

namespace tandemdesk::ui {

void ToastState::cancel_transfer_clicked() { return detail::call(handlers_.cancel_transfer_clicked); }
void ToastState::drag_window(double dx, double dy) { return detail::call(handlers_.drag_window, dx, dy); }

}  // namespace tandemdesk::ui
