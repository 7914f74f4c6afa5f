import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// Which children of the main window exist for which page flags and banner conditions.
TestCase {
    id: test
    name: "MainWindow"

    Component {
        id: main_component
        Main {}
    }

    readonly property var pages: ["TopBar", "SetupGuide", "DevicesSection", "ArrangementPage", "DeviceSettingsPanel",
                                  "SettingsPage"]
    readonly property var banners: ["HintBanner", "ControlStatusBanner", "InputLockBanner", "SetupNotice",
                                    "NotificationBanner", "CrashReportBanner"]

    function make() {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.show()
        return window
    }

    // Lets the window run its deferred deletions and lay itself out again.
    function settle(window) {
        wait(0)
        const column = findChild(window.contentItem, "content_column")
        tryVerify(() => !isPolishScheduled(column))
    }

    function child(window, name) {
        settle(window)
        return findChild(window.contentItem, name)
    }

    // The names among `names` whose child exists, in the column's top-to-bottom order.
    function existing(window, names) {
        const found = names.map(name => ({name: name, item: child(window, name)})).filter(entry => entry.item !== null)
        found.sort((a, b) => a.item.mapToItem(null, 0, 0).y - b.item.mapToItem(null, 0, 0).y)
        return found.map(entry => entry.name)
    }


    function test_window_settings() {
        const window = make()
        compare(window.title, "Tandemdesk")
        compare(window.width, 560)
        compare(window.height, 820)
        compare(window.minimumWidth, 360)
        compare(window.minimumHeight, 480)
    }

    function test_page_flags_data() {
        return [
            {tag: "no flag: top bar and devices", flags: {}, pages: ["TopBar", "DevicesSection"]},
            {tag: "settings", flags: {settings_open: true}, pages: ["TopBar", "SettingsPage"]},
            {tag: "panel", flags: {device_panel_open: true}, pages: ["TopBar", "DeviceSettingsPanel"]},
            {tag: "setup guide", flags: {setup_guide_open: true}, pages: ["TopBar", "SetupGuide"]},
            {tag: "panel and settings: settings below the panel",
             flags: {device_panel_open: true, settings_open: true},
             pages: ["TopBar", "DeviceSettingsPanel", "SettingsPage"]},
            {tag: "guide opened over settings", flags: {setup_guide_open: true, settings_open: true},
             pages: ["TopBar", "SetupGuide", "SettingsPage"]},
            {tag: "arrangement hides the top bar and every other page",
             flags: {arrangement_open: true, settings_open: true, device_panel_open: true, setup_guide_open: true},
             pages: ["ArrangementPage"]},
        ]
    }

    function test_page_flags(data) {
        const window = make()
        WindowState.set_all(window.state, data.flags)
        compare(existing(window, pages), data.pages)
    }

    function test_arrangement_done_goes_home_when_opened_from_the_panel() {
        const window = make()
        // "Open Arrangement" in the panel closes the panel first.
        window.state.device_panel_open = false
        window.state.arrangement_open = true
        compare(existing(window, pages), ["ArrangementPage"])
        window.state.arrangement_open = false
        compare(existing(window, pages), ["TopBar", "DevicesSection"])
    }

    function test_page_state_is_lost_when_the_page_closes() {
        const window = make()
        window.state.settings_open = true
        const first = child(window, "SettingsPage")
        verify(first !== null)
        window.state.settings_open = false
        compare(child(window, "SettingsPage"), null)
        window.state.settings_open = true
        const second = child(window, "SettingsPage")
        verify(second !== null && second !== first)
    }

    function test_banner_conditions_data() {
        return [
            {tag: "none", set: {}, banners: []},
            {tag: "hint", set: {"notices.hint_text": "Moved to the left"}, banners: ["HintBanner"]},
            {tag: "controlling", set: {"notices.controlling_name": "Mac"}, banners: ["ControlStatusBanner"]},
            {tag: "input lock", set: {"notices.ui_input_locked": true}, banners: ["InputLockBanner"]},
            {tag: "setup notice", set: {"notices.setup_notice_detail": "Input capture is off"},
             banners: ["SetupNotice"]},
            {tag: "setup notice hidden while controlling",
             set: {"notices.setup_notice_detail": "Input capture is off", "notices.controlling_name": "Mac"},
             banners: ["ControlStatusBanner"]},
            {tag: "notification", set: {"notices.notice_visible": true}, banners: ["NotificationBanner"]},
            {tag: "crash report", set: {"notices.crash_notice_visible": true}, banners: ["CrashReportBanner"]},
            {tag: "all of them stack in order",
             set: {"notices.hint_text": "h", "notices.controlling_name": "Mac", "notices.ui_input_locked": true,
                   "notices.notice_visible": true, "notices.crash_notice_visible": true},
             banners: ["HintBanner", "ControlStatusBanner", "InputLockBanner", "NotificationBanner",
                       "CrashReportBanner"]},
            {tag: "banners stay over the arrangement", set: {arrangement_open: true, "notices.ui_input_locked": true},
             banners: ["InputLockBanner"]},
        ]
    }

    function test_banner_conditions(data) {
        const window = make()
        WindowState.set_all(window.state, data.set)
        compare(existing(window, banners), data.banners)
        // Banners always sit above the page.
        if (data.banners.length > 0) {
            const last = child(window, data.banners[data.banners.length - 1])
            const page = child(window, window.state.arrangement_open ? "ArrangementPage" : "DevicesSection")
            verify(last.mapToItem(null, 0, last.height).y <= page.mapToItem(null, 0, 0).y)
        }
    }

    function test_stacked_banners_are_12_px_apart() {
        const window = make()
        WindowState.set_all(window.state, {"notices.hint_text": "h", "notices.controlling_name": "Mac",
                                           "notices.ui_input_locked": true})
        const names = ["TopBar", "HintBanner", "ControlStatusBanner", "InputLockBanner"]
        for (let i = 1; i < names.length; ++i) {
            const above = child(window, names[i - 1])
            const below = child(window, names[i])
            compare(below.mapToItem(null, 0, 0).y - above.mapToItem(null, 0, above.height).y, 12)
        }
        const bar = child(window, "TopBar")
        compare(bar.mapToItem(null, 0, 0).x, 16)
        compare(bar.width, window.width - 32)
    }

    function test_setup_notice_returns_when_control_ends() {
        const window = make()
        window.state.notices.setup_notice_detail = "Input capture is off"
        window.state.notices.controlling_name = "Mac"
        compare(child(window, "SetupNotice"), null)
        window.state.notices.controlling_name = ""
        const notice = child(window, "SetupNotice")
        verify(notice !== null)
        compare(findChild(notice, "setup_notice_detail").text,
                "Input capture is off. This notice disappears once it's set up.")
    }

    function test_hint_close_clears_the_hint() {
        const window = make()
        window.state.notices.hint_text = "Moved to the left"
        const banner = child(window, "HintBanner")
        compare(findChild(banner, "hint_text").text, "Moved to the left")
        findChild(banner, "hint_close_button").clicked()
        compare(window.state.notices.hint_text, "")
        compare(child(window, "HintBanner"), null)
    }

    function test_control_status_texts() {
        const window = make()
        window.state.notices.controlling_name = "Mac"
        const banner = child(window, "ControlStatusBanner")
        compare(findChild(banner, "control_status_title").text, "Controlling Mac")
        compare(findChild(banner, "ControlStatusText"), null)
        window.state.notices.control_text = "Ann"
        compare(findChild(banner, "ControlStatusText").text,
                "Paused — someone is using Ann's mouse. Control resumes when they stop.")
        window.state.notices.control_text = ""
        settle(window)
        compare(findChild(banner, "ControlStatusText"), null)
    }

    function test_banner_buttons_fire_their_callbacks_data() {
        return [
            {tag: "unlock", set: {"notices.ui_input_locked": true}, banner: "InputLockBanner",
             control: "input_lock_unlock_button", call: ["request_input_lock", false]},
            {tag: "dismiss notification", set: {"notices.notice_visible": true}, banner: "NotificationBanner",
             control: "notification_dismiss_button", call: ["dismiss_notification"]},
            {tag: "send crash report", set: {"notices.crash_notice_visible": true}, banner: "CrashReportBanner",
             control: "crash_send_button", call: ["send_crash_report"]},
            {tag: "dismiss crash report", set: {"notices.crash_notice_visible": true}, banner: "CrashReportBanner",
             control: "crash_dismiss_button", call: ["dismiss_crash_report"]},
        ]
    }

    function test_banner_buttons_fire_their_callbacks(data) {
        const window = make()
        WindowState.set_all(window.state, data.set)
        findChild(child(window, data.banner), data.control).clicked()
        compare(harness.calls, [data.call])
    }

    function test_notification_texts_and_link() {
        const window = make()
        WindowState.set_all(window.state, {"notices.notice_visible": true, "notices.notice_title": "Version 2 is out",
                                           "notices.notice_body": "Faster pairing.",
                                           "notices.notice_action_label": "Read more"})
        const banner = child(window, "NotificationBanner")
        compare(findChild(banner, "notification_title").text, "Version 2 is out")
        compare(findChild(banner, "NotificationDetail").text, "Faster pairing.")
        const link = findChild(banner, "NotificationLink")
        compare(link.text, "Read more")
        settle(window)
        mouseClick(link)
        compare(harness.calls, [["open_notification"]])
    }

    function test_crash_report_texts() {
        const window = make()
        WindowState.set_all(window.state, {"notices.crash_notice_visible": true,
                                           "notices.crash_report_path": "/home/a/crash.txt",
                                           "notices.crash_summary": "panic in core"})
        const banner = child(window, "CrashReportBanner")
        compare(findChild(banner, "crash_report_body").text,
                "A report was saved to /home/a/crash.txt. Nothing has been sent. Sending shares only the error and app version — folder names are scrubbed, no personal data.")
        compare(findChild(banner, "CrashReportDetail").text, "panic in core")
    }

    function test_transfer_rows_follow_the_list() {
        const window = make()
        compare(findChild(window.contentItem, "TransferRow"), null)
        // An empty list takes no cell and no spacing: the page starts right under the bar.
        const bar = child(window, "TopBar")
        const home = child(window, "DevicesSection")
        compare(home.mapToItem(null, 0, 0).y - bar.mapToItem(null, 0, bar.height).y, 12)

        harness.set_transfers(window.state, [
            {device_id: "3f2a0c1e-0000-4000-8000-000000000001", transfer_id: "7", label: "photo.jpg",
             state: "active", progress: 0.42},
            {device_id: "3f2a0c1e-0000-4000-8000-000000000002", transfer_id: "8", label: "notes.txt",
             state: "failed", error: "disk full", progress: 1},
        ])
        const rows = findChild(window.contentItem, "transfer_rows")
        compare(rows.count, 2)
        const active = rows.itemAt(0)
        const failed = rows.itemAt(1)
        verify(findChild(active, "TransferProgressBar") !== null)
        compare(findChild(active, "TransferStatusText"), null)
        compare(findChild(failed, "TransferProgressBar"), null)
        compare(findChild(failed, "TransferCancelButton"), null)
        compare(findChild(failed, "TransferStatusText").text, "disk full")

        findChild(active, "TransferCancelButton").clicked()
        compare(harness.calls, [["cancel_transfer_clicked", "3f2a0c1e-0000-4000-8000-000000000001", "7"]])

        harness.set_transfers(window.state, [])
        compare(rows.count, 0)
    }

    function test_progress_fill_is_clamped_and_coloured_by_the_palette_data() {
        return [
            {tag: "half", progress: 0.5, fraction: 0.5},
            {tag: "below zero", progress: -0.3, fraction: 0},
            {tag: "above one", progress: 1.7, fraction: 1},
        ]
    }

    function test_progress_fill_is_clamped_and_coloured_by_the_palette(data) {
        const window = make()
        window.state.settings.theme = 1
        harness.set_transfers(window.state, [{device_id: "p", transfer_id: "1", label: "a", state: "active",
                                              progress: data.progress}])
        settle(window)
        const bar = findChild(window.contentItem, "TransferProgressBar")
        tryVerify(() => !isPolishScheduled(findChild(window.contentItem, "TransferRow").children[0]))
        compare(bar.height, 6)
        compare(bar.width, window.width - 52)
        const fill = findChild(bar, "progress_fill")
        fuzzyCompare(fill.width, data.fraction * bar.width, 0.5)
        compare(fill.color, window.colors.accent)
        compare(findChild(bar, "progress_track").color, Qt.rgba(0, 0, 0, 0x73 / 255))
        window.state.settings.theme = 2
        compare(findChild(bar, "progress_track").color, Qt.rgba(1, 1, 1, 0x14 / 255))
    }

    function test_pairing_overlay_covers_the_window_and_takes_clicks() {
        const window = make()
        window.state.notices.ui_input_locked = true
        settle(window)
        window.state.devices.pairing_visible = true
        const overlay = findChild(window.contentItem, "PairingDialog")
        verify(overlay !== null)
        compare(overlay.width, window.width)
        compare(overlay.height, window.height)
        mouseClick(findChild(child(window, "InputLockBanner"), "input_lock_unlock_button"))
        compare(harness.calls, [])
        window.state.devices.pairing_visible = false
        settle(window)
        compare(findChild(window.contentItem, "PairingDialog"), null)
        mouseClick(findChild(child(window, "InputLockBanner"), "input_lock_unlock_button"))
        compare(harness.calls, [["request_input_lock", false]])
    }
}
