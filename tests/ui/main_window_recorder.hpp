#pragma once

// Stands in for the shell's handlers of the main window: every callback is recorded as
// [name, arguments…] in the order it arrived. snap_tile answers `snap_answer`.

#include <QtCore/QString>
#include <QtCore/QVariantList>

#include "main_window_state.hpp"

namespace tandemdesk::ui::testing {

class MainWindowRecorder {
public:
    QVariantList calls;
    SnapResultGadget snap_answer;

    // The handlers write into this recorder, which must outlive them.
    MainWindowHandlers handlers() {
        const auto note = [this](const char* name) {
            return [this, name](auto... args) {
                QVariantList call{QString::fromUtf8(name)};
                (call.append(QVariant::fromValue(args)), ...);
                calls.append(QVariant(call));
            };
        };
        MainWindowHandlers h;
        h.cancel_transfer_clicked = note("cancel_transfer_clicked");
        h.check_updates = note("check_updates");
        h.connect_device = note("connect_device");
        h.dismiss_crash_report = note("dismiss_crash_report");
        h.send_crash_report = note("send_crash_report");
        h.save_device_settings = note("save_device_settings");
        h.disconnect_device = note("disconnect_device");
        h.forget_device = note("forget_device");
        h.place_device = note("place_device");
        h.select_device = note("select_device");
        h.snap_tile = [this, record = note("snap_tile")](const QString& id, double x, double y) {
            record(id, x, y);
            return snap_answer;
        };
        h.auto_arrange = note("auto_arrange");
        h.unplace_device = note("unplace_device");
        h.open_notification = note("open_notification");
        h.dismiss_notification = note("dismiss_notification");
        h.open_url = note("open_url");
        h.open_website = note("open_website");
        h.answer_pairing = note("answer_pairing");
        h.report_issue = note("report_issue");
        h.update_now = note("update_now");
        h.save_settings = note("save_settings");
        h.setup_action = note("setup_action");
        h.toggle_extend = note("toggle_extend");
        h.request_input_lock = note("request_input_lock");
        h.request_web_bridge = note("request_web_bridge");
        return h;
    }
};

}  // namespace tandemdesk::ui::testing
