// The transfer toast's state object: setters that notify on change, and its two callbacks.
#include "toast_state.hpp"

#include <utility>

#include "state_fields.hpp"

namespace tandemdesk::ui {

void ToastState::set_toast_label(QString value) {
    if (detail::assign(toast_label_, std::move(value))) Q_EMIT toast_label_changed();
}
void ToastState::set_toast_peer_id(QString value) {
    if (detail::assign(toast_peer_id_, std::move(value))) Q_EMIT toast_peer_id_changed();
}
void ToastState::set_toast_status(QString value) {
    if (detail::assign(toast_status_, std::move(value))) Q_EMIT toast_status_changed();
}
void ToastState::set_toast_detail(QString value) {
    if (detail::assign(toast_detail_, std::move(value))) Q_EMIT toast_detail_changed();
}
void ToastState::set_toast_transfer_id(qint64 value) {
    if (detail::assign(toast_transfer_id_, value)) Q_EMIT toast_transfer_id_changed();
}
void ToastState::set_toast_progress(double value) {
    if (detail::assign(toast_progress_, value)) Q_EMIT toast_progress_changed();
}
void ToastState::set_toast_dragged(bool value) {
    if (detail::assign(toast_dragged_, value)) Q_EMIT toast_dragged_changed();
}

void ToastState::cancel_transfer_clicked() { return detail::call(handlers_.cancel_transfer_clicked); }
void ToastState::drag_window(double dx, double dy) { return detail::call(handlers_.drag_window, dx, dy); }

}  // namespace tandemdesk::ui
