/*
 * Fills a MainWindowHandlers with lambdas that log into one list, so a test can install them on a
 * state, trigger callbacks and compare the log with what it expects. Handlers of different
 * sections share that list, which keeps their relative order visible. The answer to a snap is read
 * when the call arrives, so a test may set it before or after taking the handlers.
 */
#pragma once

// Stands in for the shell's handlers of the main window: every callback is recorded as
// [name, arguments…] in the order it arrived. snap_tile answers `snap_answer`.

#include <QtCore/QString>
#include <QtCore/QVariantList>

#include "main_window_state.hpp"

namespace tandemdesk::ui::testing {

class MainWindowRecorder {
public:
    // Each element is itself a QVariantList: select_device("a") adds ["select_device", "a"].
    QVariantList calls;
    SnapResultGadget snap_answer;

    // The handlers write into this recorder, which must outlive them.
    MainWindowHandlers handlers() {
        // Makes a handler that accepts whatever arguments its slot passes. Only the pointer to the
        // name is kept, so the name must be a string literal or live as long as the handler.
        const auto note = [this](const char* name) {
            return [this, name](auto... args) {
                QVariantList call{QString::fromUtf8(name)};
                (call.append(QVariant::fromValue(args)), ...);
                // The explicit QVariant keeps the call as one nested element; appending the bare
                // list would splice its items into the log.
                calls.append(QVariant(call));
            };
        };
        MainWindowHandlers h;
        h.devices.connect_device = note("connect_device");
        h.devices.disconnect_device = note("disconnect_device");
        h.devices.forget_device = note("forget_device");
        h.devices.select_device = note("select_device");
        h.devices.save_device_settings = note("save_device_settings");
        h.devices.toggle_extend = note("toggle_extend");
        h.devices.answer_pairing = note("answer_pairing");
        h.arrangement.place_device = note("place_device");
        // Needs its own lambda because this handler must return a value, while those made by note
        // return nothing.
        h.arrangement.snap_tile = [this, record = note("snap_tile")](const QString& id, double x, double y) {
            record(id, x, y);
            return snap_answer;
        };
        h.arrangement.auto_arrange = note("auto_arrange");
        h.arrangement.unplace_device = note("unplace_device");
        h.settings.save_settings = note("save_settings");
        h.settings.setup_action = note("setup_action");
        h.settings.open_website = note("open_website");
        h.settings.report_issue = note("report_issue");
        h.notices.cancel_transfer_clicked = note("cancel_transfer_clicked");
        h.notices.dismiss_crash_report = note("dismiss_crash_report");
        h.notices.send_crash_report = note("send_crash_report");
        h.notices.open_notification = note("open_notification");
        h.notices.dismiss_notification = note("dismiss_notification");
        h.notices.request_input_lock = note("request_input_lock");
        h.bridge.request_web_bridge = note("request_web_bridge");
        h.update.check_updates = note("check_updates");
        h.update.update_now = note("update_now");
        h.update.open_url = note("open_url");
        return h;
    }
};

}  // namespace tandemdesk::ui::testing
