import QtQuick
import QtTest
import Tandemdesk
import "window_state.js" as WindowState

// The banners of the main window's column: tint, frame, texts with their roles and fonts, the
// geometry at two widths, outside texts shown as plain text, and the text actions' keyboard.
TestCase {
    id: test
    name: "Banners"
    when: windowShown

    Component {
        id: main_component
        Main {}
    }

    function make(width) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.width = width || 560
        window.show()
        return window
    }

    function settle(window) {
        wait(0)
        tryVerify(() => !isPolishScheduled(findChild(window.contentItem, "content_column")))
    }

    function child(window, name) {
        settle(window)
        return findChild(window.contentItem, name)
    }

    // Every Text under `item`, depth first, leaving out the toolkit buttons' own captions.
    function texts_under(item) {
        let found = []
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i]
            if (c.checkable !== undefined)
                continue
            if (c.textFormat !== undefined && c.text !== undefined && c.font !== undefined)
                found.push(c)
            found = found.concat(texts_under(c))
        }
        return found
    }

    function ring_of(item) {
        for (let i = 0; i < item.children.length; ++i)
            if (item.children[i].shown !== undefined)
                return item.children[i]
        return null
    }

    readonly property string peer: "<img src=http://127.0.0.1:9/x>"

    // For each banner: what makes it show, its tint, and its texts as
    // [objectName, text, colour role, pixel size, weight, wraps].
    function banner_cases() {
        return [
            {tag: "hint", banner: "HintBanner", tint: "#2ed9534f", radius: 10,
             set: {"notices.hint_text": "Desk is next to this computer"},
             texts: [["hint_text", "Desk is next to this computer", "hint_text", 12, Font.Normal, true]]},
            {tag: "control status", banner: "ControlStatusBanner", tint: "#2e0a84ff",
             set: {"notices.controlling_name": "Mac", "notices.control_text": "Mac"},
             texts: [["control_status_title", "Controlling Mac", "control_text", 13, Font.Bold, false],
                     ["control_status_detail", "Move to the shared edge or double-tap Ctrl to come back.",
                      "control_secondary", 11, Font.Normal, false],
                     ["ControlStatusText", "Paused — someone is using Mac's mouse. Control resumes when they stop.",
                      "control_warning", 11, Font.DemiBold, true]]},
            {tag: "input lock", banner: "InputLockBanner", tint: "#2eff9f0a",
             set: {"notices.ui_input_locked": true},
             texts: [["input_lock_title", "Input locked to this screen", "lock_text", 13, Font.Bold, false],
                     ["input_lock_detail", "Edge crossings are off. Ctrl+Alt+L or the switch chords still work.",
                      "lock_secondary", 11, Font.Normal, false]]},
            {tag: "setup notice", banner: "SetupNotice", tint: "#2eff9f0a",
             set: {"notices.setup_notice_detail": "Join the input group"},
             texts: [["setup_notice_title", "Can't control other computers yet", "lock_text", 13, Font.Bold, false],
                     ["setup_notice_detail", "Join the input group. This notice disappears once it's set up.",
                      "lock_secondary", 11, Font.Normal, true]]},
            {tag: "notification", banner: "NotificationBanner", tint: "#263b82f6",
             set: {"notices.notice_visible": true, "notices.notice_title": "Version 2",
                   "notices.notice_body": "Faster pairing.", "notices.notice_action_label": "Read more"},
             texts: [["notification_title", "Version 2", "notice_text", 13, Font.Bold, true],
                     ["NotificationDetail", "Faster pairing.", "notice_secondary", 11, Font.Normal, true],
                     ["NotificationLink", "Read more", "notice_link", 11, Font.Bold, false],
                     ["notification_dismiss_button", "Dismiss", "notice_secondary", 11, Font.Normal, false]]},
            {tag: "crash report", banner: "CrashReportBanner", tint: "#26f59e0b",
             set: {"notices.crash_notice_visible": true, "notices.crash_summary": "panic in core",
                   "notices.crash_report_path": "/home/ä b/logs/crashes.log"},
             texts: [["crash_report_title", "Tandemdesk quit unexpectedly last session", "crash_text", 13, Font.Bold, true],
                     ["CrashReportDetail", "panic in core", "crash_secondary", 11, Font.Normal, true],
                     ["crash_report_body", "A report was saved to /home/ä b/logs/crashes.log. Nothing has been "
                      + "sent. Sending shares only the error and app version — folder names are scrubbed, no "
                      + "personal data.", "crash_secondary", 11, Font.Normal, true],
                     ["crash_send_button", "Send report", "crash_action", 11, Font.Bold, false],
                     ["crash_dismiss_button", "Dismiss", "crash_secondary", 11, Font.Normal, false]]},
        ]
    }

    function test_banner_look_data() {
        const rows = []
        for (const c of banner_cases()) {
            for (const scheme of [{name: "light", theme: 1}, {name: "dark", theme: 2}]) {
                for (const width of [560, 360]) {
                    const row = Object.assign({}, c)
                    row.tag = c.tag + ", " + scheme.name + ", " + width
                    row.theme = scheme.theme
                    row.width = width
                    rows.push(row)
                }
            }
        }
        return rows
    }

    function test_banner_look(data) {
        const window = make(data.width)
        window.state.settings.theme = data.theme
        WindowState.set_all(window.state, data.set)
        const banner = child(window, data.banner)
        verify(banner !== null)
        compare(String(banner.color), data.tint)
        compare(banner.radius, 10)
        compare(banner.border.width, 0)
        compare(banner.mapToItem(null, 0, 0).x, 16)
        compare(banner.width, data.width - 32)
        for (const [name, text, role, size, weight, wraps] of data.texts) {
            const item = findChild(banner, name)
            verify(item !== null, name)
            compare(item.text, text, name)
            compare(item.color, window.colors[role], name + " in " + role)
            compare(item.font.pixelSize, size, name)
            compare(item.font.weight, weight, name)
            compare(item.wrapMode !== Text.NoWrap, wraps, name)
            compare(item.Accessible.name, text, name)
            // The hint's text shares its row with "✕"; the others span the column.
            if (wraps && data.banner !== "HintBanner") {
                compare(item.mapToItem(banner, 0, 0).x, 10, name)
                compare(item.width, data.width - 52, name)
            }
        }
        // The frame holds its content with 10 px all round.
        const first = findChild(banner, data.texts[0][0])
        verify(first.mapToItem(banner, 0, 0).y >= 10)
        const bottoms = data.texts.map(t => { const i = findChild(banner, t[0]); return i.mapToItem(banner, 0, i.height).y })
        verify(Math.max(...bottoms) <= banner.height - 10)
    }

    // Every text of every banner is plain: a peer's name with markup shows as written.
    function test_outside_texts_stay_plain() {
        const window = make()
        WindowState.set_all(window.state, {
            "notices.hint_text": test.peer + " is next to this computer",
            "notices.controlling_name": test.peer, "notices.control_text": test.peer,
            "notices.ui_input_locked": true,
            "notices.notice_visible": true, "notices.notice_title": test.peer, "notices.notice_body": test.peer,
            "notices.notice_action_label": test.peer,
            "notices.crash_notice_visible": true, "notices.crash_summary": test.peer,
            "notices.crash_report_path": test.peer,
        })
        window.state.notices.setup_notice_detail = test.peer
        let seen = 0
        for (const name of ["HintBanner", "ControlStatusBanner", "InputLockBanner", "NotificationBanner",
                            "CrashReportBanner"]) {
            const banner = child(window, name)
            verify(banner !== null, name)
            for (const t of texts_under(banner)) {
                compare(t.textFormat, Text.PlainText, name + ": " + t.objectName)
                ++seen
            }
        }
        verify(seen >= 14)
        compare(findChild(child(window, "ControlStatusBanner"), "control_status_title").text, "Controlling " + test.peer)
        window.state.notices.controlling_name = ""
        for (const t of texts_under(child(window, "SetupNotice")))
            compare(t.textFormat, Text.PlainText, t.objectName)
    }

    function test_optional_lines_data() {
        return [
            {tag: "notification without body or link", banner: "NotificationBanner",
             set: {"notices.notice_visible": true, "notices.notice_title": "T"},
             absent: ["NotificationDetail", "NotificationLink"], above: "notification_title",
             below: "notification_dismiss_button", gap: 4},
            {tag: "crash report without a record", banner: "CrashReportBanner",
             set: {"notices.crash_notice_visible": true, "notices.crash_report_path": "/p"},
             absent: ["CrashReportDetail"], above: "crash_report_title", below: "crash_report_body", gap: 4,
             last: "crash_report_actions"},
            {tag: "control status without a pause", banner: "ControlStatusBanner",
             set: {"notices.controlling_name": "Mac"}, absent: ["ControlStatusText"],
             above: "control_status_title", below: "control_status_detail", gap: 2},
        ]
    }

    function test_optional_lines(data) {
        const window = make()
        WindowState.set_all(window.state, data.set)
        const banner = child(window, data.banner)
        for (const name of data.absent)
            compare(findChild(banner, name), null, name)
        const above = findChild(banner, data.above)
        const below = findChild(banner, data.below)
        compare(below.mapToItem(banner, 0, 0).y - above.mapToItem(banner, 0, above.height).y, data.gap)
        compare(below.mapToItem(banner, 0, 0).x, 10)
        const last = data.last ? findChild(banner, data.last) : below
        compare(banner.height, last.mapToItem(banner, 0, last.height).y + 10)
    }

    function test_actions_sit_left_twelve_apart() {
        const window = make()
        WindowState.set_all(window.state, {"notices.notice_visible": true, "notices.notice_title": "T",
                                           "notices.notice_action_label": "Read more",
                                           "notices.crash_notice_visible": true})
        settle(window)
        for (const [bannerName, first, second] of [["NotificationBanner", "NotificationLink", "notification_dismiss_button"],
                                                   ["CrashReportBanner", "crash_send_button", "crash_dismiss_button"]]) {
            const banner = child(window, bannerName)
            const a = findChild(banner, first)
            const b = findChild(banner, second)
            compare(a.mapToItem(banner, 0, 0).x, 10, first)
            compare(b.mapToItem(banner, 0, 0).x, a.mapToItem(banner, 0, 0).x + a.width + 12, second)
            fuzzyCompare(a.width, a.implicitWidth, 1, first + " keeps its natural width")
        }
    }

    // A long text wraps and grows its banner; single-line titles never wrap.
    function test_long_texts_grow_the_banner_at_360() {
        const window = make(360)
        const long_text = "A very long explanation of what is missing for capture to work, ".repeat(4)
        window.state.notices.setup_notice_detail = "x"
        const notice = child(window, "SetupNotice")
        const short_height = notice.height
        window.state.notices.setup_notice_detail = long_text
        settle(window)
        const detail = findChild(notice, "setup_notice_detail")
        verify(detail.lineCount > 2, "lines: " + detail.lineCount + ", width " + detail.width)
        tryVerify(() => notice.height > short_height + 20, 1000, "height " + notice.height + " from " + short_height)
        compare(findChild(notice, "setup_notice_title").lineCount, 1)

        window.state.notices.setup_notice_detail = ""
        window.state.notices.controlling_name = "A computer with a remarkably long name indeed, longer than the window"
        const control = child(window, "ControlStatusBanner")
        compare(findChild(control, "control_status_title").lineCount, 1)
        compare(findChild(control, "control_status_detail").lineCount, 1)
        window.state.notices.control_text = "Someone"
        settle(window)
        const paused = findChild(control, "ControlStatusText")
        tryVerify(() => paused.lineCount > 1, 1000, "lines " + paused.lineCount + ", width " + paused.width)
        compare(paused.width, 360 - 52)
    }

    // Lines that never wrap elide at 360 rather than run past the banner or under its button.
    function test_single_lines_stay_inside_at_360() {
        const window = make(360)
        WindowState.set_all(window.state, {"notices.controlling_name": "Mac", "notices.ui_input_locked": true})
        const control = child(window, "ControlStatusBanner")
        const detail = findChild(control, "control_status_detail")
        compare(detail.width, 360 - 52)
        verify(detail.truncated)
        const lock = child(window, "InputLockBanner")
        const lock_detail = findChild(lock, "input_lock_detail")
        const unlock = findChild(lock, "input_lock_unlock_button")
        verify(lock_detail.truncated)
        compare(lock_detail.mapToItem(lock, lock_detail.width, 0).x + 8, unlock.mapToItem(lock, 0, 0).x)
    }

    // The hint's "✕" and "Unlock" fill the banner's inner height and stay at least 32 wide.
    function test_banner_buttons_fill_the_inner_height_data() {
        return [
            {tag: "hint, wrapped", set: {"notices.hint_text": "word ".repeat(60)}, banner: "HintBanner",
             button: "hint_close_button", text: "hint_text"},
            {tag: "input lock, narrow", set: {"notices.ui_input_locked": true}, banner: "InputLockBanner",
             button: "input_lock_unlock_button", text: "input_lock_detail"},
        ]
    }

    function test_banner_buttons_fill_the_inner_height(data) {
        const window = make(360)
        WindowState.set_all(window.state, data.set)
        const banner = child(window, data.banner)
        const button = findChild(banner, data.button)
        compare(button.height, banner.height - 20)
        compare(button.mapToItem(banner, 0, 0).y, 10)
        verify(button.width >= 32)
        compare(button.mapToItem(banner, button.width, 0).x, banner.width - 10)
        compare(button.Accessible.name, button.text)
    }

    function test_hint_text_is_centred_beside_the_button() {
        const window = make()
        window.state.notices.hint_text = "Short"
        const banner = child(window, "HintBanner")
        const text = findChild(banner, "hint_text")
        compare(text.verticalAlignment, Text.AlignVCenter)
        compare(text.height, banner.height - 20)
    }

    // The text actions: Tab reaches them with the ring, Return and Space press them, and
    // assistive technology sees buttons.
    function test_text_actions_take_the_keyboard_data() {
        return [
            {tag: "link", banner: "NotificationBanner", action: "NotificationLink", key: Qt.Key_Return,
             call: ["open_notification"]},
            {tag: "notification dismiss", banner: "NotificationBanner", action: "notification_dismiss_button",
             key: Qt.Key_Space, call: ["dismiss_notification"]},
            {tag: "send report", banner: "CrashReportBanner", action: "crash_send_button", key: Qt.Key_Enter,
             call: ["send_crash_report"]},
            {tag: "crash dismiss", banner: "CrashReportBanner", action: "crash_dismiss_button", key: Qt.Key_Space,
             call: ["dismiss_crash_report"]},
        ]
    }

    function test_text_actions_take_the_keyboard(data) {
        const window = make()
        WindowState.set_all(window.state, {"notices.notice_visible": true, "notices.notice_title": "T",
                                           "notices.notice_action_label": "Read more",
                                           "notices.crash_notice_visible": true})
        const action = findChild(child(window, data.banner), data.action)
        verify(action.activeFocusOnTab)
        compare(action.Accessible.role, Accessible.Button)
        const ring = ring_of(action)
        verify(!ring.visible)
        action.forceActiveFocus(Qt.TabFocusReason)
        verify(ring.visible)
        keyClick(data.key)
        compare(harness.calls, [data.call])
    }

    function test_tab_walks_the_text_actions_in_order() {
        const window = make()
        WindowState.set_all(window.state, {"notices.notice_visible": true, "notices.notice_title": "T",
                                           "notices.notice_action_label": "Read more",
                                           "notices.crash_notice_visible": true})
        settle(window)
        const order = [findChild(child(window, "NotificationBanner"), "NotificationLink"),
                       findChild(child(window, "NotificationBanner"), "notification_dismiss_button"),
                       findChild(child(window, "CrashReportBanner"), "crash_send_button"),
                       findChild(child(window, "CrashReportBanner"), "crash_dismiss_button")]
        order[0].forceActiveFocus(Qt.TabFocusReason)
        for (let i = 1; i < order.length; ++i) {
            keyClick(Qt.Key_Tab)
            verify(order[i].activeFocus, order[i].objectName)
        }
    }

    function test_pointer_clicks_the_text_actions() {
        const window = make()
        WindowState.set_all(window.state, {"notices.crash_notice_visible": true})
        const send = findChild(child(window, "CrashReportBanner"), "crash_send_button")
        mouseClick(send)
        compare(harness.calls, [["send_crash_report"]])
    }

    function test_scheme_switch_recolours_texts_but_not_tints() {
        const window = make()
        window.state.settings.theme = 1
        WindowState.set_all(window.state, {"notices.crash_notice_visible": true, "notices.ui_input_locked": true})
        const crash = child(window, "CrashReportBanner")
        const lock = child(window, "InputLockBanner")
        const title = findChild(crash, "crash_report_title")
        const light_title = String(title.color)
        window.state.settings.theme = 2
        verify(String(title.color) !== light_title)
        compare(title.color, window.colors.crash_text)
        compare(String(crash.color), "#26f59e0b")
        compare(String(lock.color), "#2eff9f0a")
        compare(findChild(crash, "crash_send_button").color, window.colors.crash_action)
    }
}
