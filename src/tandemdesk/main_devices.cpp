// The main window's computers, panel and pairing dialog: the list model and the callbacks.
#include "main_devices.hpp"

#include "list_models.hpp"

namespace tandemdesk::ui {

// The model is a child of this object and is deleted with it; its pointer stays the same for the
// CONSTANT property while the rows inside change.
MainDevices::MainDevices(QObject* parent) : QObject(parent), computers_(new DeviceRowModel(this)) {}
MainDevices::~MainDevices() = default;

QAbstractListModel* MainDevices::computers() const { return computers_; }

void MainDevices::connect_device(const QString& device_id) { return detail::call(handlers_.connect_device, device_id); }
void MainDevices::disconnect_device(const QString& device_id) {
    return detail::call(handlers_.disconnect_device, device_id);
}
void MainDevices::forget_device(const QString& device_id) { return detail::call(handlers_.forget_device, device_id); }
void MainDevices::select_device(const QString& device_id) { return detail::call(handlers_.select_device, device_id); }
// The values come from the arguments, not from the `panel_` fields. Their order must match the
// handler's signature: a swap among the three doubles or the two bools would still compile.
void MainDevices::save_device_settings(const QString& device_id, double pointer_speed, double fast_move_boost,
                                       double scroll_speed, bool translate_modifiers, bool invert_scroll) {
    return detail::call(handlers_.save_device_settings, device_id, pointer_speed, fast_move_boost, scroll_speed,
                        translate_modifiers, invert_scroll);
}
// Flips nothing itself: `extending` is passed on as given.
void MainDevices::toggle_extend(const QString& device_id, bool extending) {
    return detail::call(handlers_.toggle_extend, device_id, extending);
}
// Passes no device id and leaves `pairing_visible` as it is.
void MainDevices::answer_pairing(bool accepted) { return detail::call(handlers_.answer_pairing, accepted); }

}  // namespace tandemdesk::ui
