import QtQuick
import QtTest
import Tandemdesk

// The pairing dialog: its texts, its centred card, and that only its two buttons answer.
TestCase {
    name: "Pairing"

    Component {
        id: main_component
        Main {}
    }

    function make(name, code) {
        const window = createTemporaryObject(main_component, null)
        verify(window !== null)
        harness.attach(window.state)
        harness.clear()
        window.state.devices.pairing_peer_name = name
        window.state.devices.pairing_code = code
        window.state.devices.pairing_visible = true
        window.show()
        wait(0)
        return window
    }

    function dialog_of(window) {
        const dialog = findChild(window.contentItem, "PairingDialog")
        verify(dialog !== null)
        return dialog
    }

    function test_texts_data() {
        return [
            {tag: "named", name: "Laptop", line: "It calls itself “Laptop”"},
            {tag: "empty name", name: "", line: "It calls itself “”"},
            {tag: "markup stays text", name: "<b>x</b>", line: "It calls itself “<b>x</b>”"},
            {tag: "right to left", name: "מחשב", line: "It calls itself “מחשב”"},
        ]
    }

    function test_texts(data) {
        const window = make(data.name, "A1B2 C3D4 E5F6")
        const dialog = dialog_of(window)
        compare(findChild(dialog, "pairing_title").text, "Trust this computer?")
        compare(findChild(dialog, "pairing_name").text, data.line)
        compare(findChild(dialog, "pairing_code").text, "A1B2 C3D4 E5F6")
        compare(findChild(dialog, "pairing_code").font.family, "monospace")
        compare(findChild(dialog, "pairing_hint").text, "Only trust it if the other screen\nshows the same code.")
        compare(findChild(dialog, "pairing_reject").text, "Reject")
        compare(findChild(dialog, "pairing_trust").text, "Trust")
        verify(findChild(dialog, "pairing_trust").highlighted)
        // The name and code follow the properties in place.
        window.state.devices.pairing_code = "FFFF"
        compare(findChild(dialog, "pairing_code").text, "FFFF")
    }

    function test_card_stays_centred_data() {
        return [{tag: "default", w: 560, h: 820}, {tag: "smallest", w: 360, h: 480}, {tag: "odd", w: 701, h: 555}]
    }

    function test_card_stays_centred(data) {
        const window = make("Laptop", "1234")
        window.width = data.w
        window.height = data.h
        const dialog = dialog_of(window)
        tryVerify(() => dialog.width === data.w && dialog.height === data.h)
        const card = findChild(dialog, "pairing_card")
        compare([card.x, card.y, card.width, card.height], [(data.w - 300) / 2, (data.h - 240) / 2, 300, 240])
        compare(card.border.width, 1)
        compare(card.border.color, window.colors.border)
        compare(card.color, window.colors.background)
        // The buttons sit at the bottom of the padded column and share its 260 px.
        const reject = findChild(dialog, "pairing_reject")
        const trust = findChild(dialog, "pairing_trust")
        fuzzyCompare(trust.mapToItem(card, 0, 0).y + trust.height, 220, 0.5)
        fuzzyCompare(reject.width + 8 + trust.width, 260, 0.5)
        compare(reject.mapToItem(card, 0, 0).x, 20)
    }

    function test_a_long_name_wraps_and_the_code_does_not() {
        const window = make("Conference room workstation ".repeat(4), "ABCD EFGH IJKL MNOP QRST UVWX YZ12 3456")
        const dialog = dialog_of(window)
        const name = findChild(dialog, "pairing_name")
        verify(name.lineCount > 1)
        verify(name.width <= 260)
        compare(findChild(dialog, "pairing_code").lineCount, 1)
    }

    function test_only_the_buttons_answer() {
        const window = make("Laptop", "1234")
        const dialog = dialog_of(window)
        mouseClick(dialog, 5, 5)
        mouseClick(dialog, window.width - 5, window.height - 5)
        compare(harness.calls, [])
        verify(window.state.devices.pairing_visible)

        mouseClick(findChild(dialog, "pairing_reject"))
        mouseClick(findChild(dialog, "pairing_trust"))
        compare(harness.calls, [["answer_pairing", false], ["answer_pairing", true]])
        // Hiding is the handler's business, not the dialog's.
        verify(window.state.devices.pairing_visible)
    }

    // A window with the dialog up and the keyboard in it.
    function make_focused(name) {
        const window = make(name, "1234")
        window.requestActivate()
        tryVerify(() => window.active)
        return window
    }

    function test_the_keyboard_stays_in_the_card() {
        const window = make_focused("Laptop")
        const dialog = dialog_of(window)
        const reject = findChild(dialog, "pairing_reject")
        const trust = findChild(dialog, "pairing_trust")
        verify(reject.activeFocus)
        // The first moments ignore every key, so one meant for the window below answers nothing.
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Escape)
        keyClick(Qt.Key_Tab)
        compare(harness.calls, [])
        verify(reject.activeFocus)
        tryVerify(() => dialog.keys_armed, 2000)

        // Twenty Tabs (and Backtabs) go back and forth between the two buttons.
        for (let i = 0; i < 20; ++i) {
            keyClick(i % 3 === 2 ? Qt.Key_Backtab : Qt.Key_Tab)
            verify(reject.activeFocus || trust.activeFocus, "Tab " + i + " left the card")
        }
        if (!trust.activeFocus)
            keyClick(Qt.Key_Tab)
        verify(trust.activeFocus)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Tab)
        verify(reject.activeFocus)
        keyClick(Qt.Key_Enter)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Escape)
        compare(harness.calls, [["answer_pairing", true], ["answer_pairing", false], ["answer_pairing", false],
                                ["answer_pairing", false]])
    }

    function test_a_new_code_starts_the_pause_again() {
        const window = make_focused("Laptop")
        const dialog = dialog_of(window)
        tryVerify(() => dialog.keys_armed, 2000)
        findChild(dialog, "pairing_trust").forceActiveFocus()
        // The same computer asked again: new code, focus back on "Reject", keys ignored a while.
        window.state.devices.pairing_code = "5678"
        verify(!dialog.keys_armed)
        verify(findChild(dialog, "pairing_reject").activeFocus)
        keyClick(Qt.Key_Return)
        compare(harness.calls, [])
    }

    function test_blocks_the_pages_beneath() {
        const window = make("Laptop", "1234")
        // The top bar's Settings button lies under the scrim.
        const button = findChild(findChild(window.contentItem, "TopBar"), "top_bar_right_button")
        mouseClick(button)
        verify(!window.state.settings_open)
    }
}
