// The main window's banners and transfer rows: the transfer model and the callbacks.
#include "main_notices.hpp"

#include "list_models.hpp"

namespace tandemdesk::ui {

// Parented to this object, which deletes the model with itself.
MainNotices::MainNotices(QObject* parent) : QObject(parent), transfers_(new TransferRowModel(this)) {}
MainNotices::~MainNotices() = default;

QAbstractListModel* MainNotices::transfers() const { return transfers_; }

// Both ids are needed, since a transfer is keyed by its peer together with its number. Both are
// text, so swapping them would still compile.
void MainNotices::cancel_transfer_clicked(const QString& device_id, const QString& transfer_id) {
    return detail::call(handlers_.cancel_transfer_clicked, device_id, transfer_id);
}
// Changes no field here; `crash_notice_visible` keeps its value until its setter is called.
void MainNotices::dismiss_crash_report() { return detail::call(handlers_.dismiss_crash_report); }
void MainNotices::send_crash_report() { return detail::call(handlers_.send_crash_report); }
void MainNotices::open_notification() { return detail::call(handlers_.open_notification); }
void MainNotices::dismiss_notification() { return detail::call(handlers_.dismiss_notification); }
// Only asks: `ui_input_locked` is not touched here.
void MainNotices::request_input_lock(bool locked) { return detail::call(handlers_.request_input_lock, locked); }

}  // namespace tandemdesk::ui
