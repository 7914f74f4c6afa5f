import QtQuick
import QtTest
import Tandemdesk

// The transfer rows of the main window and the transfer toast window.
TestCase {
    id: test
    name: "Transfers"
    when: windowShown

    Component {
        id: main_component
        Main {}
    }
    Component {
        id: toast_component
        TransferToast {}
    }

    readonly property string peer: "3f2a0c1e-0000-4000-8000-000000000001"

    function make(width) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.width = width || 560
        window.show()
        return window
    }

    function rows_of(window) {
        wait(0)
        tryVerify(() => !isPolishScheduled(findChild(window.contentItem, "content_column")))
        return findChild(window.contentItem, "transfer_rows")
    }

    function settled_row(rows, i) {
        const row = rows.itemAt(i)
        tryVerify(() => !isPolishScheduled(row.children[0]))
        return row
    }

    // 3 and 2^32 + 3 share their low 32 bits: two rows, and each Cancel names its own transfer.
    function test_ids_apart_by_two_to_the_32_are_two_rows_each_cancelled_whole() {
        const window = make()
        harness.set_transfers(window.state, [
            {device_id: test.peer, transfer_id: "3", label: "Sending text to Desk", state: "active", progress: 0.1},
            {device_id: test.peer, transfer_id: "4294967299", label: "Sending an image to Desk", state: "active",
             progress: 0.2},
            {device_id: test.peer, transfer_id: "18446744073709551615", label: "Receiving text from Desk",
             state: "active", progress: 0.3},
        ])
        const rows = rows_of(window)
        compare(rows.count, 3)
        for (let i = 0; i < 3; ++i)
            findChild(rows.itemAt(i), "TransferCancelButton").clicked()
        compare(harness.calls, [["cancel_transfer_clicked", test.peer, "3"],
                                ["cancel_transfer_clicked", test.peer, "4294967299"],
                                ["cancel_transfer_clicked", test.peer, "18446744073709551615"]])
    }

    function test_row_by_state_data() {
        return [
            {tag: "active, light", theme: 1, state: "active", error: "", name: "Sending text to Desk",
             fill: "alternate_background", text_role: "card_text", button: true, bar: true, reason: false},
            {tag: "active, dark", theme: 2, state: "active", error: "", name: "Sending text to Desk",
             fill: "alternate_background", text_role: "card_text", button: true, bar: true, reason: false},
            {tag: "done", theme: 1, state: "done", error: "", name: "Sending text to Desk — done",
             fill: "alternate_background", text_role: "card_text", button: false, bar: false, reason: false},
            {tag: "failed, light", theme: 1, state: "failed", error: "cancelled", name: "Sending text to Desk",
             fill: "failed_background", text_role: "failed_text", button: false, bar: false, reason: true},
            {tag: "failed, dark", theme: 2, state: "failed", error: "cancelled", name: "Sending text to Desk",
             fill: "failed_background", text_role: "failed_text", button: false, bar: false, reason: true},
        ]
    }

    function test_row_by_state(data) {
        const window = make()
        window.state.settings.theme = data.theme
        harness.set_transfers(window.state, [{device_id: test.peer, transfer_id: "1", label: "Sending text to Desk",
                                              state: data.state, error: data.error, progress: 0.5}])
        const row = settled_row(rows_of(window), 0)
        compare(row.color, window.colors[data.fill])
        compare(row.radius, 10)
        compare(row.mapToItem(null, 0, 0).x, 16)
        compare(row.width, window.width - 32)
        const name = findChild(row, "transfer_label")
        compare(name.text, data.name)
        compare(name.color, window.colors[data.text_role])
        compare(name.font.pixelSize, 12)
        compare(name.textFormat, Text.PlainText)
        compare(findChild(row, "TransferCancelButton") !== null, data.button)
        compare(findChild(row, "TransferProgressBar") !== null, data.bar)
        const reason = findChild(row, "TransferStatusText")
        compare(reason !== null, data.reason)
        let expected = 10 + Math.max(name.implicitHeight, data.button ? findChild(row, "TransferCancelButton").implicitHeight : 0) + 10
        if (data.bar) {
            const bar = findChild(row, "TransferProgressBar")
            compare(bar.width, window.width - 52)
            compare(bar.height, 6)
            compare(bar.Accessible.role, Accessible.ProgressBar)
            compare(bar.value, 0.5)
            expected += 12
        }
        if (data.reason) {
            compare(reason.text, data.error)
            compare(reason.color, window.colors.failed_error)
            compare(reason.font.pixelSize, 11)
            compare(reason.width, window.width - 52)
            compare(reason.Accessible.name, data.error)
            expected += 6 + reason.height
        }
        compare(row.height, expected)
    }

    function test_a_long_reason_wraps_and_grows_the_row() {
        const window = make(360)
        harness.set_transfers(window.state, [{device_id: test.peer, transfer_id: "1", label: "a", state: "failed",
                                              error: "x", progress: 0}])
        const rows = rows_of(window)
        const short_height = settled_row(rows, 0).height
        harness.set_transfers(window.state, [{device_id: test.peer, transfer_id: "1", label: "a", state: "failed",
                                              error: "the other computer closed the connection ".repeat(5),
                                              progress: 0}])
        const row = settled_row(rows, 0)
        verify(findChild(row, "TransferStatusText").lineCount > 1)
        verify(row.height > short_height)
    }

    function test_a_name_with_markup_shows_as_written() {
        const window = make()
        const label = "Receiving text from <img src=http://127.0.0.1:9/x>"
        harness.set_transfers(window.state, [{device_id: test.peer, transfer_id: "1", label: label, state: "failed",
                                              error: "<b>gone</b>", progress: 0}])
        const row = settled_row(rows_of(window), 0)
        compare(findChild(row, "transfer_label").text, label)
        compare(findChild(row, "transfer_label").textFormat, Text.PlainText)
        compare(findChild(row, "TransferStatusText").textFormat, Text.PlainText)
    }

    // The toast.

    function make_toast() {
        const toast = createTemporaryObject(toast_component, null)
        verify(toast !== null)
        harness.attach_toast(toast.state)
        toast.show()
        waitForRendering(toast.contentItem)
        return toast
    }

    function test_toast_fill_by_state_data() {
        return [
            {tag: "0 % shows a 2 % sliver", state: "active", progress: 0, width: 6.32, colour: "#4f8ff7",
             button: "Cancel", status: "0%"},
            {tag: "half way", state: "active", progress: 0.5, width: 158, colour: "#4f8ff7", button: "Cancel",
             status: "50%"},
            {tag: "past the end", state: "active", progress: 1.5, width: 316, colour: "#4f8ff7", button: "Cancel",
             status: "100%"},
            {tag: "not a number", state: "active", progress: NaN, width: 6.32, colour: "#4f8ff7", button: "Cancel",
             status: "0%"},
            {tag: "done", state: "done", progress: 1, width: 316, colour: "#3fb950", button: "Close", status: "Done"},
            {tag: "failed", state: "failed", progress: 0.3, width: 94.8, colour: "#e5534b", button: "Close",
             status: "disk full"},
        ]
    }

    function test_toast_fill_by_state(data) {
        const toast = make_toast()
        toast.state.label = "Sending an image to Desk"
        toast.state.state = data.state
        toast.state.progress = data.progress
        toast.state.status = data.status
        const track = findChild(toast.contentItem, "toast_track")
        tryVerify(() => !isPolishScheduled(track.parent))
        compare(track.width, 316)
        compare(track.height, 8)
        compare(String(track.color), "#3c3f45")
        const fill = findChild(track, "toast_fill")
        fuzzyCompare(fill.width, data.width, 0.001)
        compare(String(fill.color), data.colour)
        compare(findChild(toast.contentItem, "toast_cancel_button").text, data.button)
        compare(findChild(toast.contentItem, "toast_button_text").text, data.button)
        compare(findChild(toast.contentItem, "toast_status").text, data.status)
    }

    function test_toast_look() {
        const toast = make_toast()
        toast.state.label = "Sending an image to Desk"
        toast.state.state = "active"
        const card = findChild(toast.contentItem, "toast_card")
        const row = findChild(toast.contentItem, "toast_label").parent
        tryVerify(() => !isPolishScheduled(row))
        compare([card.x, card.y, card.width, card.height], [0, 0, 340, 84])
        compare(String(card.color), "#cc23252a")
        compare(card.radius, 10)
        compare(String(card.border.color), "#41454d")
        const label = findChild(toast.contentItem, "toast_label")
        compare(label.color, toast.colors.toast_text)
        compare(label.font.pixelSize, 12)
        compare(label.textFormat, Text.PlainText)
        compare(label.mapToItem(null, 0, 0).x, 12)
        const status = findChild(toast.contentItem, "toast_status")
        compare(status.color, toast.colors.toast_secondary)
        compare(status.font.pixelSize, 11)
        compare(status.width, 316)
        const button = findChild(toast.contentItem, "toast_cancel_button")
        const caption = findChild(button, "toast_button_text")
        compare(button.height, 22)
        // Layouts round sizes to whole pixels.
        tryVerify(() => Math.abs(button.width - (caption.implicitWidth + 16)) < 1, 1000, "width " + button.width)
        compare(button.mapToItem(null, button.width, 0).x, 340 - 12)
        compare(String(button.color), "#00000000")
        compare(caption.color, toast.colors.toast_secondary)
        mouseMove(button, button.width / 2, button.height / 2)
        tryCompare(button, "lit", true)
        compare(String(button.color), "#3c3f45")
        compare(String(button.border.color), "#565b64")
        compare(caption.color, toast.colors.toast_text)
    }

    function test_toast_button_by_pointer_keyboard_and_accessibility() {
        const toast = make_toast()
        toast.state.state = "active"
        const button = findChild(toast.contentItem, "toast_cancel_button")
        mouseClick(button)
        compare(harness.calls, [["cancel_transfer_clicked"]])
        compare(button.Accessible.role, Accessible.Button)
        compare(button.Accessible.name, "Cancel")
        verify(button.activeFocusOnTab)
        button.forceActiveFocus(Qt.TabFocusReason)
        let ring = null
        for (let i = 0; i < button.children.length; ++i)
            if (button.children[i].shown !== undefined)
                ring = button.children[i]
        verify(ring !== null && ring.visible)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(harness.calls, [["cancel_transfer_clicked"], ["cancel_transfer_clicked"], ["cancel_transfer_clicked"]])
    }

    // Dragging the body reports the offset from the press point; the button never drags.
    function test_toast_drags_by_its_body_not_its_button_data() {
        return [
            {tag: "by the label", item: "toast_label", drags: true},
            {tag: "by the bar", item: "toast_track", drags: true},
            {tag: "by the button", item: "toast_cancel_button", drags: false},
        ]
    }

    function test_toast_drags_by_its_body_not_its_button(data) {
        const toast = make_toast()
        toast.system_move = false
        toast.state.label = "Sending an image to Desk"
        const item = findChild(toast.contentItem, data.item)
        mousePress(item, 2, 2)
        mouseMove(item, 12, 7)
        mouseRelease(item, 12, 7)
        const drags = harness.calls.filter(c => c[0] === "drag_window")
        if (data.drags) {
            verify(drags.length > 0)
            compare(drags[drags.length - 1], ["drag_window", 10, 5])
        } else {
            compare(drags, [])
        }
    }

    // Where the window system moves windows itself (Wayland), a press hands the move to it:
    // no position steps then, unless it refuses (as this platform does) and the steps go on.
    function test_toast_system_move_falls_back_when_refused() {
        const toast = make_toast()
        toast.system_move = true
        const label = findChild(toast.contentItem, "toast_label")
        mousePress(label, 2, 2)
        mouseMove(label, 12, 7)
        mouseRelease(label, 12, 7)
        const drags = harness.calls.filter(c => c[0] === "drag_window")
        const platform_moves = Qt.platform.pluginName.startsWith("wayland")
        compare(drags.length === 0, platform_moves)
    }
}
